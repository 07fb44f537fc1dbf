/*
 * Compares mergeTimeAxis with a std::set union, first on hand-picked edge cases and then on twenty
 * random rounds whose fixed seed makes a failure repeat.
 */
#include "kivo/frames/time_axis.h"

#include <random>
#include <set>

#include <gtest/gtest.h>

namespace kivo {
namespace {

// The axis and row lists by the obvious method: a sorted set and lookups.
void expectLikeASet(const std::vector<std::vector<int64_t>>& runs) {
  std::set<int64_t> all;
  for (const auto& r : runs) all.insert(r.begin(), r.end());
  std::vector<std::span<const int64_t>> spans(runs.begin(), runs.end());
  TimeAxis axis = mergeTimeAxis(spans);
  ASSERT_EQ(axis.times, std::vector<int64_t>(all.begin(), all.end()));
  ASSERT_EQ(axis.rows.size(), runs.size());
  for (size_t k = 0; k < runs.size(); ++k) {
    // An empty row list has two causes: the run is empty, or it equals the axis. Only the second
    // needs checking; in {1, 2}, {}, {2, 3} the middle run is simply skipped.
    if (axis.rows[k].empty()) {
      if (!runs[k].empty()) {
        EXPECT_EQ(runs[k], axis.times) << "run " << k << " has no row list but is not the axis";
      }
      continue;
    }
    ASSERT_EQ(axis.rows[k].size(), runs[k].size());
    for (size_t i = 0; i < runs[k].size(); ++i) EXPECT_EQ(axis.times[axis.rows[k][i]], runs[k][i]);
  }
}

TEST(TimeAxis, MergesLikeASortedSet) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const std::vector<std::vector<std::vector<int64_t>>> cases = {
      {},
      {{}},
      {{1, 2, 3}},
      {{1, 2, 3}, {1, 2, 3}},
      {{1, 3, 5}, {2, 4, 6}},
      {{1, 2}, {}, {2, 3}},
      {{-5, 0, kMax}, {kMax}, {-5}},
      {{1}, {2}, {3}, {4}, {5}},  // not a power of two
  };
  for (const auto& runs : cases) expectLikeASet(runs);

  std::mt19937_64 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::vector<int64_t>> runs(1 + rng() % 20);
    for (auto& r : runs) {
      std::set<int64_t> s;
      // Up to 199 draws from -100 to 399, so runs often share instants. The set drops repeats and
      // sorts, which gives the strictly ascending runs the merge requires.
      for (size_t n = rng() % 200; n > 0; --n) s.insert(int64_t(rng() % 500) - 100);
      r.assign(s.begin(), s.end());
    }
    expectLikeASet(runs);
  }
}

}  // namespace
}  // namespace kivo
