// Channel resolution: channel records by ID, and the channels of one asset
// by exact name or by regular expression.
//
// getChannelsById asks the service only for the IDs that
// caches.channelsIdSearchCache lacks. The two name lookups are the loaders of
// the loading caches (channelsNameSearchCache and
// channelsRegexSearchCache), which decide when they run and cache what they
// return; parallelSearchChannels runs the searches of many keys through one
// of those caches at once. Every lookup sends at most one list request (one
// page of 1000) and, after it, writes a debug record named after itself with
// "duration" (whole ms) first. Request errors come back unchanged.
#pragma once

#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "grafana/backend.h"
#include "grafana/http_client.h"
#include "kivo/api/request.h"
#include "kivo/lookup/channel_search_key.h"
#include "kivo/lookup/lookup_caches.h"
#include "kivo/records/records.h"

namespace kivo {

// The records of the service's channels first (service order), then the
// cached ones (given order). IDs the service doesn't know are left out, but
// "no channels found with ids: [...]" if none of the uncached ones exists;
// records not asked for, or sent again, are left out too.
base::Result<std::vector<Channel>> getChannelsById(const ServiceCall& call, LookupCaches& caches,
                                                   std::span<const std::string> channelIds);

// The channels of key.assetId named exactly key.searchTerm; none is no error.
base::Result<std::vector<Channel>> getChannelsByNameExact(const ServiceCall& call, const channelSearchKey& key);

// The channels of key.assetId whose name matches the regular expression
// key.searchTerm (case-sensitive); none is no error, more than 1000 is.
base::Result<std::vector<Channel>> getChannelsByNameSearch(const ServiceCall& call, const channelSearchKey& key);

using ChannelSearchResults = std::map<channelSearchKey, std::vector<Channel>>;

// Searches every key through `cache`, at most `limit` at once; cached keys
// are answered at once, without a task; equal keys share one entry. Returns only after every search has ended: the
// first error recorded and no results if any failed. A failure stops nothing (loads ignore cancellation), so the other
// searches still fill the cache.
base::Result<ChannelSearchResults> parallelSearchChannels(const ServiceCall& call,
                                                          std::span<const channelSearchKey> keys, int limit,
                                                          ChannelSearchCache& cache);

}  // namespace kivo
