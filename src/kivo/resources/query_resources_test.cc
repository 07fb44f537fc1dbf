// Query migration and the cache purge.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kivo/resources/resources.h"
#include "kivo/resources/resources_test_support.h"
#include "tests/support/matchers.h"

namespace kivo {
namespace {

using testsupport::TextIs;

// Every key of the current version, in its written order.
constexpr char kWritten[] =
    R"({"key":"k","hide":false,"queryType":"","refId":"A","channelDataQueries":[{"assetQueries":)"
    R"([{"assetId":"A1","assetName":"","nameAsRegex":false,"asSelect":false,"dashboardVariableName":"v"}],)"
    R"("runQueries":[],"channelQueries":[{"channelId":"C1","channelName":"speed","nameAsRegex":false,)"
    R"("asSelect":true}],)"
    R"("calculatedChannelQueries":[{"name":"c","channelReferences":[{"channelId":"","channelName":"temp",)"
    R"("nameAsRegex":true,"asSelect":false,"channelReference":"$1"}],"expression":"$1 * 2"}]}],)"
    R"("combineRuns":true,"groupByChannelName":false,"enumDisplay":"string","skipDownsampling":false,)"
    R"("queryVersion":"2.1","annotationType":"","annotationFilter":""})";

// Calls the handler directly, without a fixture or a service, since migrating needs nothing but
// the request. A 400 or 404 is still an answer that was sent: the handler returns success in every
// case here, and the outcome is read from the recorded answer.
TEST(MigrateQuery, PostOnlyAndTheWrittenForm) {
  // The written form with keys of the editor's own beside ours, at every level.
  auto withExtras = nlohmann::ordered_json::parse(kWritten);
  // ordered_json keeps the members in the order of kWritten, so the body built from it differs
  // from the expected text only by the three members added here.
  withExtras["datasource"] = {{"uid", "ds1"}};
  withExtras["channelDataQueries"][0]["assetQueries"][0]["label"] = "x";
  withExtras["channelDataQueries"][0]["calculatedChannelQueries"][0]["channelReferences"][0]["unit"] = "m";

  // In the version 2 case C1 has asSelect true and loses its ID, while C2, where the flag is
  // absent and reads as false, keeps it. That case also shows the defaults: an absent list is
  // written as null, an absent text as "" and an absent flag as false, whereas the first case
  // keeps its empty runQueries as [].
  const struct {
    std::string name, method, body;
    int status;
    std::string want;  // TextIs: a trailing "..." matches a prefix
  } cases[] = {
      {"a version 2.1 query keeps only its own keys", "POST", withExtras.dump(), 200, kWritten},
      {"version 2 forgets the IDs of picked channels", "POST",
       R"({"queryVersion":"2","channelDataQueries":[{"channelQueries":[{"channelId":"C1","asSelect":true},)"
       R"({"channelId":"C2"}]}]})",
       200,
       R"({"key":"","hide":false,"queryType":"","refId":"","channelDataQueries":[{"assetQueries":null,)"
       R"("runQueries":null,)"
       R"("channelQueries":[{"channelId":"","channelName":"","nameAsRegex":false,"asSelect":true},)"
       R"({"channelId":"C2","channelName":"","nameAsRegex":false,"asSelect":false}],"calculatedChannelQueries":null}],)"
       R"("combineRuns":false,"groupByChannelName":false,"enumDisplay":"","skipDownsampling":false,)"
       R"("queryVersion":"2.1","annotationType":"","annotationFilter":""})"},
      {"an empty body", "POST", "", 400, R"(migrate query: failed to parse query JSON "": ...)"},
      {"an unknown version", "POST", R"({"queryVersion":3})", 400, "migrate query: unknown query version: 3"},
      {"a wrong type", "POST", R"({"queryVersion":"2.1","hide":"yes"})", 400,
       "migrate query: failed to parse query model: ..."},
      {"GET, even with a valid query", "GET", kWritten, 404, ""},
      {"the method is compared exactly", "post", kWritten, 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grafana::CallResourceRequest req;
    req.path = req.url = "migrate-query";
    req.method = c.method;
    req.body = c.body;
    testsupport::RecordingSender sender;
    ASSERT_TRUE(callResourceMigrateQuery(req, sender));
    // Indexing sent[0] below needs exactly one answer, so a wrong count stops the whole test,
    // remaining cases included.
    ASSERT_EQ(sender.sent.size(), 1u);
    EXPECT_EQ(sender.sent[0].status, c.status);
    EXPECT_THAT(sender.sent[0].body, TextIs(c.want));
    EXPECT_TRUE(sender.sent[0].headers.empty());
  }
}

// Puts one entry into each cache, so that a cache the purge misses shows up as an entry still
// found. A cache added to LookupCaches needs its own Set and Get here, or the test passes without
// covering it.
TEST(PurgeCache, EmptiesAllNine) {
  LookupCaches caches;
  // Only whether an entry is found is checked later, so one channel serves all three channel
  // caches.
  const Channel speed{"C1", "speed", "A1", "alpha", "", "", "CHANNEL_DATA_TYPE_DOUBLE"};
  caches.assetsIdSearchCache.Set("A1", "A1");
  caches.assetsNameSearchCache.Set("alpha", "A1");
  caches.assetsRegexSearchCache.Set("^a", {"A1"});
  caches.runsIdSearchCache.Set("R1", "R1");
  caches.runsNameSearchCache.Set("first", {"R1"});
  caches.runsRegexSearchCache.Set("^f", {"R1"});
  caches.channelsIdSearchCache.Set("C1", speed);
  caches.channelsNameSearchCache.Set("[A1] speed", {speed});
  caches.channelsRegexSearchCache.Set("[A1] ^s", {speed});

  testsupport::RecordingSender sender;
  ASSERT_TRUE(callPurgeCache(caches, sender));
  ASSERT_EQ(sender.sent.size(), 1u);
  EXPECT_EQ(sender.sent[0].status, 200);
  EXPECT_EQ(sender.sent[0].body, "{}");
  EXPECT_TRUE(sender.sent[0].headers.empty());

  // Each key must be spelled as in its Set above: Get finds nothing under a mistyped key either,
  // so the check would pass without the purge having done anything.
  EXPECT_FALSE(caches.assetsIdSearchCache.Get("A1"));
  EXPECT_FALSE(caches.assetsNameSearchCache.Get("alpha"));
  EXPECT_FALSE(caches.assetsRegexSearchCache.Get("^a"));
  EXPECT_FALSE(caches.runsIdSearchCache.Get("R1"));
  EXPECT_FALSE(caches.runsNameSearchCache.Get("first"));
  EXPECT_FALSE(caches.runsRegexSearchCache.Get("^f"));
  EXPECT_FALSE(caches.channelsIdSearchCache.Get("C1"));
  EXPECT_FALSE(caches.channelsNameSearchCache.Get("[A1] speed"));
  EXPECT_FALSE(caches.channelsRegexSearchCache.Get("[A1] ^s"));
}

}  // namespace
}  // namespace kivo
