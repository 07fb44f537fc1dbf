// POST /api/v2/internal/data: the series of the requested channels and
// calculated channels over a time range, one page of at most "pageSize"
// points at a time, down-sampled to one point per "sampleMs" interval.
//
// A malformed request (not JSON, wrong member types, bad times, a foreign page
// token) is answered with status 400. A well-formed request that the service
// cannot satisfy (unknown channel or run, an expression that doesn't compile,
// a reference to a non-numeric channel) is answered with status 200 and a
// non-empty "message", as the service reports failures on this endpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dataset.h"
#include "expected.h"
#include "reply.h"

namespace kivo::sim {

inline constexpr std::int64_t kDefaultDataPageSize = 10000;
inline constexpr std::int64_t kMaxDataPageSize = 100000;

struct DataSubQuery {
  bool calculated = false;
  std::string channelId;   // a stored channel
  std::string channelKey;  // a calculated channel: its key, its expression and references
  std::string expression;
  std::vector<std::string> referenceNames;
  std::vector<std::string> referenceChannelIds;
  bool combineRunData = false;
  std::optional<std::string> runId;
};

struct DataRequest {
  std::vector<DataSubQuery> queries;
  Nanos start = 0;
  Nanos end = 0;
  std::int64_t sampleMs = 0;
  std::int64_t pageSize = kDefaultDataPageSize;
  std::string pageToken;
  std::uint64_t fingerprint = 0;  // of everything but the paging members
};

Expected<DataRequest> parseDataRequest(std::string_view body);

// `points`, when given, receives the number of points the page holds.
Reply queryData(const Dataset& d, std::string_view body, std::int64_t* points = nullptr);

// Which points of a series a page holds: j-th point of the series, j in
// [0, count), lies at raw grid index rawIndex(j).
struct Grid {
  Nanos period = kNanosPerSecond;
  Nanos sample = 0;  // > period when down-sampling
  Nanos from = 0;
  std::int64_t first = 0;
  std::int64_t count = 0;

  static Grid make(Nanos period, Nanos sample, Nanos from, Nanos to);
  std::int64_t rawIndex(std::int64_t j) const;
};

}  // namespace kivo::sim
