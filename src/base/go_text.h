// Text forms that match Go's fmt verbs, for messages that users and stored
// dashboards see exactly as the Go ecosystem writes them.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Go's %q of a string: double-quoted, with backslash escapes for quotes,
// backslashes, control and non-printable characters and invalid UTF-8;
// printable UTF-8 is kept as is.
std::string quote(std::string_view s);

// Go's %v of a list of strings: "[a b c]".
std::string listText(std::span<const std::string> items);
std::string listText(std::span<const std::string_view> items);

}  // namespace base
