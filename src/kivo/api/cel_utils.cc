/*
 * Turns a field name and its values into the text of one CEL comparison. In, Equals and MatchRegex
 * pass text through the same escape helper before placing it between single quotes, and they keep
 * no state between calls.
 */
#include "kivo/api/cel_utils.h"

#include <fmt/format.h>

namespace kivo::celUtils {

namespace {

// Backslashes first, so that the backslash added before a quote stays single.
std::string escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string In(std::string_view field, std::span<const std::string> values) {
  if (values.empty()) return "";
  std::string list;
  for (const auto& v : values) {
    // A non-empty list means a value was already written, because even an empty value adds its two
    // quotes: "" and "b" give '','b'.
    if (!list.empty()) list += ',';
    list.append("'").append(escape(v)).append("'");
  }
  return fmt::format("{} in [{}]", field, list);
}

std::string Equals(std::string_view field, Value value) {
  return std::visit(
      [&](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return fmt::format("{} == null", field);
        } else if constexpr (std::is_same_v<V, std::string_view>) {
          return fmt::format("{} == '{}'", field, escape(v));
        } else {
          return fmt::format("{} == {}", field, v);
        }
      },
      value);
}

std::string MatchRegex(std::string_view field, std::string_view pattern) {
  return fmt::format("{}.matches('{}')", field, escape(pattern));
}

}  // namespace kivo::celUtils
