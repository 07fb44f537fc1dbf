// channelSearchKey: one channel name search, the channels of one asset whose
// name equals, or matches, a search term.
//
// The loading channel caches cache and share loads under the key's text form
// "[<asset ID>] <search term>", so two searches with that text are one.
#pragma once

#include <compare>
#include <string>

namespace kivo {

struct channelSearchKey {
  std::string assetId;
  std::string searchTerm;  // an exact name or a regular expression, as given
  auto operator<=>(const channelSearchKey&) const = default;
};

std::string StringFromChannelSearchKey(const channelSearchKey& key);

}  // namespace kivo
