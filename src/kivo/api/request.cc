/*
 * Turns one call into one HTTP exchange and hands back either the whole body or an error.
 * executeRequest checks the context, takes URL and key from the plugin context, builds the request
 * and sends it; metrics and the span are filled in before the outcome is judged, so failed
 * exchanges are counted too. Errors found before the send are not marked downstream here, those
 * after it are, and errorSource and stageFailed read that mark when a query's answer is built.
 */
#include "kivo/api/request.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/go_text.h"
#include "grafana/trace.h"
#include "kivo/api/settings.h"
#include "kivo/metrics/service_metrics.h"
#include "kivo/records/data_records.h"

namespace kivo {

namespace {

// Go's rule for a method: one or more token characters.
bool validMethod(std::string_view method) {
  // all_of is true for an empty range, hence the separate empty check. The lambda takes unsigned
  // char because isalnum is undefined for negative values, which bytes above 127 could give as
  // plain char.
  return !method.empty() && std::all_of(method.begin(), method.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

}  // namespace

grafana::ErrorSource errorSource(const base::Error& error) {
  return error.isDownstream() ? grafana::ErrorSource::Downstream : grafana::ErrorSource::Plugin;
}

grafana::DataResponse stageFailed(const base::Error& error, std::string_view stageText) {
  // Tested first, so a cancelled call shows neither the stage's text nor the error's. Otherwise
  // the two are joined with nothing between them: stageText must bring its own separator.
  if (error.isCancelled()) return grafana::failedResponse(499, "request cancelled", errorSource(error));
  return grafana::failedResponse(400, std::string(stageText) + error.text(), errorSource(error));
}

std::string userAgent(const grafana::PluginContext& pc) {
  const auto& ua = pc.userAgent;
  return fmt::format("kivo-grafana-datasource/{} Grafana/{} ({}; {})", pc.pluginVersion, ua.grafanaVersion, ua.os,
                     ua.arch);
}

base::Result<std::string> executeRequest(const ServiceCall& call, std::string_view method, std::string_view path,
                                         const Params* params, const Body* body) {
  // Returns ahead of the span and the metrics, so a call that never left is not counted.
  if (auto err = call.ctx.err()) return base::fail(*err);

  const auto& settings = settingsOf(call.pluginContext);
  std::string apiKey = apiKeyOf(settings);

  auto url = getApiUrl(settings);
  if (!url) return base::fail(url.error().wrap("error getting api url"));
  url->path = path;
  // Overwrites the configured query, with no merging: "x=1" in the settings is lost as soon as
  // params are given.
  if (params) url->rawQuery = base::encodeQuery(*params);

  grafana::HttpRequest request;
  if (body) {
    try {
      // dump throws when a string in the body is not valid UTF-8; the catch turns that into an
      // ordinary error.
      request.body = body->dump();
    } catch (const nlohmann::json::exception& e) {
      return base::fail("json marshal: " + std::string(base::jsonErrorText(e.what())));
    }
  }

  request.bodySlack = kPagePadding;  // the page decoders pad the body in place
  request.method = method.empty() ? "GET" : method;
  if (!validMethod(request.method))
    return base::fail("error creating request: net/http: invalid method " + base::quote(request.method));
  // "host:" means the scheme's default port; Go drops the colon before sending.
  if (url->host.ends_with(':')) url->host.pop_back();
  request.url = url->toString();

  request.headers = {{"Authorization", "Bearer " + apiKey}, {"User-Agent", userAgent(call.pluginContext)}};

  // The span names the endpoint only: never the key, nor a query string.
  grafana::trace::Span span =
      grafana::trace::startSpan(call.ctx, "HTTP " + request.method, grafana::trace::SpanKind::Client);
  span.setAttribute("http.request.method", request.method);
  span.setAttribute("url.path", std::string(path));
  if (std::string parent = grafana::trace::traceparentFor(grafana::trace::withSpan(call.ctx, span)); !parent.empty())
    request.headers.emplace_back("traceparent", std::move(parent));

  const auto started = std::chrono::steady_clock::now();
  auto response = call.client.send(call.ctx, request);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Status 0 and size 0 stand for an exchange that brought no response.
  const int status = response ? response->status : 0;
  const size_t size = response ? response->body.size() : 0;
  recordServiceCall(request.method, path, status, seconds, size);
  if (response) {
    span.setAttribute("http.response.status_code", int64_t{status});
    span.setAttribute("http.response.body.size", static_cast<int64_t>(size));
  }
  // The same three failures, in the same order, as the returns below. The missing response must
  // come first, as the other tests dereference it; a 500 whose body broke off counts as
  // unreadable, not as a status error.
  if (!response || response->bodyError || status >= 400)
    span.setError(!response             ? (response.error().isCancelled() ? "cancelled" : "the request failed")
                  : response->bodyError ? "the response could not be read"
                                        : fmt::format("status {}", status));

  // Whatever the exchange failed at, the service or the network failed.
  if (!response) return base::fail(response.error().wrap("error querying backend").downstream());
  // The client reads and closes the body itself; a failure while reading it
  // arrives with the response.
  if (response->bodyError) return base::fail(response->bodyError->wrap("error reading response").downstream());
  // Anything lower is a success here, a 204 or 3xx included, and its body goes to the caller as it
  // came.
  if (response->status >= 400)
    return base::fail(
        base::Error::other(fmt::format("API error (status {}): {}", response->status, base::clipText(response->body)))
            .downstream());
  // Without the move the body would be copied, since a member of a local is not moved implicitly.
  return std::move(response->body);
}

}  // namespace kivo
