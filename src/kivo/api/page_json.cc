#include "kivo/api/page_json.h"

namespace kivo {

namespace {

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

// Needs four hex digits at i; hexValue's -1 for other characters is not looked at here.
char32_t hex4(std::string_view s, size_t i) {
  char32_t r = 0;
  for (size_t k = i; k < i + 4; ++k) r = (r << 4) | static_cast<char32_t>(hexValue(static_cast<unsigned char>(s[k])));
  return r;
}

// A lone surrogate reads as U+FFFD and leaves the escape after it to stand
// on its own.
void appendUnescaped(std::string_view s, std::string& out) {
  for (size_t i = 0;;) {
    const size_t slash = s.find('\\', i);
    // On the last run slash is npos and the length is huge, which substr cuts to the end of s.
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
          // The length test comes first, so that a high surrogate at the end of the string does
          // not read past it.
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

}  // namespace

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

// The result may point into the page or into scratch, so it holds only until either one changes;
// copy it before reusing scratch.
std::string_view jsonStringText(const char* raw, std::string& scratch) {
  const char* p = raw;
  bool escaped = false;
  for (; *p != '"'; ++p) {
    if (*p == '\\') {
      escaped = true;
      // Steps over the escaped character, so that \" does not end the string.
      ++p;
    }
  }
  if (!escaped) return {raw, static_cast<size_t>(p - raw)};
  scratch.clear();
  appendUnescaped({raw, static_cast<size_t>(p - raw)}, scratch);
  return scratch;
}

}  // namespace kivo
