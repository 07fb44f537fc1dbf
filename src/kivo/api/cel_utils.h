// Builders of the service's CEL filter terms: one comparison each.
//
// Values come from queries and dashboard variables and always go inside
// single-quoted CEL string literals, escaped so that no value can end its
// literal early; field names are constants of the caller and are written
// as they are. Callers join the terms with " && " or " || " themselves.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace kivo::celUtils {

// "field in ['a','b']" in list order, duplicates kept; "" for an empty list,
// which is no expression at all and must not be sent as a filter term.
std::string In(std::string_view field, std::span<const std::string> values);

// A value for Equals: absent (written null), text, integer or boolean.
using Value = std::variant<std::monostate, std::string_view, int64_t, bool>;

// "field == 'text'", "field == null", "field == 42", "field == true".
std::string Equals(std::string_view field, Value value);

// "field.matches('pattern')": each backslash of the pattern reaches the
// service's regular-expression engine as one backslash.
std::string MatchRegex(std::string_view field, std::string_view pattern);

}  // namespace kivo::celUtils
