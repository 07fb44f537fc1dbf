/*
 * Records each finished service call as a debug line plus updates to a request counter, a latency
 * histogram and a byte counter, which share the endpoint label. Those three families are
 * registered in the process registry during static initialization and reached through references.
 * The two metrics without labels are instead registered on first use, inside the function that
 * returns them.
 */
#include "kivo/metrics/service_metrics.h"

#include <string>

#include <fmt/format.h>

#include "grafana/log.h"

namespace kivo {

namespace {

using base::metrics::Registry;

// Seconds: from a cached-page answer on loopback to a slow data page.
constexpr double kLatencyBounds[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

auto& requests = Registry::global().counter("kivo_service_requests_total",
                                            "Requests to the Kivo service by endpoint and status class.",
                                            {"endpoint", "status_class"});
auto& latency = Registry::global().histogram("kivo_service_request_duration_seconds",
                                             "Duration of requests to the Kivo service in seconds.",
                                             {std::begin(kLatencyBounds), std::end(kLatencyBounds)}, {"endpoint"});
auto& bytes = Registry::global().counter("kivo_service_received_bytes_total",
                                         "Bytes of response bodies received from the Kivo service.", {"endpoint"});

}  // namespace

// Integer division leaves the hundreds digit: 404 / 100 is 4, so "4xx". A status outside 100 to
// 599, such as 0, ends in the default.
std::string_view statusClass(int status) {
  switch (status / 100) {
    case 1: return "1xx";
    case 2: return "2xx";
    case 3: return "3xx";
    case 4: return "4xx";
    case 5: return "5xx";
    default: return "error";
  }
}

// The log line gives milliseconds with three decimals, so 0.0123 seconds reads "12.300ms"; the
// histogram keeps seconds.
void recordServiceCall(std::string_view method, std::string_view endpoint, int status, double seconds, size_t size) {
  // The path only: the key is in a header, and the query may carry filters.
  grafana::log::debug("kivo service call", {{"method", std::string(method)},
                                            {"path", std::string(endpoint)},
                                            {"status", status},
                                            {"duration", fmt::format("{:.3f}ms", seconds * 1000)},
                                            {"bytes", size}});
  const std::string path(endpoint);
  requests.with({path, std::string(statusClass(status))}).add();
  latency.with({path}).observe(seconds);
  // A call without a body leaves the byte counter alone, but still counts as a request and in the
  // latency.
  if (size > 0) bytes.with({path}).add(static_cast<double>(size));
}

base::metrics::Counter& pointsReceived() {
  // The static reference resolves the label-less series once; later calls skip the registry, and
  // C++ makes the first initialization thread-safe.
  static auto& points =
      Registry::global().counter("kivo_data_points_received_total", "Data points decoded from data pages.").with({});
  return points;
}

base::metrics::Gauge& queriesInFlight() {
  static auto& inFlight =
      Registry::global().gauge("kivo_queries_in_flight", "Panel queries being answered now.").with({});
  return inFlight;
}

}  // namespace kivo
