/*
 * Runs calculated-channel planning on queries written as JSON and compares the sub-queries as
 * short texts, along with the table and the log records. Most tests replace the random key suffix
 * with a counter, so expected texts can contain whole keys. The test of the random draw checks
 * only the shape and the uniqueness of keys. Validation is tested by calling the planner directly,
 * the rest through the wider query planning.
 */
#include "kivo/query/calculated_channels.h"

#include <set>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "grafana/log.h"
#include "kivo/query/plan_test_support.h"

namespace kivo {
namespace {

using namespace testsupport;
using Texts = std::vector<std::string>;

// Draws 0, 1, 2, ...
KeySuffixSource counter() {
  // The count lives inside the returned function object. Each call of `counter` starts again at 0,
  // and a copy of the source would count on its own, so expected keys depend on the planner
  // drawing from one object throughout.
  return [n = uint32_t{0}]() mutable { return n++; };
}

// "power" = v * i: i by exact name (two "amp" channels on A1), v by regular
// expression (three "volt.N" on A1); the references' order is i, v.
const std::string kPower =
    R"({"name":"power","expression":"v * i","channelReferences":[
         {"channelReference":"i","channelName":"amp"},
         {"channelReference":"v","channelName":"^volt\\.","nameAsRegex":true}]})";

// Two candidates for i and three for v give 6 combinations, with i varying slowest. Without runs
// that means 6 sub-queries, with two runs 12, and in both cases 6 table entries.
TEST_F(PlanTest, EveryCombinationOnceOrOncePerRun) {
  const Texts combinations = {"i=A1-ampA,v=A1-volt1", "i=A1-ampA,v=A1-volt2", "i=A1-ampA,v=A1-volt3",
                              "i=A1-ampB,v=A1-volt1", "i=A1-ampB,v=A1-volt2", "i=A1-ampB,v=A1-volt3"};
  struct Case {
    std::string name;
    std::string runQueries;
    Texts want;
  };
  Case runless{"without runs: the key is the channel key", "[]", {}};
  Case perRun{"with runs: the name is the channel key", R"([{"runId":"R1"},{"runId":"R3"}])", {}};
  // The index doubles as the expected suffix, since the counter gives combination i the draw i.
  // With runs, the sub-queries of one combination stand together, R1 before R3.
  for (size_t i = 0; i < combinations.size(); ++i) {
    runless.want.push_back(fmt::format("A1-power-{:08x}({})", i, combinations[i]));
    for (const char* run : {"R1", "R3"}) perRun.want.push_back("power(" + combinations[i] + ")@" + run);
  }

  for (const Case& c : {runless, perRun}) {
    SCOPED_TRACE(c.name);
    auto got = plan(query(R"([{"assetQueries":[{"assetId":"A1"}], "runQueries":)" + c.runQueries +
                              R"(, "calculatedChannelQueries":[)" + kPower + "]}]",
                          /*combineRuns=*/true),
                    {}, counter());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(texts(got->subQueries), c.want);
    for (const auto& q : got->subQueries) {
      EXPECT_TRUE(q.CalculatedChannel->CombineRunData);
      EXPECT_EQ(q.CalculatedChannel->ExpressionRequest.Expression, "v * i");
    }

    // Either way one table entry per combination, with the channels' names.
    ASSERT_EQ(got->calculatedChannels.size(), combinations.size());
    // Draws 0 to 5 serve the six combinations, so suffix 5 belongs to the last one. Finding it
    // there in the case with runs too shows that runs do not use up draws of their own.
    const calculatedChannelKey* last = got->calculatedChannels.find("A1-power-00000005");
    ASSERT_NE(last, nullptr);
    // Both candidates for i are named "amp", so only the channel ID shows which of them was
    // picked.
    EXPECT_EQ(*last, (calculatedChannelKey{"power", {{"i", "A1-ampB", "amp"}, {"v", "A1-volt3", "volt.3"}}}));
  }
}

// "A1-power-" and 8 lowercase hex characters.
bool isKey(std::string_view key) {
  constexpr std::string_view prefix = "A1-power-";
  // The prefix has 9 characters, so a key has 17. Without the length check an empty or short
  // suffix would pass the search for a wrong character below.
  if (!key.starts_with(prefix) || key.size() != prefix.size() + 8) return false;
  return key.substr(prefix.size()).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Leaves out the counter so that the default random source is used.
TEST_F(PlanTest, KeysAreFreshlyDrawnPerCombinationAndCall) {
  const queryModel model =
      query(R"([{"assetQueries":[{"assetId":"A1"}], "calculatedChannelQueries":[)" + kPower + "]}]");
  std::set<std::string> keys;
  for (int call = 0; call < 2; ++call) {
    auto got = plan(model);
    ASSERT_TRUE(got) << got.error().text();
    for (const auto& q : got->subQueries) {
      // The query selects no runs, so the channel key is the drawn key; with runs it would be the
      // plain name "power".
      const std::string& key = q.CalculatedChannel->ChannelKey;
      EXPECT_TRUE(isKey(key)) << key;
      EXPECT_NE(got->calculatedChannels.find(key), nullptr) << key;
      keys.insert(key);
    }
  }
  // Two calls with 6 combinations each. Suffixes are random 32-bit values, so two of the 12 could
  // coincide, but the chance is about 1 in 65 million.
  EXPECT_EQ(keys.size(), 12u);
}

// One set of references planned over both assets. An empty `fault` lets the service answer
// normally.
struct SkipCase {
  std::string name;
  std::string references;  // the "channelReferences" array
  Texts want;              // sub-queries, over assets A1 and A2
  Texts warnings;          // messages of the warning records, in order
  std::string fault;
};

// Skipping an asset is not an error: each case must succeed, even when no sub-query is left.
TEST_F(PlanTest, AssetsWithoutACompleteCombinationAreSkippedWithAWarning) {
  const std::string noMatch = "No matching channels found for reference search";
  const std::string noCombination = "No valid combinations found for calculated channel";
  const std::string missing = "Skipping calculated channel for asset due to missing channel references";
  // Warnings for failed or empty searches come first, as the lookups for both assets end before
  // combining begins. In the case of a name found on one asset only, A2 lacks "volt.1" and gives
  // one warning of each kind, while A1 draws suffix 0. A reference with neither ID nor name gives
  // no search warning because no search is made.
  const SkipCase cases[] = {
      {"a reference by ID stands on every asset",
       R"([{"channelReference":"a","channelId":"A1-speed"}])",
       {"A1-c-00000000(a=A1-speed)", "A2-c-00000001(a=A1-speed)"},
       {},
       ""},
      {"duplicate reference names",
       R"([{"channelReference":"a","channelId":"A1-speed"},{"channelReference":"a","channelName":"temp"}])",
       {},
       {missing, missing},
       ""},
      {"a reference with neither ID nor name",
       R"([{"channelReference":"a","channelId":"A1-speed"},{"channelReference":"b"}])",
       {},
       {noCombination, noCombination},
       ""},
      {"a name found on one asset only",
       R"([{"channelReference":"a","channelName":"volt.1"},{"channelReference":"b","channelName":"temp"}])",
       {"A1-c-00000000(a=A1-volt1,b=A1-temp)"},
       {noMatch, noCombination},
       ""},
      {"a failed search is only a warning",
       R"([{"channelReference":"a","channelName":"s","nameAsRegex":true}])",
       {},
       {noMatch, noMatch, noCombination, noCombination},
       "GET /api/v1/channels:search=status:500:boom"},
  };
  for (const SkipCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults stay on the shared server until cleared, so each case removes those of the one
    // before.
    server_->faults().clear();
    if (!c.fault.empty()) {
      ASSERT_TRUE(server_->faults().addText(c.fault));
    }
    // New caches for each case keep results found earlier from answering a search that this case
    // expects to reach the service.
    LookupCaches fresh;
    grafana::ScopedLogCapture logs;
    auto got = generateQueries({{}, *client_, pc_}, fresh,
                               query(R"([{"assetQueries":[{"assetId":"A1"},{"assetId":"A2"}],
                                          "calculatedChannelQueries":[{"name":"c","expression":"a","channelReferences":)" +
                                     c.references + "}]}]"),
                               counter());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(texts(got->subQueries), c.want);
    // No runs are selected, so table entries and sub-queries match one to one.
    EXPECT_EQ(got->calculatedChannels.size(), c.want.size());
    Texts warnings;
    // The capture also holds debug records, such as the one logged per reference, so only warnings
    // are kept.
    for (const auto& r : logs.records())
      if (r.level == grafana::LogLevel::Warn) warnings.push_back(r.message);
    EXPECT_EQ(warnings, c.warnings);
  }
}

TEST_F(PlanTest, WarningsNameTheAssetAndTheReference) {
  grafana::ScopedLogCapture logs;
  auto got = plan(query(R"([{"assetQueries":[{"assetId":"A2"}], "calculatedChannelQueries":[{"name":"c",
      "expression":"a","channelReferences":[{"channelReference":"a","channelName":"volt.1"}]}]}])"));
  ASSERT_TRUE(got) << got.error().text();
  auto pairsOf = [](const grafana::LogRecord& r) {
    // An ordered object keeps the pairs as they were logged, so the comparisons below check the
    // order of the keys as well as their values.
    nlohmann::ordered_json out;
    for (const auto& [key, value] : r.pairs) out[key] = value;
    return out;
  };
  auto processing = logs.withMessage("Processing calculated channel reference");
  ASSERT_EQ(processing.size(), 1u);
  EXPECT_EQ(processing[0].level, grafana::LogLevel::Debug);
  EXPECT_EQ(pairsOf(processing[0]).dump(),
            R"({"assetId":"A2","calculatedChannel":"c","channelReference":"a","channelId":"","channelName":"volt.1"})");
  auto noMatch = logs.withMessage("No matching channels found for reference search");
  ASSERT_EQ(noMatch.size(), 1u);
  EXPECT_EQ(pairsOf(noMatch[0]).dump(),
            R"({"assetId":"A2","calculatedChannel":"c","channelReference":"a","searchTerm":"volt.1","asRegex":false})");
  auto noCombination = logs.withMessage("No valid combinations found for calculated channel");
  ASSERT_EQ(noCombination.size(), 1u);
  EXPECT_EQ(pairsOf(noCombination[0]).dump(), R"({"assetId":"A2","calculatedChannel":"c"})");
}

// Each case supplies one more part than the one before, so each check is reached in turn; the last
// shows that an absent reference list counts as an empty one.
TEST_F(PlanTest, CalculatedChannelValidationInOrderBeforeAnyLookup) {
  struct Case {
    std::string calc;
    std::string want;
  };
  const Case cases[] = {
      {R"({"expression":"","channelReferences":[]})", "calculated channel query name is required"},
      {R"({"name":"c","channelReferences":[]})", "calculated channel expression is required"},
      {R"({"name":"c","expression":"a","channelReferences":[]})", "calculated channel channel references are required"},
      {R"({"name":"c","expression":"a"})", "calculated channel channel references are required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.calc);
    const queryModel model = query(R"([{"calculatedChannelQueries":[)" + c.calc + "]}]");
    const std::vector<std::string> assets = {"A1"};
    // Calls the planner directly with an asset given, so the error text is the planner's own.
    auto got = getCalculationQueries({{}, *client_, pc_}, caches_, {model.ChannelDataQueries[0], {}, assets},
                                     model.CombineRuns, counter());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
  }
  // Checked after all cases: none of them may have sent a request.
  EXPECT_TRUE(received().empty());
}

}  // namespace
}  // namespace kivo
