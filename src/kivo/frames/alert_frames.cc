/*
 * Splits a wide frame by walking its value fields once, copying the non-null rows of each numeric
 * field with their instants and collecting the names of text fields on the side. Those names
 * decide the ending: an error if no numeric field was found, otherwise a warning on the first
 * frame, behind the notices taken over from the wide frame. numberAt converts the cells, and
 * quotedList writes the names for both messages.
 */
#include "kivo/frames/alert_frames.h"

#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/go_text.h"

namespace kivo {

namespace {

// A cell as the double an expression reads.
double numberAt(const grafana::Field& f, size_t row) {
  // The row must not be null; the caller skips nulls first. The default branch reads a double, so
  // types stored otherwise need their own case or must be filtered out before, as String and Time
  // are.
  switch (f.type()) {
    case grafana::FieldType::Bool: return f.get<bool>(row) ? 1 : 0;
    case grafana::FieldType::Int32: return f.get<int32_t>(row);
    case grafana::FieldType::Int64: return static_cast<double>(f.get<int64_t>(row));
    case grafana::FieldType::UInt32: return f.get<uint32_t>(row);
    case grafana::FieldType::UInt64: return static_cast<double>(f.get<uint64_t>(row));
    case grafana::FieldType::Float32: return f.get<float>(row);
    default: return f.get<double>(row);
  }
}

std::string quotedList(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + base::quote(n);
  return out;
}

}  // namespace

base::Result<std::vector<grafana::Frame>> toTimeSeriesMulti(grafana::Frame wide) {
  std::vector<grafana::Frame> frames;
  std::vector<std::string> texts;
  // The first field is taken as the time column, so a frame without fields has to leave before
  // front() is called.
  if (wide.fields.empty()) return frames;
  const grafana::Field& time = wide.fields.front();
  for (size_t k = 1; k < wide.fields.size(); ++k) {
    const grafana::Field& f = wide.fields[k];
    if (f.type() == grafana::FieldType::String || f.type() == grafana::FieldType::Time) {
      texts.push_back(f.name());
      continue;
    }
    const size_t present = f.size() - f.nullCount();
    grafana::Field t("time", grafana::FieldType::Time);
    grafana::Field v(f.name(), grafana::FieldType::Float64, false, f.labels());
    t.reserve(present);
    v.reserve(present);
    for (size_t row = 0; row < f.size(); ++row) {
      if (f.isNull(row)) continue;
      t.append(time.get<int64_t>(row));
      v.append(numberAt(f, row));
    }
    grafana::Frame& frame = frames.emplace_back();
    frame.name = f.name();
    frame.fields.push_back(std::move(t));
    frame.fields.push_back(std::move(v));
    frame.meta.emplace();
    frame.meta->type = "timeseries-multi";
    frame.meta->typeVersion = {0, 1};
  }
  if (frames.empty() && !texts.empty())
    return base::fail(
        fmt::format("no numeric series to evaluate: {} {} text channel{}: an alert rule reads numbers only",
                    quotedList(texts), texts.size() == 1 ? "is a" : "are", texts.size() == 1 ? "" : "s"));
  if (frames.empty()) return frames;
  // The wide frame's notices (precision, inconsistent types) go with the first.
  auto& notices = frames.front().meta->notices;
  // The assignment replaces the whole list, so it has to come before the text warning is appended,
  // or that warning would be lost.
  if (wide.meta) notices = std::move(wide.meta->notices);
  if (!texts.empty())
    notices.push_back(
        {grafana::NoticeSeverity::Warning,
         fmt::format("left out of this alert query, as alert rules read numbers only: {} (text)", quotedList(texts))});
  return frames;
}

}  // namespace kivo
