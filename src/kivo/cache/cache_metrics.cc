/*
 * Hands out the four counters for a cache name from the global metrics registry. The static
 * references register each counter family once, on the first call, and later calls only pick the
 * series labelled with the name.
 */
#include "kivo/cache/cache_metrics.h"

#include <string>

namespace kivo {

CacheMetrics CacheMetrics::named(std::string_view name) {
  auto& registry = base::metrics::Registry::global();
  static auto& hits = registry.counter("kivo_cache_hits_total", "Cache reads that found a value.", {"cache"});
  static auto& misses = registry.counter("kivo_cache_misses_total", "Cache reads that found no value.", {"cache"});
  static auto& loads =
      registry.counter("kivo_cache_loads_total", "Values loaded from the service into the cache.", {"cache"});
  static auto& waits = registry.counter("kivo_cache_singleflight_waits_total",
                                        "Cache reads that waited for a load started by another caller.", {"cache"});
  // The handle stores addresses, so the registry must keep its counters in place.
  const std::string key(name);
  return {&hits.with({key}), &misses.with({key}), &loads.with({key}), &waits.with({key})};
}

}  // namespace kivo
