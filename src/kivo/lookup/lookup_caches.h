// LookupCaches: the nine caches behind the asset, run and channel lookups,
// one set per datasource instance.
//
// Lookups by ID keep an entry a fixed 10 minutes; searches a random 5 to 10
// minutes, so that the results of one busy dashboard do not all expire at
// once. Every cache locks itself; the set needs no lock of its own. Each
// counts its hits, misses and loads under its own name ("assets_id",
// "channels_name", ...) in the cache metrics.
#pragma once

#include <string>
#include <vector>

#include "grafana/backend.h"
#include "grafana/http_client.h"
#include "kivo/cache/typed_cache.h"
#include "kivo/cache/typed_cache_with_loader.h"
#include "kivo/lookup/channel_search_key.h"
#include "kivo/records/records.h"

namespace kivo {

// The channels of one asset per search key, loaded with the service client
// and the call's plugin context.
using ChannelSearchCache = TypedCacheWithLoader<channelSearchKey, std::vector<Channel>, const grafana::HttpClient&,
                                                const grafana::PluginContext&>;

struct LookupCaches {
  LookupCaches();

  TypedCache<std::string, std::string> assetsIdSearchCache;    // ID -> itself: the IDs known to exist
  TypedCache<std::string, std::string> assetsNameSearchCache;  // exact name -> first asset ID
  TypedCache<std::string, std::vector<std::string>> assetsRegexSearchCache;
  TypedCache<std::string, std::string> runsIdSearchCache;                 // ID -> itself
  TypedCache<std::string, std::vector<std::string>> runsNameSearchCache;  // name and asset IDs -> run IDs
  TypedCache<std::string, std::vector<std::string>> runsRegexSearchCache;
  TypedCache<std::string, Channel> channelsIdSearchCache;
  ChannelSearchCache channelsNameSearchCache;   // loader getChannelsByNameExact
  ChannelSearchCache channelsRegexSearchCache;  // loader getChannelsByNameSearch
};

}  // namespace kivo
