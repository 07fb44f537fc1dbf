// Test-only: a stand-in Kivo service on loopback, recording what it gets.
//
// Every request is recorded (method, target, headers, body) and answered by
// the test's handler, which also gets the request's index. A handler may
// hold its request with holdUntilReleased(); the destructor releases any
// held request before it stops the server and joins its thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "grafana/http_client.h"

namespace testsupport {

struct ReceivedRequest {
  std::string method, target, body;
  httplib::Headers headers;
};

class FakeService {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&, int index)>;

  explicit FakeService(Handler handler = {}) : handler_(std::move(handler)) {
    auto serve = [this](const httplib::Request& req, httplib::Response& res) {
      int index;
      {
        std::lock_guard lock(mu_);
        index = static_cast<int>(received_.size());
        received_.push_back({req.method, req.target, req.body, req.headers});
      }
      res.status = 200;
      if (handler_) handler_(req, res, index);
    };
    server_.set_tcp_nodelay(true);  // else Nagle holds each body back ~40 ms
    server_.Get(".*", serve);
    server_.Post(".*", serve);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeService() {
    released_ = true;
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<ReceivedRequest> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

  // For a handler: waits until the test ends (at most 10 s).
  void holdUntilReleased() const {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!released_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

 private:
  Handler handler_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> released_{false};
  mutable std::mutex mu_;
  std::vector<ReceivedRequest> received_;
};

// An HTTP client with the default options.
inline std::shared_ptr<grafana::HttpClient> newClient() {
  return *grafana::HttpClient::create(grafana::HttpClientOptions{});
}

}  // namespace testsupport
