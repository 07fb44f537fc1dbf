// What the page decoders of the service's records share: Go's texts for
// JSON types and Go's reading of string escapes, over simdjson's On-Demand
// reader.
//
// Both work on a page that has passed checkJsonSyntax and carries simdjson's
// padding, so a string's closing quote and its escapes are known to be
// there. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include <simdjson.h>

namespace kivo {

// Go's name of a JSON type in decoder errors ("cannot unmarshal bool into
// ...").
std::string_view jsonTypeName(simdjson::ondemand::json_type type);

// The text of a string whose raw form starts just past its opening quote,
// unescaped as Go does: simdjson refuses a lone surrogate escape, Go reads
// it as U+FFFD. A string without escapes is returned as a view of the page;
// otherwise the text is built in scratch.
std::string_view jsonStringText(const char* raw, std::string& scratch);

}  // namespace kivo
