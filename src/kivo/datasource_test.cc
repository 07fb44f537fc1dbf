#include "kivo/datasource.h"

#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_service.h"
#include "tests/support/matchers.h"
#include "tests/support/plugin_context.h"

namespace kivo {
namespace {

using testsupport::TextIs;

// The health probe's endpoint: answers with `status`.
struct HealthService {
  HealthService()
      : service([this](const httplib::Request&, httplib::Response& res, int) {
          res.status = status;
          if (status == 401) res.set_content("{\"message\":\"bad key\"}", "application/json");
          if (status == 200) res.set_content("{\"userId\":\"u1\"}", "application/json");
        }) {}
  std::string base() const { return service.url(); }
  testsupport::ReceivedRequest last() const { return service.received().back(); }

  std::atomic<int> status = 200;
  testsupport::FakeService service;  // last: it stops before `status` goes
};

grafana::PluginContext contextWith(std::string jsonData, std::optional<std::string> apiKey) {
  return testsupport::pluginContextWith(std::move(jsonData), std::move(apiKey));
}

std::shared_ptr<grafana::Instance> instance() {
  return *NewKivoDatasource(base::Context(), grafana::DataSourceInstanceSettings{});
}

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
    svc.status = c.status;
    auto r = ds->CheckHealth(base::Context(), {contextWith(c.jsonData, "secret-key"), {}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.want) << c.jsonData;
    EXPECT_THAT(r->message, TextIs(c.message)) << c.jsonData;
    EXPECT_EQ(r->message.find("secret-key"), std::string::npos);
  }
  // The probe goes to the endpoint path alone, keeping the configured query,
  // with the key and no user agent of ours.
  svc.status = 200;
  auto r = ds->CheckHealth(base::Context(), {contextWith(R"({"url":")" + svc.base() + R"(/prefix?x=1"})", "k"), {}});
  EXPECT_EQ(svc.last().target, "/api/v1/me?x=1");
  EXPECT_EQ(svc.last().headers.find("Authorization")->second, "Bearer k");
  EXPECT_FALSE(svc.last().headers.contains("User-Agent"));
  // A missing key still sends the request.
  r = ds->CheckHealth(base::Context(), {contextWith(R"({"url":")" + svc.base() + R"("})", std::nullopt), {}});
  EXPECT_EQ(svc.last().headers.find("Authorization")->second,
            "Bearer");  // "Bearer " with the trailing blank trimmed by the server
}

class RecordingSender : public grafana::CallResourceResponseSender {
 public:
  base::Status send(const grafana::CallResourceResponse& r) override {
    sent.push_back(r);
    return {};
  }
  std::vector<grafana::CallResourceResponse> sent;
};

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

}  // namespace
}  // namespace kivo
