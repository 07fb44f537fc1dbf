// A frame as one Arrow IPC file: the bytes of one entry of a QueryData
// response's frames, laid out the way Grafana's reader expects them (magic,
// schema message, at most one record batch, end-of-stream marker, footer with the
// schema again and the batch's block, footer size, magic).
//
// Frame name, refId and metadata travel as schema metadata ("name", "refId",
// "meta"), field labels and Grafana's type tag as field metadata ("labels",
// "tstype"). A frame without rows has no record batch.
//
// Pure functions of their input: safe to call from any thread.
#pragma once

#include <string>

#include "base/error.h"
#include "grafana/frame.h"

namespace grafana {

// The file, written into one buffer; or an error when the frame cannot be
// encoded (fields of different lengths, a string column over 2 GiB).
base::Result<std::string> encodeArrowFile(const Frame& frame);

// The compact JSON forms of frame metadata and of labels (keys sorted) that the
// file carries.
std::string frameMetaJson(const FrameMeta& meta);
std::string labelsJson(const Labels& labels);

}  // namespace grafana
