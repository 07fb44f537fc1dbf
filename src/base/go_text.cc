/*
 * Produces text in the forms Go gives it: quoted strings, lists, JSON kind names and
 * floating-point numbers, with UTF-8 checks and clipping beside them. The string half rests on
 * decodeRune, which quote uses directly and the validity functions use through nextInvalid. The
 * number half takes the shortest round-trip digits from shortestScientific and lays them out,
 * after appendNonFinite has dealt with NaN and the infinities.
 */
#include "base/go_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <span>

namespace base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// Decodes the sequence at s[i] and returns its length in bytes, or 0 if it is not valid UTF-8, in
// which case r must not be used. The index i must lie inside s. For the bytes E2 82 AC, r goes
// from 0x2 to 0x82 to 0x20AC, and the result is 3.
size_t decodeRune(std::string_view s, size_t i, char32_t& r) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  size_t n;
  char32_t min;
  if (c < 0x80) {
    r = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(k) & 0x3F);
  }
  // The minimum refuses overlong forms: E0 80 80 decodes to 0, below 0x800. F4 90 80 80 would give
  // 0x110000, beyond the last code point, and surrogates are not valid in UTF-8.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

namespace {

// Go's unicode.IsPrint for the runes that matter in practice: controls,
// separators other than the ASCII space, format characters and
// non-characters are escaped.
bool isPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r <= 0x9F || r == 0xA0 || r == 0xAD) return false;
  if (r == 0x034F || r == 0x061C || r == 0x1680 || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xFFF0 && r <= 0xFFFB) return false;
  // Matches the last two code points of each plane, such as U+FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xE0000) return false;
  return true;
}

void appendEscapedRune(std::string& out, char32_t r) {
  if (r < 0x10000) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
  }
}

template <class T>
std::string joinList(std::span<const T> items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = decodeRune(s, i, r);
    // An invalid byte is escaped alone and decoding resumes at the next one, so no input byte is
    // lost.
    if (n == 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrint(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          out += "\\x";
          out += kHex[r >> 4];
          out += kHex[r & 0xF];
        } else {
          appendEscapedRune(out, r);
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

namespace {

// The index of the first byte at or after `from` that does not start valid
// UTF-8, or npos.
size_t nextInvalid(std::string_view s, size_t from) {
  for (size_t i = from; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t r;
    size_t n = decodeRune(s, i, r);
    if (n == 0) return i;
    i += n;
  }
  return std::string_view::npos;
}

}  // namespace

bool isValidUtf8(std::string_view s) { return nextInvalid(s, 0) == std::string_view::npos; }

// Puts one U+FFFD in place of each invalid byte, so two bad bytes in a row give two. Valid runs
// between them are copied whole.
std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  size_t valid = 0;  // start of the run of valid text not yet copied
  for (size_t bad; (bad = nextInvalid(s, valid)) != std::string_view::npos; valid = bad + 1) {
    out.append(s.substr(valid, bad - valid));
    out += "\xEF\xBF\xBD";
  }
  out.append(s.substr(valid));
  return out;
}

// Folds ASCII letters only; other bytes must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Drops a leading bracketed tag, as nlohmann::json puts before its messages. Text without a
// closing "] " comes back unchanged.
std::string_view jsonErrorText(std::string_view what) {
  if (what.starts_with('[')) {
    if (size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return what;
}

std::string_view goKindName(JsonKind kind) {
  switch (kind) {
    case JsonKind::Null: return "null";
    case JsonKind::Bool: return "bool";
    case JsonKind::Number: return "number";
    case JsonKind::String: return "string";
    case JsonKind::Array: return "array";
    case JsonKind::Object: return "object";
  }
  return "value";
}

std::string listText(std::span<const std::string> items) { return joinList(items); }
std::string listText(std::span<const std::string_view> items) { return joinList(items); }

namespace {

// Go's texts of NaN and the infinities; false for a finite value.
bool appendNonFinite(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    return false;
  }
  return true;
}

// The shortest round-trip digits of v as "[-]d[.ddd]e±XX", and the exponent.
template <class F>
std::string_view shortestScientific(F v, std::span<char, 64> buf, int& exp) {
  std::string_view text(buf.data(),
                        std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific).ptr);
  std::string_view exponent = text.substr(text.find('e') + 1);
  // from_chars does not accept a leading plus sign.
  if (exponent.starts_with('+')) exponent.remove_prefix(1);
  std::from_chars(exponent.data(), exponent.data() + exponent.size(), exp);
  return text;
}

// Asking the library for the shortest fixed form instead would print a large
// value's exact digits (2^70 as 1180591620717411303424, not
// 1180591620717411300000).
template <class F>
void appendPlain(std::string& out, F v) {
  if (appendNonFinite(out, v)) return;
  char buf[64];
  int exp = 0;
  std::string_view text = shortestScientific(v, buf, exp);
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const size_t e = text.find('e');
  const char first = text.front();
  // A single digit has no decimal point, as in 5e+00, where e is 1 and there is nothing to skip.
  const std::string_view rest = e > 1 ? text.substr(2, e - 2) : std::string_view();
  const int digits = 1 + static_cast<int>(rest.size());
  const int point = exp + 1;  // digits before the decimal point
  // 1.25e-03 has point -2, giving "0.", two zeros and 125: 0.00125.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += first;
    out += rest;
  } else if (point >= digits) {
    out += first;
    out += rest;
    out.append(static_cast<size_t>(point - digits), '0');
  } else {
    out += first;
    out += rest.substr(0, static_cast<size_t>(point - 1));
    out += '.';
    out += rest.substr(static_cast<size_t>(point - 1));
  }
}

}  // namespace

void appendFloatPlain(std::string& out, double v) { appendPlain(out, v); }
// Kept apart from the double overload so that 0.1f prints as 0.1, not with the extra digits it
// gains when widened.
void appendFloatPlain(std::string& out, float v) { appendPlain(out, v); }

void appendFloatV(std::string& out, double v) {
  if (appendNonFinite(out, v)) return;
  char buf[64];
  int exp = 0;
  std::string_view scientific = shortestScientific(v, buf, exp);
  // 123456 has exponent 5 and stays plain, while 1234567 becomes 1.234567e+06.
  if (exp < -4 || exp >= 6) {
    out += scientific;
    return;
  }
  // Overwrites buf, so the scientific view must not be read after this.
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed).ptr);
}

// The limit counts bytes of s, and the note comes on top of it. Clipping "a€b" (5 bytes) to 3
// would split the three-byte sign, so the cut moves back to 1 and gives "a... (5 bytes in all)".
std::string clipText(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t cut = max;
  // Back to the lead byte of a sequence the cut would split.
  for (size_t back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++back) --cut;
  std::string out(s.substr(0, cut));
  out += "... (" + std::to_string(s.size()) + " bytes in all)";
  return out;
}

}  // namespace base
