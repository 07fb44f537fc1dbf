// The points of a channel, computed on demand: the value of the point at grid
// index k (instant k * period since the Unix epoch) is a pure function of the
// channel's signal and k, so any time range can be answered without storing
// points, and every answer is reproducible.
#pragma once

#include <cstdint>
#include <string_view>

#include "dataset.h"

namespace kivo::sim {

inline std::uint64_t mix64(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

inline std::uint64_t fnv1a(std::string_view s, std::uint64_t h = 0xcbf29ce484222325ULL) {
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

inline Nanos periodNanos(const Channel& c) { return c.signal.periodMs * kNanosPerMilli; }

double doubleValue(const Signal& s, std::int64_t k);  // sine + noise, NaN/Inf when `specials`
float floatValue(const Signal& s, std::int64_t k);
std::int32_t int32Value(const Signal& s, std::int64_t k);    // triangle wave
std::uint32_t uint32Value(const Signal& s, std::int64_t k);  // counter
std::int64_t int64Value(const Signal& s, std::int64_t k);    // counter
std::uint64_t uint64Value(const Signal& s, std::int64_t k);  // counter
bool boolValue(const Signal& s, std::int64_t k);             // square wave
std::string_view stringValue(const Signal& s, std::int64_t k);
std::uint32_t enumValue(const Channel& c, std::int64_t k);  // mostly keys of the table, now and then an unlabelled one
std::uint32_t bitFieldValue(const Channel& c, const BitFieldElement& e, std::int64_t k);

// The value as a number for calculated channels; only for isNumeric() types.
double numericValue(const Channel& c, std::int64_t k);

}  // namespace kivo::sim
