/*
 * Builds datasource instances and routes their resource calls. CallResource looks the request's
 * path up in a fixed table and hands over to a small adapter, which passes the instance's HTTP
 * client, its lookup caches or neither to the function that does the work and sends the answer.
 * The adapters share one signature so that they fit the table, which is why several leave
 * parameters unnamed.
 */
#include "kivo/datasource.h"

#include "kivo/resources/resources.h"

namespace kivo {

namespace {

using Request = grafana::CallResourceRequest;
using Sender = grafana::CallResourceResponseSender;

// Each route passes its handler what that uses of the instance.
base::Status runs(KivoDatasource& ds, const base::Context& ctx, const Request& req, Sender& sender) {
  return callResourceRuns(ctx, *ds.httpClient, req, sender);
}
base::Status assets(KivoDatasource& ds, const base::Context& ctx, const Request& req, Sender& sender) {
  return callResourceAssets(ctx, *ds.httpClient, req, sender);
}
base::Status channels(KivoDatasource& ds, const base::Context& ctx, const Request& req, Sender& sender) {
  return callResourceChannels(ctx, *ds.httpClient, req, sender);
}
base::Status purgeCache(KivoDatasource& ds, const base::Context&, const Request&, Sender& sender) {
  // The kept series go before callPurgeCache gets the sender, so no answer can leave while they
  // are still held.
  ds.recent.purge();
  return callPurgeCache(ds.caches, sender);
}
base::Status migrateQuery(KivoDatasource&, const base::Context&, const Request& req, Sender& sender) {
  return callResourceMigrateQuery(req, sender);
}
base::Status resolveQuery(KivoDatasource& ds, const base::Context& ctx, const Request& req, Sender& sender) {
  return resolveQueryToKivoMetadata(ctx, *ds.httpClient, ds.caches, req, sender);
}

struct Route {
  std::string_view path;
  base::Status (*handler)(KivoDatasource&, const base::Context&, const Request&, Sender&);
};

// Exact, case-sensitive paths; no route looks at the method.
constexpr Route kRoutes[] = {
    {"runs", runs},
    {"assets", assets},
    {"channels", channels},
    {"purge-cache", purgeCache},
    {"migrate-query", migrateQuery},
    {"resolve-query-to-kivo-metadata", resolveQuery},
};

}  // namespace

KivoDatasource::KivoDatasource(std::shared_ptr<grafana::HttpClient> client, const DatasourceOptions& options)
    : httpClient(std::move(client)), limits(options.limits), recent(options.incremental) {}

// Fails with the underlying error when the client options or the client cannot be made, so an
// instance always starts with a created client.
base::Result<std::shared_ptr<grafana::Instance>> NewKivoDatasource(
    const base::Context&, const grafana::DataSourceInstanceSettings& settings) {
  auto options = grafana::httpClientOptions(settings);
  if (!options) return base::fail(options.error());
  auto client = grafana::HttpClient::create(*options);
  if (!client) return base::fail(client.error());
  return std::make_shared<KivoDatasource>(std::move(*client), datasourceOptions(settings.jsonData));
}

base::Status KivoDatasource::CallResource(const base::Context& ctx, const grafana::CallResourceRequest& req,
                                          grafana::CallResourceResponseSender& sender) {
  for (const Route& r : kRoutes)
    if (r.path == req.path) return r.handler(*this, ctx, req, sender);
  // An unknown path is answered, not failed: the caller gets a bare 404, and the returned status
  // tells only whether sending worked.
  grafana::CallResourceResponse notFound;
  notFound.status = 404;
  return sender.send(notFound);
}

}  // namespace kivo
