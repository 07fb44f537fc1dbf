#include "grafana/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace grafana {
namespace {

// A loopback server whose handlers the tests choose.
class TestServer {
 public:
  explicit TestServer(std::function<void(httplib::Server&)> setup) {
    setup(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TestServer() {
    server_.stop();
    thread_.join();
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

std::shared_ptr<HttpClient> client(HttpClientOptions o = {}) { return *HttpClient::create(o); }

TEST(HttpClient, SendsExactlyTheHeadersAskedForAndReadsStatusLine) {
  httplib::Headers seen;
  std::string body;
  TestServer srv([&](httplib::Server& s) {
    s.Post("/echo", [&](const httplib::Request& r, httplib::Response& res) {
      seen = r.headers;
      body = r.body;
      res.status = 418;
      res.set_content("teapot", "text/plain");
    });
  });
  HttpRequest req{"POST", srv.url("/echo"), {{"Authorization", "Bearer k"}}, std::string(R"({"a":1})")};
  auto resp = client()->send(base::Context::background(), req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 418);
  EXPECT_EQ(resp->statusText, "418 I'm a teapot");
  EXPECT_EQ(resp->body, "teapot");
  EXPECT_EQ(body, R"({"a":1})");
  EXPECT_EQ(seen.count("Content-Type"), 0u);
  EXPECT_EQ(seen.count("Accept"), 0u);
  EXPECT_EQ(seen.find("Authorization")->second, "Bearer k");
}

TEST(HttpClient, CustomHeadersAndBasicAuthFromSettings) {
  httplib::Headers seen;
  TestServer srv([&](httplib::Server& s) {
    s.Get("/h", [&](const httplib::Request& r, httplib::Response&) { seen = r.headers; });
  });
  DataSourceInstanceSettings settings;
  settings.jsonData = R"({"httpHeaderName1":"X-Team","httpHeaderName2":"X-Unset","timeout":5})";
  settings.decryptedSecureJsonData = {{"httpHeaderValue1", "blue"}, {"basicAuthPassword", "pw"}};
  settings.basicAuthEnabled = true;
  settings.basicAuthUser = "ada";
  auto opts = httpClientOptions(settings);
  ASSERT_TRUE(opts);
  EXPECT_EQ(opts->timeout, std::chrono::seconds(5));
  auto resp = client(*opts)->send(base::Context::background(), {"GET", srv.url("/h"), {}, std::nullopt});
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(seen.find("X-Team")->second, "blue");
  EXPECT_EQ(seen.count("X-Unset"), 0u);  // a header without a secure value is not sent
  EXPECT_EQ(seen.find("Authorization")->second, "Basic YWRhOnB3");
}

TEST(HttpClient, CancellationStopsAStalledTransferQuickly) {
  TestServer srv([&](httplib::Server& s) {
    s.Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return sink.is_writable();
      });
    });
  });
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c();
  });
  auto started = std::chrono::steady_clock::now();
  auto resp = client()->send(ctx, {"GET", srv.url("/stall"), {}, std::nullopt});
  auto took = std::chrono::steady_clock::now() - started;
  canceller.join();
  // The headers came before the stall, so the failure is the body's.
  ASSERT_TRUE(resp);
  ASSERT_TRUE(resp->bodyError);
  EXPECT_TRUE(resp->bodyError->isCancelled());
  EXPECT_EQ(resp->bodyError->text(), "Get \"" + srv.url("/stall") + "\": context canceled");
  EXPECT_LT(took, std::chrono::seconds(5));  // not the 30 s client time-out
}

TEST(HttpClient, DeadlineAndTransportErrorsKeepGoTexts) {
  auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), std::chrono::milliseconds(0));
  auto resp = client()->send(ctx, {"GET", "http://127.0.0.1:1/x", {}, std::nullopt});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().isDeadlineExceeded());

  struct Case {
    std::string url, want;
  } cases[] = {
      {"", R"(Get "": unsupported protocol scheme "")"},
      {"/api/v1/me", R"(Get "/api/v1/me": unsupported protocol scheme "")"},
      {"file:///etc/passwd", R"(Get "file:///etc/passwd": unsupported protocol scheme "file")"},
  };
  for (const auto& c : cases) {
    auto r = client()->send(base::Context::background(), {"GET", c.url, {}, std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  auto refused = client()->send(base::Context::background(), {"GET", "http://127.0.0.1:1/x", {}, std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("Get \"http://127.0.0.1:1/x\": ")) << refused.error().text();
}

// A server that promises 100 bytes of body, sends 5 and hangs up.
TEST(HttpClient, BodyCutShortArrivesWithTheResponse) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  listen(listener, 1);
  std::thread server([listener] {
    int c = accept(listener, nullptr, nullptr);
    char buf[4096];
    (void)!read(c, buf, sizeof buf);
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort";
    (void)!write(c, reply.data(), reply.size());
    close(c);
  });
  std::string url = "http://user:pw@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
  auto resp = client()->send(base::Context::background(), {"GET", url, {}, std::nullopt});
  server.join();
  close(listener);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "short");
  ASSERT_TRUE(resp->bodyError);
  // The password never reaches an error text.
  EXPECT_TRUE(resp->bodyError->text().starts_with("Get \"http://user:xxxxx@127.0.0.1:")) << resp->bodyError->text();
}

}  // namespace
}  // namespace grafana
