#include "grafana/instance_manager.h"

#include <fmt/format.h>

namespace grafana {

namespace {

// Calls Dispose when the last holder lets go of the instance.
std::shared_ptr<Instance> withDispose(std::shared_ptr<Instance> inst) {
  Instance* raw = inst.get();
  auto owner = std::make_shared<std::shared_ptr<Instance>>(std::move(inst));
  return std::shared_ptr<Instance>(raw, [owner](Instance* i) mutable {
    try {
      i->Dispose();
    } catch (...) {
    }
    owner.reset();
  });
}

}  // namespace

InstanceManager::~InstanceManager() = default;

base::Result<std::shared_ptr<Instance>> InstanceManager::get(const base::Context& ctx, const PluginContext& pc) {
  if (!pc.dataSourceInstanceSettings) return base::fail("no datasource instance settings in the plugin context");
  const DataSourceInstanceSettings& s = *pc.dataSourceInstanceSettings;
  std::string key = !s.uid.empty() ? s.uid : fmt::format("{}", s.id);

  std::shared_ptr<Instance> dropped;  // released outside the lock
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second.lastUpdatedMs == s.lastUpdatedMs &&
      it->second.grafanaConfig == pc.grafanaConfig)
    return it->second.instance;

  // Creation is cheap (no I/O), so one lock for all keys keeps it simple.
  auto created = factory_(ctx, s);
  if (!created) return base::fail(created.error());
  auto inst = withDispose(std::move(*created));
  if (it != entries_.end()) {
    dropped = std::move(it->second.instance);
    it->second = Entry{s.lastUpdatedMs, pc.grafanaConfig, inst};
  } else {
    entries_.emplace(key, Entry{s.lastUpdatedMs, pc.grafanaConfig, inst});
  }
  return inst;
}

}  // namespace grafana
