// Incremental refresh against the simulated service: a datasource with it on
// must give, refresh after refresh, the very frames (Arrow bytes) of one
// without it, while fetching only the newest part of the range.
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dataset.h"
#include "grafana/arrow.h"
#include "kivo/data/incremental.h"
#include "kivo/datasource.h"
#include "sim_server.h"
#include "sim_time.h"
#include "tests/support/plugin_context.h"

namespace kivo {
namespace {

using nlohmann::json;

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;

int64_t wallNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class IncrementalRefreshTest : public ::testing::Test {
 protected:
  IncrementalRefreshTest()
      // Runs that start two days ago, the newest still going on.
      : server_(sim::generateDataset(sim::DatasetSize::Small, 7, wallNow() / kHour * kHour - 48 * kHour),
                sim::ServerOptions{"sim-key"}) {
    EXPECT_TRUE(server_.start());
  }

  std::shared_ptr<grafana::Instance> datasource(json jsonData) {
    grafana::DataSourceInstanceSettings settings;
    settings.jsonData = jsonData.dump();
    return *NewKivoDatasource(base::Context(), settings);
  }

  grafana::DataResponse run(grafana::Instance& ds, const std::string& model, int64_t from, int64_t to,
                            int64_t intervalNanos) {
    grafana::QueryDataRequest req;
    req.pluginContext = testsupport::pluginContextFor(server_.baseUrl(), "sim-key");
    grafana::DataQuery q;
    q.refId = "A";
    q.json = model;
    q.intervalNanos = intervalNanos;
    q.maxDataPoints = 1440;
    q.timeRange = {from, to};
    req.queries.push_back(q);
    auto res = ds.QueryData(base::Context(), req);
    EXPECT_TRUE(res.has_value());
    return res ? (*res)["A"] : grafana::DataResponse{};
  }

  // The startTime of every data request since the last call.
  std::vector<int64_t> dataStarts() {
    std::vector<int64_t> out;
    for (const auto& r : server_.requests().entries())
      if (r.path == "/api/v2/internal/data")
        out.push_back(*sim::parseRfc3339(json::parse(r.body)["startTime"].get<std::string>()));
    server_.requests().clear();
    return out;
  }

  static std::string arrow(const grafana::DataResponse& r) {
    EXPECT_EQ(r.error, "");
    if (r.frames.size() != 1) return "no frame: " + r.error;
    auto bytes = grafana::encodeArrowFile(r.frames[0]);
    return bytes ? *bytes : bytes.error().text();
  }

  sim::SimServer server_;
};

// Every data type (enum, bit field, strings, 64-bit texts), a run, a
// calculated channel; with down-sampling and without.
const std::string kPanel =
    json{
        {"queryVersion", "2.1"},
        {"channelDataQueries",
         {{{"assetQueries", {{{"assetName", "pump-001"}}}},
           {"channelQueries",
            {{{"channelName", "motor\\.|pump\\.|position|cycle_count|odometer|packet_count|valve|operator|mode|status"},
              {"nameAsRegex", true}}}},
           {"calculatedChannelQueries",
            {{{"name", "diff"},
              {"expression", "a - b"},
              {"channelReferences",
               {{{"channelReference", "a"}, {"channelName", "motor.temperature"}},
                {{"channelReference", "b"}, {"channelName", "pump.pressure"}}}}}}}},
          {{"assetQueries", {{{"assetName", "pump-002"}}}},
           {"runQueries", {{{"runName", "acceptance-01"}}}},
           {"channelQueries", {{{"channelName", "vibration"}}}}}}}}
        .dump();

TEST_F(IncrementalRefreshTest, RefreshesGiveTheFramesOfAFullFetch) {
  struct Case {
    const char* name;
    int64_t span, intervalNanos;
    json extra;
  } cases[] = {
      {"down-sampled day", 24 * kHour, 60 * kSecond, {{"incrementalQueryOverlapWindow", "2m"}}},
      {"raw points", 20 * kMinute, kSecond, json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto full = datasource(json::object());
    json on = {{"incrementalQuerying", true}};
    on.update(c.extra);
    auto incremental = datasource(on);

    // Refreshes a few seconds apart around the real now (the range must end
    // within the overlap window of it), steps of any size.
    std::mt19937_64 rng(42);
    int64_t to = wallNow() - 90 * kSecond;
    int incrementalFetches = 0;
    for (int refresh = 0; refresh < 25; ++refresh) {
      to += std::uniform_int_distribution<int64_t>(1, 9 * kSecond)(rng);
      const int64_t from = to - c.span;
      const std::string want = arrow(run(*full, kPanel, from, to, c.intervalNanos));
      dataStarts();
      const std::string got = arrow(run(*incremental, kPanel, from, to, c.intervalNanos));
      ASSERT_EQ(got, want) << "refresh " << refresh;
      const auto starts = dataStarts();
      ASSERT_FALSE(starts.empty());
      if (refresh == 0) {
        for (int64_t s : starts) EXPECT_EQ(s, from);
      } else {
        // The tail from before the last end (and the partial first bucket).
        bool tail = false;
        for (int64_t s : starts) tail |= s > from + c.span / 3;
        incrementalFetches += tail;
        EXPECT_TRUE(tail) << "refresh " << refresh;
      }
    }
    EXPECT_EQ(incrementalFetches, 24);
  }
}

TEST_F(IncrementalRefreshTest, FullFetchWhenOffChangedOrPurged) {
  const int64_t to = wallNow();
  const int64_t from = to - 6 * kHour;
  auto fetchedFromStart = [&] {
    auto starts = dataStarts();
    return !starts.empty() && std::all_of(starts.begin(), starts.end(), [&](int64_t s) { return s <= from + kMinute; });
  };

  auto off = datasource(json::object());  // the default
  run(*off, kPanel, from, to, kMinute);
  dataStarts();
  run(*off, kPanel, from + kSecond, to + kSecond, kMinute);
  EXPECT_TRUE(fetchedFromStart());

  auto on = datasource({{"incrementalQuerying", true}});
  run(*on, kPanel, from, to, kMinute);
  dataStarts();
  // Another sample interval is another answer.
  run(*on, kPanel, from, to + kSecond, 2 * kMinute);
  EXPECT_TRUE(fetchedFromStart());
  // A range that ends in the past is not refreshed incrementally.
  run(*on, kPanel, from - 2 * kHour, to - 2 * kHour, kMinute);
  run(*on, kPanel, from - 2 * kHour, to - 2 * kHour + kSecond, kMinute);
  dataStarts();
  run(*on, kPanel, from - 2 * kHour, to - 2 * kHour + 2 * kSecond, kMinute);
  EXPECT_TRUE(fetchedFromStart());

  // Purged with the other caches.
  grafana::CallResourceRequest purge;
  purge.path = "purge-cache";
  purge.pluginContext = testsupport::pluginContextFor(server_.baseUrl(), "sim-key");
  struct Drop : grafana::CallResourceResponseSender {
    base::Status send(const grafana::CallResourceResponse&) override { return {}; }
  } drop;
  run(*on, kPanel, from, to + 2 * kSecond, kMinute);
  ASSERT_TRUE(on->CallResource(base::Context(), purge, drop));
  dataStarts();
  run(*on, kPanel, from, to + 3 * kSecond, kMinute);
  EXPECT_TRUE(fetchedFromStart());
}

}  // namespace
}  // namespace kivo
