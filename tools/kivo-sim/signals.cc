/*
 * Computes channel values from a signal's parameters and a grid index, with no stored state. The
 * waveforms share phase(), which places the index within a cycle; the noise and special values
 * come from pointHash(), and the integer counters from one 64-bit formula. numericValue() picks
 * the function that fits the channel's data type.
 */
#include "signals.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

namespace kivo::sim {
namespace {

// Texts chosen to exercise JSON escaping on the reader's side.
constexpr std::array<std::string_view, 8> kNotes{
    "nominal",
    "warming up",
    "check \"filter\" pressure",
    "log at C:\\kivo\\run.txt",
    "ambient 21 \u00b0C",
    "two\nlines",
    "tab\tseparated",
    "",
};

// Position in cycles plus a shift of 0 to 0.999 taken from the seed, so the result may pass 1 and
// callers must treat it as periodic. A negative remainder is moved up by one cycle: with a period
// of 1000 ms and a cycle of 60000, k = -15 gives -15000, then 45000, hence 0.75 before the shift.
double phase(const Signal& s, std::int64_t k) {
  const std::int64_t cycle = s.cycleMs > 0 ? s.cycleMs : 60'000;
  const double shift = static_cast<double>(s.seed % 1000) / 1000.0;
  const std::int64_t t = k * s.periodMs;
  const std::int64_t r = t % cycle;
  return static_cast<double>(r < 0 ? r + cycle : r) / static_cast<double>(cycle) + shift;
}

// Keeps the top 53 bits, which a double holds exactly, and maps them to -1 (included) up to 1
// (excluded).
double unit(std::uint64_t h) { return static_cast<double>(h >> 11) * 0x1.0p-53 * 2.0 - 1.0; }

std::uint64_t pointHash(const Signal& s, std::int64_t k) {
  return mix64(s.seed ^ (static_cast<std::uint64_t>(k) * 0x9e3779b97f4a7c15ULL));
}

}  // namespace

double doubleValue(const Signal& s, std::int64_t k) {
  const std::uint64_t h = pointHash(s, k);
  if (s.specials) {
    // About 3 points in 97 are special. The choice depends on the hash alone, so the same k is
    // special every time.
    switch (h % 97) {
      case 0: return std::numeric_limits<double>::quiet_NaN();
      case 1: return std::numeric_limits<double>::infinity();
      case 2: return -std::numeric_limits<double>::infinity();
      default: break;
    }
  }
  return s.offset + s.amplitude * std::sin(2 * std::numbers::pi * phase(s, k)) + s.noise * unit(h);
}

float floatValue(const Signal& s, std::int64_t k) { return static_cast<float>(doubleValue(s, k)); }

std::int32_t int32Value(const Signal& s, std::int64_t k) {
  const double p = phase(s, k);
  // A fractional phase of 0 gives 1, 0.25 gives 0 and 0.5 gives -1.
  const double tri = 4 * std::abs(p - std::floor(p) - 0.5) - 1;  // -1..1
  const double v = std::round(s.offset + s.amplitude * tri);
  // Clamped first, because converting an out-of-range double to an integer is undefined.
  return static_cast<std::int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
}

std::uint32_t uint32Value(const Signal& s, std::int64_t k) { return static_cast<std::uint32_t>(uint64Value(s, k)); }

std::int64_t int64Value(const Signal& s, std::int64_t k) { return static_cast<std::int64_t>(uint64Value(s, k)); }

// A negative k still steps back, since unsigned arithmetic wraps: base 10, step 3 and k = -1 give
// 7.
std::uint64_t uint64Value(const Signal& s, std::int64_t k) {
  // Wraps like a hardware counter.
  return s.base + static_cast<std::uint64_t>(k) * static_cast<std::uint64_t>(s.step);
}

bool boolValue(const Signal& s, std::int64_t k) { return std::sin(2 * std::numbers::pi * phase(s, k)) >= 0; }

std::string_view stringValue(const Signal& s, std::int64_t k) {
  return kNotes[(s.seed + static_cast<std::uint64_t>(k)) % kNotes.size()];
}

std::uint32_t enumValue(const Channel& c, std::int64_t k) {
  // A cycle of 25 points: positions 0 to 23 hold each key for four points in table order, and
  // position 24 yields an unlabelled value. With keys 0, 1 and 3 that value is 8.
  const std::uint64_t i = (c.signal.seed + static_cast<std::uint64_t>(k)) % 25;
  if (c.enumTypes.empty()) return static_cast<std::uint32_t>(i % 4);
  if (i == 24) {
    std::uint32_t top = 0;
    for (const EnumType& e : c.enumTypes) top = std::max(top, e.key);
    return top + 5;
  }
  return c.enumTypes[(i / 4) % c.enumTypes.size()].key;
}

std::uint32_t bitFieldValue(const Channel& c, const BitFieldElement& e, std::int64_t k) {
  // k / 5 holds a value for five points; as the division rounds toward zero, k from -4 to 4 share
  // one value.
  const std::uint64_t h = mix64(c.signal.seed ^ (static_cast<std::uint64_t>(e.index) + 1) * 0x2545f4914f6cdd1dULL ^
                                static_cast<std::uint64_t>(k / 5));
  // Shifting a 32-bit value by 32 is undefined, so full width has its own case. A bitCount of 3
  // gives the mask 7.
  const std::uint32_t mask = e.bitCount >= 32 ? 0xffffffffu : (1u << e.bitCount) - 1;
  return static_cast<std::uint32_t>(h) & mask;
}

// 64-bit counters are rounded to the nearest double once they pass 2^53. Strings and bit fields
// have no numeric value and give NaN.
double numericValue(const Channel& c, std::int64_t k) {
  const Signal& s = c.signal;
  switch (c.dataType) {
    case DataType::Double: return doubleValue(s, k);
    case DataType::Float: return floatValue(s, k);
    case DataType::Int32: return int32Value(s, k);
    case DataType::Int64: return static_cast<double>(int64Value(s, k));
    case DataType::Uint32: return uint32Value(s, k);
    case DataType::Uint64: return static_cast<double>(uint64Value(s, k));
    case DataType::Bool: return boolValue(s, k) ? 1 : 0;
    case DataType::Enum: return enumValue(c, k);
    case DataType::String:
    case DataType::BitField: break;
  }
  return std::numeric_limits<double>::quiet_NaN();
}

}  // namespace kivo::sim
