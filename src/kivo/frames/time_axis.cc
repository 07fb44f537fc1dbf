#include "kivo/frames/time_axis.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kivo {

namespace {

bool sameInstants(std::span<const int64_t> a, std::span<const int64_t> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size_bytes()) == 0);
}

}  // namespace

TimeAxis mergeTimeAxis(std::span<const std::span<const int64_t>> runs) {
  TimeAxis axis;
  const size_t k = runs.size();
  axis.rows.resize(k);
  if (k == 0) return axis;
  // Aligned runs (one field, or series sampled on the same grid) are the
  // common case: the axis is any of them.
  if (std::all_of(runs.begin(), runs.end(), [&](auto run) { return sameInstants(run, runs[0]); })) {
    axis.times.assign(runs[0].begin(), runs[0].end());
    return axis;
  }

  size_t total = 0;
  for (size_t r = 0; r < k; ++r) {
    total += runs[r].size();
    axis.rows[r].resize(runs[r].size());
  }
  axis.times.reserve(total);

  // Tournament tree over `leaves` slots: node i holds the run that wins its
  // subtree, tree[1] the overall winner. A run's head is its next instant;
  // an exhausted run (or an unused slot) loses to every live one.
  const size_t leaves = std::bit_ceil(k);
  std::vector<int64_t> head(leaves, 0);
  std::vector<uint8_t> live(leaves, 0);
  std::vector<size_t> next(leaves, 0);
  for (size_t r = 0; r < k; ++r) {
    live[r] = !runs[r].empty();
    if (live[r]) head[r] = runs[r][0];
  }
  auto winner = [&](uint32_t a, uint32_t b) {
    if (live[a] != live[b]) return live[a] ? a : b;
    return head[b] < head[a] ? b : a;
  };
  std::vector<uint32_t> tree(2 * leaves);
  for (size_t i = 0; i < leaves; ++i) tree[leaves + i] = uint32_t(i);
  for (size_t i = leaves - 1; i >= 1; --i) tree[i] = winner(tree[2 * i], tree[2 * i + 1]);

  for (size_t popped = 0; popped < total; ++popped) {
    const uint32_t r = tree[1];
    const int64_t t = head[r];
    if (axis.times.empty() || axis.times.back() != t) axis.times.push_back(t);
    size_t& i = next[r];
    axis.rows[r][i] = uint32_t(axis.times.size() - 1);
    if (++i < runs[r].size())
      head[r] = runs[r][i];
    else
      live[r] = 0;
    for (size_t node = (leaves + r) / 2; node >= 1; node /= 2) tree[node] = winner(tree[2 * node], tree[2 * node + 1]);
  }
  // A run that holds every instant needs no row list.
  for (size_t r = 0; r < k; ++r)
    if (runs[r].size() == axis.times.size()) axis.rows[r].clear();
  return axis;
}

}  // namespace kivo
