// Test-only: fetched series built by hand, each "values" text in its own
// padded buffer as a fetched page would hold it.
#pragma once

#include <charconv>
#include <cmath>
#include <deque>
#include <string>
#include <vector>

#include "base/rfc3339.h"
#include "grafana/frame.h"
#include "kivo/records/data_records.h"

namespace testsupport {

// The helpers of the datasource's tests speak its types.
using namespace kivo;

struct Meta {
  std::string dataType = "CHANNEL_DATA_TYPE_DOUBLE";
  std::string channelId = "c1";
  std::string name = "speed";
  std::string assetId = "a1";
  std::string assetName = "A1";
  std::string runId;
  std::string runName;
  std::vector<queryResponseChannelEnumType> enumTypes;
  std::vector<std::string> bitFieldElements;

  // Chained setters: designated initializers that leave members out warn.
  Meta& type(std::string v) { return dataType = std::move(v), *this; }
  Meta& id(std::string v) { return channelId = std::move(v), *this; }
  Meta& named(std::string v) { return name = std::move(v), *this; }
  Meta& asset(std::string id, std::string name) { return assetId = std::move(id), assetName = std::move(name), *this; }
  Meta& run(std::string id, std::string name = "") { return runId = std::move(id), runName = std::move(name), *this; }
  Meta& enums(std::vector<queryResponseChannelEnumType> v) { return enumTypes = std::move(v), *this; }
  Meta& elements(std::vector<std::string> v) { return bitFieldElements = std::move(v), *this; }

  queryResponseMetadata build() const {
    queryResponseMetadata m;
    m.DataType = dataType;
    m.Type = channelDataType(dataType);
    m.Asset = {assetId, assetName};
    m.Run = {runId, runName};
    m.Channel.ChannelId = channelId;
    m.Channel.Name = name;
    m.Channel.EnumTypes = enumTypes;
    for (const auto& e : bitFieldElements) m.Channel.BitFieldElements.push_back({e, 0, 1});
    return m;
  }
};

class SeriesList {
 public:
  // `values` is the raw JSON of "values"; "" leaves the member out.
  SeriesList& add(const Meta& meta, const std::string& values) {
    buffers_.push_back(values + std::string(kPagePadding, ' '));
    data_.push_back({meta.build(), std::string_view(buffers_.back()).substr(0, values.size())});
    return *this;
  }
  const std::vector<queryResponseData>& data() const { return data_; }

 private:
  std::deque<std::string> buffers_;
  std::vector<queryResponseData> data_;
};

// The instant of second s after 2024-01-01T00:00:00Z, and its RFC 3339 text.
inline int64_t instant(int s) { return 1704067200'000000000 + int64_t(s) * 1'000'000'000; }
inline std::string at(int s) { return base::formatRfc3339Nano({instant(s), 0}); }

// A "values" list of {timestamp, value} points; each value is raw JSON.
inline std::string points(const std::vector<std::pair<int, std::string>>& pts) {
  std::string out = "[";
  for (const auto& [s, v] : pts) {
    if (out.size() > 1) out += ',';
    out += R"({"timestamp":")" + at(s) + R"(","value":)" + v + "}";
  }
  return out + "]";
}

// Shortest round-trip digits; "NaN", "+Inf", "-Inf".
template <class F>
std::string floatText(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

// A cell as text: "null", numbers in shortest form, texts as they are.
inline std::string cell(const grafana::Field& f, size_t row) {
  if (f.isNull(row)) return "null";
  switch (f.type()) {
    case grafana::FieldType::Time:
    case grafana::FieldType::Int64: return std::to_string(f.get<int64_t>(row));
    case grafana::FieldType::UInt64: return std::to_string(f.get<uint64_t>(row));
    case grafana::FieldType::Int32: return std::to_string(f.get<int32_t>(row));
    case grafana::FieldType::UInt32: return std::to_string(f.get<uint32_t>(row));
    case grafana::FieldType::Bool: return f.get<bool>(row) ? "true" : "false";
    case grafana::FieldType::String: return std::string(f.get<std::string_view>(row));
    case grafana::FieldType::Float32: return floatText(f.get<float>(row));
    case grafana::FieldType::Float64: return floatText(f.get<double>(row));
  }
  return "?";
}

inline std::vector<std::string> cells(const grafana::Field& f) {
  std::vector<std::string> out;
  for (size_t r = 0; r < f.size(); ++r) out.push_back(cell(f, r));
  return out;
}

}  // namespace testsupport
