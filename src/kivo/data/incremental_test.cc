#include "kivo/data/incremental.h"

#include <memory>

#include <gtest/gtest.h>

#include "kivo/data/kept_series.h"

namespace kivo {
namespace {

TEST(RecentSeriesCache, BoundAndExpiry) {
  int64_t now = 0;
  IncrementalSettings s;
  s.maxBytes = 5000;
  RecentSeriesCache cache(s, [&] { return now; });
  auto entry = [](size_t points) {
    auto e = std::make_shared<KeptSeries>();
    e->series.emplace_back();
    e->series[0].lists.emplace_back();
    e->series[0].lists[0].text.assign(points * 10, 'x');
    e->series[0].lists[0].times.resize(points);
    e->series[0].lists[0].ends.resize(points);
    return e;
  };
  cache.store("a", entry(50));
  cache.store("b", entry(50));
  EXPECT_TRUE(cache.find("a") && cache.find("b"));
  cache.store("c", entry(100));  // over the bound: the least recently stored go
  EXPECT_FALSE(cache.find("a"));
  EXPECT_TRUE(cache.find("c"));
  EXPECT_LE(cache.bytes(), s.maxBytes);
  cache.store("huge", entry(1000));  // larger than the whole bound: not kept
  EXPECT_FALSE(cache.find("huge"));

  now += RecentSeriesCache::kEntryLifetimeNanos;
  EXPECT_FALSE(cache.find("c"));
  cache.store("d", entry(1));
  EXPECT_LT(cache.bytes(), 1000u);  // expired ones leave when others are stored
  cache.purge();
  EXPECT_FALSE(cache.find("d"));
  EXPECT_EQ(cache.bytes(), 0u);
}

}  // namespace
}  // namespace kivo
