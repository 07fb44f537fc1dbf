#include "kivo/annotations/channel_annotations.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/go_text.h"
#include "base/rfc3339.h"

namespace kivo {

namespace {

using grafana::FieldType;

template <class I>
void appendInteger(std::string& out, I v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// An empty cell reads as the empty text.
void appendCellText(std::string& out, const grafana::Field& field, size_t row) {
  if (field.isNull(row)) return;
  switch (field.type()) {
    case FieldType::Bool: out += field.get<bool>(row) ? "true" : "false"; break;
    case FieldType::String: out += field.get<std::string_view>(row); break;
    case FieldType::Int32: appendInteger(out, field.get<int32_t>(row)); break;
    case FieldType::Int64: appendInteger(out, field.get<int64_t>(row)); break;
    case FieldType::UInt32: appendInteger(out, field.get<uint32_t>(row)); break;
    case FieldType::UInt64: appendInteger(out, field.get<uint64_t>(row)); break;
    case FieldType::Float32: base::appendFloatPlain(out, field.get<float>(row)); break;
    case FieldType::Float64: base::appendFloatPlain(out, field.get<double>(row)); break;
    case FieldType::Time: out += base::formatRfc3339Nano({field.get<int64_t>(row), 0}); break;
  }
}

// The optional columns, in frame order, and the label each is filled from.
struct LabelColumn {
  std::string_view name;
  std::string_view label;
};
constexpr std::array<LabelColumn, 5> kLabelColumns{{{"channelId", "channel_id"},
                                                    {"assetName", "asset"},
                                                    {"assetId", "asset_id"},
                                                    {"runName", "run"},
                                                    {"runId", "run_id"}}};

std::string_view labelOf(const grafana::Field& field, std::string_view key) {
  auto it = field.labels().find(key);
  return it == field.labels().end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

base::Result<grafana::Frame> annotationFrameFromDataFrame(const grafana::Frame& dataFrame) {
  const auto& fields = dataFrame.fields;
  const auto timeField = std::find_if(fields.begin(), fields.end(), [](const grafana::Field& f) {
    return f.type() == FieldType::Time && !f.nullable();
  });
  if (timeField == fields.end()) return base::fail("no time field found in source frame");

  // Each value field with its optional columns' texts; a column is present
  // when any value field fills its label, rows or not.
  struct ValueField {
    const grafana::Field* field;
    std::array<std::string_view, kLabelColumns.size()> labels;
  };
  std::vector<ValueField> values;
  std::array<bool, kLabelColumns.size()> present{};
  for (const auto& f : fields) {
    if (&f == &*timeField) continue;
    ValueField& v = values.emplace_back(ValueField{&f, {}});
    for (size_t c = 0; c < kLabelColumns.size(); ++c) {
      v.labels[c] = labelOf(f, kLabelColumns[c].label);
      present[c] = present[c] || !v.labels[c].empty();
    }
  }

  // Every entry repeats its field's name and labels: bound the frame before
  // building it, as a long channel name times many points passes any
  // answer's size long before the answer is encoded.
  const size_t rows = timeField->size();
  double bytes = 0;
  for (const ValueField& v : values) {
    double entry = 8 + 4.0 * (2 + kLabelColumns.size()) + static_cast<double>(v.field->name().size());
    for (auto label : v.labels) entry += static_cast<double>(label.size());
    bytes += entry * static_cast<double>(rows);
  }
  if (bytes > static_cast<double>(grafana::kMaxResponseFrameBytes))
    return base::fail(
        fmt::format("the annotation frame would take {:.0f} bytes or more ({} annotations, each "
                    "repeating its channel's name and labels), more than an answer may carry ({} "
                    "bytes): narrow the time range or the channels",
                    bytes, rows * values.size(), grafana::kMaxResponseFrameBytes));

  // Every row holds one entry per value field, so the entries in time order
  // are the rows in time order, each with its fields: sorting the rows is
  // enough.
  std::vector<size_t> order(rows);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return timeField->get<int64_t>(a) < timeField->get<int64_t>(b); });

  grafana::Frame frame;
  frame.name = "annotations";
  frame.fields.emplace_back("time", FieldType::Time);
  frame.fields.emplace_back("value", FieldType::String);
  frame.fields.emplace_back("channelName", FieldType::String);
  std::array<grafana::Field*, kLabelColumns.size()> labelFields{};
  for (size_t c = 0; c < kLabelColumns.size(); ++c) {
    if (present[c]) frame.fields.emplace_back(std::string(kLabelColumns[c].name), FieldType::String);
  }
  for (auto& f : frame.fields) f.reserve(rows * values.size());
  for (size_t c = 0, next = 3; c < kLabelColumns.size(); ++c) {
    if (present[c]) labelFields[c] = &frame.fields[next++];
  }
  grafana::Field& time = frame.fields[0];
  grafana::Field& value = frame.fields[1];
  grafana::Field& channelName = frame.fields[2];

  std::string text;
  for (size_t row : order) {
    const int64_t instant = timeField->get<int64_t>(row);
    for (const ValueField& v : values) {
      text.clear();
      appendCellText(text, *v.field, row);
      time.append(instant);
      value.append(text);
      channelName.append(v.field->name());
      for (size_t c = 0; c < kLabelColumns.size(); ++c) {
        if (labelFields[c]) labelFields[c]->append(v.labels[c]);
      }
    }
  }
  return frame;
}

base::Result<grafana::Frame> generateAnnotationFrame(std::span<const queryResponseData> series,
                                                     const CalculatedChannelTable& calculatedChannels, bool combineRuns,
                                                     bool groupByChannelName, std::string_view enumDisplay,
                                                     const FrameLimits& limits) {
  // An annotation shows one text per value: the enum's label and key together.
  if (enumDisplay.empty() || enumDisplay == "both") enumDisplay = "combined";
  auto dataFrame = generateDataFrame(series, calculatedChannels, combineRuns, groupByChannelName, enumDisplay, limits);
  if (!dataFrame) return base::fail(std::move(dataFrame.error()));
  return annotationFrameFromDataFrame(*dataFrame);
}

}  // namespace kivo
