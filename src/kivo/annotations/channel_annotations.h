// Annotations drawn from channel values: every cell of every value field of
// the query's wide data frame becomes one annotation at its row's instant,
// with the value as text, in one frame "annotations" sorted by time (equal
// instants in no promised order).
//
// Pure functions, safe from any thread; nothing is logged. The data frame
// builder's errors come back unchanged.
#pragma once

#include <span>
#include <string_view>

#include "base/error.h"
#include "grafana/frame.h"
#include "kivo/frames/data_frame.h"
#include "kivo/query/calculated_channels_table.h"
#include "kivo/records/data_records.h"

namespace kivo {

// The data frame as a panel would get it (an empty or "both" enumDisplay
// reads as "combined": one text per enum value), turned into annotations.
base::Result<grafana::Frame> generateAnnotationFrame(std::span<const queryResponseData> series,
                                                     const CalculatedChannelTable& calculatedChannels, bool combineRuns,
                                                     bool groupByChannelName, std::string_view enumDisplay,
                                                     const FrameLimits& limits = {});

// The annotations of a finished wide frame: fields "time", "value",
// "channelName", then "channelId", "assetName", "assetId", "runName" and
// "runId" (from the labels channel_id, asset, asset_id, run, run_id) each
// only when some value field carries that label non-empty. An empty cell
// gives an entry with empty text. Numbers read as plain decimals, the
// shortest that read back to the same value (1e21 as 1 and 21 zeros), with
// "NaN", "+Inf" and "-Inf". The frame's notices are not carried over.
// Without a non-nullable time field: "no time field found in source frame".
base::Result<grafana::Frame> annotationFrameFromDataFrame(const grafana::Frame& dataFrame);

}  // namespace kivo
