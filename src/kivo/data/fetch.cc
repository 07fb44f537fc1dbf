#include "kivo/data/fetch.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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

}  // namespace

base::Result<DataFetch> getData(const base::Context& ctx, const grafana::HttpClient& client,
                                const grafana::PluginContext& pluginContext,
                                std::span<const kivoApiGetDataSubQuery> batch, const grafana::TimeRange& range,
                                int64_t sampleMs) {
  kivoApiGetDataQuery query;
  query.Queries = batch;
  query.StartTime = timeText(range.fromNanos);
  query.EndTime = timeText(range.toNanos);
  query.SampleMs = sampleMs;
  // Written once; later pages only add the token, which goes last.
  Body body = toJson(query);

  DataFetch out;
  for (;;) {
    if (auto err = ctx.err()) return base::fail(*err);
    auto bytes = executeRequest(ctx, client, pluginContext, "POST", "/api/v2/internal/data", nullptr, &body);
    if (!bytes) return base::fail(std::move(bytes.error()));
    std::string page = std::move(*bytes);
    auto response = queryResponse::parse(page);
    if (!response) {
      const base::Error& e = response.error();
      return base::fail(base::Error(e.kind(), fmt::format("json unmarshal: {} - `{}`", e.text(), page)).downstream());
    }
    if (!response->ErrorMessage.empty())
      return base::fail(base::Error::other(std::move(response->ErrorMessage)).downstream());
    if (!response->Data.empty()) {
      out.pages.push_back(std::move(page));
      out.data.insert(out.data.end(), std::make_move_iterator(response->Data.begin()),
                      std::make_move_iterator(response->Data.end()));
    }
    if (response->NextPageToken.empty()) return out;
    body["pageToken"] = std::move(response->NextPageToken);
  }
}

base::Result<DataFetch> runDataQueries(const base::Context& ctx, const grafana::HttpClient& client,
                                       const grafana::PluginContext& pluginContext,
                                       std::span<const kivoApiGetDataSubQuery> subQueries,
                                       const grafana::TimeRange& range, int64_t sampleMs) {
  if (subQueries.empty()) return DataFetch{};
  const size_t n = subQueries.size();
  const size_t batchSize = (n + kMaxBatches - 1) / kMaxBatches;
  const size_t batchCount = (n + batchSize - 1) / batchSize;

  // A slot per batch, so that the series keep batch order however the
  // batches finish; each task writes only its own, and wait() joins them.
  std::vector<std::optional<DataFetch>> batches(batchCount);
  {
    // Declared after what its tasks touch, so that even an early exit joins
    // them before those go.
    base::TaskGroup group(ctx, static_cast<int>(kMaxBatches));
    for (size_t b = 0; b < batchCount; ++b) {
      const auto batch = subQueries.subspan(b * batchSize, std::min(batchSize, n - b * batchSize));
      group.go([&, b, batch](const base::Context& taskCtx) -> base::Status {
        auto fetched = getData(taskCtx, client, pluginContext, batch, range, sampleMs);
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
