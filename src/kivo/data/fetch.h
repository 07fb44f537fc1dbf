// The data fetch of one panel query: the planned sub-queries go to the data
// endpoint in at most ten batches at once, and every result page is read.
//
// The series come back undecoded (Values is raw JSON text) and in a fixed
// order: batch order, then page order, then the service's order, so that the
// same data always gives the same frame whichever batch answers first.
//
// Errors: the first failing batch fails the whole fetch with its own error
// and cancels the others (a request on the wire is aborted); nothing partial
// is returned. A context that is done before a page returns the context's
// own error; executor errors come back unchanged; a page with a "message"
// fails with that text; a page that does not decode fails with
// "json unmarshal: <decoder error> - `<body>`" (message and body cut by
// clipText).
// Bounded by the request's DataLimits: more pages than maxPages in one
// request, more page bytes than maxBytes in one fetch (all batches together),
// or a next-page token seen before in the chain fail at once, marked
// downstream. Safe to call from many threads at once; every task it starts
// is joined before it returns.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "grafana/backend.h"
#include "grafana/http_client.h"
#include "kivo/api/request.h"
#include "kivo/api/settings.h"
#include "kivo/records/data_records.h"

namespace kivo {

// The fetched series and the page buffers their Values point into. Move
// only: a copy would view the pages of the original.
struct DataFetch {
  DataFetch() = default;
  DataFetch(DataFetch&&) = default;
  DataFetch& operator=(DataFetch&&) = default;
  DataFetch(const DataFetch&) = delete;
  DataFetch& operator=(const DataFetch&) = delete;

  // Each holds a page's text plus kPagePadding bytes, so it is never a
  // short string kept inside the object: moving it (or growing the vector)
  // keeps its bytes where the views point.
  std::vector<std::string> pages;
  std::vector<queryResponseData> data;
};

// What one panel query asks of the data endpoint.
struct DataRequest {
  std::span<const kivoApiGetDataSubQuery> subQueries;
  grafana::TimeRange range;
  int64_t sampleMs = 0;  // the bucket width for down-sampling; 0 for every point
  DataLimits limits;
};

// The sub-queries cut into ceil(n/10)-sized consecutive batches (n = 11
// gives 2, 2, 2, 2, 2, 1), all fetched in parallel. No sub-queries: no
// request and an empty result.
base::Result<DataFetch> runDataQueries(const ServiceCall& call, const DataRequest& request);

// The sub-queries as one batch: all of its pages, one after the other.
base::Result<DataFetch> getData(const ServiceCall& call, const DataRequest& request);

}  // namespace kivo
