// The listing resources against the simulated service: what goes out to
// the service, and what comes back to the editor.
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "grafana/log.h"
#include "kivo/resources/resources.h"
#include "kivo/resources/resources_test_support.h"
#include "tests/support/matchers.h"

namespace kivo {
namespace {

using testsupport::TextIs;
using testsupport::values;
using Texts = std::vector<std::string>;

using Handler = base::Status (*)(const base::Context&, const grafana::HttpClient&, const grafana::CallResourceRequest&,
                                 grafana::CallResourceResponseSender&);

// Fixture for the listing handlers, each driven through client_ against the simulated service.
// Tests of successful calls go through list, which checks the answer's envelope, and then look at
// received() for what the service saw; the failure test calls the handler itself, since list
// treats a failed status as a test failure.
class ListResources : public testsupport::ResourcesTest {
 protected:
  using RecordingSender = testsupport::RecordingSender;

  // The handler's answer body; a failure or anything but one plain 200
  // answer fails the test.
  std::string list(Handler handler, std::string path, std::string query) {
    RecordingSender sender;
    // An empty context is enough here. The sender keeps what the handler sends, so the returned
    // status and the answer can be checked apart.
    auto status = handler({}, *client_, call(std::move(path), std::move(query)), sender);
    EXPECT_TRUE(status) << status.error().text();
    // ASSERT_EQ can't be used in a function that returns a string, as it expands to a plain
    // return. The early exit keeps sent[0] below from reading an empty list.
    if (sender.sent.size() != 1) {
      ADD_FAILURE() << "sent " << sender.sent.size() << " answers";
      return "";
    }
    EXPECT_EQ(sender.sent[0].status, 200);
    EXPECT_TRUE(sender.sent[0].headers.empty());
    return sender.sent[0].body;
  }
};

// page_size comes from the first limit value if that is a whole, positive, signed 64-bit decimal,
// and is 200 otherwise. A number out of range isn't clamped: 9223372036854775807 passes, one more
// gives 200. Leading zeros and a plus sign are accepted, so 0012 goes out as 12.
TEST_F(ListResources, PageSizeFromTheFirstLimit) {
  const struct {
    std::string query;
    std::string pageSize;
  } cases[] = {
      {"", "200"},
      {"limit=0", "200"},
      {"limit=abc", "200"},
      {"limit=", "200"},
      {"limit=-3", "200"},
      {"limit=5x", "200"},
      {"limit=99999999999999999999", "200"},  // no 64-bit integer
      {"limit=5", "5"},
      {"limit=%2B7", "7"},  // "+7"
      {"limit=0012&limit=3", "12"},
      {"limit=3000000000", "3000000000"},  // no upper bound
      {"limit=9223372036854775807", "9223372036854775807"},
      {"limit=9223372036854775808", "200"},
  };
  const struct {
    decltype(&callResourceAssets) call;
    std::string resource, endpoint;
  } listings[] = {{callResourceAssets, "assets", "/api/v1/assets"},
                  {callResourceRuns, "runs", "/api/v2/runs"},
                  {callResourceChannels, "channels", "/api/v1/channels:search"}};
  for (const auto& l : listings) {
    for (const auto& c : cases) {
      SCOPED_TRACE(l.resource + "?" + c.query);
      // Drops the requests of the case before; without it the count below would grow with each
      // turn of the loop.
      forget();
      list(l.call, l.resource, c.query);
      auto sent = received(l.endpoint);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(values(sent[0], "page_size"), Texts{c.pageSize});
    }
  }
}

TEST_F(ListResources, EveryParameterForwardedOnePageOnly) {
  // A page of one: the service has more, but only the first page is read.
  EXPECT_EQ(list(callResourceAssets, "assets", "limit=1&x=2&x=1&y=a+b%26c&page_token="),
            R"({"assets":[{"assetId":"A1","name":"alpha"}]})");
  // Without an endpoint, received() covers requests to any path, so a count of one also rules out
  // a fetch of the next page.
  auto sent = received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/api/v1/assets");
  // limit is forwarded as it came, besides setting page_size. Repeated parameters keep their
  // order, and an empty page_token stays present rather than being dropped.
  EXPECT_EQ(values(sent[0], "limit"), Texts{"1"});
  EXPECT_EQ(values(sent[0], "x"), (Texts{"2", "1"}));
  EXPECT_EQ(values(sent[0], "y"), Texts{"a b&c"});
  EXPECT_EQ(values(sent[0], "page_token"), Texts{""});

  forget();
  list(callResourceRuns, "runs", "page_size=7&filter=asset_id+%3D%3D+'A1'");
  sent = received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/api/v2/runs");
  // The editor's own page_size=7 is replaced, not joined by a second value; only limit can change
  // it.
  EXPECT_EQ(values(sent[0], "page_size"), Texts{"200"});
  EXPECT_EQ(values(sent[0], "filter"), Texts{"asset_id == 'A1'"});
}

// The first channelNames value is split at commas, each piece escaped as a regular expression
// literal, put in parentheses and joined with |, so a.b,c becomes (a\.b)|(c). Empty pieces stay as
// () and spaces aren't trimmed. A rewrite removes channelNames and replaces searchTerm; if the
// first value is empty, both pass through untouched.
TEST_F(ListResources, ChannelNamesBecomeALiteralSearchTerm) {
  const struct {
    std::string query;
    bool rewritten;
    Texts searchTerm, channelNames;  // as the service receives them
  } cases[] = {
      {"channelNames=a.b,c", true, {R"((a\.b)|(c))"}, {}},
      {"channelNames=a,,b", true, {"(a)|()|(b)"}, {}},
      {"channelNames=,", true, {"()|()"}, {}},
      {"channelNames=%5C.%2B*%3F()%7C%5B%5D%7B%7D%5E%24", true, {R"((\\\.\+\*\?\(\)\|\[\]\{\}\^\$))"}, {}},
      {"channelNames=+sp+ace+", true, {"( sp ace )"}, {}},
      // The first value decides; the editor's own search term gives way.
      {"searchTerm=old&channelNames=x&channelNames=y", true, {"(x)"}, {}},
      {"channelNames=&channelNames=y", false, {}, {"", "y"}},
      {"searchTerm=kept", false, {"kept"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    forget();
    // Made anew for each case, before the handler runs, so that the count below covers this case's
    // records alone.
    grafana::ScopedLogCapture logs;
    list(callResourceChannels, "channels", c.query);
    auto sent = received("/api/v1/channels:search");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(values(sent[0], "searchTerm"), c.searchTerm);
    EXPECT_EQ(values(sent[0], "channelNames"), c.channelNames);
    EXPECT_EQ(values(sent[0], "page_size"), Texts{"200"});
    auto records = logs.withMessage("regex query");
    ASSERT_EQ(records.size(), c.rewritten ? 1u : 0u);
    if (c.rewritten) {
      EXPECT_EQ(records[0].level, grafana::LogLevel::Debug);
      ASSERT_EQ(records[0].pairs.size(), 1u);
      EXPECT_EQ(records[0].pairs[0].first, "regexQuery");
      // Indexing is sound because every rewritten case lists exactly one search term.
      EXPECT_EQ(records[0].pairs[0].second, c.searchTerm[0]);
    }
  }
}

// Bodies are compared as exact text, so key order and the lack of a nextPageToken count too. An
// empty list reads null, not [], while empty text fields such as unit are still written.
TEST_F(ListResources, AnswersCarryExactlyTheEditorsKeys) {
  const struct {
    Handler handler;
    std::string path, query, want;
  } cases[] = {
      {callResourceAssets, "assets", "filter=name+%3D%3D+'beta'", R"({"assets":[{"assetId":"A2","name":"beta"}]})"},
      {callResourceRuns, "runs", "filter=run_id+%3D%3D+'R4'",
       R"({"runs":[{"runId":"R4","name":"third","clientKey":"gamma-third",)"
       R"("startTime":"2023-11-14T22:13:20.123Z","stopTime":"2023-11-14T22:19:20Z"}]})"},
      {callResourceRuns, "runs", "filter=run_id+%3D%3D+'R9'", R"({"runs":null})"},
      {callResourceAssets, "assets", "filter=name+%3D%3D+'nobody'", R"({"assets":null})"},
      {callResourceChannels, "channels", "assetIds=A2&channelNames=temp&isSearchRegexp=true",
       R"({"channels":[{"channelId":"A2-temp","name":"temp","assetId":"A2","assetName":"beta",)"
       R"("description":"","unit":"","dataType":"CHANNEL_DATA_TYPE_DOUBLE"}]})"},
      {callResourceChannels, "channels", "assetIds=A9", R"({"channels":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + "?" + c.query);
    EXPECT_EQ(list(c.handler, c.path, c.query), c.want);
  }
}

// A query that can't be parsed fails before any request goes out; a service error or a damaged
// body fails after one. Either way the handler returns the error and leaves the sender unused.
TEST_F(ListResources, FailuresSendNothing) {
  const struct {
    Handler handler;
    std::string path, query, fault, want;
    bool sentToService;
  } cases[] = {
      {callResourceAssets, "assets", "name=%zz", "", R"(invalid URL escape "%zz")", false},
      {callResourceRuns, "runs", "a=1;b=2", "", "invalid semicolon separator in query", false},
      {callResourceChannels, "channels", "channelNames=a%2", "", R"(invalid URL escape "%2")", false},
      {callResourceRuns, "runs", "", "GET /api/v2/runs=status:500:boom", "API error (status 500): boom", true},
      {callResourceChannels, "channels", "", "GET /api/v1/channels:search=malformed", "json unmarshal: ...", true},
      {callResourceAssets, "assets", "", "GET /api/v1/assets=truncate", "json unmarshal: ...", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + "?" + c.query);
    forget();
    // Faults outlast a case, so the 500 set for runs must be gone before the next one.
    server_->faults().clear();
    if (!c.fault.empty()) {
      ASSERT_TRUE(server_->faults().addText(c.fault));
    }
    RecordingSender sender;
    auto status = c.handler({}, *client_, call(c.path, c.query), sender);
    ASSERT_FALSE(status);
    EXPECT_THAT(status.error().text(), TextIs(c.want));
    EXPECT_TRUE(sender.sent.empty());
    // Exactly one request, even after status 500, shows that the call isn't retried.
    EXPECT_EQ(received().size(), c.sentToService ? 1u : 0u);
  }
}

}  // namespace
}  // namespace kivo
