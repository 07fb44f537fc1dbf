// Incremental refresh against the simulated service: a datasource with it on
// must give, refresh after refresh, the very frames (Arrow bytes) of one
// without it, while fetching only the newest part of the range, also when
// many threads refresh one datasource at once.
#include <latch>
#include <random>
#include <thread>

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

  struct Asked {
    int64_t start, end;
  };
  // The range of every data request since the last call, each page's too.
  std::vector<Asked> dataRequests() {
    std::vector<Asked> out;
    for (const auto& r : server_.requests().entries())
      if (r.path == "/api/v2/internal/data") {
        const json body = json::parse(r.body);
        out.push_back({*sim::parseRfc3339(body["startTime"].get<std::string>()),
                       *sim::parseRfc3339(body["endTime"].get<std::string>())});
      }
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
    int64_t span, intervalNanos, overlap;
    json extra;
  } cases[] = {
      {"down-sampled day", 24 * kHour, 60 * kSecond, 2 * kMinute, {{"incrementalQueryOverlapWindow", "2m"}}},
      {"raw points", 20 * kMinute, kSecond, 10 * kMinute, json::object()},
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
    for (int refresh = 0; refresh < 25; ++refresh) {
      const int64_t prevTo = to;
      to += std::uniform_int_distribution<int64_t>(1, 9 * kSecond)(rng);
      const int64_t from = to - c.span;
      const std::string want = arrow(run(*full, kPanel, from, to, c.intervalNanos));
      dataRequests();
      const std::string got = arrow(run(*incremental, kPanel, from, to, c.intervalNanos));
      ASSERT_EQ(got, want) << "refresh " << refresh;
      const auto asked = dataRequests();
      ASSERT_FALSE(asked.empty());
      if (refresh == 0) {
        for (const auto& a : asked) EXPECT_TRUE(a.start == from && a.end == to);
        continue;
      }
      // Every request asks for the tail, from no earlier than the overlap
      // window before the last end (on a sample boundary) to the new end, or
      // for the first, partial sample interval alone.
      const int64_t step = c.intervalNanos;
      const int64_t tailFrom = (prevTo - c.overlap) / step * step;
      const int64_t headTo = from / step * step + step;
      int tails = 0;
      for (const auto& a : asked) {
        if (from % step != 0 && a.start == from && a.end < headTo) continue;
        EXPECT_TRUE(a.start >= tailFrom && a.end == to) << "refresh " << refresh << " asked for " << a.start << " .. "
                                                        << a.end << ", the tail is " << tailFrom << " .. " << to;
        ++tails;
      }
      EXPECT_GT(tails, 0) << "refresh " << refresh;
    }
  }
}

TEST_F(IncrementalRefreshTest, FullFetchWhenOffChangedOrPurged) {
  const int64_t to = wallNow();
  const int64_t from = to - 6 * kHour;
  auto fetchedFromStart = [&] {
    auto asked = dataRequests();
    return !asked.empty() &&
           std::all_of(asked.begin(), asked.end(), [&](const Asked& a) { return a.start <= from + kMinute; });
  };

  auto off = datasource(json::object());  // the default
  run(*off, kPanel, from, to, kMinute);
  dataRequests();
  run(*off, kPanel, from + kSecond, to + kSecond, kMinute);
  EXPECT_TRUE(fetchedFromStart());

  auto on = datasource({{"incrementalQuerying", true}});
  run(*on, kPanel, from, to, kMinute);
  dataRequests();
  // Another sample interval is another answer.
  run(*on, kPanel, from, to + kSecond, 2 * kMinute);
  EXPECT_TRUE(fetchedFromStart());
  // A range that ends in the past is not refreshed incrementally.
  run(*on, kPanel, from - 2 * kHour, to - 2 * kHour, kMinute);
  run(*on, kPanel, from - 2 * kHour, to - 2 * kHour + kSecond, kMinute);
  dataRequests();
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
  dataRequests();
  run(*on, kPanel, from, to + 3 * kSecond, kMinute);
  EXPECT_TRUE(fetchedFromStart());
}

std::string panelOf(const std::string& asset, const std::string& channels) {
  return json{{"queryVersion", "2.1"},
              {"channelDataQueries",
               {{{"assetQueries", {{{"assetName", asset}}}},
                 {"channelQueries", {{{"channelName", channels}, {"nameAsRegex", true}}}}}}}}
      .dump();
}

// Threads refreshing one datasource at once: three the same panel, others
// panels that share its channels or not, with two sample intervals (two
// keys per channel). Each answer must be the frame of a full fetch of its
// range; under ThreadSanitizer (the binary's "tsan" label) any unguarded
// access to the kept series is a report.
TEST_F(IncrementalRefreshTest, ConcurrentRefreshesGiveTheFramesOfFullFetches) {
  const std::string panels[] = {
      panelOf("pump-001", "motor\\.temperature|mode|status"),
      panelOf("pump-001", "motor\\.temperature|pump\\.pressure"),
      panelOf("pump-002", "vibration|mode"),
  };
  constexpr int kThreads = 6, kRefreshes = 8;
  const int panelOfThread[kThreads] = {0, 0, 0, 1, 2, 1};
  auto incremental = datasource({{"incrementalQuerying", true}, {"incrementalQueryOverlapWindow", "1m"}});

  struct Answer {
    int panel;
    int64_t from, to, intervalNanos;
    std::string arrow;
  };
  std::vector<std::vector<Answer>> answers(kThreads);
  const int64_t start = wallNow() - 30 * kSecond;
  std::latch ready(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      ready.arrive_and_wait();
      for (int r = 0; r < kRefreshes; ++r) {
        // Ends that move on, threads a little apart; a raw range of minutes
        // and a down-sampled one of hours, in turns.
        const int64_t to = start + r * 2 * kSecond + t * 150'000'000;
        const bool raw = (r + t) % 2 == 0;
        const int64_t from = to - (raw ? 3 * kMinute : 2 * kHour), interval = raw ? kSecond : kMinute;
        const int p = panelOfThread[t];
        answers[t].push_back({p, from, to, interval, arrow(run(*incremental, panels[p], from, to, interval))});
      }
    });
  for (auto& t : threads) t.join();
  // Some refreshes took the tail alone (a tail is at most a minute and a
  // few seconds; every range is minutes long).
  const auto asked = dataRequests();
  EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [](const Asked& a) { return a.end - a.start < 2 * kMinute; }));

  auto full = datasource(json::object());
  for (int t = 0; t < kThreads; ++t)
    for (const Answer& a : answers[t])
      EXPECT_EQ(a.arrow, arrow(run(*full, panels[a.panel], a.from, a.to, a.intervalNanos)))
          << "thread " << t << ", panel " << a.panel << ", " << a.from << " .. " << a.to;
}

}  // namespace
}  // namespace kivo
