// KivoDatasource: the per-datasource instance that every operation works on,
// and the top of the datasource: it wires the service client and the lookup
// caches into the operations below it.
//
// The host binding creates one per datasource settings version through
// NewKivoDatasource and calls QueryData, CheckHealth and CallResource on it
// from many threads at once. Its fields are set once at creation and only
// read afterwards (the caches lock themselves), so the instance itself needs
// no lock.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "grafana/backend.h"
#include "grafana/http_client.h"
#include "kivo/api/settings.h"
#include "kivo/data/incremental.h"
#include "kivo/lookup/lookup_caches.h"

namespace kivo {

inline constexpr std::string_view kPluginId = "kivo-grafana-datasource";

class KivoDatasource : public grafana::Instance {
 public:
  KivoDatasource(std::shared_ptr<grafana::HttpClient> client, const DatasourceOptions& options);

  base::Result<grafana::QueryDataResponse> QueryData(const base::Context& ctx,
                                                     const grafana::QueryDataRequest& req) override;
  base::Result<grafana::CheckHealthResult> CheckHealth(const base::Context& ctx,
                                                       const grafana::CheckHealthRequest& req) override;
  base::Status CallResource(const base::Context& ctx, const grafana::CallResourceRequest& req,
                            grafana::CallResourceResponseSender& sender) override;

  const std::shared_ptr<grafana::HttpClient> httpClient;
  // Bounds of every panel query's data.
  const DataLimits limits;
  // The nine lookup caches; each stops its sweeping when the instance goes.
  LookupCaches caches;
  // The series of recent sub-queries, when incremental refresh is on.
  RecentSeriesCache recent;
};

base::Result<std::shared_ptr<grafana::Instance>> NewKivoDatasource(const base::Context& ctx,
                                                                   const grafana::DataSourceInstanceSettings& settings);

}  // namespace kivo
