/*
 * Keeps the table as one vector sorted by key without duplicates, which both other operations
 * build on: find() searches it by halves and merge() walks two such vectors side by side. The
 * constructor sets up that order and merge() preserves it.
 */
#include "kivo/query/calculated_channels_table.h"

#include <algorithm>
#include <iterator>

namespace kivo {

namespace {

bool keyLess(const CalculatedChannelTable::Entry& a, const CalculatedChannelTable::Entry& b) {
  return a.first < b.first;
}

}  // namespace

CalculatedChannelTable::CalculatedChannelTable(std::vector<Entry> entries) {
  // Stable, so that equal keys keep their given order and the last can win.
  std::stable_sort(entries.begin(), entries.end(), keyLess);
  entries_.reserve(entries.size());
  for (Entry& e : entries) {
    // Sorting puts equal keys side by side, so comparing with the last kept entry is enough: k1,
    // k2 first, k2 second becomes k1, k2 second.
    if (!entries_.empty() && entries_.back().first == e.first)
      entries_.back() = std::move(e);
    else
      entries_.push_back(std::move(e));
  }
}

const calculatedChannelKey* CalculatedChannelTable::find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, std::string_view k) { return e.first < k; });
  if (it == entries_.end() || it->first != key) return nullptr;
  return &it->second;
}

void CalculatedChannelTable::merge(CalculatedChannelTable later) {
  if (later.empty()) return;
  if (entries_.empty()) {
    entries_ = std::move(later.entries_);
    return;
  }
  std::vector<Entry> merged;
  merged.reserve(entries_.size() + later.entries_.size());
  auto a = entries_.begin(), b = later.entries_.begin();
  while (a != entries_.end() && b != later.entries_.end()) {
    // Taking the smaller key each time keeps the result sorted; on equal keys both sides advance,
    // so the key appears once.
    if (a->first < b->first) {
      merged.push_back(std::move(*a++));
    } else {
      if (a->first == b->first) ++a;  // replaced by later's entry
      merged.push_back(std::move(*b++));
    }
  }
  // One side is used up by now, so at most one of these two moves adds entries.
  std::move(a, entries_.end(), std::back_inserter(merged));
  std::move(b, later.entries_.end(), std::back_inserter(merged));
  entries_ = std::move(merged);
}

}  // namespace kivo
