// The datasource's own metrics (kivo_*), in the process registry that
// CollectMetrics renders. Updating them is lock-free; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/metrics.h"

namespace kivo {

// One call to the service, counted and logged as one debug line: its method,
// endpoint (the path, a template with no IDs), the HTTP status (0 when no
// response came), how long it took and the bytes of the response body.
void recordServiceCall(std::string_view method, std::string_view endpoint, int status, double seconds, size_t bytes);

// "2xx", "4xx", ... by status; "error" for 0 (no response).
std::string_view statusClass(int status);

// Data points decoded from data pages.
base::metrics::Counter& pointsReceived();

// Panel queries being answered now.
base::metrics::Gauge& queriesInFlight();

}  // namespace kivo
