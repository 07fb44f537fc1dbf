// The frames of a query an alert or recording rule runs: Grafana's
// server-side expressions read numeric time series only, so the wide frame
// becomes "timeseries-multi" 0.1, one frame per numeric series: its own
// instants (ascending, no nulls) and one float64 value field named and
// labelled as in the wide frame. Booleans read 1 and 0, 64-bit integers as
// the nearest double (the wide frame's precision notice comes along); text
// series are left out, each named in a warning notice.
//
// Pure over the frame: safe from any thread.
#pragma once

#include <vector>

#include "base/error.h"
#include "grafana/frame.h"

namespace kivo {

// Fails when the wide frame holds text series and nothing else ("no numeric
// series to evaluate: ..."); a frame without series gives no frames (the
// rule's "no data").
base::Result<std::vector<grafana::Frame>> toTimeSeriesMulti(grafana::Frame wide);

}  // namespace kivo
