#include "kivo/records/page_json.h"

#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "base/go_text.h"

namespace kivo {

namespace {

// The first quote, backslash or control byte of a string from p on, in
// 16-byte steps (while a step starts at or before `last`, if bounded); else
// where the steps stopped. Strings are most of a page's bytes.
template <bool kBounded>
const unsigned char* skipPlainBytes(const unsigned char* p, const unsigned char* last = nullptr) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
  for (; !kBounded || p <= last; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
    if (int mask = _mm_movemask_epi8(special)) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#else
  (void)last;
#endif
  return p;
}

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's encoding/json scanner, reproduced for its verdict and its texts, but
// walking runs of string bytes instead of stepping a state machine per byte.
// The end of the text reads as one space, as in Go's scanner, so that "tru"
// fails on ' ' while "[1," is an unexpected end. The steps return false on
// the first error and leave its byte and context behind; the position stays
// in a local of run() so that it can live in a register.
class SyntaxCheck {
 public:
  explicit SyntaxCheck(std::string_view text)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())), end_(begin_ + text.size()) {}

  base::Status run() {
    if (walk(begin_)) return {};
    if (!context_) return base::fail("unexpected end of JSON input");
    return base::fail(fmt::format("invalid character {} {}", quoteByte(byte_), context_));
  }

 private:
  using Ptr = const unsigned char*;
  static constexpr size_t kMaxDepth = 10000;  // Go's limit of nesting

  bool walk(Ptr p) {
    std::string open;  // 'o' or 'a' per enclosing object or array
    for (;;) {
      // At the start of a value.
      skipSpace(p);
      if (p == end_) return unexpectedEnd();
      const unsigned char c = *p;
      if (c == '{' && open.size() < kMaxDepth && compactPoint(p)) {
        // a whole point, as the service writes them
      } else if (c == '"') {
        if (!string(p)) return false;
      } else if (c == '{' || c == '[') {
        if (open.size() == kMaxDepth) return invalid(c, "exceeded max depth");
        ++p;
        skipSpace(p);
        if (p == end_) return unexpectedEnd();
        if (*p == (c == '{' ? '}' : ']')) {
          ++p;
        } else {
          open += c == '{' ? 'o' : 'a';
          if (c == '{' && !key(p)) return false;
          continue;
        }
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!number(p)) return false;
      } else if (c == 't') {
        if (!literal(p, "true")) return false;
      } else if (c == 'f') {
        if (!literal(p, "false")) return false;
      } else if (c == 'n') {
        if (!literal(p, "null")) return false;
      } else {
        return invalid(c, "looking for beginning of value");
      }
      // After a value: close containers until one wants another value.
      for (;;) {
        skipSpace(p);
        if (open.empty()) return p == end_ || invalid(*p, "after top-level value");
        if (p == end_) return unexpectedEnd();
        const unsigned char d = *p++;
        if (open.back() == 'o') {
          if (d == ',') {
            if (!key(p)) return false;
            break;
          }
          if (d != '}') return invalid(d, "after object key:value pair");
        } else {
          if (d == ',') break;
          if (d != ']') return invalid(d, "after array element");
        }
        open.pop_back();
      }
    }
  }

  unsigned char at(Ptr p) const { return p < end_ ? *p : ' '; }

  static bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

  // The end of the string whose content starts at q, if it has no escape.
  Ptr plainStringEnd(Ptr q) const {
    if (end_ - q >= 16) q = skipPlainBytes<true>(q, end_ - 16);
    while (q < end_ && *q != '"' && *q != '\\' && *q >= 0x20) ++q;
    return q < end_ && *q == '"' ? q + 1 : nullptr;
  }

  // A point as the service writes it, {"timestamp":"...","value":<scalar>}
  // without blanks or escapes, taken in one step; anything else leaves p
  // where it is for the general steps. It accepts only valid JSON.
  bool compactPoint(Ptr& p) const {
    static constexpr std::string_view kTime = R"({"timestamp":")", kValue = R"(","value":)";
    auto startsWith = [&](Ptr q, std::string_view s) {
      return size_t(end_ - q) >= s.size() && std::memcmp(q, s.data(), s.size()) == 0;
    };
    if (!startsWith(p, kTime)) return false;
    Ptr q = plainStringEnd(p + kTime.size());
    if (!q || !startsWith(q - 1, kValue)) return false;
    q += kValue.size() - 1;
    if (q == end_) return false;
    if (*q == '"') {
      q = plainStringEnd(q + 1);
    } else if (*q == '-' || isDigit(*q)) {
      q = reinterpret_cast<Ptr>(jsonNumberEnd(reinterpret_cast<const char*>(q), reinterpret_cast<const char*>(end_)));
    } else {
      Ptr literalEnd = nullptr;
      for (std::string_view word : {"true", "false", "null"})
        if (startsWith(q, word)) literalEnd = q + word.size();
      q = literalEnd;
    }
    if (!q || q == end_ || *q != '}') return false;
    p = q + 1;
    return true;
  }

  void skipSpace(Ptr& p) const {
    while (p < end_ && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  }

  // An object key and its colon.
  bool key(Ptr& p) {
    skipSpace(p);
    if (p == end_) return unexpectedEnd();
    if (*p != '"') return invalid(*p, "looking for beginning of object key string");
    if (!string(p)) return false;
    skipSpace(p);
    if (p == end_) return unexpectedEnd();
    if (*p != ':') return invalid(*p, "after object key");
    ++p;
    return true;
  }

  // Bytes of 0x80 and above pass: Go checks UTF-8 only when it unquotes.
  bool string(Ptr& p) {
    ++p;
    for (;;) {
      if (end_ - p >= 16) p = skipPlainBytes<true>(p, end_ - 16);
      while (p < end_ && *p != '"' && *p != '\\' && *p >= 0x20) ++p;
      if (p == end_) return unexpectedEnd();
      const unsigned char c = *p++;
      if (c == '"') return true;
      if (c != '\\') return invalid(c, "in string literal");
      switch (const unsigned char e = at(p)) {
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
        case '\\':
        case '/':
        case '"': ++p; break;
        case 'u':
          ++p;
          for (int i = 0; i < 4; ++i, ++p)
            if (hexValue(at(p)) < 0) return invalid(at(p), "in \\u hexadecimal character escape");
          break;
        default: return invalid(e, "in string escape code");
      }
    }
  }

  void digits(Ptr& p) const {
    while (p < end_ && *p >= '0' && *p <= '9') ++p;
  }

  bool number(Ptr& p) {
    if (*p == '-') {
      ++p;
      if (at(p) < '0' || at(p) > '9') return invalid(at(p), "in numeric literal");
    }
    if (*p++ != '0') digits(p);  // no digits after a leading zero
    if (at(p) == '.') {
      ++p;
      if (at(p) < '0' || at(p) > '9') return invalid(at(p), "after decimal point in numeric literal");
      digits(p);
    }
    if (at(p) == 'e' || at(p) == 'E') {
      ++p;
      if (at(p) == '+' || at(p) == '-') ++p;
      if (at(p) < '0' || at(p) > '9') return invalid(at(p), "in exponent of numeric literal");
      digits(p);
    }
    return true;
  }

  bool literal(Ptr& p, std::string_view word) {
    for (size_t i = 1; i < word.size(); ++i) {
      ++p;
      if (at(p) != word[i]) {
        contextText_ = fmt::format("in literal {} (expecting '{}')", word, word[i]);
        return invalid(at(p), contextText_.c_str());
      }
    }
    ++p;
    return true;
  }

  bool unexpectedEnd() {
    context_ = {};
    return false;
  }

  bool invalid(unsigned char c, const char* context) {
    byte_ = c;
    context_ = context;
    return false;
  }

  // Go shows the byte as the rune of the same value, in single quotes.
  static std::string quoteByte(unsigned char c) {
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    const char utf8[2] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    std::string shown = c < 0x80 ? base::quote(std::string(1, static_cast<char>(c))) : base::quote({utf8, 2});
    shown.front() = shown.back() = '\'';
    return shown;
  }

  const Ptr begin_;
  const Ptr end_;
  unsigned char byte_ = 0;
  const char* context_ = nullptr;  // null: the text ended too soon
  std::string contextText_;
};

void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

char32_t hex4(std::string_view s, size_t i) {
  char32_t r = 0;
  for (size_t k = i; k < i + 4; ++k) r = (r << 4) | static_cast<char32_t>(hexValue(static_cast<unsigned char>(s[k])));
  return r;
}

}  // namespace

base::Status checkJsonSyntax(std::string_view text) { return SyntaxCheck(text).run(); }

std::string_view jsonTypeName(simdjson::ondemand::json_type type) {
  using simdjson::ondemand::json_type;
  switch (type) {
    case json_type::array: return "array";
    case json_type::object: return "object";
    case json_type::number: return "number";
    case json_type::string: return "string";
    case json_type::boolean: return "bool";
    case json_type::null: return "null";
  }
  return "value";
}

void appendJsonUnescaped(std::string_view s, std::string& out) {
  out.reserve(out.size() + s.size());  // escapes only ever shrink
  for (size_t i = 0;;) {
    const size_t slash = s.find('\\', i);
    out.append(s.substr(i, slash - i));
    if (slash == std::string_view::npos) return;
    const char e = s[slash + 1];
    i = slash + 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        char32_t r = hex4(s, i);
        i += 4;
        if (r >= 0xD800 && r < 0xE000) {
          char32_t low;
          if (r < 0xDC00 && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u' && (low = hex4(s, i + 2)) >= 0xDC00 &&
              low < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          } else {
            r = 0xFFFD;
          }
        }
        appendUtf8(out, r);
        break;
      }
      default: out += e;  // '"', '\\' or '/'
    }
  }
}

// The page is checked and padded, so the closing quote is there and the
// 16-byte steps that end past it stay inside the padding.
std::string_view readerErrorText(simdjson::error_code e) {
  switch (e) {
    case simdjson::DEPTH_ERROR: return "exceeded max depth";
    case simdjson::CAPACITY: return "JSON text too large";
    default: return "malformed JSON";
  }
}

std::string_view jsonStringText(const char* raw, std::string& scratch) {
  auto p = reinterpret_cast<const unsigned char*>(raw);
  bool escaped = false;
  for (;;) {
    p = skipPlainBytes<false>(p);
    while (*p != '"' && *p != '\\') ++p;  // without SSE2; control bytes were refused
    if (*p == '"') break;
    escaped = true;
    p += 2;
  }
  const std::string_view text(raw, reinterpret_cast<const char*>(p) - raw);
  if (!escaped) return text;
  scratch.clear();
  appendJsonUnescaped(text, scratch);
  return scratch;
}

const char* jsonNumberEnd(const char* p, const char* end) {
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  if (p < end && *p == '-') ++p;
  if (p == end || !isDigit(*p)) return nullptr;
  if (*p++ != '0')
    while (p < end && isDigit(*p)) ++p;
  if (p < end && *p == '.') {
    if (++p == end || !isDigit(*p)) return nullptr;
    while (p < end && isDigit(*p)) ++p;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    if (++p < end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !isDigit(*p)) return nullptr;
    while (p < end && isDigit(*p)) ++p;
  }
  return p;
}

std::string_view trimJsonSpace(std::string_view token) {
  while (!token.empty() &&
         (token.back() == ' ' || token.back() == '\n' || token.back() == '\r' || token.back() == '\t'))
    token.remove_suffix(1);
  return token;
}

}  // namespace kivo
