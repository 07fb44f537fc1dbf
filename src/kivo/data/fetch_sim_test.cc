// The fetch against the simulated service, in one process: a request body
// that the service accepts, series of every data type split over pages as
// the service pages them, and the order of the series.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dataset.h"
#include "kivo/data/fetch.h"
#include "sim_server.h"
#include "sim_time.h"
#include "tests/support/plugin_context.h"

namespace kivo {
namespace {

using nlohmann::json;

TEST(FetchAgainstSim, EveryPageOfEveryBatchInSubQueryOrder) {
  const auto epoch = sim::parseRfc3339(sim::kDefaultEpoch);
  ASSERT_TRUE(epoch);
  sim::SimServer server(sim::generateDataset(sim::DatasetSize::Small, 7, *epoch), sim::ServerOptions{"sim-key"});
  ASSERT_TRUE(server.start());
  const sim::Dataset& dataset = server.dataset();
  auto client = *grafana::HttpClient::create(grafana::HttpClientOptions{});
  const auto pc = testsupport::pluginContextFor(server.baseUrl(), "sim-key");

  // A channel of each of the ten data types of the first asset, every other
  // one over a run, and a calculated channel of two numeric ones.
  std::vector<kivoApiGetDataSubQuery> subQueries;
  std::vector<const sim::Channel*> numeric;
  const sim::Run* run = nullptr;
  for (const auto& r : dataset.runs)
    if (r.assetId == dataset.assets[0].assetId && !run) run = &r;
  ASSERT_NE(run, nullptr);
  for (sim::DataType type : sim::kAllDataTypes) {
    for (const auto& c : dataset.channels) {
      if (c.assetId != dataset.assets[0].assetId || c.dataType != type) continue;
      std::optional<std::string> runId;
      if (subQueries.size() % 2) runId = run->runId;
      subQueries.push_back({kivoApiChannel{c.channelId, runId}, std::nullopt});
      if (sim::isNumeric(c.dataType)) numeric.push_back(&c);
      break;
    }
  }
  ASSERT_EQ(subQueries.size(), 10u);
  ASSERT_GE(numeric.size(), 2u);
  subQueries.push_back({std::nullopt, kivoApiCalculatedChannel{
                                          "calc-1",
                                          {"$a + $b", {{"$a", numeric[0]->channelId}, {"$b", numeric[1]->channelId}}},
                                          std::nullopt,
                                          false}});

  // Two hours into the first run: 1 Hz channels fill more than a page per
  // batch of two.
  const int64_t from = run->start;
  const grafana::TimeRange range{from, from + int64_t{7200} * sim::kNanosPerSecond};
  auto fetched = runDataQueries({base::Context(), *client, pc}, {subQueries, range, 0, {}});
  ASSERT_TRUE(fetched) << fetched.error().text();

  // Series in sub-query order; one split over pages comes in pieces.
  std::map<std::string, size_t> indexOf;
  for (size_t i = 0; i < subQueries.size(); ++i)
    indexOf[subQueries[i].Channel ? subQueries[i].Channel->ChannelId : subQueries[i].CalculatedChannel->ChannelKey] = i;
  std::vector<size_t> order;
  std::map<std::string, size_t> points;
  for (const auto& d : fetched->data) {
    const std::string& id = d.Metadata.Channel.ChannelId;
    ASSERT_TRUE(indexOf.contains(id)) << id;
    if (order.empty() || order.back() != indexOf[id]) order.push_back(indexOf[id]);
    const json values = json::parse(d.Values);
    // A bit field's points are listed once per element.
    const bool bitField = d.Metadata.DataType == "CHANNEL_DATA_TYPE_BIT_FIELD";
    points[id] += bitField ? values.at(0).at("values").size() : values.size();
  }
  std::vector<size_t> all(subQueries.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  EXPECT_EQ(order, all);
  // Every point of the range (both ends included, the run lasts longer): the
  // multiples of the channel's period.
  auto floorDiv = [](int64_t a, int64_t b) { return a / b - (a % b < 0); };
  for (const auto& c : dataset.channels) {
    if (!indexOf.contains(c.channelId)) continue;
    const int64_t period = c.signal.periodMs * sim::kNanosPerMilli;
    const int64_t want = floorDiv(range.toNanos, period) - (floorDiv(range.fromNanos - 1, period) + 1) + 1;
    EXPECT_EQ(points[c.channelId], static_cast<size_t>(want)) << c.name;
  }

  // Six batches, each a chain of pages that starts without a token.
  size_t firstPages = 0, requests = 0;
  for (const auto& r : server.requests().entries()) {
    if (r.path != "/api/v2/internal/data") continue;
    ++requests;
    const json body = json::parse(r.body);
    EXPECT_EQ(body.at("pageSize"), 10000);
    if (!body.contains("pageToken")) ++firstPages;
  }
  EXPECT_EQ(firstPages, 6u);
  EXPECT_GT(requests, 6u);
}

}  // namespace
}  // namespace kivo
