// The lookup caches of an instance: the lifetimes their entries get.
#include "kivo/lookup/lookup_caches.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

using namespace std::chrono_literals;

TEST(LookupCaches, IdCachesFixedTenMinutesSearchCachesFiveToTen) {
  LookupCaches caches;
  for (int draw = 0; draw < 100; ++draw) {
    for (Duration ttl :
         {caches.assetsIdSearchCache.getRandomizedTimeToLive(), caches.runsIdSearchCache.getRandomizedTimeToLive(),
          caches.channelsIdSearchCache.getRandomizedTimeToLive()})
      EXPECT_EQ(ttl, 10min);
    for (Duration ttl :
         {caches.assetsNameSearchCache.getRandomizedTimeToLive(),
          caches.assetsRegexSearchCache.getRandomizedTimeToLive(), caches.runsNameSearchCache.getRandomizedTimeToLive(),
          caches.runsRegexSearchCache.getRandomizedTimeToLive()}) {
      EXPECT_GE(ttl, 5min);
      EXPECT_LT(ttl, 10min);
    }
  }
}

}  // namespace
}  // namespace kivo
