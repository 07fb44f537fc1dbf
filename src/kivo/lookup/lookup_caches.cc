/*
 * Builds the caches that the lookups share, giving each its lifetime, sweep interval and metrics
 * name. ID caches keep entries for a fixed time, search caches for a random time within bounds.
 * The two channel search caches are also given a key text, a loader and a log function, so that
 * they can run the search themselves on a miss.
 */
#include "kivo/lookup/lookup_caches.h"

#include <chrono>

#include "grafana/log.h"
#include "kivo/lookup/channel_lookup.h"

namespace kivo {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kIdTtl = 10min;
constexpr std::chrono::nanoseconds kSearchMaxTtl = 10min;
// With the maximum above, entries stored together expire at different moments, 5 to 10 minutes
// later, and not all at once.
constexpr std::chrono::nanoseconds kSearchMinTtl = 5min;
constexpr std::chrono::nanoseconds kSweepInterval = 5min;

CacheOptions named(std::string_view name) {
  CacheOptions options;
  options.metrics = CacheMetrics::named(name);
  return options;
}

template <class V>
TypedCache<std::string, V> idCache(std::string_view name) {
  return NewTypedCache<std::string, V>(kIdTtl, kSweepInterval, named(name));
}

template <class V>
TypedCache<std::string, V> searchCache(std::string_view name) {
  return NewTypedCacheWithRandomTtl<std::string, V>(kSearchMaxTtl, kSearchMinTtl, kSweepInterval, named(name));
}

void logLoad(std::string_view message, const std::string& key) { grafana::log::debug(message, {{"key", key}}); }

// A channel search as the loading cache calls it: the call's parts apart.
template <base::Result<std::vector<Channel>> (*search)(const ServiceCall&, const channelSearchKey&)>
base::Result<std::vector<Channel>> loaderOf(const base::Context& ctx, const grafana::HttpClient& client,
                                            const grafana::PluginContext& pluginContext, const channelSearchKey& key) {
  // `search` is a template argument, so each loader is a plain function without state.
  return search({ctx, client, pluginContext}, key);
}

}  // namespace

// The value types decide what a hit can return: assetsNameSearchCache holds one ID per name, the
// other search caches whole lists.
LookupCaches::LookupCaches()
    : assetsIdSearchCache(idCache<std::string>("assets_id")),
      assetsNameSearchCache(searchCache<std::string>("assets_name")),
      assetsRegexSearchCache(searchCache<std::vector<std::string>>("assets_regex")),
      runsIdSearchCache(idCache<std::string>("runs_id")),
      runsNameSearchCache(searchCache<std::vector<std::string>>("runs_name")),
      runsRegexSearchCache(searchCache<std::vector<std::string>>("runs_regex")),
      channelsIdSearchCache(idCache<Channel>("channels_id")),
      channelsNameSearchCache(searchCache<std::vector<Channel>>("channels_name"), StringFromChannelSearchKey,
                              loaderOf<getChannelsByNameExact>, logLoad),
      channelsRegexSearchCache(searchCache<std::vector<Channel>>("channels_regex"), StringFromChannelSearchKey,
                               loaderOf<getChannelsByNameSearch>, logLoad) {}

}  // namespace kivo
