/*
 * Fetches channels from the service by ID, by exact name or by regular expression, and runs many
 * name searches side by side. The v3 filter and the v1 search both go through listChannels and
 * come back as the same Channel records. getChannelsById reads and fills its cache itself, while
 * the name lookups touch no cache, since the loading cache that calls them keeps their result.
 * parallelSearchChannels takes hits straight from such a cache and starts a task for each other
 * key.
 */
#include "kivo/lookup/channel_lookup.h"

#include <chrono>
#include <cstdint>
#include <mutex>

#include <fmt/format.h>

#include "base/go_text.h"
#include "base/task_group.h"
#include "grafana/log.h"
#include "kivo/api/cel_utils.h"
#include "kivo/api/list.h"
#include "kivo/lookup/lookup_list.h"

namespace kivo {

namespace {

// Exactly 1000 channels still pass; 1001 are an error.
constexpr size_t kMaxRegexChannels = 1000;

base::Result<std::vector<Channel>> listChannels(const ServiceCall& call, std::string_view path, Params params) {
  return listOnePage(call, path, std::move(params), listChannelsQueryResponse::parseResponse);
}

std::vector<std::string> idsOf(const std::vector<Channel>& channels) {
  std::vector<std::string> ids;
  ids.reserve(channels.size());
  for (const Channel& c : channels) ids.push_back(c.ChannelId);
  return ids;
}

// Gives both name lookups the same record keys. The caller must take `start` before its request,
// so that the duration covers it.
void logNameSearch(std::string_view message, base::Clock::time_point start, const channelSearchKey& key,
                   const std::vector<Channel>& channels) {
  grafana::log::debug(message, {{"duration", millisecondsSince(start)},
                                {"search", key.searchTerm},
                                {"assetId", key.assetId},
                                {"noOfChannels", channels.size()},
                                {"channelIds", idsOf(channels)}});
}

}  // namespace

base::Result<std::vector<Channel>> getChannelsById(const ServiceCall& call, LookupCaches& caches,
                                                   std::span<const std::string> channelIds) {
  const auto start = base::Clock::now();
  CacheSplit split = splitByCache(caches.channelsIdSearchCache, channelIds);
  // An empty input ends here too, without a request or a log record.
  if (split.missing.empty()) return std::move(split.cached);

  auto channels =
      listChannels(call, "/api/v3/channels", Params{{"filter", {celUtils::In("channel_id", split.missing)}}});
  if (!channels) return base::fail(std::move(channels.error()));
  // Each missing ID can be taken once, so a record that was not asked for, or comes a second time,
  // reaches neither the cache nor the result.
  AskedIds asked(split.missing);
  std::erase_if(*channels, [&](const Channel& c) { return !asked.take(c.ChannelId); });
  // Checked after the erasing, so an answer of only unasked records counts as nothing found.
  // Cached records are not returned in that case.
  if (channels->empty())
    return base::fail(fmt::format("no channels found with ids: {}", base::listText(split.missing)));

  // Must come before the cached records are appended, so that only the fetched ones are stored.
  for (const Channel& c : *channels) caches.channelsIdSearchCache.Set(c.ChannelId, c);
  channels->insert(channels->end(), std::make_move_iterator(split.cached.begin()),
                   std::make_move_iterator(split.cached.end()));
  grafana::log::debug("getChannelsById",
                      {{"duration", millisecondsSince(start)},
                       {"channelIds", std::vector<std::string>(channelIds.begin(), channelIds.end())}});
  return channels;
}

base::Result<std::vector<Channel>> getChannelsByNameExact(const ServiceCall& call, const channelSearchKey& key) {
  const auto start = base::Clock::now();
  // Asset a1 and term Speed give asset_id == 'a1' && name == 'Speed'.
  std::string filter = celUtils::Equals("asset_id", std::string_view(key.assetId)) + " && " +
                       celUtils::Equals("name", std::string_view(key.searchTerm));
  auto channels = listChannels(call, "/api/v3/channels", Params{{"filter", {std::move(filter)}}});
  if (!channels) return base::fail(std::move(channels.error()));
  logNameSearch("getChannelsByNameExact", start, key, *channels);
  return channels;
}

base::Result<std::vector<Channel>> getChannelsByNameSearch(const ServiceCall& call, const channelSearchKey& key) {
  const auto start = base::Clock::now();
  Params params{{"searchTerm", {key.searchTerm}},
                {"assetIds", {key.assetId}},
                {"isSearchRegexp", {"true"}},
                {"isSearchCaseSensitive", {"true"}}};
  auto channels = listChannels(call, "/api/v1/channels:search", std::move(params));
  if (!channels) return base::fail(std::move(channels.error()));
  // As an error the result stays out of the loading cache, and the next call asks again.
  if (channels->size() > kMaxRegexChannels)
    return base::fail(
        fmt::format("channel regex `{}` matches too many channels (>{}). Increase regex specificity or "
                    "use a different selection type",
                    key.searchTerm, kMaxRegexChannels));
  logNameSearch("getChannelsByNameSearch", start, key, *channels);
  return channels;
}

base::Result<ChannelSearchResults> parallelSearchChannels(const ServiceCall& call,
                                                          std::span<const channelSearchKey> keys, int limit,
                                                          ChannelSearchCache& cache) {
  ChannelSearchResults results;
  std::mutex resultsMu;
  // Declared after what its tasks touch, so that even an early exit joins
  // them before those go.
  base::TaskGroup group(call.ctx, limit);
  for (const channelSearchKey& key : keys) {
    // A hit needs no thread of its own; nothing else runs yet to race with.
    if (auto hit = cache.Get(StringFromChannelSearchKey(key))) {
      // Tasks started for earlier keys may be writing to `results` by now, so a hit needs the lock
      // as well.
      std::lock_guard lock(resultsMu);
      results.insert_or_assign(key, std::move(*hit));
      continue;
    }
    // `searchKey` refers to the element of `keys`, not to the loop variable, and stays valid
    // because the group is waited for before this function returns.
    group.go([&, &searchKey = key](const base::Context& taskCtx) -> base::Status {
      // An equal key may have missed above as well. The loading cache lets both share one load,
      // and both then write the same entry.
      auto channels = cache.GetOrWait(taskCtx, call.client, call.pluginContext, searchKey);
      if (!channels) return base::fail(std::move(channels.error()));
      // Locked only after the search, so that searches don't hold each other up.
      std::lock_guard lock(resultsMu);
      results.insert_or_assign(searchKey, std::move(*channels));
      return {};
    });
  }
  // Once the tasks have ended, `results` can be read without the lock.
  if (auto done = group.wait(); !done) return base::fail(std::move(done.error()));
  return results;
}

}  // namespace kivo
