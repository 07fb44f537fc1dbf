/*
 * Tests the datasource instance from outside, against a local HTTP service that records what it
 * receives. The health tests check status, message and details as well as the request sent; the
 * resource tests check routing, the answers and which calls reach the service at all. Instances
 * are created from empty settings, and the service's address travels in the plugin context of each
 * request that needs it. One instance can therefore be used against any address within a test.
 */
#include "kivo/datasource.h"

#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fake_service.h"
#include "tests/support/matchers.h"
#include "tests/support/plugin_context.h"
#include "tests/support/recording_sender.h"

namespace kivo {
namespace {

using testsupport::TextIs;

// The health probe's endpoint: answers with `status`.
struct HealthService {
  // The handler reads status anew for each request, so a test changes the next answer by assigning
  // it. A 204, like any code other than 401 and 200, goes out without a body.
  HealthService()
      : service([this](const httplib::Request&, httplib::Response& res, int) {
          res.status = status;
          if (status == 401) res.set_content("{\"message\":\"bad key\"}", "application/json");
          if (status == 200) res.set_content("{\"userId\":\"u1\"}", "application/json");
        }) {}
  std::string base() const { return service.url(); }
  // Needs at least one request received before, since back() on an empty list is undefined.
  testsupport::ReceivedRequest last() const { return service.received().back(); }

  // Atomic because the test writes it while the service's handler may read it from another thread.
  std::atomic<int> status = 200;
  testsupport::FakeService service;  // last: it stops before `status` goes
};

grafana::PluginContext contextWith(std::string jsonData, std::optional<std::string> apiKey) {
  return testsupport::pluginContextWith(std::move(jsonData), std::move(apiKey));
}

// Dereferences the result unchecked, which relies on default settings being enough to create an
// instance.
std::shared_ptr<grafana::Instance> instance() {
  return *NewKivoDatasource(base::Context(), grafana::DataSourceInstanceSettings{});
}

// Runs one instance through good, failing and malformed configurations. A failed probe is still a
// successful call: the outcome is in the result's status, so r itself must hold a value in every
// case.
TEST(CheckHealth, OutcomesAndMessages) {
  HealthService svc;
  struct Case {
    std::string jsonData;
    int status;
    grafana::HealthStatus want;
    std::string message;  // exact, or a prefix when it ends with "..."
  } cases[] = {
      {R"({"url":")" + svc.base() + R"("})", 200, grafana::HealthStatus::Ok, "Successfully connected to the Kivo API"},
      {R"({"url":")" + svc.base() + R"(/prefix/path?x=1"})", 200, grafana::HealthStatus::Ok,
       "Successfully connected to the Kivo API"},
      {R"({"url":")" + svc.base() + R"("})", 401, grafana::HealthStatus::Error,
       "Kivo API returned an error: 401 Unauthorized"},
      {R"({"url":")" + svc.base() + R"("})", 204, grafana::HealthStatus::Error,
       "Kivo API returned an error: 204 No Content"},
      {R"({"url":""})", 200, grafana::HealthStatus::Error,
       R"(error querying backend: Get "/api/v1/me": unsupported protocol scheme "")"},
      {"{}", 200, grafana::HealthStatus::Error,
       R"(error querying backend: Get "/api/v1/me": unsupported protocol scheme "")"},
      {"[1]", 200, grafana::HealthStatus::Error, "error getting api url: json unmarshal: ..."},
      {R"({"url":"http://[::1"})", 200, grafana::HealthStatus::Error, "error getting api url: malformed api url: ..."},
  };
  auto ds = instance();
  for (const auto& c : cases) {
    // Matters just for the cases whose URL leads to the service. Those with an empty, missing or
    // malformed URL fail before a request is sent, and their 200 shows that the error does not
    // come from the service.
    svc.status = c.status;
    auto r = ds->CheckHealth(base::Context(), {contextWith(c.jsonData, "secret-key"), {}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.want) << c.jsonData;
    EXPECT_THAT(r->message, TextIs(c.message)) << c.jsonData;
    // The key is part of the request, so this guards against an error text that echoes it to the
    // user; the details are checked for the same below.
    EXPECT_EQ(r->message.find("secret-key"), std::string::npos);
    // A failure says what to check in an object Grafana shows below it.
    if (c.want == grafana::HealthStatus::Ok) {
      EXPECT_EQ(r->jsonDetails, "") << c.jsonData;
    } else {
      auto details = nlohmann::json::parse(r->jsonDetails);
      EXPECT_FALSE(details.at("verboseMessage").get<std::string>().empty()) << c.jsonData;
      EXPECT_EQ(r->jsonDetails.find("secret-key"), std::string::npos);
      // A rejected key is the one case whose advice is pinned down: it must mention the API key
      // and name the full URL that was probed.
      if (c.status == 401) {
        EXPECT_THAT(details.at("verboseMessage").get<std::string>(), ::testing::HasSubstr("API key"));
        EXPECT_EQ(details.at("apiUrl"), svc.base() + "/api/v1/me");
      }
    }
  }
  // The probe goes to the endpoint path alone, keeping the configured query,
  // with the key and no user agent of ours.
  svc.status = 200;
  // The configured path is replaced and the query kept: a base ending in /prefix?x=1 is probed as
  // /api/v1/me?x=1.
  auto r = ds->CheckHealth(base::Context(), {contextWith(R"({"url":")" + svc.base() + R"(/prefix?x=1"})", "k"), {}});
  EXPECT_EQ(svc.last().target, "/api/v1/me?x=1");
  EXPECT_EQ(svc.last().headers.find("Authorization")->second, "Bearer k");
  EXPECT_FALSE(svc.last().headers.contains("User-Agent"));
  // A missing key still sends the request.
  r = ds->CheckHealth(base::Context(), {contextWith(R"({"url":")" + svc.base() + R"("})", std::nullopt), {}});
  EXPECT_EQ(svc.last().headers.find("Authorization")->second,
            "Bearer");  // "Bearer " with the trailing blank trimmed by the server
}

using testsupport::RecordingSender;

// The paths are near misses of real routes: other case, a leading or trailing slash, or nothing at
// all. Matching that folded case or trimmed slashes would fail here.
TEST(CallResource, UnknownPathsAnswer404WithNothingElse) {
  auto ds = instance();
  for (std::string path : {"", "nope", "Assets", "/assets", "assets/", "RUNS", "purge-cache/"}) {
    RecordingSender sender;
    grafana::CallResourceRequest req;
    req.path = path;
    req.method = "GET";
    ASSERT_TRUE(ds->CallResource(base::Context(), req, sender));
    ASSERT_EQ(sender.sent.size(), 1u) << path;
    EXPECT_EQ(sender.sent[0].status, 404);
    EXPECT_TRUE(sender.sent[0].headers.empty());
    EXPECT_TRUE(sender.sent[0].body.empty());
  }
}

// A service that answers every list request with an empty page.
struct EmptyService {
  // The empty object names no list, which is why the expected answers below carry null, as in
  // {"assets":null}, and not an empty array.
  std::string base() const { return service.url(); }
  testsupport::FakeService service{
      [](const httplib::Request&, httplib::Response& res, int) { res.set_content("{}", "application/json"); }};
};

grafana::CallResourceRequest resourceCall(const std::string& base, std::string path, std::string method,
                                          std::string body = "", std::string query = "") {
  grafana::CallResourceRequest req;
  req.pluginContext = testsupport::pluginContextFor(base);
  // The URL must be built before path is moved from on the next line. With path "assets" and query
  // "limit=3" it becomes "assets?limit=3", while path stays "assets" for the routing.
  req.url = query.empty() ? path : path + "?" + query;
  req.path = std::move(path);
  req.method = std::move(method);
  req.body = std::move(body);
  return req;
}

TEST(CallResource, EachPathReachesItsHandlerWhateverTheMethod) {
  EmptyService svc;
  auto ds = instance();
  // The targets show how paging is derived: limit=3 asks for page_size=3, no limit asks for 200.
  // The 404 for migrate-query comes from its handler, as the path is in the route table; that body
  // lacks the refId the successful one has.
  const struct {
    std::string path, method, body, query;
    std::string target;  // what the service received; empty: nothing
    int status;
    std::string answer;  // TextIs
  } cases[] = {
      {"assets", "POST", "", "limit=3", "/api/v1/assets?limit=3&page_size=3", 200, R"({"assets":null})"},
      {"runs", "GET", "", "", "/api/v2/runs?page_size=200", 200, R"({"runs":null})"},
      {"channels", "DELETE", "", "", "/api/v1/channels:search?page_size=200", 200, R"({"channels":null})"},
      {"purge-cache", "GET", "", "", "", 200, "{}"},
      {"purge-cache", "PUT", "junk", "", "", 200, "{}"},
      {"migrate-query", "POST", R"({"queryVersion":"2.1","refId":"B"})", "", "", 200, R"({"key":"","hide":false,...)"},
      {"migrate-query", "GET", R"({"queryVersion":"2.1"})", "", "", 404, ""},
      {"resolve-query-to-kivo-metadata", "GET", "", "", "", 400, "parse query: ..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.method);
    // The service keeps its requests across cases, so each case is judged by growth: one more when
    // a target is expected, none when the handler must answer by itself.
    const size_t before = svc.service.received().size();
    RecordingSender sender;
    ASSERT_TRUE(ds->CallResource(base::Context(), resourceCall(svc.base(), c.path, c.method, c.body, c.query), sender));
    ASSERT_EQ(sender.sent.size(), 1u);
    EXPECT_EQ(sender.sent[0].status, c.status);
    EXPECT_THAT(sender.sent[0].body, TextIs(c.answer));
    auto received = svc.service.received();
    ASSERT_EQ(received.size(), before + (c.target.empty() ? 0 : 1));
    if (!c.target.empty()) {
      EXPECT_EQ(received.back().target, c.target);
    }
  }
}

TEST(CallResource, EachInstanceHasItsOwnCaches) {
  EmptyService svc;  // knows nothing: only a warm cache resolves
  // The caches are fields of KivoDatasource, not reachable through the Instance pointer the
  // factory returns.
  auto first = std::dynamic_pointer_cast<KivoDatasource>(instance());
  auto second = std::dynamic_pointer_cast<KivoDatasource>(instance());
  ASSERT_TRUE(first && second);
  // Fills the caches by hand under the IDs the query below uses. The service could never supply
  // them, so a successful resolve proves that the instance's own caches were read.
  first->caches.assetsIdSearchCache.Set("A1", "A1");
  first->caches.channelsIdSearchCache.Set("C1",
                                          Channel{"C1", "speed", "A1", "alpha", "", "", "CHANNEL_DATA_TYPE_DOUBLE"});
  const std::string query = R"({"queryVersion":"2.1","channelDataQueries":[{"assetQueries":[{"assetId":"A1"}],)"
                            R"("channelQueries":[{"channelId":"C1"}]}]})";
  // at(0) throws when a handler sent nothing, which fails the test instead of reading past the
  // end.
  auto resolve = [&](KivoDatasource& ds) {
    RecordingSender sender;
    EXPECT_TRUE(ds.CallResource(base::Context(),
                                resourceCall(svc.base(), "resolve-query-to-kivo-metadata", "POST", query), sender));
    return sender.sent.at(0);
  };

  auto warm = resolve(*first);
  EXPECT_EQ(warm.status, 200);
  EXPECT_EQ(warm.body, R"({"assetIds":["A1"],"runIds":[],"channelIds":["C1"]})");
  // Must be checked before the cold resolve, which may itself call the service.
  EXPECT_TRUE(svc.service.received().empty());
  auto cold = resolve(*second);
  EXPECT_EQ(cold.status, 400);
  EXPECT_THAT(cold.body, TextIs("generate queries: error looking up assets: ..."));

  // A purge empties only the caches of its own instance.
  RecordingSender sender;
  // The order carries the proof: purging the second instance first must leave A1 and C1 in the
  // first, and the later purge of the first then removes both. Were the caches shared, the first
  // pair of checks would fail.
  ASSERT_TRUE(second->CallResource(base::Context(), resourceCall(svc.base(), "purge-cache", "POST"), sender));
  EXPECT_TRUE(first->caches.assetsIdSearchCache.Get("A1"));
  EXPECT_TRUE(first->caches.channelsIdSearchCache.Get("C1"));
  ASSERT_TRUE(first->CallResource(base::Context(), resourceCall(svc.base(), "purge-cache", "GET"), sender));
  EXPECT_FALSE(first->caches.assetsIdSearchCache.Get("A1"));
  EXPECT_FALSE(first->caches.channelsIdSearchCache.Get("C1"));
}

}  // namespace
}  // namespace kivo
