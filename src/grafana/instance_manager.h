// One datasource instance per datasource settings version.
//
// Instances are keyed by datasource uid (else id) and rebuilt when the
// settings' lastUpdatedMS or the host's grafanaConfig change. An instance
// that no call has asked for in `maxIdle` (two hours unless told otherwise)
// and that no call holds is dropped: its datasource may be gone from
// Grafana, and its caches and connections should go with it. A replaced or
// dropped instance is disposed once the last call that still holds it has
// ended, never while a call uses it; a later call for it builds a new one.
//
// Idle instances are looked for on a call once one may have expired, and on
// the process's timer thread (base/scheduler.h) for when no calls come. Safe for concurrent calls. An
// optional gauge follows the number of instances not yet disposed.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/metrics.h"
#include "base/scheduler.h"
#include "grafana/backend.h"

namespace grafana {

struct InstanceManagerOptions {
  std::chrono::nanoseconds maxIdle = std::chrono::hours(2);
  // Tests may replace the clock.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  base::metrics::Gauge* instances = nullptr;
};

class InstanceManager {
 public:
  explicit InstanceManager(InstanceFactory factory, InstanceManagerOptions options = {});
  ~InstanceManager();
  InstanceManager(const InstanceManager&) = delete;
  InstanceManager& operator=(const InstanceManager&) = delete;

  // The instance for the call's datasource; hold the result for the whole call.
  base::Result<std::shared_ptr<Instance>> get(const base::Context& ctx, const PluginContext& pc);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Entry {
    int64_t lastUpdatedMs;
    std::map<std::string, std::string> grafanaConfig;
    std::shared_ptr<Instance> instance;
    TimePoint lastUsed;
  };

  // Moves the instances idle at `now` into `dropped` and sets nextCheck_.
  // Called with mu_ held; the caller lets go of `dropped` after unlocking.
  void dropIdle(TimePoint now, std::vector<std::shared_ptr<Instance>>& dropped);
  base::SteadyTime timerTime(TimePoint now, TimePoint t) const;
  base::SteadyTime checkIdle();  // the timer's task

  const InstanceFactory factory_;
  const InstanceManagerOptions options_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
  TimePoint nextCheck_ = TimePoint::max();    // no entry can be idle before this
  std::optional<base::ScheduledTask> timer_;  // from the first instance on
};

}  // namespace grafana
