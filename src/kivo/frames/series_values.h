// Reading the undecoded "values" of fetched series into the points of one
// frame key: instants beside a dense column of the key's element type.
//
// The JSON shape of a point depends on the governing data type (the data
// type of the key's first series); enum keys render by their mode with the
// label table of each series itself; bit-field keys take only their own
// element's points. Errors carry the texts the frame build returns
// ("json unmarshal: ...", "failed to parse value: ...", "unknown data
// type: ..."). Not thread-safe per object; distinct objects are independent.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "base/error.h"
#include "grafana/frame.h"
#include "kivo/records/data_records.h"

namespace kivo {

enum class EnumMode : uint8_t { Numeric, Label, Combined };

// The element type of a data type's field. Enum fields hold numbers in
// numeric mode and texts otherwise.
grafana::FieldType elementTypeOf(const ChannelDataTypeInfo& type, EnumMode mode);

// The points of one frame key, in decoding order until normalize().
class KeyPoints {
 public:
  KeyPoints(const ChannelDataTypeInfo& type, EnumMode mode, std::string bitFieldElement);

  // Appends every point of the series, read as the key's data type; how many. On
  // error some of its points may already be in; the build fails anyway.
  base::Result<size_t> decode(simdjson::ondemand::parser& parser, const queryResponseData& series);

  // A bit-field series read once for all its elements' keys (of one data
  // type, sorted by element name, names distinct); each key takes its own
  // element's points. Reading per element would walk the series once per
  // element: quadratic in their number.
  static base::Result<size_t> decodeElements(simdjson::ondemand::parser& parser, const queryResponseData& series,
                                             std::span<KeyPoints* const> elements);

  // Sorts by instant; of points with equal instants the one decoded last
  // stays. Cheap when they already ascend.
  void normalize();

  const std::vector<int64_t>& times() const { return times_; }
  const std::string& bitFieldElement() const { return bitFieldElement_; }
  // The dense values, one per instant; moves them out.
  grafana::Field takeValues() { return std::move(values_); }

 private:
  friend class PointReader;

  const ChannelDataTypeInfo* type_;
  EnumMode mode_;
  std::string bitFieldElement_;
  std::vector<int64_t> times_;
  grafana::Field values_;
};

}  // namespace kivo
