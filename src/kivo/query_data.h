// The last resort of one panel query: whatever it throws stays inside it.
// Logged at error level as "recovered from panic" with the "error" key, and
// answered with status 500 and a short text, so that the user sees a
// failure rather than an empty success; the other queries of the batch run
// on. Safe from any thread.
#pragma once

#include <functional>

#include "grafana/backend.h"

namespace kivo {

grafana::DataResponse guardQuery(const std::function<grafana::DataResponse()>& run);

}  // namespace kivo
