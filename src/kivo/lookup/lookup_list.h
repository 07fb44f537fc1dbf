// What every lookup shares: one page of up to 1000 records per request,
// cache hits split from the IDs still to ask for, and durations logged as
// whole milliseconds.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "kivo/api/list.h"
#include "kivo/api/request.h"
#include "kivo/cache/typed_cache.h"

namespace kivo {

inline constexpr int kLookupPageSize = 1000;

inline int64_t millisecondsSince(base::Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - start).count();
}

// One page is all a lookup ever reads.
template <class T>
base::Result<std::vector<T>> listOnePage(const ServiceCall& call, std::string_view path, Params params,
                                         ParseResponse<T> parse) {
  return handlePaginatedRequest(call, {path, std::move(params), kLookupPageSize, 1}, parse);
}

template <class V>
struct CacheSplit {
  std::vector<V> cached;             // the cached values, in given order
  std::vector<std::string> missing;  // the IDs not cached, in given order
};

// The IDs asked of the service, each taken at most once: a record it sends
// that was not asked for (or sends again) is not planned.
class AskedIds {
 public:
  explicit AskedIds(std::span<const std::string> ids) : ids_(ids.begin(), ids.end()) {
    std::sort(ids_.begin(), ids_.end());
    ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
    taken_.assign(ids_.size(), false);
  }
  // Whether `id` was asked for and not taken yet; takes it.
  bool take(std::string_view id) {
    auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
    if (it == ids_.end() || *it != id) return false;
    const size_t i = size_t(it - ids_.begin());
    if (taken_[i]) return false;
    taken_[i] = true;
    return true;
  }

 private:
  std::vector<std::string> ids_;
  std::vector<bool> taken_;
};

template <class V>
CacheSplit<V> splitByCache(const TypedCache<std::string, V>& cache, std::span<const std::string> ids) {
  CacheSplit<V> split;
  for (const auto& id : ids) {
    if (auto value = cache.Get(id))
      split.cached.push_back(std::move(*value));
    else
      split.missing.push_back(id);
  }
  return split;
}

}  // namespace kivo
