/*
 * Converts between RFC 3339 text and nanoseconds since the Unix epoch, using integer arithmetic
 * only. Parsing checks the fixed layout first, then the ranges, then the optional fraction and the
 * required zone, and combines them through a day count. Formatting splits the instant into day and
 * time of day, caches the text of the last day per thread, and writes in UTC.
 */
#include "sim_time.h"

#include <algorithm>
#include <array>
#include <climits>

namespace kivo::sim {
namespace {

// Days since 1970-01-01 for a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the year before, which puts the leap day at the very
  // end of a year.
  y -= m <= 2;
  // Rounds down for negative years too: -1 belongs to era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of a year that starts on 1 March, which is 0; 1 January is 306. Adding -3 to an unsigned
  // month wraps round to the right result.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the era is 4 and doe is 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of daysFromCivil. Day 0 gives yoe 369, doy 306 and mp 10, hence month 1, day 1 and,
// with the extra year for January and February, 1970.
Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table; parseRfc3339 tests the month before it calls
// this.
unsigned daysInMonth(std::int64_t y, unsigned m) {
  static constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly n decimal digits at text[pos].
bool digits(std::string_view text, std::size_t pos, std::size_t n, int& out) {
  // On failure, here or at a character that is not a digit, out is left untouched.
  if (pos + n > text.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// Needs v below 100; a larger value would give a character that is not a digit.
char* put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

}  // namespace

std::optional<Nanos> parseRfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The size test must precede the indexing: 19 characters of date and time plus at least one for
  // the zone.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  // These are the whole years that 64-bit nanoseconds can hold. A leap second written as 60 is
  // refused.
  if (year < 1678 || year > 2261 || month < 1 || month > 12 || day < 1 ||
      static_cast<unsigned>(day) > daysInMonth(year, month) || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  Nanos fraction = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t n = 0;
    Nanos scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // A tenth digit is an error rather than being rounded away. For ".25" the sum is 200000000 +
      // 50000000.
      if (n == 9) return std::nullopt;
      fraction += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
      ++n;
    }
    if (n == 0) return std::nullopt;
  }
  Nanos offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // Checks that the colon's position exists before reading it; digits() checks its own bounds.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // Local time is ahead of UTC for "+", so the offset is subtracted at the end: 12:00+02:00 is
    // 10:00Z.
    offset = (oh * 3600 + om * 60) * kNanosPerSecond * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Text after the zone makes the whole input invalid.
  if (pos != s.size()) return std::nullopt;
  const std::int64_t days = daysFromCivil(year, month, day);
  const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second;
  // The year bounds keep this inside the range of Nanos.
  return secs * kNanosPerSecond + fraction - offset;
}

void appendRfc3339(std::string& out, Nanos t) {
  // Rounding down keeps the fraction positive before 1970: t = -1 gives second -1 and 999999999
  // ns, written as 1969-12-31T23:59:59.999999999Z.
  const std::int64_t secs = floorDiv(t, kNanosPerSecond);
  std::int64_t frac = t - secs * kNanosPerSecond;
  const std::int64_t days = floorDiv(secs, 86400);
  const std::int64_t sod = secs - days * 86400;

  // Points of one answer mostly share their day: keep its text.
  struct DayText {
    // No instant falls on this day number, so the first call on a thread always fills the text.
    std::int64_t days = INT64_MIN;
    char text[11];
  };
  // One cache per thread, so no lock is needed.
  thread_local DayText day;
  if (day.days != days) {
    const Civil c = civilFromDays(days);
    const auto y = static_cast<unsigned>(c.year);
    char* d = day.text;
    d = put2(d, y / 100);
    d = put2(d, y % 100);
    *d++ = '-';
    d = put2(d, c.month);
    *d++ = '-';
    d = put2(d, c.day);
    *d = 'T';
    day.days = days;
  }

  // The longest text takes 30 characters: 11 for the date and "T", 8 for the time, 10 for the
  // fraction and 1 for "Z".
  char buf[40];
  char* p = std::copy(day.text, day.text + sizeof day.text, buf);
  p = put2(p, static_cast<unsigned>(sod / 3600));
  *p++ = ':';
  p = put2(p, static_cast<unsigned>(sod / 60 % 60));
  *p++ = ':';
  p = put2(p, static_cast<unsigned>(sod % 60));
  if (frac != 0) {
    *p++ = '.';
    char digitsBuf[9];
    // Filled from the right so that leading zeros survive: 5000000 ns becomes "005000000" and,
    // once trimmed, ".005". As frac is not zero, the trimming stops at a digit.
    for (int i = 8; i >= 0; --i) {
      digitsBuf[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    int n = 9;
    while (digitsBuf[n - 1] == '0') --n;
    for (int i = 0; i < n; ++i) *p++ = digitsBuf[i];
  }
  *p++ = 'Z';
  out.append(buf, p);
}

std::string formatRfc3339(Nanos t) {
  std::string out;
  appendRfc3339(out, t);
  return out;
}

}  // namespace kivo::sim
