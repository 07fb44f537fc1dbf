// What the page decoders of the service's records (list pages and data
// pages) share: Go's syntax check of a whole page with Go's error texts,
// Go's names of JSON types, and Go's reading of string escapes, over
// simdjson's On-Demand reader.
//
// The reader does not validate what it skips, so every decoder runs
// checkJsonSyntax first; the string helpers then rely on that check and on
// simdjson's padding after the text. Pure functions, safe from any thread;
// errors are returned, never thrown.
#pragma once

#include <string>
#include <string_view>

#include <simdjson.h>

#include "base/error.h"

namespace kivo {

// Go's syntax check of a whole JSON text, with Go's error texts ("invalid
// character 'x' after top-level value", "unexpected end of JSON input").
// One pass, strings in 16-byte steps.
base::Status checkJsonSyntax(std::string_view text);

// The end of the JSON number that starts at p (-?int frac? exp?, by the
// grammar); null when none starts there.
const char* jsonNumberEnd(const char* p, const char* end);

// A token's text without the white space that simdjson's raw tokens carry
// after it.
std::string_view trimJsonSpace(std::string_view token);

// A failure of simdjson's reader itself, in our words, never the library's:
// after the syntax check only its limits remain (nesting, size).
std::string_view readerErrorText(simdjson::error_code e);
inline base::Status readerError(simdjson::error_code e) { return base::fail(std::string(readerErrorText(e))); }

// Go's name of a JSON type in decoder errors ("cannot unmarshal bool into
// ...").
std::string_view jsonTypeName(simdjson::ondemand::json_type type);

// The text of a string whose raw form starts just past its opening quote,
// in a checked page with at least 16 bytes of padding after the text. A
// string without escapes is returned as a view of the page; otherwise the
// text is built in scratch.
std::string_view jsonStringText(const char* raw, std::string& scratch);

// Appends the characters between the quotes of a checked JSON string,
// unescaped as Go does: simdjson refuses a lone surrogate escape, Go reads
// it as U+FFFD (and leaves the escape after it to stand on its own).
void appendJsonUnescaped(std::string_view inner, std::string& out);

}  // namespace kivo
