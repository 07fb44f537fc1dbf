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

// Go's %v of a list of strings: "[a b c]".
std::string listText(std::span<const std::string> items);
std::string listText(std::span<const std::string_view> items);

}  // namespace base
