#include "kivo/frames/time_axis.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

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

  // Loser tree over `leaves` slots: node n >= 1 holds the run that lost the
  // match there, `winner` the run whose head comes next; a pop replays only
  // the winner's path, one comparison per level. An exhausted run (or an unused slot)
  // loses to every live one, also at the largest instant.
  const size_t leaves = std::bit_ceil(k);
  std::vector<int64_t> head(leaves, std::numeric_limits<int64_t>::max());
  std::vector<uint8_t> dead(leaves, 1);
  std::vector<const int64_t*> cursor(leaves, nullptr), end(leaves, nullptr);
  std::vector<uint32_t*> rowOut(leaves, nullptr);
  for (size_t r = 0; r < k; ++r) {
    cursor[r] = runs[r].data();
    end[r] = runs[r].data() + runs[r].size();
    rowOut[r] = axis.rows[r].data();
    dead[r] = runs[r].empty();
    if (!dead[r]) head[r] = *cursor[r];
  }
  auto beats = [&](uint32_t a, uint32_t b) { return head[a] < head[b] || (head[a] == head[b] && dead[a] < dead[b]); };
  std::vector<uint32_t> tree(leaves), wins(2 * leaves);
  for (size_t i = 0; i < leaves; ++i) wins[leaves + i] = uint32_t(i);
  for (size_t n = leaves - 1; n >= 1; --n) {
    const uint32_t a = wins[2 * n], b = wins[2 * n + 1];
    const bool aWins = beats(a, b);
    wins[n] = aWins ? a : b;
    tree[n] = aWins ? b : a;
  }
  uint32_t winner = wins[1];

  int64_t last = 0;
  for (size_t popped = 0; popped < total; ++popped) {
    const uint32_t r = winner;
    const int64_t t = head[r];
    if (axis.times.empty() || last != t) {
      axis.times.push_back(t);
      last = t;
    }
    *rowOut[r]++ = uint32_t(axis.times.size() - 1);
    if (++cursor[r] != end[r]) {
      head[r] = *cursor[r];
    } else {
      head[r] = std::numeric_limits<int64_t>::max();
      dead[r] = 1;
    }
    uint32_t candidate = r;
    for (size_t node = (leaves + r) / 2; node >= 1; node /= 2) {
      if (beats(tree[node], candidate)) std::swap(tree[node], candidate);
    }
    winner = candidate;
  }
  // A run that holds every instant needs no row list.
  for (size_t r = 0; r < k; ++r)
    if (runs[r].size() == axis.times.size()) axis.rows[r].clear();
  return axis;
}

}  // namespace kivo
