// The lookup caches of an instance: the lifetimes their entries get, the
// names they count under.
#include "kivo/lookup/lookup_caches.h"

#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace kivo {
namespace {

using namespace std::chrono_literals;

// A lifetime drawn at random can fall inside the range by luck, so 100 draws make a wrong range
// likely to show. The upper bound of the search caches is exclusive: a draw of exactly 10 minutes
// fails here, while the ID caches must give exactly that value each time.
TEST(LookupCaches, IdCachesFixedTenMinutesSearchCachesFiveToTen) {
  LookupCaches caches;
  for (int draw = 0; draw < 100; ++draw) {
    for (std::chrono::nanoseconds ttl :
         {caches.assetsIdSearchCache.getRandomizedTimeToLive(), caches.runsIdSearchCache.getRandomizedTimeToLive(),
          caches.channelsIdSearchCache.getRandomizedTimeToLive()})
      EXPECT_EQ(ttl, 10min);
    for (std::chrono::nanoseconds ttl :
         {caches.assetsNameSearchCache.getRandomizedTimeToLive(),
          caches.assetsRegexSearchCache.getRandomizedTimeToLive(), caches.runsNameSearchCache.getRandomizedTimeToLive(),
          caches.runsRegexSearchCache.getRandomizedTimeToLive()}) {
      EXPECT_GE(ttl, 5min);
      EXPECT_LT(ttl, 10min);
    }
  }
}

// Each cache counts under a name of its own: a miss on each adds one miss to
// nine different names.
TEST(LookupCaches, EachCacheCountsUnderItsOwnName) {
  LookupCaches caches;
  // The two channel search caches are reached by their metric names, which ties those literal
  // names to the caches queried below.
  const CacheMetrics all[] = {
      caches.assetsIdSearchCache.metrics(),    caches.assetsNameSearchCache.metrics(),
      caches.assetsRegexSearchCache.metrics(), caches.runsIdSearchCache.metrics(),
      caches.runsNameSearchCache.metrics(),    caches.runsRegexSearchCache.metrics(),
      caches.channelsIdSearchCache.metrics(),  CacheMetrics::named("channels_name"),
      CacheMetrics::named("channels_regex"),
  };
  // Counters may already hold counts from other tests in the process, so the test compares
  // differences and not absolute values.
  std::vector<double> before;
  std::set<const base::metrics::Counter*> distinct;
  for (const auto& m : all) {
    ASSERT_NE(m.misses, nullptr);
    before.push_back(m.misses->value());
    distinct.insert(m.misses);
  }
  // The set holds counter addresses: if two caches shared a name and so a counter, it would hold
  // fewer than nine.
  EXPECT_EQ(distinct.size(), 9u);

  (void)caches.assetsIdSearchCache.Get("x");
  (void)caches.assetsNameSearchCache.Get("x");
  (void)caches.assetsRegexSearchCache.Get("x");
  (void)caches.runsIdSearchCache.Get("x");
  (void)caches.runsNameSearchCache.Get("x");
  (void)caches.runsRegexSearchCache.Get("x");
  (void)caches.channelsIdSearchCache.Get("x");
  (void)caches.channelsNameSearchCache.Get("x");
  (void)caches.channelsRegexSearchCache.Get("x");
  // A failure prints the index into `all`, which tells which cache miscounted.
  for (size_t i = 0; i < std::size(all); ++i) EXPECT_EQ(all[i].misses->value() - before[i], 1) << i;
}

}  // namespace
}  // namespace kivo
