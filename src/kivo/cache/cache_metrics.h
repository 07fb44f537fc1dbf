// The counters of one named cache: hits, misses, loads (values stored after
// a lookup) and single-flight waits (callers that waited for another
// caller's load), as kivo_cache_*_total{cache="<name>"} in the process
// registry. A default handle counts nothing. Copyable; updates are lock-free.
#pragma once

#include <string_view>

#include "base/metrics.h"

namespace kivo {

struct CacheMetrics {
  base::metrics::Counter* hits = nullptr;
  base::metrics::Counter* misses = nullptr;
  base::metrics::Counter* loads = nullptr;
  base::metrics::Counter* waits = nullptr;

  // The counters of the cache called `name`; every cache of that name (one
  // per datasource instance) shares them.
  static CacheMetrics named(std::string_view name);
};

inline void countIn(base::metrics::Counter* counter) {
  if (counter) counter->add();
}

}  // namespace kivo
