// Text forms that match Go's fmt verbs, for messages that users and stored
// dashboards see exactly as the Go ecosystem writes them.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Decodes the UTF-8 sequence at s[i] into r; returns its length, or 0 when
// the bytes there are not valid UTF-8.
size_t decodeRune(std::string_view s, size_t i, char32_t& r);

// Go's %q of a string: double-quoted, with backslash escapes for quotes,
// backslashes, control and non-printable characters and invalid UTF-8;
// printable UTF-8 is kept as is.
std::string quote(std::string_view s);

bool isValidUtf8(std::string_view s);

// s with every byte that does not start valid UTF-8 replaced by U+FFFD, as
// Go's JSON decoder does; protocol strings must be valid UTF-8.
std::string toValidUtf8(std::string_view s);

// What an error text may quote of a body or URL: enough to see what went
// wrong, never megabytes in a log line or a gRPC status.
inline constexpr size_t kQuoteLimit = 4096;

// s when it has at most max bytes; else its first max bytes or fewer (never
// splitting a UTF-8 sequence) and "... (N bytes in all)".
std::string clipText(std::string_view s, size_t max = kQuoteLimit);

// ASCII case-insensitive equality, the fallback of Go's JSON key matching.
bool equalFold(std::string_view a, std::string_view b);

// A JSON library's error text without its "[json.exception.<kind>.<n>] "
// tag: the rest reads like Go's decoder and encoder errors.
std::string_view jsonErrorText(std::string_view what);

// The kinds of JSON value, and Go's names for them in decoder errors
// ("cannot unmarshal bool into ...").
enum class JsonKind { Null, Bool, Number, String, Array, Object };
std::string_view goKindName(JsonKind kind);

// The kind of a JSON library's value (nlohmann's, by its is_* tests).
template <class Json>
JsonKind jsonKindOf(const Json& v) {
  if (v.is_null()) return JsonKind::Null;
  if (v.is_boolean()) return JsonKind::Bool;
  if (v.is_string()) return JsonKind::String;
  if (v.is_array()) return JsonKind::Array;
  if (v.is_object()) return JsonKind::Object;
  return JsonKind::Number;
}

// Go's %v of a list of strings: "[a b c]".
std::string listText(std::span<const std::string> items);
std::string listText(std::span<const std::string_view> items);

// Go's strconv.FormatFloat(v, 'f', -1, bits): the shortest digits that read
// back to v, written without an exponent (1e21 as 1000000000000000000000,
// float 0.1 as 0.1); "NaN", "+Inf", "-Inf".
void appendFloatPlain(std::string& out, double v);
void appendFloatPlain(std::string& out, float v);

// Go's %v of a float64 (%g, shortest digits): an exponent below 1e-4 and
// from 1e+06 on ("1e+06", "1e-05"), else plain; "NaN", "+Inf", "-Inf".
void appendFloatV(std::string& out, double v);

}  // namespace base
