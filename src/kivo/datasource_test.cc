#include "kivo/datasource.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

namespace kivo {
namespace {

class FakeService {
 public:
  FakeService() {
    server_.Get("/api/v1/me", [this](const httplib::Request& r, httplib::Response& res) {
      lastTarget = r.target;
      lastAuth = r.get_header_value("Authorization");
      lastUserAgent = r.get_header_value("User-Agent");
      if (status == 401) {
        res.status = 401;
        res.set_content("{\"message\":\"bad key\"}", "application/json");
        return;
      }
      res.status = status;
      if (status == 200) res.set_content("{\"userId\":\"u1\"}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeService() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  int status = 200;
  std::string lastTarget, lastAuth, lastUserAgent;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

grafana::PluginContext contextWith(std::string jsonData, std::optional<std::string> apiKey) {
  grafana::PluginContext pc;
  grafana::DataSourceInstanceSettings s;
  s.uid = "ds1";
  s.jsonData = std::move(jsonData);
  if (apiKey) s.decryptedSecureJsonData["apiKey"] = *apiKey;
  pc.dataSourceInstanceSettings = s;
  pc.userAgent = grafana::UserAgent::parse("Grafana/10.4.1 (linux; amd64)");
  return pc;
}

std::shared_ptr<grafana::Instance> instance() {
  return *NewKivoDatasource(base::Context(), grafana::DataSourceInstanceSettings{});
}

TEST(CheckHealth, OutcomesAndMessages) {
  FakeService svc;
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
    if (c.message.ends_with("..."))
      EXPECT_TRUE(r->message.starts_with(c.message.substr(0, c.message.size() - 3))) << r->message;
    else
      EXPECT_EQ(r->message, c.message) << c.jsonData;
    EXPECT_EQ(r->message.find("secret-key"), std::string::npos);
  }
  // The probe goes to the endpoint path alone, keeping the configured query,
  // with the key and no user agent of ours.
  svc.status = 200;
  auto r = ds->CheckHealth(base::Context(), {contextWith(R"({"url":")" + svc.base() + R"(/prefix?x=1"})", "k"), {}});
  EXPECT_EQ(svc.lastTarget, "/api/v1/me?x=1");
  EXPECT_EQ(svc.lastAuth, "Bearer k");
  EXPECT_EQ(svc.lastUserAgent, "");
  // A missing key still sends the request.
  r = ds->CheckHealth(base::Context(), {contextWith(R"({"url":")" + svc.base() + R"("})", std::nullopt), {}});
  EXPECT_EQ(svc.lastAuth, "Bearer");  // "Bearer " with the trailing blank trimmed by the server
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
