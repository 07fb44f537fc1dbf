/*
 * Tests the read endpoints by calling them directly with a dataset and a parameter map, so no HTTP
 * is involved. Page tokens are followed until a reply carries none, and the collected records are
 * compared with an unpaged reply or with a count taken from the dataset itself. Four of the tests
 * share one small dataset that is built once; the time range test builds a large one to fill more
 * than one page. Literal names and counts come from what generateDataset yields, so a change to
 * the generator can break them.
 */
#include "list_endpoints.h"

#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kivo::sim {
namespace {

using nlohmann::json;

class ListEndpointsTest : public testing::Test {
 protected:
  // Built on first use and shared by the tests, which is why it is handed out as const. The start
  // time is fixed so that each run of the tests sees the same input.
  static const Dataset& small() {
    static const Dataset d = generateDataset(DatasetSize::Small, 7, *parseRfc3339("2024-01-01T00:00:00Z"));
    return d;
  }

  // Uses EXPECT because gtest's ASSERT macros need a function returning void. After a wrong status
  // the body is still parsed, so the caller goes on and may fail again on a missing key.
  static json ok(const Reply& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  }

  static std::vector<std::string> names(const json& page, const char* items) {
    std::vector<std::string> out;
    for (const json& i : page.at(items)) out.push_back(i.at("name"));
    return out;
  }
};

TEST_F(ListEndpointsTest, PagesFollowTokensToTheEnd) {
  const Dataset& d = small();
  // C++ reduces the four backslashes to two, because the pattern stands in a quoted string inside
  // the filter. The search test passes its pattern bare and needs just one.
  const Params filter{{"filter", "name.matches('^(motor|pump)\\\\.')"}};
  Params p = filter;
  p.emplace("page_size", "3");
  std::vector<std::string> ids;
  int pages = 0;
  while (true) {
    const json page = ok(listChannels(d, p));
    ++pages;
    EXPECT_LE(page.at("channels").size(), 3u);
    for (const json& c : page.at("channels")) ids.push_back(c.at("channelId"));
    if (!page.contains("nextPageToken")) break;
    // The map is rebuilt for each page: it is a multimap, so adding to the old one would keep the
    // previous token beside the new one. The filter must stay the same, since it is part of the
    // token's fingerprint.
    p = filter;
    p.emplace("page_size", "3");
    p.emplace("page_token", page.at("nextPageToken").get<std::string>());
  }
  // Four such channels on each of the three assets, in dataset order, each once.
  std::vector<std::string> all;
  const json whole = ok(listChannels(d, filter));
  for (const json& c : whole.at("channels")) all.push_back(c.at("channelId"));
  EXPECT_EQ(all.size(), 12u);
  EXPECT_EQ(ids, all);
  // Twelve records in pages of three fill the fourth page exactly. That page must carry no token,
  // or the loop would fetch an empty fifth one.
  EXPECT_EQ(pages, 4);
}

TEST_F(ListEndpointsTest, RefusesForeignTokensAndBadPageSizes) {
  const Dataset& d = small();
  const json first = ok(listAssets(d, {{"page_size", "1"}}));
  const std::string token = first.at("nextPageToken");
  EXPECT_EQ(ok(listAssets(d, {{"page_size", "1"}, {"page_token", token}})).at("assets")[0].at("name"), "pump-002");
  // The token was issued without a filter, so adding one changes the fingerprint. Page size is
  // left out of the fingerprint and may vary between pages.
  EXPECT_EQ(listAssets(d, {{"page_token", token}, {"filter", "name == 'pump-002'"}}).status, 400);
  EXPECT_EQ(listRuns(d, {{"page_token", token}}).status, 400);
  EXPECT_EQ(listAssets(d, {{"page_token", "garbage"}}).status, 400);
  EXPECT_EQ(listAssets(d, {{"page_size", "abc"}}).status, 400);
  EXPECT_EQ(listAssets(d, {{"page_size", "-1"}}).status, 400);
  EXPECT_EQ(ok(listAssets(d, {{"page_size", "0"}})).at("assets").size(), 3u);  // 0: the default size
}

TEST_F(ListEndpointsTest, FiltersAsTheLookupsSendThem) {
  const Dataset& d = small();
  const std::string a0 = d.assets[0].assetId, a1 = d.assets[1].assetId;

  // Runs by name within assets, and by client key or ID.
  const json runs = ok(listRuns(d, {{"filter", "asset_id in ['" + a0 + "','" + a1 + "'] && name == 'endurance-01'"}}));
  // ASSERT, not EXPECT: indexing a const JSON array past its end is undefined, so the test has to
  // end here if a run is missing.
  ASSERT_EQ(runs.at("runs").size(), 2u);
  EXPECT_EQ(runs.at("runs")[1].at("assetId"), a1);
  const kivo::sim::Run& r = d.runs[4];
  // The same text is offered as client key and as run ID, as for a caller who doesn't know which
  // one it holds. Just the key may match, and 'x' matches nothing.
  const json byKey = ok(
      listRuns(d, {{"filter", "client_key in ['" + r.clientKey + "','x'] || run_id in ['" + r.clientKey + "','x']"}}));
  ASSERT_EQ(byKey.at("runs").size(), 1u);
  EXPECT_EQ(byKey.at("runs")[0].at("runId"), r.runId);
  // The newest run of an asset goes on: it has no stop time.
  EXPECT_FALSE(ok(listRuns(d, {{"filter", "run_id == '" + d.runs[2].runId + "'"}})).at("runs")[0].contains("stopTime"));

  // A channel by exact name within an asset, with its enum table.
  const json mode = ok(listChannels(d, {{"filter", "asset_id == '" + a1 + "' && name == 'mode'"}}));
  ASSERT_EQ(mode.at("channels").size(), 1u);
  EXPECT_EQ(mode.at("channels")[0].at("assetName"), "pump-002");
  EXPECT_EQ(mode.at("channels")[0].at("dataType"), "CHANNEL_DATA_TYPE_ENUM");
  EXPECT_EQ(mode.at("channels")[0].at("enumTypes").size(), 5u);

  // Assets by regular expression and by ID.
  EXPECT_EQ(names(ok(listAssets(d, {{"filter", "name.matches('^pump-')"}})), "assets"),
            (std::vector<std::string>{"pump-001", "pump-002"}));
  // An unknown ID in the list is passed over and is no error.
  EXPECT_EQ(names(ok(listAssets(d, {{"filter", "asset_id in ['" + a1 + "','nope']"}})), "assets"),
            (std::vector<std::string>{"pump-002"}));

  const Reply bad = listAssets(d, {{"filter", "name ~ 'x'"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(json::parse(bad.body).at("message").get<std::string>().find("invalid filter"), std::string::npos);
}

TEST_F(ListEndpointsTest, SearchesChannelNames) {
  const Dataset& d = small();
  const std::string a0 = d.assets[0].assetId, a1 = d.assets[1].assetId, a2 = d.assets[2].assetId;
  // Collects "asset/name" in a multiset, so a channel returned twice shows up as a mismatch where
  // a set would hide it. Order is not compared.
  auto search = [&](Params p) {
    std::multiset<std::string> found;
    const json page = ok(searchChannels(d, p));
    for (const json& c : page.at("channels")) {
      found.insert(c.at("assetName").get<std::string>() + "/" + c.at("name").get<std::string>());
    }
    return found;
  };
  // What the channel lookup sends: one asset, case-sensitive regular expression.
  EXPECT_EQ(search({{"searchTerm", "^motor\\."},
                    {"assetIds", a1},
                    {"isSearchRegexp", "true"},
                    {"isSearchCaseSensitive", "true"}}),
            (std::multiset<std::string>{"pump-002/motor.speed", "pump-002/motor.temperature"}));
  // Asset IDs repeated and comma-separated; names that repeat across assets.
  EXPECT_EQ(
      search({{"searchTerm", "(mode)|(status)"}, {"assetIds", a0 + "," + a2}, {"isSearchRegexp", "true"}}),
      (std::multiset<std::string>{"pump-001/mode", "pump-001/status", "compressor-001/mode", "compressor-001/status"}));
  // Without isSearchCaseSensitive, "MODE" finds "mode", once in each of the two assets.
  EXPECT_EQ(search({{"searchTerm", "MODE"}, {"assetIds", a0}, {"assetIds", a2}}).size(), 2u);
  EXPECT_EQ(search({{"searchTerm", "MODE"}, {"assetIds", a0}, {"isSearchCaseSensitive", "true"}}).size(), 0u);
  EXPECT_EQ(search({{"searchTerm", "MO.E"}, {"assetIds", a0}, {"isSearchRegexp", "true"}}).size(), 1u);
  // As a pattern "o.e" would match "mode"; as plain text its dot has to occur in the name.
  EXPECT_EQ(search({{"searchTerm", "o.e"}, {"assetIds", a0}}).size(), 0u);  // substring, not a pattern
  // With no search term, each channel of the asset matches; with no assetIds, as in the next
  // check, the search covers all assets.
  EXPECT_EQ(search({{"assetIds", a0}}).size(), 14u);
  EXPECT_EQ(search({{"searchTerm", "vibration"}}).size(), 3u);

  EXPECT_EQ(searchChannels(d, {{"searchTerm", "("}, {"isSearchRegexp", "true"}}).status, 400);
  EXPECT_EQ(searchChannels(d, {{"isSearchRegexp", "maybe"}}).status, 400);
}

TEST_F(ListEndpointsTest, ListsAnnotationsInATimeRangePageByPage) {
  const Dataset d = generateDataset(DatasetSize::Large, 3, *parseRfc3339("2024-01-01T00:00:00Z"));
  const std::string range =
      "start_time >= timestamp('2024-01-01T00:00:00Z') && start_time <= timestamp('2024-01-02T12:00:00Z')";
  std::size_t want = 0;
  for (const Annotation& a : d.annotations) {
    // Both bounds are inclusive, like >= and <= in the filter above.
    want += a.start >= *parseRfc3339("2024-01-01T00:00:00Z") && a.start <= *parseRfc3339("2024-01-02T12:00:00Z");
  }
  // Makes sure that one page of 1000 cannot hold the result, or the loop below would prove nothing
  // about paging.
  ASSERT_GT(want, 1000u);

  Params p{{"filter", range}, {"page_size", "1000"}};
  std::size_t got = 0, pages = 0;
  Nanos last = 0;
  while (true) {
    const json page = ok(listAnnotations(d, p));
    ++pages;
    for (const json& a : page.at("annotations")) {
      const Nanos start = *parseRfc3339(a.at("startTime").get<std::string>());
      EXPECT_GE(start, last);  // by start time
      last = start;
      ++got;
    }
    if (!page.contains("nextPageToken")) break;
    p = {{"filter", range}, {"page_size", "1000"}, {"page_token", page.at("nextPageToken")}};
  }
  EXPECT_EQ(got, want);
  // Division rounded up: 2500 matches give 3499 / 1000 = 3 pages, and 2000 give 2999 / 1000 = 2,
  // with no empty page at the end.
  EXPECT_EQ(pages, (want + 999) / 1000);

  // The user's own filter is appended with &&, and may use ||.
  const json alarms = ok(listAnnotations(d, {{"filter", range + " && tag == 'alarm' || state == 'none'"}}));
  for (const json& a : alarms.at("annotations")) EXPECT_EQ(a.at("name"), "Pressure alarm");
}

}  // namespace
}  // namespace kivo::sim
