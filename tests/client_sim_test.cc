// The service client against the simulated service: list requests, filters,
// search and paging as the real client sends them, and the service's
// refusals as the client reports them.
#include <algorithm>

#include <gtest/gtest.h>

#include "dataset.h"
#include "kivo/api/cel_utils.h"
#include "kivo/api/list.h"
#include "kivo/records/records.h"
#include "sim_server.h"
#include "sim_time.h"

namespace kivo {
namespace {

// Given to both the server and the client's settings; if the two differ, requests are refused with
// status 401.
constexpr char kKey[] = "client-sim-key";

// GoogleTest builds a new fixture for each test, so injected faults and a changed key never reach
// another test.
class ClientAgainstSim : public ::testing::Test {
 protected:
  void SetUp() override {
    auto epoch = sim::parseRfc3339(sim::kDefaultEpoch);
    ASSERT_TRUE(epoch);
    // The tests work out their expected results from dataset_ instead of hard-coding them, so it
    // has to stay the same data that the server below is given.
    dataset_ = sim::generateDataset(sim::DatasetSize::Small, 7, *epoch);
    server_ = std::make_unique<sim::SimServer>(dataset_, sim::ServerOptions{kKey});
    ASSERT_TRUE(server_->start());
    grafana::DataSourceInstanceSettings s;
    s.uid = "sim";
    s.jsonData = R"({"url":")" + server_->baseUrl() + R"("})";
    s.decryptedSecureJsonData["apiKey"] = kKey;
    // Requests take their API key from pc_, so a test can change the key here after client_ has
    // been created.
    pc_.dataSourceInstanceSettings = s;
    pc_.pluginVersion = "1.0.0";
    client_ = *grafana::HttpClient::create(*grafana::httpClientOptions(s));
  }

  // `pageSize` times `maxPages` bounds the result: 1 and 2 give at most two records. T cannot be
  // left to the braces at the call sites, so callers name it.
  template <class T>
  base::Result<std::vector<T>> list(std::string_view path, Params params, int pageSize, int maxPages,
                                    ParseResponse<T> parse) {
    const base::Context ctx;
    return handlePaginatedRequest<T>({ctx, *client_, pc_}, {path, std::move(params), pageSize, maxPages}, parse);
  }

  sim::Dataset dataset_;
  // Members are destroyed in reverse order, so client_ goes before the server it talks to. Keep it
  // declared ahead of client_.
  std::unique_ptr<sim::SimServer> server_;
  grafana::PluginContext pc_;
  std::shared_ptr<grafana::HttpClient> client_;
};

TEST_F(ClientAgainstSim, ListsFiltersAndPages) {
  // assets[0] and assets[2] are read below, and the truncated list needs more than two assets to
  // prove that anything was cut.
  ASSERT_GE(dataset_.assets.size(), 3u);
  // All assets in one page, and the same ones page by page.
  auto all = list<Asset>("/api/v1/assets", {}, 1000, 1, listAssetsQueryResponse::parseResponse);
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), dataset_.assets.size());
  // One record per page makes every asset a page of its own. Comparing with the single-page list
  // catches records lost, repeated or reordered at page borders; the limit of 100 pages must stay
  // at or above the number of assets.
  auto paged = list<Asset>("/api/v1/assets", {}, 1, 100, listAssetsQueryResponse::parseResponse);
  ASSERT_TRUE(paged) << paged.error().text();
  EXPECT_EQ(*paged, *all);
  auto truncated = list<Asset>("/api/v1/assets", {}, 1, 2, listAssetsQueryResponse::parseResponse);
  // Reaching the page limit is not an error: the list succeeds with what it has read so far, here
  // two pages of one.
  EXPECT_EQ(truncated->size(), 2u);

  // Filters as the lookups write them, with a quote that must stay inside the literal.
  const auto& a0 = dataset_.assets[0];
  const auto& a2 = dataset_.assets[2];
  auto byId = list<Asset>(
      "/api/v1/assets",
      {{"filter", {celUtils::In("asset_id", std::vector<std::string>{a0.assetId, a2.assetId, "it's-missing"})}}}, 1000,
      1, listAssetsQueryResponse::parseResponse);
  ASSERT_TRUE(byId) << byId.error().text();
  // Three IDs are asked for and two come back: an unknown ID matches nothing and does not fail the
  // request.
  ASSERT_EQ(byId->size(), 2u);
  auto byName = list<Asset>("/api/v1/assets", {{"filter", {celUtils::Equals("name", a2.name)}}}, 1000, 1,
                            listAssetsQueryResponse::parseResponse);
  ASSERT_EQ(byName->size(), 1u);
  EXPECT_EQ((*byName)[0].AssetId, a2.assetId);

  auto runs =
      list<kivo::Run>("/api/v2/runs", {{"filter", {celUtils::In("asset_id", std::vector<std::string>{a0.assetId})}}},
                      1000, 1, listRunsQueryResponse::parseResponse);
  ASSERT_TRUE(runs) << runs.error().text();
  // Counted from the dataset; the comparison holds only while one asset's runs fit the single page
  // of 1000.
  size_t want = std::count_if(dataset_.runs.begin(), dataset_.runs.end(),
                              [&](const sim::Run& r) { return r.assetId == a0.assetId; });
  EXPECT_EQ(runs->size(), want);
  for (const auto& r : *runs) EXPECT_FALSE(r.StartTime.empty());

  // Exact channel names, and a regular-expression search within one asset.
  const auto& c0 = *std::find_if(dataset_.channels.begin(), dataset_.channels.end(),
                                 [&](const sim::Channel& c) { return c.assetId == a0.assetId; });
  // The asset clause narrows the match, since another asset may have a channel of the same name.
  auto exact = list<Channel>(
      "/api/v3/channels",
      {{"filter",
        {celUtils::In("asset_id", std::vector<std::string>{a0.assetId}) + " && " + celUtils::Equals("name", c0.name)}}},
      1000, 1, listChannelsQueryResponse::parseResponse);
  ASSERT_TRUE(exact) << exact.error().text();
  ASSERT_EQ(exact->size(), 1u);
  EXPECT_EQ((*exact)[0].ChannelId, c0.channelId);
  EXPECT_EQ((*exact)[0].DataType, sim::dataTypeName(c0.dataType));
  // The anchors make the pattern cover the whole name; without them, longer names containing it
  // would match too. The name goes in unescaped, so this relies on it having no characters special
  // to regular expressions.
  auto search = list<Channel>("/api/v1/channels:search",
                              {{"searchTerm", {"^" + c0.name + "$"}},
                               {"assetIds", {a0.assetId}},
                               {"isSearchRegexp", {"true"}},
                               {"isSearchCaseSensitive", {"true"}}},
                              1000, 1, listChannelsQueryResponse::parseResponse);
  ASSERT_TRUE(search) << search.error().text();
  ASSERT_EQ(search->size(), 1u);
  EXPECT_EQ((*search)[0].ChannelId, c0.channelId);
}

TEST_F(ClientAgainstSim, RefusalsComeBackAsApiErrors) {
  // A filter the service does not understand.
  auto bad =
      list<Asset>("/api/v1/assets", {{"filter", {"size(name) > 3"}}}, 1000, 1, listAssetsQueryResponse::parseResponse);
  // Fatal, because reading error() makes sense only on a failed result.
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("API error (status 400): ")) << bad.error().text();

  // A wrong key.
  pc_.dataSourceInstanceSettings->decryptedSecureJsonData["apiKey"] = "wrong";
  auto refused = list<Asset>("/api/v1/assets", {}, 1000, 1, listAssetsQueryResponse::parseResponse);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("API error (status 401): ")) << refused.error().text();
  // The rejected key must not show up in the error text, which can end up in front of users or in
  // logs.
  EXPECT_EQ(refused.error().text().find("wrong"), std::string::npos);
  // Put back so that the cases below get past the key check and meet their injected faults
  // instead.
  pc_.dataSourceInstanceSettings->decryptedSecureJsonData["apiKey"] = kKey;

  // A failing second page fails the whole list.
  ASSERT_TRUE(server_->faults().addText("GET /api/v1/assets=status:503:overloaded"));
  // Lets one request through before the 503 applies. With one record per page, page one succeeds
  // and page two fails.
  ASSERT_TRUE(server_->faults().addText("GET /api/v1/assets=after:1"));
  auto second = list<Asset>("/api/v1/assets", {}, 1, 10, listAssetsQueryResponse::parseResponse);
  ASSERT_FALSE(second);
  // The service's text follows the status unchanged, and the record already read from page one is
  // not returned.
  EXPECT_EQ(second.error().text(), "API error (status 503): overloaded");
  // Fault rules stay in force until cleared, so each is removed before the next is added.
  server_->faults().clear();

  // A body cut short is a read failure, a malformed one a decode failure.
  ASSERT_TRUE(server_->faults().addText("GET /api/v1/assets=close"));
  auto closed = list<Asset>("/api/v1/assets", {}, 1000, 1, listAssetsQueryResponse::parseResponse);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().text().starts_with("error reading response: ")) << closed.error().text();
  server_->faults().clear();
  ASSERT_TRUE(server_->faults().addText("GET /api/v1/assets=malformed"));
  auto malformed = list<Asset>("/api/v1/assets", {}, 1000, 1, listAssetsQueryResponse::parseResponse);
  ASSERT_FALSE(malformed);
  // The prefix tells the two failures apart: here the body arrived whole but did not decode,
  // whereas the closed connection above failed while reading.
  EXPECT_TRUE(malformed.error().text().starts_with("json unmarshal: ")) << malformed.error().text();
}

}  // namespace
}  // namespace kivo
