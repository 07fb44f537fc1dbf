#include "grafana/http_client.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include "grafana/http_headers.h"
#include "tests/support/test_certs.h"

namespace grafana {
namespace {

// The test root's server certificate for 127.0.0.1.
std::unique_ptr<httplib::Server> tlsServer() {
  auto read = [](const char* pem, auto reader) {
    BIO* bio = BIO_new_mem_buf(pem, -1);
    auto* value = reader(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return value;
  };
  X509* cert = read(testsupport::kServerCertPem, PEM_read_bio_X509);
  EVP_PKEY* key = read(testsupport::kServerKeyPem, PEM_read_bio_PrivateKey);
  auto server = std::make_unique<httplib::SSLServer>(cert, key);  // holds references of its own
  X509_free(cert);
  EVP_PKEY_free(key);
  return server;
}

// A loopback server whose handlers the tests choose.
class TestServer {
 public:
  explicit TestServer(std::function<void(httplib::Server&)> setup, bool tls = false)
      : server_(tls ? tlsServer() : std::make_unique<httplib::Server>()), scheme_(tls ? "https" : "http") {
    setup(*server_);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TestServer() {
    server_->stop();
    thread_.join();
  }
  std::string url(std::string_view path) const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  int port_ = 0;
  std::thread thread_;
};

std::shared_ptr<HttpClient> client(HttpClientOptions o = {}) { return *HttpClient::create(o); }

HttpRequest get(std::string url) { return {"GET", std::move(url), {}, std::nullopt}; }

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

// Cancelled once the body has begun, on the server's word rather than after
// a sleep; the client's own time-out is far off, so only a transfer that
// ignores the cancellation runs into it (and fails with another text).
TEST(HttpClient, CancellationStopsAStalledTransfer) {
  std::promise<void> firstChunk;
  std::atomic<bool> signalled{false};
  TestServer srv([&](httplib::Server& s) {
    s.Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
        if (!signalled.exchange(true)) {
          sink.write("x", 1);
          firstChunk.set_value();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return sink.is_writable();
      });
    });
  });
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  std::thread canceller([c = cancel, f = firstChunk.get_future()] {
    f.wait();
    c();
  });
  HttpClientOptions o;
  o.timeout = std::chrono::seconds(120);
  auto resp = client(o)->send(ctx, {"GET", srv.url("/stall"), {}, std::nullopt});
  canceller.join();
  // Usually the body's failure; the client may not have read the headers yet.
  const base::Error& err = resp ? resp->bodyError.value() : resp.error();
  EXPECT_TRUE(err.isCancelled());
  EXPECT_EQ(err.text(), "Get \"" + srv.url("/stall") + "\": context canceled");
}

// Go's MaxConnsPerHost: at most that many requests to one host at once, the
// others wait (or give up when their context ends).
TEST(HttpClient, MaxConnsPerHostHoldsBackTheRest) {
  std::mutex mu;
  std::condition_variable changed;
  int inFlight = 0, most = 0, arrived = 0;
  bool released = false;
  TestServer srv([&](httplib::Server& s) {
    s.Get("/hold", [&](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu);
      ++arrived;
      most = std::max(most, ++inFlight);
      changed.notify_all();
      changed.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
      --inFlight;
      res.set_content("ok", "text/plain");
    });
  });
  HttpClientOptions o;
  o.maxConnsPerHost = 2;
  auto c = client(o);
  std::vector<std::thread> senders;
  std::atomic<int> ok{0};
  for (int i = 0; i < 5; ++i)
    senders.emplace_back([&] {
      auto r = c->send(base::Context::background(), get(srv.url("/hold")));
      if (r && r->status == 200) ++ok;
    });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return arrived >= 2; }));
  }
  // Room for a client without the bound to send the other three; with the
  // bound they wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), std::chrono::milliseconds(100));
  auto waited = c->send(ctx, get(srv.url("/hold")));
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().isDeadlineExceeded()) << waited.error().text();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(arrived, 2);
    released = true;
    changed.notify_all();
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(ok, 5);
  EXPECT_EQ(most, 2);
}

// A request takes the connection an earlier one left open, unless it has
// been idle longer than httpIdleConnTimeout (whole seconds, as libcurl counts).
TEST(HttpClient, ReusesAnIdleConnectionUntilItsIdleTimeout) {
  TestServer srv([](httplib::Server& s) {
    s.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
  });
  HttpClientOptions o;
  o.idleConnTimeout = std::chrono::seconds(1);
  auto c = client(o);
  auto port = [&] {
    auto r = c->send(base::Context::background(), get(srv.url("/port")));
    return r && r->status == 200 ? r->body : std::string("failed");
  };
  const std::string first = port();
  ASSERT_NE(first, "failed");
  EXPECT_EQ(port(), first);
  EXPECT_EQ(port(), first);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const std::string later = port();
  EXPECT_NE(later, first);
  EXPECT_NE(later, "failed");
}

// The body's buffer is the announced length and the caller's slack: the
// page decoders pad it in place, and a kept page wastes nothing.
TEST(HttpClient, BodyBufferHoldsTheAnnouncedLengthAndTheSlack) {
  const std::string text(100'000, 'x');
  TestServer srv([&](httplib::Server& s) {
    // Not compressed: what is announced is then the body's own length.
    s.Get("/big",
          [&](const httplib::Request&, httplib::Response& res) { res.set_content(text, "application/octet-stream"); });
  });
  HttpRequest req = get(srv.url("/big"));
  req.bodySlack = 64;
  auto r = client()->send(base::Context::background(), req);
  ASSERT_TRUE(r && r->status == 200);
  EXPECT_EQ(r->body, text);
  EXPECT_GE(r->body.capacity(), text.size() + 64);
  EXPECT_LT(r->body.capacity(), text.size() + 4096);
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

// The bound counts the body after decoding: a small gzip body that inflates
// past it fails just as a large plain one does.
TEST(HttpClient, BodyOverTheBoundIsABodyError) {
  TestServer srv([](httplib::Server& s) {
    // The server compresses text for a client that accepts gzip, but not octet streams.
    for (auto [path, type] : {std::pair{"/plain/(\\d+)", "application/octet-stream"}, {"/gzip/(\\d+)", "text/plain"}})
      s.Get(path, [type](const httplib::Request& r, httplib::Response& res) {
        res.set_content(std::string(std::stoul(r.matches[1]), '0'), type);
      });
  });
  HttpClientOptions o;
  o.maxBodyBytes = 64 * 1024;
  struct Case {
    const char* path;
    size_t size;
    bool gzip, tooLarge;
  } cases[] = {
      {"/plain/65536", 65536, false, false},   // at the bound
      {"/plain/65537", 65537, false, true},    // one byte over
      {"/gzip/65536", 65536, true, false},     // at the bound once inflated
      {"/gzip/65537", 65537, true, true},      // over it once inflated
      {"/gzip/8388608", 8388608, true, true},  // 8 MiB of zeros, about 8 KiB on the wire
  };
  auto c = client(o);
  for (const auto& tc : cases) {
    auto resp = c->send(base::Context::background(), get(srv.url(tc.path)));
    ASSERT_TRUE(resp) << tc.path << ": " << resp.error().text();
    EXPECT_EQ(resp->status, 200) << tc.path;
    EXPECT_EQ(hasHeader(resp->headers, "Content-Encoding"), tc.gzip) << tc.path;
    if (tc.tooLarge) {
      ASSERT_TRUE(resp->bodyError) << tc.path;
      EXPECT_EQ(resp->bodyError->text(), "Get \"" + srv.url(tc.path) + "\": response body larger than 65536 bytes");
      EXPECT_LE(resp->body.size(), o.maxBodyBytes);
    } else {
      EXPECT_FALSE(resp->bodyError) << tc.path << ": " << resp->bodyError->text();
      EXPECT_EQ(resp->body, std::string(tc.size, '0')) << tc.path;
    }
  }
}

// A caller that needs only the status gets it as soon as the headers are in,
// whatever the body does, and after following a redirect.
TEST(HttpClient, DiscardedBodyIsNotRead) {
  TestServer srv([](httplib::Server& s) {
    s.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Seen", "yes");
      res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
        std::string chunk(64 * 1024, 'x');
        return sink.write(chunk.data(), chunk.size());
      });
    });
    s.Get("/stalled", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Seen", "yes");
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return sink.is_writable();
      });
    });
    s.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/endless"); });
  });
  HttpClientOptions o;
  // Should the body be read after all, the transfer fails instead of running on.
  o.maxBodyBytes = 1 << 20;
  o.timeout = std::chrono::seconds(20);
  auto c = client(o);
  for (const char* path : {"/endless", "/stalled", "/moved"}) {
    HttpRequest req = get(srv.url(path));
    req.discardBody = true;
    auto resp = c->send(base::Context::background(), req);
    ASSERT_TRUE(resp) << path << ": " << resp.error().text();
    EXPECT_EQ(resp->status, 200) << path;
    EXPECT_TRUE(hasHeader(resp->headers, "X-Seen")) << path;
    EXPECT_FALSE(resp->bodyError) << path << ": " << resp->bodyError->text();
    EXPECT_EQ(resp->body, "") << path;
  }
}

// Too large a header fails with a text that says which side was too large and
// never holds a header's value.
TEST(HttpClient, OversizedHeadersSayWhatWasTooLarge) {
  TestServer srv([](httplib::Server& s) {
    s.Get("/ok", [](const httplib::Request&, httplib::Response&) {});
    s.Get("/long-header", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Long", std::string(200 * 1024, 'h'));
    });
    s.Get("/many-headers", [](const httplib::Request&, httplib::Response& res) {
      for (int i = 0; i < 400; ++i) res.set_header("X-H" + std::to_string(i), std::string(1000, 'h'));
    });
  });
  const std::string secret(1 << 20, 'k');
  auto withHeader = [&](std::string name, std::string value) {
    HttpRequest r = get(srv.url("/ok"));
    r.headers.emplace_back(std::move(name), std::move(value));
    return r;
  };
  HttpClientOptions customHeader, basicAuth;
  customHeader.headers = {{"X-Key", secret}};
  basicAuth.basicAuth = {"ada", secret};
  const std::string tooLarge = "request header too large (over 524288 bytes)";
  struct Case {
    const char* name;
    HttpRequest request;
    HttpClientOptions options;
    std::string want;  // the text after the request's own prefix, or its start
  } cases[] = {
      {"1 MiB API key", withHeader("Authorization", "Bearer " + secret), {}, tooLarge},
      {"1 MiB configured header", get(srv.url("/ok")), customHeader, tooLarge},
      {"1 MiB basic auth password", get(srv.url("/ok")), basicAuth, tooLarge},
      {"line break in a value",
       withHeader("X-Bad", "k\r\nX-Injected: kkkk"),
       {},
       "net/http: invalid header field value for \"X-Bad\""},
      {"200 KB response header", get(srv.url("/long-header")), {}, "response header too large"},
      {"400 KB of response headers", get(srv.url("/many-headers")), {}, "Too large response headers"},
  };
  for (const auto& c : cases) {
    auto resp = client(c.options)->send(base::Context::background(), c.request);
    ASSERT_FALSE(resp) << c.name;
    EXPECT_THAT(resp.error().text(), testing::StartsWith("Get \"" + c.request.url + "\": " + c.want)) << c.name;
    EXPECT_THAT(resp.error().text(), testing::Not(testing::HasSubstr("kkkk"))) << c.name;
  }
}

// The longest time-outs the settings allow, and the longest the options can
// hold, reach libcurl without overflowing on the way.
TEST(HttpClient, LongestTimeoutsStillSend) {
  TestServer srv([](httplib::Server& s) {
    s.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  });
  DataSourceInstanceSettings settings;
  settings.jsonData = R"({"timeout":9223372036,"dialTimeout":9223372036,"httpKeepAlive":9223372036,
                         "httpIdleConnTimeout":9223372036})";
  auto fromSettings = httpClientOptions(settings);
  ASSERT_TRUE(fromSettings);
  HttpClientOptions longest;
  longest.timeout = longest.dialTimeout = longest.keepAlive = longest.idleConnTimeout =
      std::chrono::milliseconds::max();
  for (const auto& o : {*fromSettings, longest}) {
    auto resp = client(o)->send(base::Context::background(), get(srv.url("/ok")));
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->body, "ok");
    EXPECT_FALSE(resp->bodyError);
  }
}

// Whom the client trusts: the host's roots, or the settings' CA in their
// place; with neither an https request fails before it connects, and an
// unknown root fails the handshake. Verification is off only when asked.
TEST(HttpClient, TrustsHostRootsOrTheSettingsCaNeverNothing) {
  auto ok = [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); };
  TestServer https([&](httplib::Server& s) { s.Get("/ok", ok); }, true);
  TestServer http([&](httplib::Server& s) { s.Get("/ok", ok); });
  using testsupport::kOtherRootPem;
  using testsupport::kTestRootPem;
  const std::string noRoots =
      "no trusted CA certificates found on this host: install the system's CA certificates (the ca-certificates "
      "package) or set the CA certificate in the datasource's TLS settings (With CA Cert)";
  const std::string unknownRoot = "SSL certificate problem: unable to get local issuer certificate";
  struct Case {
    std::string name;
    const char *hostRoots, *settingsCa;
    bool skipVerify;
    const TestServer& server;
    std::string want;  // "ok", or how the error goes on after the request's URL
  } cases[] = {
      {"host roots", kTestRootPem, nullptr, false, https, "ok"},
      {"other host roots", kOtherRootPem, nullptr, false, https, unknownRoot},
      {"no host roots", nullptr, nullptr, false, https, noRoots},
      {"settings CA without host roots", nullptr, kTestRootPem, false, https, "ok"},
      {"settings CA over other host roots", kOtherRootPem, kTestRootPem, false, https, "ok"},
      {"settings CA replaces the host roots", kTestRootPem, kOtherRootPem, false, https, unknownRoot},
      {"verification skipped", nullptr, nullptr, true, https, "ok"},
      {"plain http", nullptr, nullptr, false, http, "ok"},
  };
  for (const auto& c : cases) {
    HttpClientOptions o;
    auto roots = std::make_shared<TrustedRoots>();
    if (c.hostRoots) roots->addPem(c.hostRoots);
    o.systemRoots = roots;
    if (c.settingsCa) o.caCertPem = c.settingsCa;
    o.tlsSkipVerify = c.skipVerify;
    auto resp = client(o)->send(base::Context::background(), get(c.server.url("/ok")));
    if (c.want == "ok") {
      ASSERT_TRUE(resp) << c.name << ": " << resp.error().text();
      EXPECT_EQ(resp->body, "ok") << c.name;
    } else {
      ASSERT_FALSE(resp) << c.name;
      EXPECT_EQ(resp.error().text(), "Get \"" + c.server.url("/ok") + "\": " + c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace grafana
