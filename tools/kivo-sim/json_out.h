// Fast JSON text output for the simulated service: everything it answers is
// appended into one std::string, never through a DOM, because the data
// endpoint writes millions of points per second.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivo::sim {

// A JSON string literal, quotes included.
void appendJsonString(std::string& out, std::string_view s);

template <typename Int>
inline void appendInt(std::string& out, Int v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// Shortest round-trip text; NaN and the infinities become the strings "NaN",
// "Infinity" and "-Infinity", which is how the service writes them.
template <typename Float>
inline void appendFloat(std::string& out, Float v) {
  if (std::isnan(v)) {
    out += "\"NaN\"";
  } else if (std::isinf(v)) {
    out += v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  } else {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);  // shortest round-trip
    out.append(buf, end);
  }
}

// `"key":` with a key that needs no escaping.
inline void appendKey(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

// `"key":"value",`-style members; the caller places commas.
inline void appendMember(std::string& out, std::string_view key, std::string_view value) {
  appendKey(out, key);
  appendJsonString(out, value);
}

}  // namespace kivo::sim
