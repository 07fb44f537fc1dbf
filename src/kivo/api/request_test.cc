/*
 * Sends requests through executeRequest to a local FakeService that records what reaches it, then
 * checks the request as received and the body, error text and error source as returned. The
 * configured URL and key travel in the plugin context, so a case varies the settings while the
 * executor stays the same. Tests of calls that must fail before the exchange also check that the
 * service received nothing. The last test makes three calls and compares process-wide counters
 * taken before and after them, along with the captured log lines.
 */
#include "kivo/api/request.h"

#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/metrics.h"
#include "grafana/log.h"
#include "tests/support/fake_service.h"
#include "tests/support/matchers.h"
#include "tests/support/plugin_context.h"

namespace kivo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::FakeService;
using testsupport::pluginContextFor;
using testsupport::pluginContextWith;

std::string header(const testsupport::ReceivedRequest& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? "<none>" : it->second;
}

// The expected target is the raw text from the request line, so the encoding is checked as well as
// the choice of parameters: a blank becomes +, = becomes %3D and a quote becomes %27.
TEST(ExecuteRequest, BuildsUrlFromSettingsAndParams) {
  struct Case {
    std::string configured;  // appended to the service's base URL
    std::optional<Params> params;
    std::string path, target;
  };
  const Case cases[] = {
      // The configured path is replaced; parameters go in key order.
      {"/prefix/v0", Params{{"page_size", {"1000"}}, {"filter", {"name == 'Pump 1'"}}}, "/api/v2/runs",
       "/api/v2/runs?filter=name+%3D%3D+%27Pump+1%27&page_size=1000"},
      // Without params the configured query stays; with params it is replaced.
      {"/x?tenant=a", std::nullopt, "/api/v1/assets", "/api/v1/assets?tenant=a"},
      {"/x?tenant=a", Params{{"q", {"1", "2"}}}, "/api/v1/assets", "/api/v1/assets?q=1&q=2"},
      {"", Params{}, "/api/v1/assets", "/api/v1/assets"},
      // The colon of the endpoint path is sent as it is.
      {"", Params{{"searchTerm", {"a b"}}}, "/api/v1/channels:search", "/api/v1/channels:search?searchTerm=a+b"},
  };
  FakeService service;
  auto client = testsupport::newClient();
  for (const auto& c : cases) {
    // A missing optional becomes a null pointer, which keeps the configured query, while an empty
    // Params is passed as a real, empty set and must not leave a bare question mark behind.
    // ServiceCall only refers to its context; the temporary made here lasts until the whole
    // statement ends, after the call has returned.
    auto body = executeRequest({base::Context(), *client, pluginContextFor(service.url() + c.configured)}, "GET",
                               c.path, c.params ? &*c.params : nullptr, nullptr);
    ASSERT_TRUE(body) << body.error().text();
    EXPECT_EQ(service.received().back().target, c.target) << c.configured;
  }
}

TEST(ExecuteRequest, SendsOnlyOurHeadersAndTheBodyAsBuilt) {
  FakeService service;
  auto client = testsupport::newClient();
  // Each inner list is a pair that starts with a string, so nlohmann::json reads both levels as
  // objects and not as arrays. The nullptr becomes a JSON null, which has to be sent as a member
  // and not dropped.
  Body body = {{"zeta", 1}, {"alpha", {{"b", "x"}, {"a", nullptr}}}};  // member order kept, not sorted
  auto got = executeRequest({base::Context(), *client, pluginContextFor(service.url())}, "POST",
                            "/api/v2/internal/data", nullptr, &body);
  ASSERT_TRUE(got) << got.error().text();
  auto r = service.received().at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, R"({"zeta":1,"alpha":{"b":"x","a":null}})");
  // No key was passed to pluginContextFor, so key-1 is the helper's default.
  EXPECT_EQ(header(r, "Authorization"), "Bearer key-1");
  EXPECT_EQ(header(r, "User-Agent"), "kivo-grafana-datasource/2.0.0 Grafana/10.4.1 (linux; arm64)");
  // The body is JSON, yet no content type is declared; these two checks also catch a default
  // header added by the HTTP client.
  EXPECT_EQ(header(r, "Content-Type"), "<none>");
  EXPECT_EQ(header(r, "Accept"), "<none>");
}

// With every part empty, the user agent keeps its fixed punctuation and the call still succeeds. A
// missing key is not an error on this side: the Authorization header goes out with nothing after
// the scheme, and it is left to the service to refuse it.
TEST(ExecuteRequest, EmptyHostUserAgentAndMissingKey) {
  FakeService service;
  auto client = testsupport::newClient();
  auto pc = pluginContextFor(service.url(), std::nullopt);
  pc.pluginVersion.clear();
  pc.userAgent = {};
  ASSERT_TRUE(executeRequest({base::Context(), *client, pc}, "GET", "/api/v1/assets", nullptr, nullptr));
  auto r = service.received().at(0);
  EXPECT_EQ(header(r, "User-Agent"), "kivo-grafana-datasource/ Grafana/ (; )");
  EXPECT_THAT(header(r, "Authorization"), StartsWith("Bearer"));  // the server may trim the blank
  EXPECT_EQ(userAgent(pc), "kivo-grafana-datasource/ Grafana/ (; )");
}

// The cases sit on both sides of the boundary: 399 still returns its body as a success, 400 is the
// first failure. The error repeats the response body unchanged, line breaks included, so an empty
// body leaves the text ending in a colon and a blank.
TEST(ExecuteRequest, StatusDecidesSuccess) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {200, "", std::nullopt},  // zero bytes are the caller's to judge
      {200, R"({"assets":[]})", std::nullopt},
      {399, "odd but fine", std::nullopt},
      {400, R"({"message":"bad filter"})", R"(API error (status 400): {"message":"bad filter"})"},
      {401, "", "API error (status 401): "},
      {503, "down\nfor maintenance", "API error (status 503): down\nfor maintenance"},
  };
  for (const auto& c : cases) {
    // The handler refers to the current case, so a new service is started for each one and is gone
    // before the loop moves on.
    FakeService service([&](const httplib::Request&, httplib::Response& res, int) {
      res.status = c.status;
      res.set_content(c.body, "text/plain");
    });
    auto client = testsupport::newClient();
    auto got = executeRequest({base::Context(), *client, pluginContextFor(service.url())}, "GET", "/api/v1/assets",
                              nullptr, nullptr);
    if (c.error) {
      ASSERT_FALSE(got) << c.status;
      EXPECT_EQ(got.error().text(), *c.error);
      EXPECT_EQ(errorSource(got.error()), grafana::ErrorSource::Downstream) << c.status;
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.body);
    }
  }
}

// The source splits these cases by how far the call got. Settings, body and method are checked
// before anything is sent and count as the plugin's failures; whatever fails in the HTTP client
// counts as downstream, even when a bad setting is the cause.
TEST(ExecuteRequest, FailuresBeforeAndWhileSending) {
  FakeService service;
  int closedPort;
  {
    // Starting and dropping a service yields a port that refuses connections. The main service is
    // already running at this point, so it cannot be given the freed port. The number is taken
    // after the last colon, because the scheme contains one too.
    FakeService gone;
    closedPort = std::stoi(gone.url().substr(gone.url().rfind(':') + 1));
  }
  // The byte 0xff cannot occur in UTF-8. nlohmann::json accepts it when the body is built and
  // throws only when the body is turned into text, so the executor has to convert that exception
  // into an error result.
  std::string invalidUtf8 = "\xff";
  Body badBody = {{"name", invalidUtf8}};
  struct Case {
    std::string name;
    grafana::PluginContext pc;
    std::string method;
    const Body* body;
    std::string error;   // exact text, or a prefix when it ends in "..."
    std::string source;  // whose failure: ours before sending, the other side's after
  };
  // An empty or relative URL parses without error, so it gets as far as the HTTP client and fails
  // there for lack of a scheme; a malformed one already stops at getApiUrl.
  const Case cases[] = {
      {"json array settings", pluginContextWith("[1]"), "GET", nullptr,
       "error getting api url: json unmarshal: cannot unmarshal array into value of type jsonData", "plugin"},
      {"invalid settings", pluginContextWith("{"), "GET", nullptr, "error getting api url: json unmarshal: ...",
       "plugin"},
      {"malformed url", pluginContextFor("http://[::1"), "GET", nullptr,
       R"(error getting api url: malformed api url: parse "http://[::1": missing ']' in host)", "plugin"},
      {"body", pluginContextFor(service.url()), "POST", &badBody, "json marshal: invalid UTF-8 byte...", "plugin"},
      {"method", pluginContextFor(service.url()), "BAD METHOD", nullptr,
       R"(error creating request: net/http: invalid method "BAD METHOD")", "plugin"},
      {"empty url", pluginContextFor(""), "GET", nullptr,
       R"(error querying backend: Get "/api/v1/assets": unsupported protocol scheme "")", "downstream"},
      {"relative url", pluginContextFor("kivo.example.com"), "GET", nullptr,
       R"(error querying backend: Get "/api/v1/assets": unsupported protocol scheme "")", "downstream"},
      {"refused", pluginContextFor("http://127.0.0.1:" + std::to_string(closedPort)), "GET", nullptr,
       "error querying backend: Get \"http://127.0.0.1:" + std::to_string(closedPort) + "/api/v1/assets\": ...",
       "downstream"},
      {"header injection", pluginContextFor(service.url(), "k\r\nX-Admin: 1"), "GET", nullptr,
       "error querying backend: Get \"" + service.url() +
           R"(/api/v1/assets": net/http: invalid header field value for "Authorization")",
       "downstream"},
  };
  auto client = testsupport::newClient();
  for (const auto& c : cases) {
    auto got = executeRequest({base::Context(), *client, c.pc}, c.method, "/api/v1/assets", nullptr, c.body);
    ASSERT_FALSE(got) << c.name;
    EXPECT_THAT(got.error().text(), testsupport::TextIs(c.error)) << c.name;
    // The key with the line break makes the header invalid. The error may name the header but must
    // not quote its value, since the text can end up in front of users.
    EXPECT_THAT(got.error().text(), Not(HasSubstr("k\r\n"))) << c.name;
    EXPECT_EQ(grafana::errorSourceText(errorSource(got.error())), c.source) << c.name;
  }
  // Several cases point at the running service, so this shows that a bad body, method or header
  // value stops the call before a request arrives.
  EXPECT_TRUE(service.received().empty());
}

TEST(ExecuteRequest, ContextDoneBeforeTheCallIsReturnedPlain) {
  FakeService service;
  auto client = testsupport::newClient();
  auto [cancelled, cancel] = base::Context::withCancel(base::Context());
  cancel();
  // A timeout of zero has expired as soon as the context exists, so no waiting is needed.
  auto [expired, release] = base::Context::withTimeout(base::Context(), std::chrono::nanoseconds(0));
  for (const auto& ctx : {cancelled, expired}) {
    auto got =
        executeRequest({ctx, *client, pluginContextFor(service.url())}, "GET", "/api/v1/assets", nullptr, nullptr);
    ASSERT_FALSE(got);
    // Equal text means that no "error querying backend" prefix was added, and the equal kind lets
    // a caller still tell a cancellation from a deadline.
    EXPECT_EQ(got.error().text(), ctx.err()->text());
    EXPECT_EQ(got.error().kind(), ctx.err()->kind());
  }
  release();
  EXPECT_TRUE(service.received().empty());
}

TEST(ExecuteRequest, CancellationDuringTheExchangeStaysRecognisable) {
  // The handler refers to the service that is still being constructed here, which works because it
  // runs only once a request arrives. Holding the reply keeps the exchange open until the context
  // ends it.
  FakeService service([&](const httplib::Request&, httplib::Response& res, int) {
    service.holdUntilReleased();
    res.set_content("{}", "application/json");
  });
  auto client = testsupport::newClient();
  {
    auto [ctx, cancel] = base::Context::withCancel(base::Context());
    // The delay gives the request time to get under way; a cancellation before the call would
    // return the plain context error and fail the prefix check below. The thread is declared after
    // the context, so it is joined before the context goes.
    std::jthread canceller([cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      cancel();
    });
    auto got =
        executeRequest({ctx, *client, pluginContextFor(service.url())}, "GET", "/api/v1/assets", nullptr, nullptr);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().isCancelled()) << got.error().text();
    EXPECT_THAT(got.error().text(), StartsWith("error querying backend: "));
    EXPECT_EQ(errorSource(got.error()), grafana::ErrorSource::Downstream);
  }
  {
    // A deadline ends the exchange in the same way but must keep its own kind, because stageFailed
    // answers 499 only for a cancellation.
    auto [ctx, cancel] = base::Context::withTimeout(base::Context(), std::chrono::milliseconds(50));
    auto got =
        executeRequest({ctx, *client, pluginContextFor(service.url())}, "GET", "/api/v1/assets", nullptr, nullptr);
    // Called after the request has returned, so the deadline and not this call ended the exchange.
    cancel();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().isDeadlineExceeded()) << got.error().text();
    EXPECT_THAT(got.error().text(), StartsWith("error querying backend: "));
  }
}

}  // namespace
}  // namespace kivo

namespace kivo {
namespace {

// Finds the sample line that starts with exactly this series and reads the number after it; the 2
// skips the line break and the blank. A series that is not listed counts as 0, because it may not
// exist before its first call.
double sampleValue(const std::string& text, const std::string& series) {
  auto at = text.find("\n" + series + " ");
  return at == std::string::npos ? 0 : std::stod(text.substr(at + series.size() + 2));
}

// One debug line and one count per call, whatever its outcome; never the key
// or the query string.
TEST(ExecuteRequest, EachCallIsLoggedAndCounted) {
  // Both answers carry five bytes, so the received size is known for the success and for the 404.
  FakeService service([&](const httplib::Request& req, httplib::Response& res, int) {
    res.status = req.path == "/api/v1/assets" ? 200 : 404;
    res.set_content("12345", "text/plain");
  });
  auto client = testsupport::newClient();
  const auto pc = pluginContextFor(service.url(), "secret-key");
  const std::string ok = R"(kivo_service_requests_total{endpoint="/api/v1/assets",status_class="2xx"})";
  const std::string missing = R"(kivo_service_requests_total{endpoint="/api/v2/runs",status_class="4xx"})";
  const std::string refused = R"(kivo_service_requests_total{endpoint="/api/v9/none",status_class="error"})";
  const std::string bytes = R"(kivo_service_received_bytes_total{endpoint="/api/v1/assets"})";
  // The counters belong to the whole process and other tests add to them, so only differences from
  // this snapshot are meaningful.
  const std::string before = base::metrics::scrape();

  grafana::ScopedLogCapture logs;
  Params params{{"filter", {"name == 'x'"}}};
  ASSERT_TRUE(executeRequest({base::Context(), *client, pc}, "GET", "/api/v1/assets", &params, nullptr));
  const Body body = {{"x", 1}};
  ASSERT_FALSE(executeRequest({base::Context(), *client, pc}, "POST", "/api/v2/runs", nullptr, &body));
  // Nothing is expected to listen on port 1, so no response arrives: the status class is "error",
  // and the log shows status 0 and 0 bytes.
  ASSERT_FALSE(executeRequest({base::Context(), *client, pluginContextFor("http://127.0.0.1:1")}, "GET", "/api/v9/none",
                              nullptr, nullptr));

  const std::string after = base::metrics::scrape();
  EXPECT_EQ(sampleValue(after, ok) - sampleValue(before, ok), 1);
  EXPECT_EQ(sampleValue(after, missing) - sampleValue(before, missing), 1);
  EXPECT_EQ(sampleValue(after, refused) - sampleValue(before, refused), 1);
  EXPECT_EQ(sampleValue(after, bytes) - sampleValue(before, bytes), 5);

  auto lines = logs.withMessage("kivo service call");
  // Must hold before the loop, which uses the line's position as an index into the expected
  // values; the calls ran one after another, so the order is fixed.
  ASSERT_EQ(lines.size(), 3u);
  const std::vector<std::tuple<std::string, std::string, int, int>> want = {
      {"GET", "/api/v1/assets", 200, 5}, {"POST", "/api/v2/runs", 404, 5}, {"GET", "/api/v9/none", 0, 0}};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].level, grafana::LogLevel::Debug);
    nlohmann::json pairs;
    // Collecting the pairs in a JSON object makes their order irrelevant and lets text and numbers
    // be compared through one type.
    for (const auto& [k, v] : lines[i].pairs) pairs[k] = v;
    const auto& [method, path, status, size] = want[i];
    EXPECT_EQ(pairs["method"], method);
    EXPECT_EQ(pairs["path"], path);
    EXPECT_EQ(pairs["status"], status);
    EXPECT_EQ(pairs["bytes"], size);
    EXPECT_THAT(pairs["duration"].get<std::string>(), testing::MatchesRegex("[0-9]+\\.[0-9]{3}ms"));
    // The finished line is searched, not single pairs, so a key or query that slipped into the
    // message or an unexpected pair is found too.
    const std::string line = grafana::log::formatLine(lines[i]);
    EXPECT_THAT(line, Not(HasSubstr("secret-key")));
    EXPECT_THAT(line, Not(HasSubstr("filter")));
  }
}

}  // namespace
}  // namespace kivo
