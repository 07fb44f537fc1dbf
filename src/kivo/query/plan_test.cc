/*
 * Checks planning end to end against a simulated server: which sub-queries come out and in what
 * order, which requests are sent, and how failures read. Queries are written as JSON arrays of
 * selection groups, and results are compared as short texts of the form channel@run, or just the
 * channel when there is no run. The table tests take fresh caches for each case, while the cache
 * tests plan repeatedly through the fixture to see what an earlier plan left behind. The simulated
 * server is shared by all cases of a test, so injected faults have to be cleared between them.
 */
#include "kivo/query/plan.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "grafana/log.h"
#include "kivo/query/plan_test_support.h"
#include "tests/support/matchers.h"

namespace kivo {
namespace {

using namespace testsupport;
using testsupport::TextIs;
using Texts = std::vector<std::string>;

// groups is the JSON array of selection groups, and want lists the expected sub-queries in exact
// order, repeats included.
struct OrderCase {
  std::string name;
  std::string groups;
  Texts want;
};

// The expected order follows from two rules: names come before IDs for both assets and channels,
// and each channel runs through all runs before the next channel starts. Two channels over R1 and
// R2 thus give A1-speed@R1, A1-speed@R2, A1-temp@R1, A1-temp@R2.
TEST_F(PlanTest, PlainChannelsInPlanOrder) {
  const OrderCase cases[] = {
      {"two runs and two channels, channel-major",
       R"([{"assetQueries":[{"assetId":"A1"}], "runQueries":[{"runId":"R1"},{"runId":"R2"}],
            "channelQueries":[{"channelId":"A1-speed"},{"channelId":"A1-temp"}]}])",
       {"A1-speed@R1", "A1-speed@R2", "A1-temp@R1", "A1-temp@R2"}},
      {"runs are not matched to the channels' assets",
       R"([{"assetQueries":[{"assetName":"alpha"},{"assetName":"beta"}], "runQueries":[{"runName":"first"}],
            "channelQueries":[{"channelName":"speed"}]}])",
       {"A1-speed@R1", "A1-speed@R2", "A2-speed@R1", "A2-speed@R2"}},
      {"a name over three assets follows the asset order",
       R"([{"assetQueries":[{"assetName":"gamma"},{"assetName":"alpha"},{"assetName":"beta"}],
            "channelQueries":[{"channelName":"speed"}]}])",
       {"A3-speed", "A1-speed", "A2-speed"}},
      {"assets by name before the direct IDs",
       R"([{"assetQueries":[{"assetId":"A3"},{"assetName":"beta"}], "channelQueries":[{"channelName":"speed"}]}])",
       {"A2-speed", "A3-speed"}},
      {"channels found by name before those given by ID",
       R"([{"assetQueries":[{"assetId":"A1"}],
            "channelQueries":[{"channelId":"A1-temp"},{"channelName":"speed"}]}])",
       {"A1-speed", "A1-temp"}},
      {"a channel given by ID and found by name is planned twice",
       R"([{"assetQueries":[{"assetId":"A1"}],
            "channelQueries":[{"channelName":"speed"},{"channelId":"A1-speed"}]}])",
       {"A1-speed", "A1-speed"}},
      {"a regular expression in service order",
       R"([{"assetQueries":[{"assetId":"A1"}], "channelQueries":[{"channelName":"^volt\\.","nameAsRegex":true}]}])",
       {"A1-volt1", "A1-volt2", "A1-volt3"}},
      {"an ID wins over a name in every selection",
       R"([{"assetQueries":[{"assetId":"A2","assetName":"alpha"}], "runQueries":[{"runId":"R2","runName":"second"}],
            "channelQueries":[{"channelId":"A2-temp","channelName":"speed"}]}])",
       {"A2-temp@R2"}},
      {"a run given by its client key",
       R"([{"assetQueries":[{"assetId":"A2"}], "runQueries":[{"runId":"beta-first"}],
            "channelQueries":[{"channelName":"temp"}]}])",
       {"A2-temp@R2"}},
      {"groups one after the other",
       R"([{"assetQueries":[{"assetId":"A1"}], "channelQueries":[{"channelName":"speed"}]},
           {"assetQueries":[{"assetId":"A2"}], "channelQueries":[{"channelName":"temp"}]}])",
       {"A1-speed", "A2-temp"}},
      {"no groups", "[]", {}},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    // New caches for each case, so that no result can depend on what an earlier case looked up.
    LookupCaches fresh;
    auto got = generateQueries({{}, *client_, pc_}, fresh, query(c.groups));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(texts(got->subQueries), c.want);
    // None of the cases has a calculated channel, so the table must stay empty.
    EXPECT_TRUE(got->calculatedChannels.empty());
  }
}

TEST_F(PlanTest, OneSearchPerAssetThenNoneWhileCached) {
  // The assets are deliberately out of alphabetical order, so a plan that sorted them would fail
  // the last check. Both channel queries reach the same channel on each asset.
  const queryModel model = query(R"([{"assetQueries":[{"assetName":"gamma"},{"assetName":"alpha"},{"assetName":"beta"}],
                 "channelQueries":[{"channelName":"speed"},{"channelName":"^sp","nameAsRegex":true}]}])");
  auto first = plan(model);
  ASSERT_TRUE(first) << first.error().text();

  // Three assets and two channel queries make six searches, three on each endpoint.
  Texts exact, regex;
  for (const auto& r : received("/api/v3/channels")) exact.push_back(std::string(sim::param(r.params, "filter")));
  for (const auto& r : received("/api/v1/channels:search"))
    regex.push_back(std::string(sim::param(r.params, "assetIds")));
  // The searches run in parallel and may reach the server in any order, so the requests are
  // compared sorted.
  std::sort(exact.begin(), exact.end());
  std::sort(regex.begin(), regex.end());
  EXPECT_EQ(exact, (Texts{"asset_id == 'A1' && name == 'speed'", "asset_id == 'A2' && name == 'speed'",
                          "asset_id == 'A3' && name == 'speed'"}));
  EXPECT_EQ(regex, (Texts{"A1", "A2", "A3"}));

  // Taken after the first plan, so an equal count afterwards proves that the second plan sent no
  // request of any kind, asset lookups included.
  const size_t before = received().size();
  auto again = plan(model);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(received().size(), before);
  EXPECT_EQ(again->subQueries, first->subQueries);
  // The exact query contributes its three channels first, then the regular expression finds the
  // same three again; the repeats are kept.
  EXPECT_EQ(texts(again->subQueries), (Texts{"A3-speed", "A1-speed", "A2-speed", "A3-speed", "A1-speed", "A2-speed"}));
}

TEST_F(PlanTest, UnsupportedTypeLeftOutButCachedById) {
  auto channel = [](std::string id, std::string type) {
    return Channel{id, "legacy", "A1", "alpha", "", "", std::move(type)};
  };
  // Fills the search cache by hand, so the two channel types come from here and not from the
  // server. The key text must be the one the search uses for asset A1 and name "legacy", or the
  // search would go to the server.
  caches_.channelsNameSearchCache.Set(
      "[A1] legacy", {channel("X1", "CHANNEL_DATA_TYPE_UNSPECIFIED"), channel("X2", "CHANNEL_DATA_TYPE_INT_32")});

  auto byName = plan(query(R"([{"assetQueries":[{"assetId":"A1"}], "channelQueries":[{"channelName":"legacy"}]}])"));
  ASSERT_TRUE(byName) << byName.error().text();
  // X1 has an unsupported type and is dropped from the name search, while X2 passes.
  EXPECT_EQ(texts(byName->subQueries), Texts{"X2"});
  // Dropped from the plan, yet stored under its ID, which the next step relies on.
  EXPECT_TRUE(caches_.channelsIdSearchCache.Get("X1"));

  // The same channel asked for by ID is planned, because the type filter applies only to names.
  auto byId = plan(query(R"([{"assetQueries":[{"assetId":"A1"}], "channelQueries":[{"channelId":"X1"}]}])"));
  ASSERT_TRUE(byId) << byId.error().text();
  EXPECT_EQ(texts(byId->subQueries), Texts{"X1"});
  // Covers both plans: the name search was answered by the seeded entry and the ID lookup by what
  // that search stored.
  EXPECT_TRUE(received("/api/v3/channels").empty());
}

struct ErrorCase {
  std::string name;
  std::string groups;
  std::string want;  // TextIs: a trailing "..." matches a prefix
  base::ErrorKind kind;
  std::string fault;  // a kivo-sim fault text
  std::string warm;   // with a cancelled request: planned first with a live context, to fill the caches
};

// Each case breaks one planning step and checks that the text names that step and that wrapping
// has not changed the error's kind. Cases with an empty fault fail through unknown names, unusable
// selections or cancellation.
TEST_F(PlanTest, FailuresNameTheirStepAndKeepTheCause) {
  const std::string a1 = R"("assetQueries":[{"assetId":"A1"}])";
  // The reference uses an ID, and the group that holds it has no plain channels, so the cancelled
  // lookup can only come from the calculated-channel step.
  const std::string calcById =
      R"("calculatedChannelQueries":[{"name":"c","expression":"a","channelReferences":[{"channelReference":"a","channelId":"A1-speed"}]}])";
  using enum base::ErrorKind;
  // In the case with two groups the first one succeeds on its own, which shows that a later
  // failure still fails the whole plan.
  const ErrorCase cases[] = {
      {"asset name unknown", R"([{"assetQueries":[{"assetName":"nobody"}]}])",
       "error looking up assets: no assets found with name: nobody", Other, "", ""},
      {"asset IDs unknown", R"([{"assetQueries":[{"assetId":"A9"}]}])",
       "error looking up assets: no assets found with ids: [A9]", Other, "", ""},
      {"no asset selected", R"([{"assetQueries":[{"assetName":""}], "channelQueries":[{"channelName":"speed"}]}])",
       "no assets found for query: []", Other, "", ""},
      {"run name unknown", "[{" + a1 + R"(, "runQueries":[{"runName":"nope"}]}])",
       "error looking up runs: no runs found with name: nope for assets: [A1]", Other, "", ""},
      {"run IDs unknown", "[{" + a1 + R"(, "runQueries":[{"runId":"R9"}]}])",
       "error looking up runs: no runs found with ids: [R9]", Other, "", ""},
      {"exact search fails", "[{" + a1 + R"(, "channelQueries":[{"channelName":"speed"}]}])",
       "error looking up exact channels: API error (status 500): boom", Other, "GET /api/v3/channels=status:500:boom",
       ""},
      {"regular-expression search fails",
       "[{" + a1 + R"(, "channelQueries":[{"channelName":"s","nameAsRegex":true}]}])",
       "error looking up regex channels: API error (status 500): boom", Other,
       "GET /api/v1/channels:search=status:500:boom", ""},
      {"channel IDs unknown", "[{" + a1 + R"(, "channelQueries":[{"channelId":"C9"}]}])",
       "error looking up channels: no channels found with ids: [C9]", Other, "", ""},
      {"the second group fails: nothing of the first is returned",
       "[{" + a1 + R"(, "channelQueries":[{"channelName":"speed"}]}, {"assetQueries":[{"assetId":"A9"}]}])",
       "error looking up assets: no assets found with ids: [A9]", Other, "", ""},
      {"an invalid calculated channel beside plain channels",
       "[{" + a1 +
           R"(, "channelQueries":[{"channelName":"speed"}], "calculatedChannelQueries":[{"name":"c","expression":"a"}]}])",
       "calculated channel channel references are required", Other, "", ""},
      {"cancelled while looking up assets", "[{" + a1 + "}]", "error looking up assets: ...", Cancelled, "", ""},
      {"cancelled while looking up channels by ID", "[{" + a1 + R"(, "channelQueries":[{"channelId":"A1-speed"}]}])",
       "error looking up channels: ...", Cancelled, "", "[{" + a1 + "}]"},
      {"cancelled while looking up a calculated channel's reference", "[{" + a1 + ", " + calcById + "}]",
       "error looking up channels: ...", Cancelled, "", "[{" + a1 + "}]"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The server outlives the single case, so a fault left from the one before would break this
    // one as well.
    server_->faults().clear();
    if (!c.fault.empty()) {
      ASSERT_TRUE(server_->faults().addText(c.fault));
    }
    LookupCaches fresh;
    base::Context ctx;
    if (c.kind == Cancelled) {
      // A cancelled request fails at the first lookup that needs the server. To reach the channel
      // step, the assets must already be cached, so the warm-up plans the same asset selection
      // with a live context. The case without it stops at the assets.
      if (!c.warm.empty()) {
        ASSERT_TRUE(generateQueries({{}, *client_, pc_}, fresh, query(c.warm)));
      }
      auto [cancelled, cancel] = base::Context::withCancel({});
      // Cancelled before planning starts, so the outcome does not depend on timing.
      cancel();
      ctx = cancelled;
    }
    auto got = generateQueries({ctx, *client_, pc_}, fresh, query(c.groups));
    // A failed result holds no plan, so nothing that earlier groups produced can leak out.
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().text(), TextIs(c.want));
    EXPECT_EQ(got.error().kind(), c.kind);
  }
}

TEST_F(PlanTest, NoChannelsRecordOnlyWhileThePlanIsEmpty) {
  // Set up before planning, so that the records written by the plan are captured.
  grafana::ScopedLogCapture logs;
  // The first group finds nothing while the plan is empty and is logged. The second adds A2-speed,
  // so the third, which finds nothing either, goes unlogged.
  auto got = plan(query(R"([{"assetQueries":[{"assetId":"A1"}], "channelQueries":[{"channelName":"nothing"}]},
                           {"assetQueries":[{"assetId":"A2"}], "channelQueries":[{"channelName":"speed"}]},
                           {"assetQueries":[{"assetId":"A3"}], "channelQueries":[{"channelName":"nothing"}]}])"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(texts(got->subQueries), Texts{"A2-speed"});

  auto records = logs.withMessage("No channels found for query");
  // Exactly one record; a test of each group by itself would give two.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, grafana::LogLevel::Debug);
  // runIds is an empty array rather than null, though the group selects no runs. The extra braces
  // around the channel query make a list holding one object.
  const nlohmann::json want = {
      {"assetIds", {"A1"}},
      {"runIds", nlohmann::json::array()},
      {"channelQueries",
       {{{"channelId", ""}, {"channelName", "nothing"}, {"nameAsRegex", false}, {"asSelect", false}}}}};
  nlohmann::json pairs;
  // Collected into an object so that the comparison does not depend on the order of the pairs.
  for (const auto& [key, value] : records[0].pairs) pairs[key] = value;
  EXPECT_EQ(pairs, want);
}

TEST(SortedKeys, AscendingBytes) {
  EXPECT_EQ(sortedKeys({}), Texts{});
  // "B" is 0x42 and comes before "a" at 0x61, and the two-byte letter starts with 0xC3 and comes
  // last. Comparing signed characters would put it first.
  EXPECT_EQ(sortedKeys({"b", "\xc3\xa9", "a", "B"}), (Texts{"B", "a", "b", "\xc3\xa9"}));
}

}  // namespace
}  // namespace kivo
