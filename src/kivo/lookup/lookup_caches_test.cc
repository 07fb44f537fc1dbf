// The lookup caches of an instance: the lifetimes their entries get.
#include <gtest/gtest.h>

#include "kivo/api/fake_service.h"
#include "kivo/datasource.h"

namespace kivo {
namespace {

using namespace std::chrono_literals;

TEST(LookupCaches, IdCachesFixedTenMinutesSearchCachesFiveToTen) {
  auto ds = fake::newDatasource();
  for (int draw = 0; draw < 100; ++draw) {
    for (Duration ttl : {ds->assetsIdSearchCache.getRandomizedTimeToLive(),
                         ds->runsIdSearchCache.getRandomizedTimeToLive(),
                         ds->channelsIdSearchCache.getRandomizedTimeToLive()})
      EXPECT_EQ(ttl, 10min);
    for (Duration ttl : {ds->assetsNameSearchCache.getRandomizedTimeToLive(),
                         ds->assetsRegexSearchCache.getRandomizedTimeToLive(),
                         ds->runsNameSearchCache.getRandomizedTimeToLive(),
                         ds->runsRegexSearchCache.getRandomizedTimeToLive()}) {
      EXPECT_GE(ttl, 5min);
      EXPECT_LT(ttl, 10min);
    }
  }
}

}  // namespace
}  // namespace kivo
