// Test-only: the contents of annotation frames as plain values, for
// comparisons in one expression.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "grafana/frame.h"

namespace testsupport {

// The helpers of the datasource's tests speak its types.
using namespace kivo;

inline std::vector<std::string> fieldNames(const grafana::Frame& frame) {
  std::vector<std::string> names;
  for (const auto& f : frame.fields) names.push_back(f.name());
  return names;
}

// A string field's texts.
inline std::vector<std::string> texts(const grafana::Field& field) {
  std::vector<std::string> out;
  for (size_t i = 0; i < field.size(); ++i) out.emplace_back(field.get<std::string_view>(i));
  return out;
}

// A time field's instants; nullopt for a null cell.
inline std::vector<std::optional<int64_t>> instants(const grafana::Field& field) {
  std::vector<std::optional<int64_t>> out;
  for (size_t i = 0; i < field.size(); ++i) {
    out.push_back(field.isNull(i) ? std::nullopt : std::optional<int64_t>(field.get<int64_t>(i)));
  }
  return out;
}

}  // namespace testsupport
