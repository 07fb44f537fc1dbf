// KivoDatasource::CheckHealth: asks the service who the API key belongs to.
#include <chrono>

#include <fmt/format.h>

#include "kivo/api/settings.h"
#include "kivo/datasource.h"
#include "kivo/metrics/service_metrics.h"

namespace kivo {

base::Result<grafana::CheckHealthResult> KivoDatasource::CheckHealth(const base::Context& ctx,
                                                                     const grafana::CheckHealthRequest& req) {
  using grafana::HealthStatus;
  auto error = [](std::string message) {
    return grafana::CheckHealthResult{HealthStatus::Error, std::move(message), {}};
  };
  const auto& settings = settingsOf(req.pluginContext);
  auto url = getApiUrl(settings);
  if (!url) return error(fmt::format("error getting api url: {}", url.error().text()));
  url->path = "/api/v1/me";  // the configured path is replaced, its query kept

  grafana::HttpRequest probe;
  probe.method = "GET";
  probe.url = url->toString();
  probe.headers.emplace_back("Authorization", "Bearer " + apiKeyOf(settings));
  probe.discardBody = true;  // only the status matters: a huge body must not be read

  const auto started = std::chrono::steady_clock::now();
  auto resp = httpClient->send(ctx, probe);
  recordServiceCall(probe.method, url->path, resp ? resp->status : 0,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 0);
  if (!resp) return error(fmt::format("error querying backend: {}", resp.error().text()));
  if (resp->status != 200) return error(fmt::format("Kivo API returned an error: {}", resp->statusText));
  return grafana::CheckHealthResult{HealthStatus::Ok, "Successfully connected to the Kivo API", {}};
}

}  // namespace kivo
