// Export of finished spans to an OTLP/gRPC endpoint (plaintext), as Grafana
// hands its plugins one in GF_INSTANCE_OTLP_ADDRESS. Spans wait in a
// bounded queue and leave in batches from one thread of the exporter's
// own; when the queue is full, new spans are dropped: an endpoint that is
// down or hangs never blocks, slows or grows the plugin. Every failure is
// counted and logged at debug level, never returned.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "grafana/trace.h"

namespace grafana {

struct OtlpExportOptions {
  std::string address;  // host:port
  // Resource attributes: service.name, service.version.
  std::vector<std::pair<std::string, std::string>> resource;
  size_t maxQueued = 2048;
  size_t maxBatch = 512;
  std::chrono::milliseconds interval{1000};       // the longest a span waits to leave
  std::chrono::milliseconds exportTimeout{5000};  // one batch's send
};

class OtlpExporter {
 public:
  explicit OtlpExporter(OtlpExportOptions options);
  // Sends what is queued (bounded by the export time-out) and joins the thread.
  ~OtlpExporter();
  OtlpExporter(const OtlpExporter&) = delete;
  OtlpExporter& operator=(const OtlpExporter&) = delete;

  // Never blocks on the network; drops the span when the queue is full.
  void add(trace::SpanData&& span);

 private:
  struct Stub;
  void run();

  const OtlpExportOptions options_;
  std::unique_ptr<Stub> stub_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<trace::SpanData> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace grafana
