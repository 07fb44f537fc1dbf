#include "kivo/data/fetch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fake_service.h"
#include "tests/support/plugin_context.h"

namespace kivo {
namespace {

using nlohmann::json;
using testsupport::FakeService;
using namespace std::chrono_literals;

// 2024-05-01T10:00:00.5Z to 2024-05-01T10:00:01.123456789Z.
constexpr grafana::TimeRange kRange{1714557600'500'000'000, 1714557601'123'456'789};

// Both the request lists and the expected results come from here, so a lost, doubled or swapped
// sub-query shows up as a plain list difference.
std::vector<std::string> names(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back("c" + std::to_string(i));
  return out;
}

std::vector<kivoApiGetDataSubQuery> channels(size_t n) {
  std::vector<kivoApiGetDataSubQuery> out;
  for (const auto& id : names(n)) out.push_back({kivoApiChannel{id, std::nullopt}, std::nullopt});
  return out;
}

// The channel IDs that a request asks for, in its order.
std::vector<std::string> idsIn(const std::string& body) {
  // Works for plain channels only: at() throws for a sub-query that has no "channel" member, such
  // as a calculated one.
  std::vector<std::string> out;
  const json request = json::parse(body);
  for (const auto& q : request.at("queries")) out.push_back(q.at("channel").at("channelId"));
  return out;
}

// dump() of this value gives the same compact text alone as inside a whole page, which lets idsOf
// compare the raw bytes of Values.
json valuesOf(const std::string& id) { return json::array({{{"timestamp", "2024-05-01T10:00:00Z"}, {"value", id}}}); }

// A page with one series per ID; its values name the ID.
std::string pageFor(const std::vector<std::string>& ids, const std::string& token = "") {
  // With no IDs the page still has an empty "data" list, and an empty token is written out as ""
  // and ends the chain.
  json data = json::array();
  for (const auto& id : ids)
    data.push_back({{"metadata", {{"dataType", "CHANNEL_DATA_TYPE_STRING"}, {"channel", {{"channelId", id}}}}},
                    {"values", valuesOf(id)}});
  return json{{"data", data}, {"nextPageToken", token}}.dump();
}

// The channel IDs of the fetched series in result order; each series' raw
// values must be the ones sent for its ID.
std::vector<std::string> idsOf(const DataFetch& fetched) {
  std::vector<std::string> out;
  for (const auto& d : fetched.data) {
    EXPECT_EQ(d.Values, valuesOf(d.Metadata.Channel.ChannelId).dump());
    out.push_back(d.Metadata.Channel.ChannelId);
  }
  return out;
}

// The marker keeps a header that was not sent apart from one sent with an empty value.
std::string header(const testsupport::ReceivedRequest& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? "<none>" : it->second;
}

// Requests that the stand-in service serves at once (httplib's thread pool);
// a further one waits for a free worker.
constexpr size_t kServiceWorkers = 8;

// Each count exercises another shape of the split: 11 gives size (11 + 9) / 10 = 2 and six
// batches, 25 gives size 3 and nine batches, 100 gives ten full batches, and 0 must send nothing
// at all.
TEST(RunDataQueries, BatchesAreInFlightTogetherAndResultsKeepBatchOrder) {
  struct Case {
    size_t subQueries;
    std::vector<size_t> batchSizes;
  };
  const Case cases[] = {
      {0, {}},
      {1, {1}},
      {11, {2, 2, 2, 2, 2, 1}},
      {25, {3, 3, 3, 3, 3, 3, 3, 3, 1}},
      {100, std::vector<size_t>(10, 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subQueries);
    const size_t batches = c.batchSizes.size();
    std::mutex mu;
    std::condition_variable changed;
    size_t arrived = 0, answered = 0;
    bool allInFlight = true;
    // No request is answered before all have arrived (as many as the
    // service can hold at once).
    const size_t meeting = std::min(batches, kServiceWorkers);
    FakeService service([&](const httplib::Request& req, httplib::Response& res, int) {
      const auto ids = idsIn(req.body);
      // One lock covers both counters; wait_for releases it while waiting, so the other handlers
      // can still arrive and answer.
      std::unique_lock lock(mu);
      ++arrived;
      changed.notify_all();
      // If the batches went out one by one, the first handler would run into the time limit and
      // clear the flag. With ten batches only eight have to meet; the last two find the condition
      // already true.
      if (!changed.wait_for(lock, 10s, [&] { return arrived >= meeting; })) allInFlight = false;
      // The first batch finishes last, so finishing order is not batch order.
      if (ids.front() == "c0") changed.wait_for(lock, 10s, [&] { return answered == batches - 1; });
      res.set_content(pageFor(ids), "application/json");
      // Frees the service's worker for a batch still waiting for one.
      res.set_header("Connection", "close");
      // Counted under the lock, since the handler of c0 waits for exactly batches - 1 answers.
      // With a single batch that is zero, so it does not wait.
      ++answered;
      changed.notify_all();
    });
    auto client = testsupport::newClient();
    const auto subQueries = channels(c.subQueries);
    auto fetched = runDataQueries({base::Context(), *client, testsupport::pluginContextFor(service.url())},
                                  {subQueries, kRange, 0, {}});
    ASSERT_TRUE(fetched) << fetched.error().text();
    EXPECT_TRUE(allInFlight);

    // Consecutive slices of the list, of the expected sizes.
    std::vector<std::vector<std::string>> sent;
    for (const auto& r : service.received()) sent.push_back(idsIn(r.body));
    // Requests are recorded as they arrive, which is arbitrary for parallel batches. Sorting by
    // the number after the "c" restores list order; as text, c10 would come before c2.
    std::sort(sent.begin(), sent.end(), [](const auto& a, const auto& b) {
      return std::stoi(a.front().substr(1)) < std::stoi(b.front().substr(1));
    });
    std::vector<size_t> sizes;
    std::vector<std::string> all;
    for (const auto& ids : sent) {
      sizes.push_back(ids.size());
      all.insert(all.end(), ids.begin(), ids.end());
    }
    // Sizes and joined content are both needed: the sizes prove the split, and the joined list
    // proves that the slices are consecutive and cover each sub-query once.
    EXPECT_EQ(sizes, c.batchSizes);
    EXPECT_EQ(all, names(c.subQueries));
    EXPECT_EQ(idsOf(*fetched), names(c.subQueries));
  }
}

// One batch of a plain and a calculated channel is read over three pages, the middle one without
// series, which must neither end the chain nor add to the result.
TEST(GetData, FollowsPagesWithTheSameBodyPlusTheToken) {
  const std::string pages[] = {pageFor({"p0"}, "t1"), pageFor({}, "t2"), pageFor({"p2a", "p2b"})};
  // The index is clamped, so a fourth request would get the last page again and fail the count of
  // received requests rather than read past the array.
  FakeService service([&](const httplib::Request&, httplib::Response& res, int index) {
    res.set_content(pages[std::min(index, 2)], "application/json");
  });
  const std::vector<kivoApiGetDataSubQuery> batch = {
      {kivoApiChannel{"c1", "r1"}, std::nullopt},
      {std::nullopt, kivoApiCalculatedChannel{"k1", {"$a + 1", {{"$a", "c2"}}}, std::nullopt, false}},
  };
  DataFetch fetched;
  {
    auto client = testsupport::newClient();
    auto r = getData({base::Context(), *client, testsupport::pluginContextFor(service.url())}, {batch, kRange, 0, {}});
    ASSERT_TRUE(r) << r.error().text();
    fetched = std::move(*r);
  }

  // Written out by hand and compared byte for byte, so a change in member order, number format or
  // time text fails here even if the JSON means the same.
  const std::string first =
      R"({"queries":[{"channel":{"channelId":"c1","runId":"r1"}},)"
      R"({"calculatedChannel":{"channelKey":"k1","expression":{"expression":"$a + 1",)"
      R"("expressionChannelReferences":[{"channelReference":"$a","channelId":"c2"}]},"combineRunData":false}}],)"
      R"("startTime":"2024-05-01T10:00:00.5Z","endTime":"2024-05-01T10:00:01.123456789Z","sampleMs":0,)"
      R"("pageSize":10000})";
  // Cuts the closing brace and appends the token as last member, giving
  // ...,"pageSize":10000,"pageToken":"t1"} for the second request. Both later bodies start from
  // the first one, so the third must carry t2 in place of t1, not beside it.
  const std::string withToken = first.substr(0, first.size() - 1) + R"(,"pageToken":")";
  const std::string bodies[] = {first, withToken + "t1\"}", withToken + "t2\"}"};
  const auto received = service.received();
  ASSERT_EQ(received.size(), 3u);
  for (size_t i = 0; i < received.size(); ++i) {
    EXPECT_EQ(received[i].method, "POST");
    EXPECT_EQ(received[i].target, "/api/v2/internal/data");
    EXPECT_EQ(received[i].body, bodies[i]);
    EXPECT_EQ(header(received[i], "Content-Type"), "<none>");
    EXPECT_EQ(header(received[i], "Accept"), "<none>");
  }
  // The views outlive the client and the answers: they point into the
  // fetch's own page buffers.
  EXPECT_EQ(idsOf(fetched), (std::vector<std::string>{"p0", "p2a", "p2b"}));
}

// Each case has one sub-query and thus one chain of pages. The request count shows where the chain
// stopped: the first case offers a next token beside its message, and that token must not be
// followed.
TEST(RunDataQueries, FailingPagesFailTheFetchWithNothingPartial) {
  struct Answer {
    int status;
    std::string body;
  };
  struct Case {
    std::string name;
    std::vector<Answer> answers;  // the last one repeats
    std::string error;
    size_t requests;
  };
  // Kept apart because the same text is both the answer and the quoted tail of the expected error.
  const std::string quoted = R"({"data":[{"metadata":{"sampledMs":"10"},"values":[]}]})";
  const Case cases[] = {
      {"message verbatim, even beside data",
       {{200, R"({"data":[{"values":[]}],"message":"quota exceeded: 5 \"req\"/s","nextPageToken":"t"})"}},
       R"(quota exceeded: 5 "req"/s)",
       1},
      {"message on a later page drops the earlier ones",
       {{200, pageFor({"c0"}, "t1")}, {200, R"({"message":"unknown run r1"})"}},
       "unknown run r1",
       2},
      {"not JSON",
       {{200, "<html>oops</html>"}},
       "json unmarshal: invalid character '<' looking for beginning of value - `<html>oops</html>`",
       1},
      {"cut short on a later page",
       {{200, pageFor({"c0"}, "t1")}, {200, R"({"data":)"}},
       R"(json unmarshal: unexpected end of JSON input - `{"data":`)",
       2},
      {"quoted number",
       {{200, quoted}},
       "json unmarshal: cannot unmarshal string into field queryResponse.data.metadata.sampledMs of type int64 - `" +
           quoted + "`",
       1},
      {"error status, from the executor unchanged",
       {{500, R"({"code":13,"message":"internal"})"}},
       R"(API error (status 500): {"code":13,"message":"internal"})",
       1},
  };
  for (const auto& c : cases) {
    FakeService service([&](const httplib::Request&, httplib::Response& res, int index) {
      // Repeating the last answer lets a fetch that wrongly goes on do so, and the request count
      // then gives it away.
      const Answer& a = c.answers[std::min<size_t>(index, c.answers.size() - 1)];
      res.status = a.status;
      res.set_content(a.body, "application/json");
    });
    auto client = testsupport::newClient();
    auto fetched = runDataQueries({base::Context(), *client, testsupport::pluginContextFor(service.url())},
                                  {channels(1), kRange, 0, {}});
    ASSERT_FALSE(fetched) << c.name;
    EXPECT_EQ(fetched.error().text(), c.error) << c.name;
    // The error has to be the page's own; a cancellation here would mean that the clean-up of the
    // task group had replaced it.
    EXPECT_FALSE(fetched.error().isCancelled()) << c.name;
    EXPECT_EQ(service.received().size(), c.requests) << c.name;
  }
}

// Three sub-queries make three batches of one. c1 fails while c0 and c2 are held, so the fetch can
// only return early by aborting requests already on the wire.
TEST(RunDataQueries, AFailingBatchAbortsTheOthersAndReportsOnlyItsError) {
  std::mutex mu;
  std::condition_variable changed;
  int arrived = 0;
  // Atomic because the handlers count outside the mutex while the test reads it.
  std::atomic<int> heldAnswered{0};
  FakeService service([&](const httplib::Request& req, httplib::Response& res, int) {
    {
      std::unique_lock lock(mu);
      ++arrived;
      changed.notify_all();
      // c1 may fail only after all three have arrived; otherwise the others might be cancelled
      // before they were sent, and no abort on the wire would be tested.
      changed.wait_for(lock, 10s, [&] { return arrived == 3; });
    }
    if (idsIn(req.body).front() == "c1") {
      res.status = 500;
      res.set_content("boom", "text/plain");
      return;
    }
    service.holdUntilReleased();  // until the test ends
    ++heldAnswered;
  });
  auto client = testsupport::newClient();
  auto fetched = runDataQueries({base::Context(), *client, testsupport::pluginContextFor(service.url())},
                                {channels(3), kRange, 0, {}});
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().text(), "API error (status 500): boom");
  // The aborted batches end with cancellations of their own, which must not hide the failure that
  // caused them.
  EXPECT_FALSE(fetched.error().isCancelled());
  EXPECT_EQ(service.received().size(), 3u);
  // The other two were still held by the service when the fetch returned.
  EXPECT_EQ(heldAnswered, 0);
}

// Covers both ways a context can be done, through both entry points: four fetches in all, the
// parallel ones with eleven sub-queries in six batches.
TEST(RunDataQueries, ADoneContextSendsNothing) {
  auto [cancelled, cancel] = base::Context::withCancel(base::Context());
  cancel();
  // The deadline already lies a second in the past, so no waiting is needed for it to expire.
  auto [expired, cancelExpired] = base::Context::withDeadline(base::Context(), base::Clock::now() - 1s);
  struct Case {
    base::Context ctx;
    base::ErrorKind kind;
    std::string error;
  };
  const Case cases[] = {
      {cancelled, base::ErrorKind::Cancelled, "context canceled"},
      {expired, base::ErrorKind::DeadlineExceeded, "context deadline exceeded"},
  };
  FakeService service;
  auto client = testsupport::newClient();
  const auto pc = testsupport::pluginContextFor(service.url());
  const auto subQueries = channels(11);
  for (const auto& c : cases) {
    for (bool oneBatch : {false, true}) {
      auto fetched = oneBatch ? getData({c.ctx, *client, pc}, {subQueries, kRange, 0, {}})
                              : runDataQueries({c.ctx, *client, pc}, {subQueries, kRange, 0, {}});
      ASSERT_FALSE(fetched);
      EXPECT_EQ(fetched.error().text(), c.error);
      EXPECT_EQ(fetched.error().kind(), c.kind);
    }
  }
  cancelExpired();
  // Checked once for all four fetches: the context is looked at before each page is requested, so
  // not even a first page may go out.
  EXPECT_TRUE(service.received().empty());
}

}  // namespace
}  // namespace kivo
