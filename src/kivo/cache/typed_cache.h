// TypedCache: the expiring in-memory cache behind the metadata lookups.
//
// Every entry gets a lifetime of its own, drawn uniformly from
// [minTtl, maxTtl), so that entries written together do not all expire
// together; equal bounds give a fixed lifetime and never draw. Reads treat an
// entry past its expiry as absent; expired entries are removed every cleanup
// interval on the process's timer thread (base/scheduler.h), which serves
// every cache (a datasource instance has nine).
// All operations are safe for concurrent use; reads take the store's shared
// lock only. Values are copied in and out.
//
// Tests may replace the clock and the random source through CacheOptions;
// a cache given metrics counts its hits and misses (Get) and loads (Set).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "kivo/cache/cache_metrics.h"
#include "kivo/cache/expiring_store.h"

namespace kivo {

struct CacheOptions {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<int64_t(int64_t)> randomBelow = cache_detail::randomBelow;
  CacheMetrics metrics = {};
};

template <class K, class V>
class TypedCache {
 public:
  using Duration = std::chrono::nanoseconds;

  // Prefer NewTypedCache and NewTypedCacheWithRandomTtl, which say which
  // kind of lifetime they give.
  TypedCache(Duration maxTtl, Duration minTtl, Duration cleanupInterval, CacheOptions options = {})
      : cache_(std::make_unique<cache_detail::ExpiringStore<V>>(maxTtl, cleanupInterval, std::move(options.now))),
        maxTtl_(maxTtl),
        minTtl_(minTtl),
        random_(std::move(options.randomBelow)),
        metrics_(options.metrics) {}
  TypedCache(TypedCache&&) = default;
  TypedCache& operator=(TypedCache&&) = default;

  // The value of an unexpired entry, or nullopt.
  std::optional<V> Get(const K& key) const {
    auto value = cache_->get(cache_detail::cacheKeyText(key));
    countIn(value ? metrics_.hits : metrics_.misses);
    return value;
  }

  // Writes the entry with a freshly drawn lifetime, replacing any old one.
  void Set(const K& key, V value) {
    Duration lifetime = getRandomizedTimeToLive();
    cache_->set(std::string(cache_detail::cacheKeyText(key)), std::move(value), lifetime);
    countIn(metrics_.loads);
  }

  void Delete(const K& key) { cache_->remove(cache_detail::cacheKeyText(key)); }
  void Flush() { cache_->flush(); }

  // minTtl when the bounds leave no room, else uniform in [minTtl, maxTtl).
  Duration getRandomizedTimeToLive() const {
    if (maxTtl_ <= minTtl_) return minTtl_;
    return minTtl_ + Duration(random_((maxTtl_ - minTtl_).count()));
  }

  // Entries held, expired ones that no sweep has removed yet included.
  size_t itemCount() const { return cache_->itemCount(); }

  const CacheMetrics& metrics() const { return metrics_; }

 private:
  std::unique_ptr<cache_detail::ExpiringStore<V>> cache_;  // on the heap: the sweeper holds its address
  Duration maxTtl_;
  Duration minTtl_;
  std::function<int64_t(int64_t)> random_;
  CacheMetrics metrics_;
};

// Every entry lives exactly `ttl`.
template <class K, class V>
TypedCache<K, V> NewTypedCache(std::chrono::nanoseconds ttl, std::chrono::nanoseconds cleanupInterval,
                               CacheOptions options = {}) {
  return TypedCache<K, V>(ttl, ttl, cleanupInterval, std::move(options));
}

// Every entry lives at least `minTtl` and less than `maxTtl`.
template <class K, class V>
TypedCache<K, V> NewTypedCacheWithRandomTtl(std::chrono::nanoseconds maxTtl, std::chrono::nanoseconds minTtl,
                                            std::chrono::nanoseconds cleanupInterval, CacheOptions options = {}) {
  return TypedCache<K, V>(maxTtl, minTtl, cleanupInterval, std::move(options));
}

}  // namespace kivo
