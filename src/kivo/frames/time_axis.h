// The shared time axis of a wide frame: the sorted union of the instants of
// every field, and for each field the row each of its instants lands on.
//
// A k-way merge of the fields' ascending runs (a tournament tree), so the
// cost is about log2(k) comparisons per point and no lookups. Pure; safe
// from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kivo {

struct TimeAxis {
  std::vector<int64_t> times;  // ascending, distinct
  // rows[k][i]: the row of instant i of run k. Left empty when run k holds
  // exactly the axis (row i is then instant i).
  std::vector<std::vector<uint32_t>> rows;
};

// Every run ascends strictly.
TimeAxis mergeTimeAxis(std::span<const std::span<const int64_t>> runs);

}  // namespace kivo
