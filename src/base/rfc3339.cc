/*
 * Turns RFC 3339 text into nanoseconds since 1970 plus a zone offset, and back. Both public
 * parsers run one routine that checks the layout, converts date and time to seconds, subtracts the
 * offset and rejects an instant int64 nanoseconds cannot hold; they differ in how they report
 * failure. Both formatters share another routine, which adds the offset and splits the result into
 * date, time and fraction. The only state kept between calls is a per-thread record of the last
 * valid date.
 */
#include "base/rfc3339.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/go_text.h"

namespace base {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// The instants an int64 of nanoseconds holds, as whole seconds (rounded down)
// and the nanoseconds past them: 1677-09-21T00:12:43.145224192Z to
// 2262-04-11T23:47:16.854775807Z.
constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / kNanosPerSecond;
constexpr int64_t kMaxSecondNanos = std::numeric_limits<int64_t>::max() % kNanosPerSecond;
// Division truncates toward zero, giving -9223372036 with remainder -854775808. Moving one second
// across gives -9223372037 and 145224192, so the nanoseconds are non-negative like the parsed
// fraction they are compared with.
constexpr int64_t kMinSeconds = std::numeric_limits<int64_t>::min() / kNanosPerSecond - 1;
constexpr int64_t kMinSecondNanos = std::numeric_limits<int64_t>::min() % kNanosPerSecond + kNanosPerSecond;

enum class Parsed { Ok, Malformed, OutOfRange };

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day comes last and month lengths follow one formula.
  // 1970-01-01 becomes day 306 of year 1969: era 4 contributes 584388 days, doe is 135080, and
  // their sum less 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Undoes daysFromCivil. The shift makes 0000-03-01 day 0, and the era is rounded down so that
  // doe stays non-negative for earlier dates too.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

// Reads exactly n decimal digits; out is written only on success.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    // A character below '0' wraps to a large unsigned value, so one comparison rejects both sides.
    unsigned c = static_cast<unsigned char>(s[i]) - '0';
    if (c > 9) return false;
    v = v * 10 + static_cast<int>(c);
  }
  out = v;
  return true;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// The date of the last text parsed on this thread: the instants of a
// series mostly share their day, so its checks and arithmetic run once.
struct LastDate {
  // Tells an unused record from a text starting with ten NUL bytes, which would match the zeroed
  // buffer.
  bool set = false;
  char text[10] = {};
  int64_t days = 0;
};
thread_local LastDate lastDate;

Parsed parse(std::string_view s, Time& t) {
  int h, mi, sec;
  // Twenty characters is the shortest form, ending in "Z". Testing the size first keeps the fixed
  // positions and the ten-byte comparison below inside the text.
  if (s.size() < 20 || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, sec) || h > 23 || mi > 59 || sec > 59)
    return Parsed::Malformed;
  int64_t days = lastDate.days;
  // A match skips the date checks, which is sound because a date is stored only after passing
  // them.
  if (!lastDate.set || std::memcmp(s.data(), lastDate.text, 10) != 0) {
    int y, mo, d;
    if (!digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' || !digits(s, 8, 2, d) || mo < 1 ||
        mo > 12 || d < 1 || d > daysIn(y, mo))
      return Parsed::Malformed;
    days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    std::memcpy(lastDate.text, s.data(), 10);
    lastDate.days = days;
    lastDate.set = true;
  }
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    // Nanoseconds per unit of the first fraction digit: ".12" adds 100000000 and 20000000. After
    // nine digits this is 0, so further digits are consumed but add nothing.
    int64_t scale = 100'000'000;
    while (i < s.size() && static_cast<unsigned>(s[i] - '0') <= 9) {
      frac += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return Parsed::Malformed;
  }
  if (i >= s.size()) return Parsed::Malformed;
  int offset = 0;
  if (s[i] == 'Z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59)
      return Parsed::Malformed;
    // "+02:00" gives 7200 and "-05:30" gives -19800; subtracting this from the local time yields
    // UTC.
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return Parsed::Malformed;
  }
  if (i != s.size()) return Parsed::Malformed;
  // Years 0000-9999 and the offset keep the seconds far inside int64; only
  // the step to nanoseconds can leave it.
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + sec - offset;
  if (secs > kMaxSeconds || (secs == kMaxSeconds && frac > kMaxSecondNanos) || secs < kMinSeconds ||
      (secs == kMinSeconds && frac < kMinSecondNanos))
    return Parsed::OutOfRange;
  // In range the result is exact; unsigned arithmetic only spares the
  // intermediate product at the lowest second from overflowing.
  t.unixNanos = static_cast<int64_t>(static_cast<uint64_t>(secs) * kNanosPerSecond + static_cast<uint64_t>(frac));
  t.offsetSeconds = offset;
  return Parsed::Ok;
}

}  // namespace

Result<Time> parseRfc3339(std::string_view text) {
  Time t;
  switch (parse(text, t)) {
    case Parsed::Ok: return t;
    case Parsed::OutOfRange:
      return fail(fmt::format(
          "parsing time {}: instant out of range (1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z)",
          quote(text)));
    case Parsed::Malformed: break;
  }
  return fail(fmt::format("parsing time {} as \"2006-01-02T15:04:05Z07:00\": cannot parse", quote(text)));
}

// On failure unixNanos keeps its old value.
bool parseRfc3339Nanos(std::string_view text, int64_t& unixNanos) {
  Time t;
  if (parse(text, t) != Parsed::Ok) return false;
  unixNanos = t.unixNanos;
  return true;
}

static std::string format(Time t, int fixedDigits, bool trim) {
  // The offset applies to whole seconds: added to the nanoseconds it could
  // leave int64 at either end of the range.
  int64_t secs = t.unixNanos / kNanosPerSecond;
  int64_t nanos = t.unixNanos % kNanosPerSecond;
  // Rounds down instead of toward zero: -1 ns becomes second -1 plus 999999999 ns.
  if (nanos < 0) nanos += kNanosPerSecond, --secs;
  secs += t.offsetSeconds;
  int64_t days = secs / 86400;
  int64_t sod = secs % 86400;
  // The same for days: second -1 is day -1 at 86399 seconds, which prints as 23:59:59.
  if (sod < 0) sod += 86400, --days;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  char buf[64];
  char* p = fmt::format_to(buf, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, sod / 3600, sod / 60 % 60, sod % 60);
  if (fixedDigits > 0 || (trim && nanos != 0)) {
    char fr[10];
    fmt::format_to(fr, "{:09}", nanos);
    // Digits beyond the requested count are cut off, not rounded.
    int n = std::min(fixedDigits, 9);
    if (trim) {
      n = 9;
      while (n > 0 && fr[n - 1] == '0') --n;
    }
    *p++ = '.';
    for (int k = 0; k < n; ++k) *p++ = fr[k];
  }
  if (t.offsetSeconds == 0) {
    *p++ = 'Z';
  } else {
    int off = t.offsetSeconds;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    p = fmt::format_to(p, "{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
  }
  return std::string(buf, p);
}

std::string formatRfc3339Nano(Time t) { return format(t, 0, true); }
std::string formatRfc3339Fixed(Time t, int digits) { return format(t, digits, false); }

}  // namespace base
