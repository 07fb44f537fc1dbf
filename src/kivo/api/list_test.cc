/*
 * Runs the list requests against a fake HTTP service and checks both the records returned and the
 * exact request targets the service received. The pages() helper scripts the answers by request
 * number, list() makes the paginated call with a fresh client, and ids() and targets() reduce the
 * two sides to plain strings. Request counts matter as much as results here: they show where
 * paging stopped after a last page, a limit, an error or a cancellation.
 */
#include "kivo/api/list.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kivo/records/records.h"
#include "tests/support/fake_service.h"
#include "tests/support/matchers.h"
#include "tests/support/plugin_context.h"

namespace kivo {
namespace {

using testsupport::FakeService;
using testsupport::pluginContextFor;

// Page i holds asset "a<i>" and, unless told otherwise, the token "t<i>".
FakeService::Handler pages(
    std::function<std::string(int)> token = [](int i) { return fmt::format("t{}", i); },
    std::function<std::string(int)> items =
        [](int i) { return fmt::format(R"([{{"assetId":"a{}","name":"A {}"}}])", i, i); }) {
  // Captures by copy, because the handler outlives this call and with it the two parameters. The
  // request number i starts at 0, so it doubles as the page number.
  return [=](const httplib::Request&, httplib::Response& res, int i) {
    res.set_content(fmt::format(R"({{"assets":{},"nextPageToken":"{}"}})", items(i), token(i)), "application/json");
  };
}

std::vector<std::string> ids(const std::vector<Asset>& assets) {
  std::vector<std::string> out;
  for (const auto& a : assets) out.push_back(a.AssetId);
  return out;
}

std::vector<std::string> targets(const FakeService& service) {
  std::vector<std::string> out;
  for (const auto& r : service.received()) out.push_back(r.target);
  return out;
}

// Asks for 1000 records a page with the given limit. Another parse function can be passed in to
// act at the moment a page is decoded.
base::Result<std::vector<Asset>> list(const base::Context& ctx, const FakeService& service, Params& params,
                                      int maxPages,
                                      ParseResponse<Asset> parse = listAssetsQueryResponse::parseResponse) {
  auto client = testsupport::newClient();  // closes its connections on return, so the service stops at once
  const auto pluginContext = pluginContextFor(service.url());
  return handlePaginatedRequest({ctx, *client, pluginContext}, {"/api/v1/assets", params, 1000, maxPages}, parse);
}

TEST(HandlePaginatedRequest, FollowsTokensUpToMaxPages) {
  FakeService service(pages());
  Params params{{"filter", {"x"}}, {"page_size", {"5"}}};  // the caller's page_size is overwritten
  auto got = list(base::Context(), service, params, 10);
  ASSERT_TRUE(got) << got.error().text();
  std::vector<std::string> want = {"/api/v1/assets?filter=x&page_size=1000"};
  // Each request carries the token of the page before it, so ten requests send t0 to t8. The tenth
  // page's t9 is received but not followed, and the call still succeeds.
  for (int i = 0; i < 9; ++i) want.push_back(fmt::format("/api/v1/assets?filter=x&page_size=1000&page_token=t{}", i));
  EXPECT_EQ(targets(service), want);
  EXPECT_EQ(ids(*got), (std::vector<std::string>{"a0", "a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9"}));
  EXPECT_FALSE(params.contains("page_token"));  // the request has its own copy
}

TEST(HandlePaginatedRequest, OnePageWhenLimitedOrLast) {
  {
    // The page offers the token t0, yet maxPages = 1 ends the loop first, and the caller gets no
    // sign that more exists.
    FakeService service(pages());
    Params params;
    auto got = list(base::Context(), service, params, 1);
    ASSERT_TRUE(got);
    EXPECT_EQ(targets(service), std::vector<std::string>{"/api/v1/assets?page_size=1000"});
    EXPECT_EQ(ids(*got), std::vector<std::string>{"a0"});
  }
  {
    // Here the empty token ends the loop, although nine more pages were allowed.
    FakeService service(pages([](int) { return ""; }));
    Params params;
    auto got = list(base::Context(), service, params, 10);
    ASSERT_TRUE(got);
    EXPECT_EQ(service.received().size(), 1u);
    EXPECT_EQ(ids(*got), std::vector<std::string>{"a0"});
  }
}

// Only the token decides whether to go on. Page 0 has no items but the token t0, so page 1 is
// fetched and its a1 becomes the whole result.
TEST(HandlePaginatedRequest, EmptyPageWithTokenIsFollowed) {
  FakeService service(pages([](int i) { return i == 0 ? "t0" : ""; },
                            [](int i) { return i == 0 ? std::string("[]") : R"([{"assetId":"a1"}])"; }));
  Params params;
  auto got = list(base::Context(), service, params, 10);
  ASSERT_TRUE(got);
  EXPECT_EQ(service.received().size(), 2u);
  EXPECT_EQ(ids(*got), std::vector<std::string>{"a1"});
}

TEST(HandlePaginatedRequest, ErrorsReachTheCallerUnchanged) {
  struct Case {
    int failingPage, status;
    std::string body, error;
  };
  // With failingPage 1, page 0 has already delivered a0, which is dropped: the call returns the
  // error alone. The 500 fails in executeRequest, while the two answers with status 200 fail in
  // decoding.
  const Case cases[] = {
      {1, 500, "boom", "API error (status 500): boom"},
      {0, 200, "", "json unmarshal: unexpected end of JSON input"},
      {1, 200, R"({"assets":{}})",
       "json unmarshal: cannot unmarshal object into field listAssetsQueryResponse.assets of type []Asset"},
  };
  for (const auto& c : cases) {
    auto good = pages();
    // The handler refers to good and c, which are declared before the service and so outlive it.
    FakeService service([&](const httplib::Request& req, httplib::Response& res, int i) {
      if (i != c.failingPage) return good(req, res, i);
      res.status = c.status;
      res.set_content(c.body, "text/plain");
    });
    Params params;
    auto got = list(base::Context(), service, params, 10);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
    EXPECT_TRUE(got.error().isDownstream()) << c.error;  // the service's answer failed, not we
    // Pages 0 to failingPage were requested and nothing after them, so a failed page is neither
    // retried nor skipped.
    EXPECT_EQ(service.received().size(), static_cast<size_t>(c.failingPage + 1));
  }
}

// Global because parseThenCancel is a plain function and cannot carry the cancel function itself.
// It must be set before the request starts.
base::Context::CancelFunc cancelAfterFirstPage;

// Cancels only after the page is decoded, so page 0 succeeds and the cancellation is first noticed
// by the context check ahead of page 1.
base::Result<Page<Asset>> parseThenCancel(std::string& body) {
  auto page = listAssetsQueryResponse::parseResponse(body);
  cancelAfterFirstPage();
  return page;
}

TEST(HandlePaginatedRequest, CancelledBetweenPages) {
  FakeService service(pages());
  auto [ctx, cancel] = base::Context::withCancel(base::Context());
  cancelAfterFirstPage = cancel;
  Params params;
  auto got = list(ctx, service, params, 10, parseThenCancel);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().isCancelled());
  EXPECT_EQ(got.error().text(), "context canceled");  // the context's own error, not wrapped
  EXPECT_EQ(service.received().size(), 1u);
}

TEST(HandleRequest, ReturnsItemsAndToken) {
  FakeService service(pages());
  auto client = testsupport::newClient();
  Params params{{"filter", {"asset_id in ['a0']"}}};
  auto got = handleRequest({base::Context(), *client, pluginContextFor(service.url())}, "GET", "/api/v1/assets",
                           &params, nullptr, listAssetsQueryResponse::parseResponse);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->items, (std::vector<Asset>{{"a0", "A 0"}}));
  EXPECT_EQ(got->nextPageToken, "t0");
  // handleRequest sends the parameters as they are, so no page_size appears. Query encoding turns
  // spaces into + and the brackets and quotes into %5B, %5D and %27.
  EXPECT_EQ(targets(service), std::vector<std::string>{"/api/v1/assets?filter=asset_id+in+%5B%27a0%27%5D"});
}

}  // namespace
}  // namespace kivo
