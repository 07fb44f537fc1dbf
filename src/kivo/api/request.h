// The request executor: every call to the Kivo service goes through it.
//
// It builds the URL from the API URL in the call's datasource settings (the
// configured path replaced by the endpoint path), attaches the API key and
// our user agent, sends an optional JSON body with the given HTTP client (the
// instance's)
// and returns the whole response body. Statuses from 400 up become
// "API error (status %d): %s". Failures of the service or the network
// (statuses from 400 up, transport errors, a body that could not be read)
// are marked downstream. Each call is counted in the service metrics and
// logged at debug level (method, path, status, duration, bytes; never the
// key or the query). Safe to call from many threads at once.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/url.h"
#include "grafana/backend.h"
#include "grafana/http_client.h"

namespace kivo {

// What every call to the service carries: the caller's context
// (cancellation, deadline), the datasource instance's HTTP client and the
// plugin context (settings, API key, user agent). It only refers to them:
// it must not outlive them.
struct ServiceCall {
  const base::Context& ctx;
  const grafana::HttpClient& client;
  const grafana::PluginContext& pluginContext;

  // The same call under another context (a task's).
  ServiceCall with(const base::Context& other) const { return {other, client, pluginContext}; }
};

// Query parameters; sent form-encoded in ascending key order.
using Params = base::UrlValues;
// A request body as built by the caller; members go out in the order given.
using Body = nlohmann::ordered_json;

// Sends method and path with the optional params (absent: the configured
// URL's query stays) and body. A context that is already done returns its
// own error unwrapped; a cancellation during the exchange stays recognisable
// inside "error querying backend: ...".
base::Result<std::string> executeRequest(const ServiceCall& call, std::string_view method, std::string_view path,
                                         const Params* params, const Body* body);

// Whose failure an error is: downstream when the service or the network is
// the cause (marked so where it is detected), else the plugin's.
grafana::ErrorSource errorSource(const base::Error& error);

// A stage of a query that failed: 499 "request cancelled" when the host
// cancelled the call (a deadline is an ordinary failure), else 400 with the
// stage's text before the error's.
grafana::DataResponse stageFailed(const base::Error& error, std::string_view stageText);

// "kivo-grafana-datasource/<plugin version> Grafana/<version> (<os>; <arch>)".
std::string userAgent(const grafana::PluginContext& pluginContext);

}  // namespace kivo
