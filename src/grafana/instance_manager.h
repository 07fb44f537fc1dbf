// One datasource instance per datasource settings version.
//
// Instances are keyed by datasource uid (else id) and rebuilt when the
// settings' lastUpdatedMS or the host's grafanaConfig change. A replaced
// instance is disposed once the last call that still holds it has ended,
// never while a call uses it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "grafana/backend.h"

namespace grafana {

class InstanceManager {
 public:
  explicit InstanceManager(InstanceFactory factory) : factory_(std::move(factory)) {}
  ~InstanceManager();

  // The instance for the call's datasource; hold the result for the whole call.
  base::Result<std::shared_ptr<Instance>> get(const base::Context& ctx, const PluginContext& pc);

 private:
  struct Entry {
    int64_t lastUpdatedMs;
    std::map<std::string, std::string> grafanaConfig;
    std::shared_ptr<Instance> instance;
  };
  InstanceFactory factory_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

}  // namespace grafana
