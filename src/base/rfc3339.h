// RFC 3339 time text with nanoseconds, as the service writes it.
//
// Parsing keeps the zone offset so that a time can be written back as it
// came. Both directions avoid the C library's time functions (locale and
// time-zone state, and slow): they run once per data point. Pure functions,
// safe from any thread; a text that is not such a time, or names an instant
// outside int64 nanoseconds, fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

struct Time {
  int64_t unixNanos = 0;      // instant, nanoseconds since 1970-01-01T00:00:00Z
  int32_t offsetSeconds = 0;  // zone offset the text carried (0 for "Z")
  friend bool operator==(const Time&, const Time&) = default;
};

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±hh:mm)". The fraction may have
// any number of digits; digits past the ninth are dropped. An instant that
// int64 nanoseconds cannot hold (before 1677-09-21T00:12:43.145224192Z or
// after 2262-04-11T23:47:16.854775807Z, such as the "no end" value
// 9999-12-31T23:59:59Z) fails with "... instant out of range ...".
Result<Time> parseRfc3339(std::string_view text);

// Fast path for the data plane: only the instant; false wherever
// parseRfc3339 fails. Allocates nothing.
bool parseRfc3339Nanos(std::string_view text, int64_t& unixNanos);

// Go's time.RFC3339Nano layout: trailing zeros of the fraction dropped, "Z"
// for a zero offset.
std::string formatRfc3339Nano(Time t);
// Exactly `digits` (0..9) fractional digits.
std::string formatRfc3339Fixed(Time t, int digits);

}  // namespace base
