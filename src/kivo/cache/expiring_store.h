// What TypedCache is made of; not for use outside kivo/cache/.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/scheduler.h"

namespace kivo::cache_detail {

// A uniform integer in [0, n) from the process-wide generator; n > 0.
// Safe for concurrent draws.
int64_t randomBelow(int64_t n);

// Text key -> value with an expiry instant, behind a reader/writer lock.
template <class V>
class ExpiringStore {
 public:
  using Duration = std::chrono::nanoseconds;
  using Instant = std::chrono::steady_clock::time_point;

  // A lifetime of zero given to set() means `defaultLifetime`. A
  // non-positive `cleanupInterval` sweeps nothing.
  ExpiringStore(Duration defaultLifetime, Duration cleanupInterval, std::function<Instant()> now)
      : defaultLifetime_(defaultLifetime), now_(std::move(now)) {
    if (cleanupInterval <= Duration::zero()) return;
    auto next = [cleanupInterval] { return base::later(std::chrono::steady_clock::now(), cleanupInterval); };
    sweep_.emplace(next(), [this, next] {
      deleteExpired();
      return next();
    });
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
  std::optional<base::ScheduledTask> sweep_;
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

}  // namespace kivo::cache_detail
