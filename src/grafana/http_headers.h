// The header fields of an outgoing request: merging the caller's headers with
// the configured ones, and the checks made before anything is sent.
//
// Pure functions over values; safe from any thread. Names compare ASCII
// case-insensitively, as HTTP header names do.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace grafana {

using Header = std::pair<std::string, std::string>;

// `first` followed by `then`, where each entry replaces every earlier entry of
// its name and takes its place after the others: a configured header
// overrides the caller's, and a later setting overrides an earlier one.
// O(n log n) in the number of entries.
std::vector<Header> mergeHeaders(std::span<const Header> first, std::span<const Header> then);

bool hasHeader(std::span<const Header> headers, std::string_view name);

// No control characters but the tab: anything else could end the line and
// smuggle in another header.
bool validHeaderText(std::string_view text);

}  // namespace grafana
