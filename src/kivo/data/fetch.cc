#include "kivo/data/fetch.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <optional>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/go_text.h"
#include "base/rfc3339.h"
#include "base/task_group.h"
#include "kivo/api/request.h"

namespace kivo {

namespace {

// More sub-queries make larger batches, never more requests in flight.
constexpr size_t kMaxBatches = 10;

// The host gives the range in UTC, so the text ends in "Z".
std::string timeText(int64_t unixNanos) { return base::formatRfc3339Nano(base::Time{unixNanos, 0}); }

void append(DataFetch& to, DataFetch&& from) {
  if (to.data.empty() && to.pages.empty()) {
    to = std::move(from);
    return;
  }
  to.pages.insert(to.pages.end(), std::make_move_iterator(from.pages.begin()),
                  std::make_move_iterator(from.pages.end()));
  to.data.insert(to.data.end(), std::make_move_iterator(from.data.begin()), std::make_move_iterator(from.data.end()));
}

// The page text one query has received so far, over all of its batches:
// at most dataLimitMB, or Grafana's response limit when that is smaller.
struct ByteBudget {
  ByteBudget(const DataLimits& limits, const grafana::PluginContext& pc) : max(limits.maxBytes) {
    const uint64_t host = grafana::hostConfigOf(pc).responseLimit;
    if (host > 0 && host < static_cast<uint64_t>(max)) max = static_cast<int64_t>(host), byHost = true;
  }
  int64_t max;
  bool byHost = false;
  std::atomic<int64_t> used{0};
};

// The request's range and bucket width for `batch`, its pages bounded by its
// limits and `budget`.
base::Result<DataFetch> fetchPages(const ServiceCall& call, const DataRequest& request,
                                   std::span<const kivoApiGetDataSubQuery> batch, ByteBudget& budget) {
  const int64_t maxPages = request.limits.maxPages;
  kivoApiGetDataQuery query;
  query.Queries = batch;
  query.StartTime = timeText(request.range.fromNanos);
  query.EndTime = timeText(request.range.toNanos);
  query.SampleMs = request.sampleMs;
  // Written once; later pages only add the token, which goes last.
  Body body = toJson(query);

  DataFetch out;
  // Hashes, not tokens: a token may be large, and a collision only ends a
  // chain early with a clear error.
  std::unordered_set<size_t> tokens;
  for (int64_t pages = 1;; ++pages) {
    if (auto err = call.ctx.err()) return base::fail(*err);
    auto bytes = executeRequest(call, "POST", "/api/v2/internal/data", nullptr, &body);
    if (!bytes) return base::fail(std::move(bytes.error()));
    std::string page = std::move(*bytes);
    const int64_t used = budget.used.fetch_add(static_cast<int64_t>(page.size())) + static_cast<int64_t>(page.size());
    if (used > budget.max)
      return base::fail(
          base::Error::other(budget.byHost
                                 ? fmt::format("the service's data pages exceed {} bytes for this query: narrow the "
                                               "time range, or raise Grafana's response_limit ({})",
                                               budget.max, budget.max)
                                 : fmt::format("the service's data pages exceed {} bytes for this query: narrow the "
                                               "time range, or raise dataLimitMB ({}) in the datasource settings",
                                               budget.max, budget.max >> 20))
              .downstream());
    auto response = queryResponse::parse(page);
    if (!response) {
      const base::Error& e = response.error();
      return base::fail(
          base::Error(e.kind(), fmt::format("json unmarshal: {} - `{}`", e.text(), base::clipText(page))).downstream());
    }
    if (!response->ErrorMessage.empty())
      return base::fail(base::Error::other(base::clipText(response->ErrorMessage)).downstream());
    if (!response->Data.empty()) {
      out.pages.push_back(std::move(page));
      out.data.insert(out.data.end(), std::make_move_iterator(response->Data.begin()),
                      std::make_move_iterator(response->Data.end()));
    }
    if (response->NextPageToken.empty()) return out;
    if (!tokens.insert(std::hash<std::string>{}(response->NextPageToken)).second)
      return base::fail(base::Error::other(fmt::format("the service sent a data page token again after {} pages: "
                                                       "its pages would never end",
                                                       pages))
                            .downstream());
    if (pages >= maxPages)
      return base::fail(base::Error::other(fmt::format("the service's data pages exceed {} pages for one request: "
                                                       "narrow the time range, or raise dataPageLimit in the "
                                                       "datasource settings",
                                                       maxPages))
                            .downstream());
    body["pageToken"] = std::move(response->NextPageToken);
  }
}

}  // namespace

base::Result<DataFetch> getData(const ServiceCall& call, const DataRequest& request) {
  ByteBudget budget(request.limits, call.pluginContext);
  return fetchPages(call, request, request.subQueries, budget);
}

base::Result<DataFetch> runDataQueries(const ServiceCall& call, const DataRequest& request) {
  const auto subQueries = request.subQueries;
  if (subQueries.empty()) return DataFetch{};
  const size_t n = subQueries.size();
  const size_t batchSize = (n + kMaxBatches - 1) / kMaxBatches;
  const size_t batchCount = (n + batchSize - 1) / batchSize;

  // A slot per batch, so that the series keep batch order however the
  // batches finish; each task writes only its own, and wait() joins them.
  std::vector<std::optional<DataFetch>> batches(batchCount);
  ByteBudget budget(request.limits, call.pluginContext);
  // Grafana may bound a request's parallel work below our own.
  const int host = grafana::hostConfigOf(call.pluginContext).concurrentQueryCount;
  const int parallel = host > 0 ? std::min(host, static_cast<int>(kMaxBatches)) : static_cast<int>(kMaxBatches);
  {
    // Declared after what its tasks touch, so that even an early exit joins
    // them before those go.
    base::TaskGroup group(call.ctx, parallel);
    for (size_t b = 0; b < batchCount; ++b) {
      const auto batch = subQueries.subspan(b * batchSize, std::min(batchSize, n - b * batchSize));
      group.go([&, b, batch](const base::Context& taskCtx) -> base::Status {
        auto fetched = fetchPages(call.with(taskCtx), request, batch, budget);
        if (!fetched) return base::fail(std::move(fetched.error()));
        batches[b] = std::move(*fetched);
        return {};
      });
    }
    if (auto done = group.wait(); !done) return base::fail(std::move(done.error()));
  }

  DataFetch out;
  for (auto& batch : batches) append(out, std::move(*batch));
  return out;
}

}  // namespace kivo
