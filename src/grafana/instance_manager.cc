#include "grafana/instance_manager.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/scheduler.h"

namespace grafana {

namespace {

using TimePoint = std::chrono::steady_clock::time_point;

using base::later;

// Calls Dispose when the last holder lets go of the instance.
std::shared_ptr<Instance> withDispose(std::shared_ptr<Instance> inst, base::metrics::Gauge* live) {
  // The returned pointer has a reference count of its own, apart from the factory's, so dropIdle
  // can tell from it whether a call holds the instance. `owner` keeps the object alive until
  // Dispose has returned.
  Instance* raw = inst.get();
  auto owner = std::make_shared<std::shared_ptr<Instance>>(std::move(inst));
  if (live) live->add();
  return std::shared_ptr<Instance>(raw, [owner, live](Instance* i) mutable {
    try {
      i->Dispose();
    } catch (...) {
    }
    owner.reset();
    if (live) live->sub();
  });
}

}  // namespace

InstanceManager::InstanceManager(InstanceFactory factory, InstanceManagerOptions options)
    : factory_(std::move(factory)), options_(std::move(options)) {}

InstanceManager::~InstanceManager() {
  // Before the entries go: waits for a check in progress.
  timer_.reset();
}

base::Result<std::shared_ptr<Instance>> InstanceManager::get(const base::Context& ctx, const PluginContext& pc) {
  if (!pc.dataSourceInstanceSettings) return base::fail("no datasource instance settings in the plugin context");
  const DataSourceInstanceSettings& s = *pc.dataSourceInstanceSettings;
  std::string key = !s.uid.empty() ? s.uid : fmt::format("{}", s.id);
  const TimePoint now = options_.now();

  std::vector<std::shared_ptr<Instance>> dropped;  // released outside the lock
  std::lock_guard lock(mu_);
  if (now >= nextCheck_) dropIdle(now, dropped);
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second.lastUpdatedMs == s.lastUpdatedMs &&
      it->second.grafanaConfig == pc.grafanaConfig) {
    it->second.lastUsed = now;
    return it->second.instance;
  }

  // Creation is cheap (no I/O), so one lock for all keys keeps it simple.
  auto created = factory_(ctx, s);
  if (!created) return base::fail(created.error());
  auto inst = withDispose(std::move(*created), options_.instances);
  if (it != entries_.end()) {
    dropped.push_back(std::move(it->second.instance));
    it->second = Entry{s.lastUpdatedMs, pc.grafanaConfig, inst, now};
  } else {
    entries_.emplace(key, Entry{s.lastUpdatedMs, pc.grafanaConfig, inst, now});
  }
  nextCheck_ = std::min(nextCheck_, later(now, options_.maxIdle));
  if (!timer_) {
    timer_.emplace(base::kNever, [this] { return checkIdle(); });
  }
  timer_->dueBy(timerTime(now, nextCheck_));
  return inst;
}

void InstanceManager::dropIdle(TimePoint now, std::vector<std::shared_ptr<Instance>>& dropped) {
  // Starts from "never" and is lowered by each survivor; an empty map leaves it there.
  nextCheck_ = TimePoint::max();
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& e = it->second;
    // Only the calls that got it from us share it; one of them is a use.
    if (e.instance.use_count() > 1) e.lastUsed = now;
    const TimePoint expiry = later(e.lastUsed, options_.maxIdle);
    // Expiry is inclusive: with two hours allowed, an instance last used at 10:00 goes at 12:00
    // sharp.
    if (expiry <= now) {
      dropped.push_back(std::move(e.instance));
      it = entries_.erase(it);
    } else {
      nextCheck_ = std::min(nextCheck_, expiry);
      ++it;
    }
  }
}

// The steady-clock time of `t` on the options' clock, which tests replace.
base::SteadyTime InstanceManager::timerTime(TimePoint now, TimePoint t) const {
  if (t == TimePoint::max()) return base::kNever;
  return later(std::chrono::steady_clock::now(), t - now);
}

base::SteadyTime InstanceManager::checkIdle() {
  std::vector<std::shared_ptr<Instance>> dropped;
  base::SteadyTime next;
  {
    std::lock_guard lock(mu_);
    const TimePoint now = options_.now();
    if (now >= nextCheck_) dropIdle(now, dropped);
    next = timerTime(now, nextCheck_);
  }
  dropped.clear();  // disposes those no call holds, outside the lock
  return next;
}

}  // namespace grafana
