// Query resolution: what a plan reports, and the resource over the planner
// and the simulated service.
#include "kivo/resources/resolve_metadata.h"

#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "grafana/log.h"
#include "kivo/resources/resources.h"
#include "kivo/resources/resources_test_support.h"
#include "tests/support/matchers.h"

namespace kivo {
namespace {

using testsupport::TextIs;
using Texts = std::vector<std::string>;

// The calculated half of the sub-query stays empty. A run left out is nullopt, not a blank text;
// the cases below use both, and neither adds a run to the result.
kivoApiGetDataSubQuery plain(std::string id, std::optional<std::string> run = std::nullopt) {
  return {kivoApiChannel{std::move(id), std::move(run)}, std::nullopt};
}

// References named $0, $1, ... standing for `refIds`.
kivoApiGetDataSubQuery calc(std::string key, std::string expression, Texts refIds,
                            std::optional<std::string> run = std::nullopt) {
  kivoApiExpressionRequest request{std::move(expression), {}};
  // The position in refIds is the slot: {"C1", "C2"} gives $0 for C1 and $1 for C2, and a blank ID
  // still takes up its slot.
  for (size_t i = 0; i < refIds.size(); ++i)
    request.ExpressionChannelReferences.push_back({"$" + std::to_string(i), refIds[i]});
  return {std::nullopt, kivoApiCalculatedChannel{std::move(key), std::move(request), std::move(run), false}};
}

TEST(CollectPlanMetadata, IdsNamesAndSlots) {
  using Names = std::vector<std::pair<std::string, std::string>>;  // table: key -> calculated channel name
  // In the first case " C2 " and "C2\n" become one C2, the Unicode spaces around C3 are trimmed
  // too, and the lone byte \xff, which is not valid UTF-8, survives and sorts last. Where the
  // reference count changes, c goes from two slots to one and restarts with C3, while d goes from
  // one to two, restarts with C5 and a blank, and is dropped for its empty slot. The channel list
  // still has C1, C2 and C4.
  const struct {
    std::string name;
    std::vector<kivoApiGetDataSubQuery> subQueries;
    // The key is looked up untrimmed. In the case without runs, the first two keys both lead to
    // sum and share an entry, which keeps C1 in its slot while its expression moves from x to y.
    // The third key has a leading blank, misses the table and falls back to its own trimmed text
    // as the name.
    Names table;
    Texts runs, channels;
    std::vector<calculatedChannelMetadata> want;
  } cases[] = {
      {"IDs trimmed, sorted and unique; blank ones left out",
       {plain(" C2 ", " R2\t"), plain("C1"), plain("C2\n", "R2"), plain("\u00a0C3\u3000", "R1"), plain("  ", " "),
        plain("\xff ")},
       {},
       {"R1", "R2"},
       {"C1", "C2", "C3", "\xff"},
       {}},
      {"planned with runs: named by the key, one entry for all",
       {calc("sum", " a + b ", {"C1", "C2"}, "R1"), calc("sum", "a + b", {"C3", "C4"}, "R2")},
       {},
       {"R1", "R2"},
       {"C1", "C2", "C3", "C4"},
       {{"sum", {"C1", "C2"}, "a + b", "double"}}},
      {"planned without runs: named by the table under the exact key; the latest expression",
       {calc("A1-sum-0000abcd", "x", {"C1"}), calc("A2-sum-0000beef", "y", {"C2"}),
        calc(" A1-sum-0000abcd", "z", {"C3"})},
       {{"A1-sum-0000abcd", "sum"}, {"A2-sum-0000beef", " sum "}},
       {},
       {"C1", "C2", "C3"},
       {{"sum", {"C1"}, "y", "double"}, {"A1-sum-0000abcd", {"C3"}, "z", "double"}}},
      {"a blank name in the table leaves the key",
       {calc("k1", "e", {"C1"})},
       {{"k1", " "}},
       {},
       {"C1"},
       {{"k1", {"C1"}, "e", "double"}}},
      {"a white-space expression is not listed, its inputs are", {calc("c", " \t", {"C1"})}, {}, {}, {"C1"}, {}},
      {"another reference count starts the slots afresh",
       {calc("c", "e", {"C1", "C2"}), calc("c", "e", {"C3"}), calc("d", "e", {"C4"}), calc("d", "e", {"C5", " "})},
       {},
       {},
       {"C1", "C2", "C3", "C4", "C5"},
       {{"c", {"C3"}, "e", "double"}}},
      {"a slot left empty by a blank reference is filled by a later one",
       {calc("c", "e", {" ", "C2"}), calc("c", "e", {"C1", "C3"})},
       {},
       {},
       {"C1", "C2", "C3"},
       {{"c", {"C1", "C2"}, "e", "double"}}},
      {"without a name only the run counts", {calc("  ", "e", {"C1"}, "R1")}, {}, {"R1"}, {}, {}},
      {"first-seen order",
       {calc("b", "e", {"C1"}), calc("a", "e", {"C2"}), calc("b", "e", {"C3"})},
       {},
       {},
       {"C1", "C2", "C3"},
       {{"b", {"C1"}, "e", "double"}, {"a", {"C2"}, "e", "double"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CalculatedChannelTable::Entry> entries;
    for (const auto& [key, name] : c.table) entries.push_back({key, {name, {}}});
    DataQueryPlan plan{c.subQueries, CalculatedChannelTable(std::move(entries))};
    PlanMetadata got = collectPlanMetadata(plan);
    EXPECT_EQ(got.runIds, c.runs);
    EXPECT_EQ(got.channelIds, c.channels);
    EXPECT_EQ(got.calculatedChannels, c.want);
  }
}

// A version 2.1 query with these selection groups.
std::string query(std::string_view groups) {
  return R"({"queryVersion":"2.1","channelDataQueries":)" + std::string(groups) + "}";
}

// The server, client and caches live as long as one test, so the cases of a test share caches_,
// and a later case may be served lookups that an earlier one loaded.
class ResolveQuery : public testsupport::ResourcesTest {
 protected:
  // Uses a sender of its own, so that the count covers this call alone. gtest's ASSERT macros need
  // a function returning void, hence EXPECT and ADD_FAILURE; without a single answer the caller
  // gets a default response.
  grafana::CallResourceResponse resolve(std::string body) {
    testsupport::RecordingSender sender;
    auto status = resolveQueryToKivoMetadata({}, *client_, caches_,
                                             call("resolve-query-to-kivo-metadata", "", "POST", body), sender);
    EXPECT_TRUE(status) << status.error().text();
    if (sender.sent.size() != 1) {
      ADD_FAILURE() << "sent " << sender.sent.size() << " answers";
      return {};
    }
    EXPECT_TRUE(sender.sent[0].headers.empty());
    return sender.sent[0];
  }
};

TEST_F(ResolveQuery, AnswersAndFailures) {
  // A member of a selection group, not a whole object: it closes its own lists, and the "}]" at
  // the point of use closes the group and the array.
  const std::string sum =
      R"("calculatedChannelQueries":[{"name":"sum","expression":" a + b ","channelReferences":[)"
      R"({"channelReference":"a","channelName":"speed"},{"channelReference":"b","channelName":"temp"}]}])";
  // Speed and temp on both assets make four channels, yet the calculated channel has two sources:
  // the sub-queries named sum share one entry, whose slots the first asset's channels fill. Runs
  // do not change this part, so both cases reuse it.
  const std::string sumAnswer =
      R"("channelIds":["A1-speed","A1-temp","A2-speed","A2-temp"],"calculatedChannels":[{"name":"sum",)"
      R"("sourceChannels":["A1-speed","A1-temp"],"expression":"a + b","expressionDataType":"double"}]})";
  // The catalogue has " A1-speed " on A3 and A1-speed on A1. Planning finds the first, then its
  // trimmed ID is looked up and finds the second, so the answer names A1 although the query
  // selected A3. " W1 " has no such twin, so planning succeeds and the later lookup fails. Without
  // a calculated channel the answer has no calculatedChannels member, while an empty run list is
  // still written as [].
  const struct {
    std::string name, body;
    int status;
    std::string want;         // TextIs: a trailing "..." matches a prefix
    std::string errorRecord;  // the error record's message, for a failure
  } cases[] = {
      {"a channel by ID: its asset, no runs, no calculated channels",
       query(R"([{"assetQueries":[{"assetId":"A1"}],"channelQueries":[{"channelId":"A1-speed"}]}])"), 200,
       R"({"assetIds":["A1"],"runIds":[],"channelIds":["A1-speed"]})", ""},
      {"a calculated channel over runs",
       query(R"([{"assetQueries":[{"assetName":"alpha"},{"assetName":"beta"}],"runQueries":[{"runName":"first"}],)"
             R"("channelQueries":[{"channelName":"speed"}],)" +
             sum + "}]"),
       200, R"({"assetIds":["A1","A2"],"runIds":["R1","R2"],)" + sumAnswer, ""},
      {"a calculated channel without runs",
       query(R"([{"assetQueries":[{"assetName":"alpha"},{"assetName":"beta"}],)" + sum + "}]"), 200,
       R"({"assetIds":["A1","A2"],"runIds":[],)" + sumAnswer, ""},
      {"a white-space expression: inputs only",
       query(R"([{"assetQueries":[{"assetId":"A2"}],"calculatedChannelQueries":[{"name":"c","expression":"  ",)"
             R"("channelReferences":[{"channelReference":"a","channelId":"A2-temp"}]}]}])"),
       200, R"({"assetIds":["A2"],"runIds":[],"channelIds":["A2-temp"]})", ""},
      {"IDs are trimmed before they are looked up and reported",
       query(R"([{"assetQueries":[{"assetId":"A3"}],"channelQueries":[{"channelId":" A1-speed "}]}])"), 200,
       R"({"assetIds":["A1"],"runIds":[],"channelIds":["A1-speed"]})", ""},
      {"a trimmed ID the service does not know",
       query(R"([{"assetQueries":[{"assetId":"A3"}],"channelQueries":[{"channelId":" W1 "}]}])"), 400,
       "lookup channels: no channels found with ids: [W1]", "resolveQueryToKivoMetadata channel lookup error"},
      {"an empty body", "", 400, R"(parse query: failed to parse query JSON "": ...)",
       "resolveQueryToKivoMetadata convert error"},
      {"planning fails", query(R"([{"assetQueries":[{"assetName":"nobody"}]}])"), 400,
       "generate queries: error looking up assets: no assets found with name: nobody",
       "resolveQueryToKivoMetadata generateQueries error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created per case, so the counts of exactly one record below leave out those of earlier
    // cases.
    grafana::ScopedLogCapture logs;
    auto got = resolve(c.body);
    EXPECT_EQ(got.status, c.status);
    EXPECT_THAT(got.body, TextIs(c.want));

    // The request is logged with the body as received, and this holds for the failing cases too,
    // the empty body included.
    auto request = logs.withMessage("resolveQueryToKivoMetadata request");
    ASSERT_EQ(request.size(), 1u);
    EXPECT_EQ(request[0].pairs, (decltype(request[0].pairs){{"body", c.body}}));
    if (c.status == 200) {
      auto summary = logs.withMessage("resolveQueryToKivoMetadata summary");
      ASSERT_EQ(summary.size(), 1u);
      EXPECT_EQ(summary[0].level, grafana::LogLevel::Debug);
      auto answer = nlohmann::json::parse(got.body);
      EXPECT_EQ(summary[0].pairs, (decltype(summary[0].pairs){{"assetIds", answer["assetIds"]},
                                                              {"runIds", answer["runIds"]},
                                                              {"channelIds", answer["channelIds"]}}));
    } else {
      auto error = logs.withMessage(c.errorRecord);
      ASSERT_EQ(error.size(), 1u);
      EXPECT_EQ(error[0].level, grafana::LogLevel::Error);
      ASSERT_EQ(error[0].pairs.size(), 1u);
      EXPECT_EQ(error[0].pairs[0].first, "error");
      // The body is the failed step, ": " and the error, while the record holds the error without
      // the step. For W1 the logged error must be the tail of "lookup channels: no channels found
      // with ids: [W1]".
      EXPECT_TRUE(got.body.ends_with(": " + std::string(error[0].pairs[0].second))) << got.body;
    }
  }
}

}  // namespace
}  // namespace kivo
