/*
 * Checks parsing and formatting against each other and against known instants. One table covers
 * ordinary times and their shortest rendering, one list covers malformed text, and the last test
 * probes both ends of the int64 range. Since the parser remembers the previous date per thread,
 * the order of calls matters in the malformed test: a valid text primes that record before the bad
 * ones are tried.
 */
#include "base/rfc3339.h"

#include <limits>
#include <thread>

#include <gtest/gtest.h>

namespace base {

// The text need not come back unchanged: ".120" is written as ".12", "+00:00" as "Z", and a tenth
// fraction digit is lost.
TEST(Rfc3339, RoundTrips) {
  struct Case {
    std::string text;
    int64_t nanos;
    int32_t offset;
    std::string nano;  // Go's RFC3339Nano form
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, "1970-01-01T00:00:00Z"},
      {"2024-05-01T12:34:56.123456789Z", 1714566896123456789, 0, "2024-05-01T12:34:56.123456789Z"},
      {"2024-05-01T12:34:56.120Z", 1714566896120000000, 0, "2024-05-01T12:34:56.12Z"},
      {"2024-05-01T14:34:56.5+02:00", 1714566896500000000, 7200, "2024-05-01T14:34:56.5+02:00"},
      {"2024-05-01T07:04:56-05:30", 1714566896000000000, -19800, "2024-05-01T07:04:56-05:30"},
      {"2024-05-01T12:34:56+00:00", 1714566896000000000, 0, "2024-05-01T12:34:56Z"},
      {"1969-12-31T23:59:59.999999999Z", -1, 0, "1969-12-31T23:59:59.999999999Z"},
      {"1900-02-28T00:00:00Z", -2203977600000000000, 0, "1900-02-28T00:00:00Z"},
      {"2000-02-29T00:00:00Z", 951782400000000000, 0, "2000-02-29T00:00:00Z"},
      {"2024-01-01T00:00:00.1234567891Z", 1704067200123456789, 0, "2024-01-01T00:00:00.123456789Z"},
  };
  for (const auto& c : cases) {
    auto t = parseRfc3339(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->unixNanos, c.nanos) << c.text;
    EXPECT_EQ(t->offsetSeconds, c.offset) << c.text;
    EXPECT_EQ(formatRfc3339Nano(*t), c.nano) << c.text;
  }
  EXPECT_EQ(formatRfc3339Fixed({1714566896120000000, 0}, 6), "2024-05-01T12:34:56.120000Z");
  // One nanosecond before 1970, shown an hour ahead: the seconds and the fraction must both round
  // down, and .999999999 is cut to .999 instead of carrying into the next second.
  EXPECT_EQ(formatRfc3339Fixed({-1, 3600}, 3), "1970-01-01T00:59:59.999+01:00");
}

TEST(Rfc3339, RejectsMalformed) {
  // Each text breaks one rule, such as 29 February in a common year, second 60, a "." without
  // digits, an offset without its colon, or text after the zone.
  for (std::string bad : {"", "2024-05-01", "2024-05-01T12:34:56", "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
                          "2024-05-01T24:00:00Z", "2024-05-01T12:34:60Z", "2024-05-01 12:34:56Z",
                          "2024-05-01T12:34:56.Z", "2024-05-01T12:34:56+0200", "2024-05-01T12:34:56Zjunk"}) {
    EXPECT_FALSE(parseRfc3339(bad)) << bad;
    int64_t n;
    EXPECT_FALSE(parseRfc3339Nanos(bad, n)) << bad;
  }
  // The date of the previous text is remembered; a bad text that shares it,
  // or that only looks like nothing was parsed yet, still fails.
  int64_t n = 0;
  ASSERT_TRUE(parseRfc3339Nanos("2024-02-29T10:00:00Z", n));
  for (std::string bad : {"2024-02-29T10:00:60Z", "2024-02-29X10:00:00Z", "2024-02-29T10:00:00"})
    EXPECT_FALSE(parseRfc3339Nanos(bad, n)) << bad;
  int64_t a = 0, b = 0;
  // Both texts reuse the remembered date and name the same instant, 10:00:01.5 at +01:00 being
  // 09:00:01.5 UTC.
  ASSERT_TRUE(parseRfc3339Nanos("2024-02-29T10:00:01.5+01:00", a));
  ASSERT_TRUE(parseRfc3339Nanos("2024-02-29T09:00:01.5Z", b));
  EXPECT_EQ(a, b);
  // The record is thread-local, so only a new thread still has an empty one. Its zeroed text
  // equals these ten NUL bytes, and the parser must not take that for a match.
  std::thread([] {
    int64_t n = 0;
    EXPECT_FALSE(parseRfc3339Nanos(std::string(10, '\0') + "T00:00:00Z", n));
  }).join();
}

// int64 nanoseconds end at these instants; one more nanosecond, or an offset
// that moves the instant past them, must fail rather than wrap around.
TEST(Rfc3339, InstantsAtTheEdgesOfTheRange) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string text;
    int64_t nanos;
    int32_t offset;
  } held[] = {
      {"2262-04-11T23:47:16.854775807Z", kMax, 0},         {"1677-09-21T00:12:43.145224192Z", kMin, 0},
      {"2262-04-12T01:17:16.854775807+01:30", kMax, 5400}, {"1677-09-20T22:12:43.145224192-02:00", kMin, -7200},
      {"2262-04-11T23:47:16.8547758079Z", kMax, 0},  // the tenth digit is dropped, not rounded
      {"1677-09-21T00:12:44Z", -9223372036000000000, 0},
  };
  for (const auto& c : held) {
    auto t = parseRfc3339(c.text);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->unixNanos, c.nanos) << c.text;
    EXPECT_EQ(t->offsetSeconds, c.offset) << c.text;
    // Formatting has to apply the offset without overflowing here, since the local time shown lies
    // beyond the range when the offset points outward.
    EXPECT_EQ(*parseRfc3339(formatRfc3339Nano(*t)), *t) << c.text;
  }
  EXPECT_EQ(formatRfc3339Nano({kMax, 5400}), "2262-04-12T01:17:16.854775807+01:30");
  EXPECT_EQ(formatRfc3339Fixed({kMin, -7200}, 3), "1677-09-20T22:12:43.145-02:00");

  // These cover a whole second too far, a single nanosecond too far, and local times inside the
  // range whose offset moves them out: 2262-04-11T01:00:00-23:59 is 00:59 UTC on the 12th.
  for (std::string out :
       {"2262-04-11T23:47:16.854775808Z", "1677-09-21T00:12:43.145224191Z", "3024-05-01T12:34:56.12Z",
        "9999-12-31T23:59:59Z", "0000-01-01T00:00:00Z", "2262-04-11T23:47:17Z", "1677-09-21T00:12:43Z",
        "2262-04-11T23:47:16.854775807-00:01", "1677-09-21T00:12:43.145224192+00:01", "2262-04-11T01:00:00-23:59",
        "1677-09-21T23:00:00+23:59"}) {
    auto t = parseRfc3339(out);
    ASSERT_FALSE(t) << out << " read as " << t->unixNanos;
    EXPECT_EQ(t.error().text(), "parsing time \"" + out +
                                    "\": instant out of range (1677-09-21T00:12:43.145224192Z to "
                                    "2262-04-11T23:47:16.854775807Z)");
    // A marker value, to show that a failed parse leaves the output alone.
    int64_t n = 42;
    EXPECT_FALSE(parseRfc3339Nanos(out, n)) << out;
    EXPECT_EQ(n, 42) << out;
  }
}

}  // namespace base
