// What every lookup shares: one page of up to 1000 records per request, and
// durations logged as whole milliseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "kivo/api/list.h"
#include "kivo/api/request.h"

namespace kivo::lookup {

inline constexpr int kPageSize = 1000;

inline int64_t millisecondsSince(base::Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - start).count();
}

// One page is all a lookup ever reads.
template <class T>
base::Result<std::vector<T>> listOnePage(const base::Context& ctx, KivoDatasource& ds,
                                         const grafana::PluginContext& pluginContext, std::string_view path,
                                         Params params, ParseResponse<T> parse) {
  return handlePaginatedRequest(ctx, ds, pluginContext, "GET", path, params, nullptr, kPageSize, 1, parse);
}

}  // namespace kivo::lookup
