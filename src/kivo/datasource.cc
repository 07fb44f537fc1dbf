#include "kivo/datasource.h"

#include <array>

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

}  // namespace

KivoDatasource::KivoDatasource(std::shared_ptr<grafana::HttpClient> client) : httpClient(std::move(client)) {}

base::Result<std::shared_ptr<grafana::Instance>> NewKivoDatasource(
    const base::Context&, const grafana::DataSourceInstanceSettings& settings) {
  auto options = grafana::httpClientOptions(settings);
  if (!options) return base::fail(options.error());
  auto client = grafana::HttpClient::create(*options);
  if (!client) return base::fail(client.error());
  return std::make_shared<KivoDatasource>(std::move(*client));
}

base::Status KivoDatasource::CallResource(const base::Context& ctx, const grafana::CallResourceRequest& req,
                                          grafana::CallResourceResponseSender& sender) {
  for (const Route& r : kRoutes)
    if (r.path == req.path) return (this->*r.handler)(ctx, req, sender);
  grafana::CallResourceResponse notFound;
  notFound.status = 404;
  return sender.send(notFound);
}

}  // namespace kivo
