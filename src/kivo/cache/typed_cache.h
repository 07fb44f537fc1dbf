// TypedCache: the expiring in-memory cache behind the metadata lookups.
//
// Every entry gets a lifetime of its own, drawn uniformly from
// [minTtl, maxTtl), so that entries written together do not all expire
// together; equal bounds give a fixed lifetime and never draw. Reads treat an
// entry past its expiry as absent; expired entries are removed every cleanup
// interval by the process's one sweeper thread, which serves every cache (a
// datasource instance has nine) and is joined when the last of them goes.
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
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "kivo/cache/cache_metrics.h"

namespace kivo {

using Duration = std::chrono::nanoseconds;
using CacheClock = std::chrono::steady_clock;
using Instant = CacheClock::time_point;

// A uniform integer in [0, n) from the process-wide generator; n > 0.
// Safe for concurrent draws.
int64_t randomBelow(int64_t n);

struct CacheOptions {
  std::function<Instant()> now = [] { return CacheClock::now(); };
  std::function<int64_t(int64_t)> randomBelow = kivo::randomBelow;
  CacheMetrics metrics = {};
};

// A place in the sweeper's schedule: `sweep` runs on the sweeper thread
// every `interval` (counted from the end of its previous run) until the
// registration is destroyed. The thread starts with the first registration
// and is stopped and joined when the last one is destroyed, or at process
// exit. Destruction waits for a run of this sweep that is in progress, so
// the sweep may use what it captured until then; a sweep must not destroy
// its own registration. Sweeps of different registrations never overlap.
class SweepRegistration {
 public:
  SweepRegistration(Duration interval, std::function<void()> sweep);
  ~SweepRegistration();
  SweepRegistration(const SweepRegistration&) = delete;
  SweepRegistration& operator=(const SweepRegistration&) = delete;

 private:
  uint64_t id_;
};

// Whether the sweeper thread exists (started and not yet joined).
bool sweeperThreadRunning();

// Text key -> value with an expiry instant, behind a reader/writer lock.
template <class V>
class ExpiringStore {
 public:
  // A lifetime of zero given to set() means `defaultLifetime`. A
  // non-positive `cleanupInterval` runs no sweeper.
  ExpiringStore(Duration defaultLifetime, Duration cleanupInterval, std::function<Instant()> now)
      : defaultLifetime_(defaultLifetime), now_(std::move(now)) {
    if (cleanupInterval > Duration::zero()) sweep_.emplace(cleanupInterval, [this] { deleteExpired(); });
  }
  ExpiringStore(const ExpiringStore&) = delete;
  ExpiringStore& operator=(const ExpiringStore&) = delete;

  std::optional<V> get(std::string_view key) const {
    const Instant now = now_();
    std::shared_lock lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end() || now > it->second.expiry) return std::nullopt;
    return it->second.value;
  }

  void set(std::string key, V value, Duration lifetime) {
    if (lifetime == Duration::zero()) lifetime = defaultLifetime_;
    Entry entry{std::move(value), now_() + lifetime};
    std::unique_lock lock(mu_);
    items_.insert_or_assign(std::move(key), std::move(entry));
  }

  void remove(std::string_view key) {
    std::unique_lock lock(mu_);
    if (auto it = items_.find(key); it != items_.end()) items_.erase(it);
  }

  void flush() {
    std::unique_lock lock(mu_);
    items_.clear();
  }

  void deleteExpired() {
    const Instant now = now_();
    std::unique_lock lock(mu_);
    std::erase_if(items_, [&](const auto& item) { return now > item.second.expiry; });
  }

  // Entries held, expired ones that no sweep has removed yet included.
  size_t itemCount() const {
    std::shared_lock lock(mu_);
    return items_.size();
  }

 private:
  struct Entry {
    V value;
    Instant expiry;
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  const Duration defaultLifetime_;
  const std::function<Instant()> now_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> items_;
  // Last, so that sweeping has stopped before the entries it sweeps go.
  std::optional<SweepRegistration> sweep_;
};

// The store key of a cache key: text keys as they are (viewed, not copied),
// others as fmt prints them.
template <class K>
auto cacheKeyText(const K& key) {
  if constexpr (std::is_convertible_v<const K&, std::string_view>)
    return std::string_view(key);
  else
    return fmt::format("{}", key);
}

template <class K, class V>
class TypedCache {
 public:
  // Prefer NewTypedCache and NewTypedCacheWithRandomTtl, which say which
  // kind of lifetime they give.
  TypedCache(Duration maxTtl, Duration minTtl, Duration cleanupInterval, CacheOptions options = {})
      : cache_(std::make_unique<ExpiringStore<V>>(maxTtl, cleanupInterval, std::move(options.now))),
        maxTtl_(maxTtl),
        minTtl_(minTtl),
        random_(std::move(options.randomBelow)),
        metrics_(options.metrics) {}
  TypedCache(TypedCache&&) = default;
  TypedCache& operator=(TypedCache&&) = default;

  // The value of an unexpired entry, or nullopt.
  std::optional<V> Get(const K& key) const {
    auto value = cache_->get(cacheKeyText(key));
    countIn(value ? metrics_.hits : metrics_.misses);
    return value;
  }

  // Writes the entry with a freshly drawn lifetime, replacing any old one.
  void Set(const K& key, V value) {
    Duration lifetime = getRandomizedTimeToLive();
    cache_->set(std::string(cacheKeyText(key)), std::move(value), lifetime);
    countIn(metrics_.loads);
  }

  void Delete(const K& key) { cache_->remove(cacheKeyText(key)); }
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
  std::unique_ptr<ExpiringStore<V>> cache_;  // on the heap: the sweeper holds its address
  Duration maxTtl_;
  Duration minTtl_;
  std::function<int64_t(int64_t)> random_;
  CacheMetrics metrics_;
};

// Every entry lives exactly `ttl`.
template <class K, class V>
TypedCache<K, V> NewTypedCache(Duration ttl, Duration cleanupInterval, CacheOptions options = {}) {
  return TypedCache<K, V>(ttl, ttl, cleanupInterval, std::move(options));
}

// Every entry lives at least `minTtl` and less than `maxTtl`.
template <class K, class V>
TypedCache<K, V> NewTypedCacheWithRandomTtl(Duration maxTtl, Duration minTtl, Duration cleanupInterval,
                                            CacheOptions options = {}) {
  return TypedCache<K, V>(maxTtl, minTtl, cleanupInterval, std::move(options));
}

}  // namespace kivo
