// The simulated Kivo service over HTTP (or HTTPS) on loopback: routes the
// service's endpoints to their handlers behind the API-key check, applies the
// fault switches, records every service request, and serves the control API
// under /_sim/ (faults, request log, dataset), a path the plugin never uses,
// without a key since it listens on 127.0.0.1 unless told another address.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "dataset.h"
#include "expected.h"
#include "faults.h"
#include "request_log.h"

namespace kivo::sim {

struct ServerOptions {
  std::string apiKey;  // required; compared with "Authorization: Bearer <key>"
  int port = 0;        // 0: any free port
  std::size_t threads = 32;
  bool compress = false;  // answer gzip/brotli when the client asks for it
  std::size_t requestLogLimit = 10000;
  std::string host = "127.0.0.1";  // address to listen on
  // Both set: HTTPS with this PEM certificate (chain) and key.
  std::string tlsCertFile = {}, tlsKeyFile = {};
};

class SimServer {
 public:
  SimServer(Dataset dataset, ServerOptions options);
  ~SimServer();
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  // Binds the address; returns the port. Errors: the address, or the TLS
  // certificate or key, unusable.
  Expected<int> bind();
  std::string baseUrl() const;
  // Serves until stop(); call after bind().
  void run();
  // From any thread, also before run() has begun.
  void stop();

  // bind() and run() on a thread of its own; the destructor stops and joins it.
  Expected<int> start();

  FaultTable& faults() { return faults_; }
  RequestLog& requests() { return requests_; }
  const Dataset& dataset() const { return dataset_; }

 private:
  struct Impl;

  Dataset dataset_;
  ServerOptions options_;
  FaultTable faults_;
  RequestLog requests_;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace kivo::sim
