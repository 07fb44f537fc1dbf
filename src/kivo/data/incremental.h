// Incremental refresh: a dashboard on auto-refresh over "last 24 hours" asks
// for the same day every few seconds, and only the newest seconds are new.
// With the datasource's opt-in setting, the series of recent data
// sub-queries are kept (split into points by instant), and the next refresh
// of a range that ends now fetches only from (previous end - overlap window)
// to the new end; points that left the range are dropped.
//
// The result is the series a full fetch of the range returns, in the same
// order, as long as the service's data did not change before the overlap
// window. With down-sampling this assumes the service buckets by intervals
// aligned to the Unix epoch: the re-fetch starts on such a boundary, and the
// first, partial bucket of the range is fetched anew on its own. Whatever
// does not fit (another sample interval, a range that moved back, series that
// do not line up with the kept ones, a shape the splitter does not know)
// takes the full fetch, whose answer then refills the cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "grafana/backend.h"
#include "grafana/http_client.h"
#include "kivo/api/request.h"
#include "kivo/api/settings.h"
#include "kivo/data/fetch.h"
#include "kivo/records/data_records.h"

namespace kivo {

// The series one fetch of a sub-query returned, kept for the next refresh
// (kept_series.h, private to the data fetch).
struct KeptSeries;

// The kept series, per sub-query and sample interval; least recently stored
// out first when the bound is reached; an entry not refreshed for
// kEntryLifetimeNanos is gone. Safe from many threads.
class RecentSeriesCache {
 public:
  static constexpr int64_t kEntryLifetimeNanos = int64_t{15} * 60 * 1'000'000'000;

  using Clock = std::function<int64_t()>;  // Unix nanoseconds

  explicit RecentSeriesCache(IncrementalSettings settings, Clock now = {});

  const IncrementalSettings& settings() const { return settings_; }
  int64_t now() const { return now_(); }

  std::shared_ptr<const KeptSeries> find(const std::string& key);
  void store(const std::string& key, std::shared_ptr<const KeptSeries> entry);
  void purge();
  size_t bytes() const;

 private:
  struct Slot {
    std::string key;
    std::shared_ptr<const KeptSeries> entry;
    size_t bytes = 0;
    int64_t expires = 0;
  };
  void dropLocked(std::list<Slot>::iterator it);

  const IncrementalSettings settings_;
  const Clock now_;
  mutable std::mutex mu_;
  std::list<Slot> order_;  // most recently stored first
  std::unordered_map<std::string, std::list<Slot>::iterator> index_;
  size_t bytes_ = 0;
};

// runDataQueries, through the cache when it is enabled and the range ends
// within the overlap window of now. Errors are those of runDataQueries; a
// failure keeps nothing.
base::Result<DataFetch> fetchData(const ServiceCall& call, RecentSeriesCache& recent, const DataRequest& request);

}  // namespace kivo
