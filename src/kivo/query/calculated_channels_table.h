// The calculated-channel table: for every planned combination of a
// calculated channel, the key sent to the service as its "channelKey" and the
// channels chosen for its references. The planner fills it; the frame
// builders read it to name a calculated series and label its references.
//
// A plain value: build it on one thread, then read it from any number.
// Lookups are by exact key.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo {

// One resolved input of a calculated channel.
struct expressionChannelReference {
  std::string ChannelReference;  // the name the expression uses
  std::string ChannelId;
  std::string ChannelName;
  bool operator==(const expressionChannelReference&) const = default;
};

// One planned combination: the calculated channel's name and, in the order of
// its references, the channel chosen for each.
struct calculatedChannelKey {
  std::string channelName;
  std::vector<expressionChannelReference> channelReferences;
  bool operator==(const calculatedChannelKey&) const = default;
};

// Key -> combination, kept as one vector sorted by key (ascending bytes),
// with unique keys.
class CalculatedChannelTable {
 public:
  using Entry = std::pair<std::string, calculatedChannelKey>;

  CalculatedChannelTable() = default;
  // Entries in any order; of entries with equal keys the last one stays.
  explicit CalculatedChannelTable(std::vector<Entry> entries);

  // The combination under exactly this key, or nullptr.
  const calculatedChannelKey* find(std::string_view key) const;

  // Adds the entries of `later`; where both hold a key, later's entry wins.
  void merge(CalculatedChannelTable later);

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  // In ascending key order.
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  bool operator==(const CalculatedChannelTable&) const = default;

 private:
  std::vector<Entry> entries_;
};

}  // namespace kivo
