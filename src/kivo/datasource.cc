#include "kivo/datasource.h"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "grafana/log.h"
#include "kivo/api/settings.h"
#include "kivo/lookup/channel_lookup.h"

namespace kivo {

namespace {

using Handler = base::Status (KivoDatasource::*)(const base::Context&, const grafana::CallResourceRequest&,
                                                  grafana::CallResourceResponseSender&);

struct Route {
  std::string_view path;
  Handler handler;
};

// Exact, case-sensitive paths. The editor's handlers join this table as
// they are built: "runs", "assets", "channels", "purge-cache",
// "migrate-query", "resolve-query-to-kivo-metadata".
constexpr std::array<Route, 0> kRoutes{};

using namespace std::chrono_literals;

// Lookups by ID keep a fixed lifetime; searches a random one, so that the
// results of one busy dashboard do not all expire at once.
constexpr Duration kIdTtl = 10min;
constexpr Duration kSearchMaxTtl = 10min;
constexpr Duration kSearchMinTtl = 5min;
constexpr Duration kSweepInterval = 5min;

template <class V>
TypedCache<std::string, V> idCache() {
  return NewTypedCache<std::string, V>(kIdTtl, kSweepInterval);
}

template <class V>
TypedCache<std::string, V> searchCache() {
  return NewTypedCacheWithRandomTtl<std::string, V>(kSearchMaxTtl, kSearchMinTtl, kSweepInterval);
}

}  // namespace

KivoDatasource::KivoDatasource(std::shared_ptr<grafana::HttpClient> client)
    : httpClient(std::move(client)),
      assetsIdSearchCache(idCache<std::string>()),
      assetsNameSearchCache(searchCache<std::string>()),
      assetsRegexSearchCache(searchCache<std::vector<std::string>>()),
      runsIdSearchCache(idCache<std::string>()),
      runsNameSearchCache(searchCache<std::vector<std::string>>()),
      runsRegexSearchCache(searchCache<std::vector<std::string>>()),
      channelsIdSearchCache(idCache<Channel>()),
      channelsNameSearchCache(searchCache<std::vector<Channel>>(), StringFromChannelSearchKey, getChannelsByNameExact),
      channelsRegexSearchCache(searchCache<std::vector<Channel>>(), StringFromChannelSearchKey,
                               getChannelsByNameSearch) {}

base::Result<std::shared_ptr<grafana::Instance>> NewKivoDatasource(
    const base::Context&, const grafana::DataSourceInstanceSettings& settings) {
  auto options = grafana::httpClientOptions(settings);
  if (!options) return base::fail(options.error());
  auto client = grafana::HttpClient::create(*options);
  if (!client) return base::fail(client.error());
  return std::make_shared<KivoDatasource>(std::move(*client));
}

base::Result<grafana::QueryDataResponse> KivoDatasource::QueryData(const base::Context&,
                                                                   const grafana::QueryDataRequest&) {
  // The query pipeline arrives with the query model and data layers.
  return grafana::QueryDataResponse{};
}

base::Status KivoDatasource::CallResource(const base::Context& ctx, const grafana::CallResourceRequest& req,
                                          grafana::CallResourceResponseSender& sender) {
  for (const Route& r : kRoutes)
    if (r.path == req.path) return (this->*r.handler)(ctx, req, sender);
  grafana::CallResourceResponse notFound;
  notFound.status = 404;
  return sender.send(notFound);
}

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

  auto resp = httpClient->send(ctx, probe);
  if (!resp) return error(fmt::format("error querying backend: {}", resp.error().text()));
  if (resp->status != 200) return error(fmt::format("Kivo API returned an error: {}", resp->statusText));
  return grafana::CheckHealthResult{HealthStatus::Ok, "Successfully connected to the Kivo API", {}};
}

}  // namespace kivo
