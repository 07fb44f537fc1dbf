// KivoDatasource::QueryData: the panel queries of one dashboard request, one
// after another, each through plan → fetch → frame.
#include "kivo/query_data.h"

#include <chrono>
#include <exception>

#include "base/go_text.h"
#include "grafana/log.h"
#include "grafana/trace.h"
#include "kivo/annotations/channel_annotations.h"
#include "kivo/annotations/service_annotations.h"
#include "kivo/api/settings.h"
#include "kivo/data/incremental.h"
#include "kivo/datasource.h"
#include "kivo/frames/alert_frames.h"
#include "kivo/frames/data_frame.h"
#include "kivo/metrics/service_metrics.h"
#include "kivo/query/migrate_query.h"
#include "kivo/query/plan.h"

namespace kivo {

namespace {

// The cast truncates, so a stage of 1.9 ms is logged as 1.
int64_t wholeMs(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// What the queries of one request share: the call to the service, the
// instance's caches and bounds, and whether an alert rule asks.
struct RequestScope {
  const ServiceCall& call;
  LookupCaches& caches;
  RecentSeriesCache& recent;
  const DataLimits& limits;
  bool fromAlert;
};

// Grafana marks the queries of alert and recording rules so.
bool fromAlert(const grafana::QueryDataRequest& req) {
  for (const auto& [key, value] : req.headers)
    if (base::equalFold(key, "FromAlert")) return value == "true";
  return false;
}

// A stage of a query, traced under the query's span; its calls to the
// service under its own.
struct Stage {
  Stage(const ServiceCall& query, const char* name)
      : span(grafana::trace::startSpan(query.ctx, name, grafana::trace::SpanKind::Internal)),
        ctx(grafana::trace::withSpan(query.ctx, span)),
        call(query.with(ctx)) {}
  // The stage's outcome: a failure's text on its span.
  template <class T>
  T&& ended(T&& result) {
    if (!result) span.setError(result.error().text());
    span.end();
    return std::forward<T>(result);
  }
  grafana::trace::Span span;
  base::Context ctx;
  ServiceCall call;
};

grafana::DataResponse query(const RequestScope& scope, const grafana::DataQuery& dataQuery, const queryModel& model) {
  using Clock = std::chrono::steady_clock;
  const ServiceCall& call = scope.call;
  const DataLimits& limits = scope.limits;
  if (model.AnnotationType == "annotationsQuery") return queryKivoAnnotations(call, dataQuery, model);

  const auto t0 = Clock::now();
  Stage planning(call, "kivo.plan");
  auto plan = planning.ended(generateQueries(planning.call, scope.caches, model));
  if (!plan) return stageFailed(plan.error(), "error generating queries: ");

  const auto t1 = Clock::now();
  const int64_t sampleMs = model.SkipDownsampling ? 0 : dataQuery.intervalNanos / 1'000'000;
  Stage fetching(call, "kivo.fetch");
  auto fetched =
      fetching.ended(fetchData(fetching.call, scope.recent, {plan->subQueries, dataQuery.timeRange, sampleMs, limits}));
  if (!fetched) return stageFailed(fetched.error(), "error generating getting data: ");

  const auto t2 = Clock::now();
  Stage framing(call, "kivo.frame");
  const bool alert = scope.fromAlert && model.AnnotationType.empty();
  const auto build = model.AnnotationType.empty() ? generateDataFrame : generateAnnotationFrame;
  // An alert rule reads enums as their numbers, whatever the panel shows.
  auto frame = build(fetched->data, plan->calculatedChannels, model.CombineRuns, model.GroupByChannelName,
                     alert ? "value" : model.EnumDisplay, {limits.maxPoints, limits.maxCells});
  if (!frame) return stageFailed(framing.ended(std::move(frame)).error(), "error generating data frame: ");
  grafana::DataResponse response;
  if (alert) {
    auto frames = toTimeSeriesMulti(std::move(*frame));
    if (!frames) return stageFailed(framing.ended(std::move(frames)).error(), "error generating data frame: ");
    response.frames = std::move(*frames);
  } else {
    response.frames.push_back(std::move(*frame));
  }

  const auto t3 = Clock::now();
  grafana::log::debug("timings", {{"loadingQueries", wholeMs(t1 - t0)},
                                  {"gettingData", wholeMs(t2 - t1)},
                                  {"generatingDataFrame", wholeMs(t3 - t2)}});
  return response;
}

}  // namespace

grafana::DataResponse guardQuery(const std::function<grafana::DataResponse()>& run) {
  std::string what;
  try {
    return run();
  } catch (const std::exception& e) {
    // Copied because the exception may be gone once its handler ends, while the log call below
    // still needs the text.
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
  const bool alertRule = fromAlert(req);
  const grafana::HostConfig host = grafana::hostConfigOf(req.pluginContext);
  for (const auto& dataQuery : req.queries) {
    auto model = convertQueryIfNeeded(dataQuery.json);
    if (!model) {
      responses[dataQuery.refId] = grafana::failedResponse(400, "json unmarshal: " + model.error().text());
      continue;
    }
    if (model->Hide) continue;
    base::metrics::GaugeScope inFlight(queriesInFlight());
    // Each query is a span of the call's trace; its stages are its children.
    grafana::trace::Span span = grafana::trace::startSpan(ctx, "kivo.query", grafana::trace::SpanKind::Internal);
    span.setAttribute("refId", dataQuery.refId);
    const base::Context queryCtx = grafana::trace::withSpan(ctx, span);
    grafana::DataResponse& response = responses[dataQuery.refId];
    response = guardQuery([&] {
      const ServiceCall call{queryCtx, *httpClient, req.pluginContext};
      return query({call, caches, recent, limits, alertRule}, dataQuery, *model);
    });
    if (!response.error.empty()) span.setError(response.error);
  }
  // Grafana may ask that the plugin's own failures show its text; the
  // service's stay as they are, and the plugin's are logged.
  if (!host.userFacingDefaultError.empty()) {
    for (auto& [refId, response] : responses) {
      if (response.error.empty() || response.errorSource != grafana::ErrorSource::Plugin) continue;
      grafana::log::warn("query failed", {{"refId", refId}, {"error", response.error}});
      response.error = host.userFacingDefaultError;
    }
  }
  return responses;
}

}  // namespace kivo
