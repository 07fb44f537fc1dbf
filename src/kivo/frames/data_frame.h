// The wide data frame of one panel query: the fetched series grouped into
// frame keys (channel, run, enum mode or bit-field element), their values
// decoded straight into typed, nullable columns, all aligned on one sorted
// time axis ("time" first, then the value fields ordered by name and label
// text), with "timeseries-wide" 0.1 metadata and warning notices.
//
// Pure functions over the fetched series (whose Values view their pages):
// safe from any thread. A failure builds no frame and logs nothing; its text
// is the stage's own ("json unmarshal: ...", "failed to parse value: ...",
// "unknown data type: ...").
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

#include "base/error.h"
#include "grafana/frame.h"
#include "kivo/query/calculated_channels_table.h"
#include "kivo/records/data_records.h"

namespace kivo {

// Bounds of one frame: points decoded (all keys together) and the wide
// frame's value cells (rows × value fields). Unbounded unless set; the
// datasource's settings hold the defaults.
struct FrameLimits {
  int64_t maxPoints = std::numeric_limits<int64_t>::max();
  int64_t maxCells = std::numeric_limits<int64_t>::max();
};

// Series in fetched order (a later series wins at an equal instant within a
// key); calculated series are named and labelled from `calculatedChannels`.
// Warning notices (inconsistent data types, 64-bit values beyond 2^53 - 1)
// are also logged at warning level. Past a limit it fails (more points:
// downstream) before the frame is allocated.
base::Result<grafana::Frame> generateDataFrame(std::span<const queryResponseData> series,
                                               const CalculatedChannelTable& calculatedChannels, bool combineRuns,
                                               bool groupByChannelName, std::string_view enumDisplay,
                                               const FrameLimits& limits = {});

// Adds a warning notice (and a warning log line) for every 64-bit integer
// field holding a value outside JavaScript's safe integer range.
void checkInt64PrecisionLoss(grafana::Frame& frame);

}  // namespace kivo
