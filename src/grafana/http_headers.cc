/*
 * Merges two header lists down to one entry per name, looks a name up in a list, and scans text
 * for control characters, with names matched by ASCII case folding throughout.
 */
#include "grafana/http_headers.h"

#include <algorithm>
#include <map>

#include "base/go_text.h"

namespace grafana {

namespace {

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The ordering that goes with base::equalFold.
struct FoldLess {
  bool operator()(std::string_view a, std::string_view b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return asciiLower(x) < asciiLower(y); });
  }
};

}  // namespace

std::vector<Header> mergeHeaders(std::span<const Header> first, std::span<const Header> then) {
  const size_t n = first.size() + then.size();
  auto at = [&](size_t i) -> const Header& { return i < first.size() ? first[i] : then[i - first.size()]; };
  // Only the last entry of a name survives, at its own position.
  std::map<std::string_view, size_t, FoldLess> last;
  // Assigning keeps the first spelling as key and changes only the index: for A, B, a the map ends
  // with A at 2 and B at 1, so the second pass skips index 0 and yields B, a.
  for (size_t i = 0; i < n; ++i) last.insert_or_assign(at(i).first, i);
  std::vector<Header> merged;
  merged.reserve(last.size());
  for (size_t i = 0; i < n; ++i)
    if (last.find(at(i).first)->second == i) merged.push_back(at(i));
  return merged;
}

bool hasHeader(std::span<const Header> headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return base::equalFold(h.first, name); });
}

bool validHeaderText(std::string_view text) {
  // Taken as unsigned, since bytes from 0x80 up, as in UTF-8, could otherwise be negative and
  // count as control characters.
  return std::none_of(text.begin(), text.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

}  // namespace grafana
