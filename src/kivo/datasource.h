// KivoDatasource: the per-datasource instance that every operation works on.
//
// The host binding creates one per datasource settings version through
// NewKivoDatasource and calls QueryData, CheckHealth and CallResource on it
// from many threads at once. Its fields are set once at creation and only
// read afterwards, so the instance itself needs no lock.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "grafana/backend.h"
#include "grafana/http_client.h"

namespace kivo {

inline constexpr std::string_view kPluginId = "kivo-grafana-datasource";

class KivoDatasource : public grafana::Instance {
 public:
  explicit KivoDatasource(std::shared_ptr<grafana::HttpClient> client);

  base::Result<grafana::QueryDataResponse> QueryData(const base::Context& ctx,
                                                     const grafana::QueryDataRequest& req) override;
  base::Result<grafana::CheckHealthResult> CheckHealth(const base::Context& ctx,
                                                       const grafana::CheckHealthRequest& req) override;
  base::Status CallResource(const base::Context& ctx, const grafana::CallResourceRequest& req,
                            grafana::CallResourceResponseSender& sender) override;
  void Dispose() override {}

  const std::shared_ptr<grafana::HttpClient> httpClient;
  // The lookup caches follow httpClient here, in this order:
  // assetsIdSearchCache, assetsNameSearchCache, assetsRegexSearchCache,
  // runsIdSearchCache, runsNameSearchCache, runsRegexSearchCache,
  // channelsIdSearchCache (TypedCache), then channelsNameSearchCache and
  // channelsRegexSearchCache (TypedCacheWithLoader). They arrive with the
  // cache layer.
};

base::Result<std::shared_ptr<grafana::Instance>> NewKivoDatasource(const base::Context& ctx,
                                                                   const grafana::DataSourceInstanceSettings& settings);

}  // namespace kivo
