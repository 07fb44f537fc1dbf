// The query pipeline against the simulated service, in one process: which
// queries get an entry, the statuses and texts of every stage, the sample
// interval sent, and the timings record.
#include "kivo/query_data.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dataset.h"
#include "grafana/log.h"
#include "kivo/datasource.h"
#include "sim_server.h"
#include "sim_time.h"
#include "tests/support/matchers.h"
#include "tests/support/plugin_context.h"

namespace kivo {
namespace {

using nlohmann::json;
using testsupport::TextIs;

// The path by which tests pick data requests out of the service's log and aim faults at the fetch
// stage.
constexpr std::string_view kDataPath = "/api/v2/internal/data";

// Gives each test its own simulated service and its own datasource instance, so lookup caches
// start cold and no request log or fault carries over from another test. Queries go in through
// QueryData, as the host would send them.
class QueryDataTest : public ::testing::Test {
 protected:
  QueryDataTest()
      : server_(sim::generateDataset(sim::DatasetSize::Small, 7, *sim::parseRfc3339(sim::kDefaultEpoch)),
                sim::ServerOptions{"sim-key"}) {
    EXPECT_TRUE(server_.start());
    instance_ = *NewKivoDatasource(base::Context(), grafana::DataSourceInstanceSettings{});
  }

  // Builds a query document for one asset and one channel. The keys of extra are merged over the
  // top level, so a test can add "hide" or replace a whole entry, but not alter part of a nested
  // one.
  static std::string panel(json extra = json::object()) {
    json q = {{"queryVersion", "2.1"},
              {"channelDataQueries",
               {{{"assetQueries", {{{"assetName", "pump-001"}}}},
                 {"channelQueries", {{{"channelName", "motor.temperature"}}}}}}}};
    q.update(extra);
    return q.dump();
  }

  grafana::DataQuery dataQuery(std::string refId, std::string json, int64_t intervalNanos = 1'000'000'000) const {
    grafana::DataQuery q;
    q.refId = std::move(refId);
    q.json = std::move(json);
    q.intervalNanos = intervalNanos;
    q.maxDataPoints = 1000;
    const int64_t from = *sim::parseRfc3339("2024-01-01T00:00:00Z");
    // Times are in nanoseconds, so this is one minute. The product, 60,000,000,000, does not fit a
    // 32-bit int, hence the int64_t factor.
    q.timeRange = {from, from + int64_t{60} * 1'000'000'000};
    return q;
  }

  // Expects the call as a whole to succeed, since failures of single queries are reported inside
  // their entries. Should it fail, the expectation is recorded and an empty response returned, so
  // the error result is not dereferenced.
  grafana::QueryDataResponse run(std::vector<grafana::DataQuery> queries, const base::Context& ctx = {}) {
    grafana::QueryDataRequest req;
    req.pluginContext = testsupport::pluginContextFor(server_.baseUrl(), "sim-key");
    req.queries = std::move(queries);
    auto res = instance_->QueryData(ctx, req);
    EXPECT_TRUE(res.has_value());
    return res ? *res : grafana::QueryDataResponse{};
  }

  // Returns the parsed bodies of the data requests logged since the last clear; lookup requests
  // are left out.
  std::vector<json> dataRequests() {
    std::vector<json> out;
    for (const auto& r : server_.requests().entries())
      if (r.path == kDataPath) out.push_back(json::parse(r.body));
    return out;
  }

  // Declared before instance_, and therefore destroyed after it, so the service outlives the
  // datasource that talks to it.
  sim::SimServer server_;
  std::shared_ptr<grafana::Instance> instance_;
};

// "[1]" is well-formed JSON but not an object. B comes after it in the batch to show that the loop
// carries on past a query that cannot be read.
TEST_F(QueryDataTest, EntriesAndFailuresPerQuery) {
  auto res = run({dataQuery("A", panel()), dataQuery("H", panel({{"hide", true}})), dataQuery("BAD", "[1]"),
                  dataQuery("B", panel())});
  // Checked before any indexing, because operator[] on a map adds an entry for a missing key and
  // would change the size.
  EXPECT_THAT(res, ::testing::Not(::testing::Contains(::testing::Key("H"))));
  ASSERT_EQ(res.size(), 3u);
  for (const char* ok : {"A", "B"}) {
    // Success leaves the status at its default of 0; the pipeline does not set 200.
    EXPECT_EQ(res[ok].status, 0) << ok;
    EXPECT_EQ(res[ok].error, "") << ok;
    ASSERT_EQ(res[ok].frames.size(), 1u) << ok;
    EXPECT_EQ(res[ok].frames[0].fields.size(), 2u) << ok;
    EXPECT_EQ(res[ok].frames[0].fields[0].size(), 61u) << ok;  // both ends of the minute
  }
  EXPECT_EQ(res["BAD"].status, 400);
  EXPECT_THAT(res["BAD"].error, TextIs("json unmarshal: failed to parse query JSON ..."));
  EXPECT_TRUE(res["BAD"].frames.empty());
}

TEST_F(QueryDataTest, SampleIntervalInWholeMilliseconds) {
  // The cases cover truncation to 0, truncation to 1, an exact 2000, and the same two seconds with
  // downsampling skipped, which sends 0.
  struct Case {
    int64_t intervalNanos;
    bool skip;
    int64_t wantMs;
  } cases[] = {{999'999, false, 0}, {1'500'000, false, 1}, {2'000'000'000, false, 2000}, {2'000'000'000, true, 0}};
  for (const auto& c : cases) {
    // The log would otherwise still hold the earlier cases' requests, and the count of one below
    // would fail from the second case on.
    server_.requests().clear();
    auto res = run({dataQuery("A", panel({{"skipDownsampling", c.skip}}), c.intervalNanos)});
    EXPECT_EQ(res["A"].error, "");
    auto sent = dataRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["sampleMs"], c.wantMs) << c.intervalNanos << " skip=" << c.skip;
  }
}

// The stages are broken in pipeline order. Planning has to come first, while the caches are cold:
// after a successful plan the channel lookup is answered from cache and its fault would not be
// met.
TEST_F(QueryDataTest, StageFailuresAndTheirStatuses) {
  // Planning: the channel lookup fails.
  server_.faults().addText("GET /api/v3/channels=status:500:boom");
  auto res = run({dataQuery("A", panel())});
  EXPECT_EQ(res["A"].status, 400);
  EXPECT_THAT(res["A"].error, TextIs("error generating queries: ..."));
  // Without clearing, the next run would stop at planning again and not reach the stage it is
  // meant to test.
  server_.faults().clear();

  // Fetching: the service reports a failure on the data page.
  server_.faults().addText(std::string("POST ") + std::string(kDataPath) + "=message:quota exceeded");
  res = run({dataQuery("A", panel())});
  EXPECT_EQ(res["A"].status, 400);
  EXPECT_EQ(res["A"].error, "error generating getting data: quota exceeded");
  server_.faults().clear();

  // Frame building: a page whose values do not decode.
  server_.faults().addText(std::string("POST ") + std::string(kDataPath) + "=status:200:" +
                           R"({"data":[{"metadata":{"dataType":"CHANNEL_DATA_TYPE_DOUBLE"},"values":[1]}],)" +
                           R"("nextPageToken":""})");
  // Fetching accepts this page, since it is well-formed JSON, so the failure carries the prefix of
  // the frame stage.
  res = run({dataQuery("A", panel())});
  EXPECT_EQ(res["A"].status, 400);
  EXPECT_THAT(res["A"].error, TextIs("error generating data frame: json unmarshal: ..."));
}

// Each must end the query while its data request is held by the service:
// the cancellation comes when the service has the request, and the deadline
// is far longer than planning from warm caches takes (it sends nothing) and
// far shorter than the hold.
TEST_F(QueryDataTest, OnlyTheHostsCancellationIs499) {
  // Fills the lookup caches. It runs before the latency fault is added, so this data request is
  // not held.
  run({dataQuery("A", panel())});
  server_.faults().addText(std::string("POST ") + std::string(kDataPath) + "=latency:4000");
  auto dataRequestHeld = [this] {
    // Polls for at least 6000 × 5 ms = 30 s and then gives up, so a request that never arrives
    // fails the test instead of hanging it.
    for (int i = 0; i < 6000 && dataRequests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };

  // Drops the warm-up's data request; with it still in the log, the wait would end at once and the
  // cancellation could come before the fetch.
  server_.requests().clear();
  auto [cancelled, cancel] = base::Context::withCancel(base::Context());
  std::thread canceller([&, cancel] {
    dataRequestHeld();
    cancel();
  });
  auto res = run({dataQuery("A", panel())}, cancelled);
  // A std::thread destroyed while still joinable terminates the process, and this one also refers
  // to locals of the test.
  canceller.join();
  EXPECT_EQ(res["A"].status, 499);
  EXPECT_EQ(res["A"].error, "request cancelled");

  server_.requests().clear();
  // 1500 ms lies well inside the 4000 ms hold. An expired deadline is reported as an ordinary
  // stage failure with status 400, unlike the host's cancellation above.
  auto [expiring, unused] = base::Context::withTimeout(base::Context(), std::chrono::milliseconds(1500));
  res = run({dataQuery("A", panel())}, expiring);
  EXPECT_EQ(res["A"].status, 400);
  EXPECT_THAT(res["A"].error, TextIs("error generating getting data: ..."));
  // One request shows that the deadline struck during the fetch and that the fetch was not sent
  // again.
  EXPECT_EQ(dataRequests().size(), 1u);
}

TEST_F(QueryDataTest, AnnotationPathsNeverPlanAsPanels) {
  // The capture spans both runs: the panel run shows that a record is logged, which gives meaning
  // to its absence in the annotation run.
  grafana::ScopedLogCapture logs;
  run({dataQuery("A", panel())});
  auto timings = logs.withMessage("timings");
  ASSERT_EQ(timings.size(), 1u);
  EXPECT_EQ(timings[0].level, grafana::LogLevel::Debug);
  std::vector<std::string> keys;
  for (const auto& [k, v] : timings[0].pairs) {
    keys.push_back(k);
    EXPECT_TRUE(v.is_number_integer()) << k;
  }
  EXPECT_THAT(keys, ::testing::ElementsAre("loadingQueries", "gettingData", "generatingDataFrame"));

  // The service-annotation path neither plans nor fetches data, nor logs timings.
  server_.requests().clear();
  run({dataQuery("A", panel({{"annotationType", "annotationsQuery"}}))});
  for (const auto& r : server_.requests().entries()) {
    EXPECT_NE(r.path, kDataPath);
    EXPECT_NE(r.path, "/api/v1/channels:search");
  }
  // Still the one record of the panel run; a second would mean that the annotation query had gone
  // through the three stages.
  EXPECT_EQ(logs.withMessage("timings").size(), 1u);
}

// The exception's own text may appear only in the log, while the response carries the generic one.
// The second call checks that a run which does not throw has its response passed through.
TEST(GuardQuery, AnUnexpectedFailureIsAnErrorNotAnEmptySuccess) {
  grafana::ScopedLogCapture logs;
  auto res = guardQuery([]() -> grafana::DataResponse { throw std::runtime_error("index out of range"); });
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.error, "internal plugin error");
  auto records = logs.withMessage("recovered from panic");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, grafana::LogLevel::Error);
  ASSERT_EQ(records[0].pairs.size(), 1u);
  EXPECT_EQ(records[0].pairs[0].first, "error");
  EXPECT_EQ(records[0].pairs[0].second, "index out of range");

  auto fine = guardQuery([] { return grafana::DataResponse{}; });
  EXPECT_EQ(fine.status, 0);
}

}  // namespace
}  // namespace kivo
