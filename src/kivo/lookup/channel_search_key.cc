/*
 * Formats a channel search key as text: {"A1", "Speed"} gives "[A1] Speed".
 */
#include "kivo/lookup/channel_search_key.h"

#include <fmt/format.h>

namespace kivo {

std::string StringFromChannelSearchKey(const channelSearchKey& key) {
  return fmt::format("[{}] {}", key.assetId, key.searchTerm);
}

}  // namespace kivo
