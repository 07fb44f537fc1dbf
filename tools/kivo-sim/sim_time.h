// Time for the simulated service: instants as signed nanoseconds since the
// Unix epoch, RFC 3339 text both ways (up to nine fractional digits, "Z" or a
// numeric offset on input, always UTC with trailing zeros trimmed on output),
// and floor/ceil division that stays right for instants before 1970.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::sim {

using Nanos = std::int64_t;

inline constexpr Nanos kNanosPerMilli = 1'000'000;
inline constexpr Nanos kNanosPerSecond = 1'000'000'000;

// Years 1678..2261 only, so that every accepted instant fits in Nanos.
std::optional<Nanos> parseRfc3339(std::string_view text);

std::string formatRfc3339(Nanos t);
void appendRfc3339(std::string& out, Nanos t);

inline std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

inline std::int64_t ceilDiv(std::int64_t a, std::int64_t b) { return -floorDiv(-a, b); }

}  // namespace kivo::sim
