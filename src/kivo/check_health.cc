// KivoDatasource::CheckHealth: asks the service who the API key belongs to.
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "grafana/trace.h"
#include "kivo/api/settings.h"
#include "kivo/datasource.h"
#include "kivo/metrics/service_metrics.h"

namespace kivo {

namespace {

// What Save & test shows under a failure: what to check, and where the
// probe went (scheme, host and path only: a query may carry what the page
// should not show; never the key).
std::string failureDetails(const base::Url* url, std::string_view verbose) {
  // Without a URL, as when the settings yield none, the details carry the message alone.
  nlohmann::json details{{"verboseMessage", verbose}};
  if (url) details["apiUrl"] = url->scheme + "://" + url->host + url->path;
  // By default dump() throws on text that is not valid UTF-8; the replace handler substitutes such
  // bytes, so reporting a failure cannot itself fail on them.
  return details.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A plain, case-sensitive substring search, true at the first word found.
bool mentions(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

}  // namespace

// Sends one GET with the configured key and counts only status 200 as healthy. Every failure
// handled here comes back as a successful Result holding an Error health status, with a short
// message and JSON details, so the caller gets something to display.
base::Result<grafana::CheckHealthResult> KivoDatasource::CheckHealth(const base::Context& ctx,
                                                                     const grafana::CheckHealthRequest& req) {
  using grafana::HealthStatus;
  auto error = [](std::string message, const base::Url* url, std::string_view verbose) {
    return grafana::CheckHealthResult{HealthStatus::Error, std::move(message), failureDetails(url, verbose)};
  };
  const auto& settings = settingsOf(req.pluginContext);
  auto url = getApiUrl(settings);
  if (!url)
    return error(fmt::format("error getting api url: {}", url.error().text()), nullptr,
                 "Set the Kivo API URL in the datasource settings, such as https://api.kivo.example.");
  url->path = "/api/v1/me";  // the configured path is replaced, its query kept

  grafana::HttpRequest probe;
  probe.method = "GET";
  probe.url = url->toString();
  probe.headers.emplace_back("Authorization", "Bearer " + apiKeyOf(settings));
  probe.discardBody = true;  // only the status matters: a huge body must not be read
  grafana::trace::Span span = grafana::trace::startSpan(ctx, "HTTP GET", grafana::trace::SpanKind::Client);
  span.setAttribute("http.request.method", probe.method);
  span.setAttribute("url.path", url->path);
  // The header is made from a context that carries the new span, so the service's own spans can
  // attach beneath this one. It is left out when there is no trace parent.
  if (std::string parent = grafana::trace::traceparentFor(grafana::trace::withSpan(ctx, span)); !parent.empty())
    probe.headers.emplace_back("traceparent", std::move(parent));

  const auto started = std::chrono::steady_clock::now();
  auto resp = httpClient->send(ctx, probe);
  // Recorded before the outcome is examined, so failed calls are measured too; status 0 stands for
  // no response at all.
  recordServiceCall(probe.method, url->path, resp ? resp->status : 0,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 0);
  if (resp) span.setAttribute("http.response.status_code", int64_t{resp->status});
  if (!resp || resp->status != 200) span.setError(resp ? fmt::format("status {}", resp->status) : "the request failed");
  // Ended ahead of the returns below, so the span covers the request alone on every outcome.
  span.end();
  if (!resp) {
    const std::string text = resp.error().text();
    // The error is only text here, so the TLS case is recognised by its wording; "tls:" is listed
    // beside "TLS" because case matters.
    const bool tls = mentions(text, {"certificate", "x509", "SSL", "TLS", "tls:"});
    // A missing host is tested first, since advice about certificates or firewalls would be no use
    // without one.
    return error(fmt::format("error querying backend: {}", text), &*url,
                 url->host.empty()
                     ? "Set the Kivo API URL in the datasource settings, with its scheme and host, such as "
                       "https://api.kivo.example."
                 : tls ? "The connection's TLS failed: check that the service's certificate is trusted by the "
                         "Grafana server (its CA bundle, or the datasource's CA certificate), that it names the "
                         "URL's host (or set Server name), and any client certificate the service asks for."
                       : "The Grafana server could not reach the Kivo API: check the URL, and that its host "
                         "resolves and is reachable from the Grafana server (firewall, proxy), within the timeout.");
  }
  // Any other status fails, even another 2xx such as 204. 401 and 403 point to the key or its
  // account, the rest to the URL or the service.
  if (resp->status != 200)
    return error(fmt::format("Kivo API returned an error: {}", resp->statusText), &*url,
                 resp->status == 401 || resp->status == 403
                     ? "The Kivo API refused the API key: check the key in the datasource settings, and that its "
                       "account may read the assets the dashboards use."
                     : "The Kivo API did not accept the probe: check that the URL is the service's API, not its "
                       "web front end, and that the service is up.");
  return grafana::CheckHealthResult{HealthStatus::Ok, "Successfully connected to the Kivo API", {}};
}

}  // namespace kivo
