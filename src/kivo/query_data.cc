// KivoDatasource::QueryData: the panel queries of one dashboard request, one
// after another, each through plan → fetch → frame.
#include "kivo/query_data.h"

#include <chrono>
#include <exception>

#include "grafana/log.h"
#include "kivo/annotations/channel_annotations.h"
#include "kivo/annotations/service_annotations.h"
#include "kivo/api/settings.h"
#include "kivo/data/incremental.h"
#include "kivo/datasource.h"
#include "kivo/frames/data_frame.h"
#include "kivo/metrics/service_metrics.h"
#include "kivo/query/migrate_query.h"
#include "kivo/query/plan.h"

namespace kivo {

namespace {

int64_t wholeMs(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

grafana::DataResponse query(const ServiceCall& call, LookupCaches& caches, RecentSeriesCache& recent,
                            const DataLimits& limits, const grafana::DataQuery& dataQuery, const queryModel& model) {
  using Clock = std::chrono::steady_clock;
  if (model.AnnotationType == "annotationsQuery") return queryKivoAnnotations(call, dataQuery, model);

  const auto t0 = Clock::now();
  auto plan = generateQueries(call, caches, model);
  if (!plan) return stageFailed(plan.error(), "error generating queries: ");

  const auto t1 = Clock::now();
  const int64_t sampleMs = model.SkipDownsampling ? 0 : dataQuery.intervalNanos / 1'000'000;
  auto fetched = fetchData(call, recent, {plan->subQueries, dataQuery.timeRange, sampleMs, limits});
  if (!fetched) return stageFailed(fetched.error(), "error generating getting data: ");

  const auto t2 = Clock::now();
  const auto build = model.AnnotationType.empty() ? generateDataFrame : generateAnnotationFrame;
  auto frame = build(fetched->data, plan->calculatedChannels, model.CombineRuns, model.GroupByChannelName,
                     model.EnumDisplay, {limits.maxPoints, limits.maxCells});
  if (!frame) return stageFailed(frame.error(), "error generating data frame: ");

  const auto t3 = Clock::now();
  grafana::log::debug("timings", {{"loadingQueries", wholeMs(t1 - t0)},
                                  {"gettingData", wholeMs(t2 - t1)},
                                  {"generatingDataFrame", wholeMs(t3 - t2)}});
  grafana::DataResponse response;
  response.frames.push_back(std::move(*frame));
  return response;
}

}  // namespace

grafana::DataResponse guardQuery(const std::function<grafana::DataResponse()>& run) {
  std::string what;
  try {
    return run();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  grafana::log::error("recovered from panic", {{"error", what}});
  return grafana::failedResponse(500, "internal plugin error");
}

base::Result<grafana::QueryDataResponse> KivoDatasource::QueryData(const base::Context& ctx,
                                                                   const grafana::QueryDataRequest& req) {
  grafana::QueryDataResponse responses;
  for (const auto& dataQuery : req.queries) {
    auto model = convertQueryIfNeeded(dataQuery.json);
    if (!model) {
      responses[dataQuery.refId] = grafana::failedResponse(400, "json unmarshal: " + model.error().text());
      continue;
    }
    if (model->Hide) continue;
    base::metrics::GaugeScope inFlight(queriesInFlight());
    responses[dataQuery.refId] = guardQuery([&] {
      return query({ctx, *httpClient, req.pluginContext}, caches, recent, limits, dataQuery, *model);
    });
  }
  return responses;
}

}  // namespace kivo
