/*
 * Resolves each selection group of a query model into channel, run and asset IDs and strings them
 * together as data sub-queries. For every group generateQueries runs resolveAssets, then
 * resolveRuns, which needs the asset IDs for its name searches, then getChannelQueries and
 * getCalculationQueries over the same ResolvedGroup. The steps share the caller's LookupCaches, so
 * channels that one step finds can spare a later one a request. The order in which the steps
 * append is the order of the plan, and the first error ends the work.
 */
#include "kivo/query/plan.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/go_text.h"
#include "grafana/log.h"
#include "kivo/lookup/asset_run_lookup.h"
#include "kivo/lookup/channel_lookup.h"
#include "kivo/lookup/channel_search_key.h"
#include "kivo/records/data_types.h"

namespace kivo {

namespace {

// Upper bound for channel searches in flight at once within one searchChannels call.
constexpr int kSearchLimit = 10;

template <class T>
void append(std::vector<T>& to, std::vector<T>&& from) {
  if (to.empty()) {
    // Takes over the whole buffer when there is nothing to keep. Either way the elements of from
    // are moved out, so callers must not read them afterwards.
    to = std::move(from);
    return;
  }
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// Assets by name in the order of their queries, then the valid direct IDs.
base::Result<std::vector<std::string>> resolveAssets(const ServiceCall& call, LookupCaches& caches,
                                                     const channelDataQuery& group) {
  std::vector<std::string> assetIds, direct;
  for (const assetQuery& q : group.AssetQueries) {
    // An ID wins over a name in the same query, and a query with neither is ignored. IDs are only
    // collected here and checked together after the loop, so they follow all assets found by name,
    // wherever they stood in the list.
    if (!q.AssetId.empty()) {
      direct.push_back(q.AssetId);
    } else if (!q.AssetName.empty()) {
      auto ids = getAssetIdsByName(call, caches, q.AssetName, q.NameAsRegex);
      if (!ids) return base::fail(ids.error().wrap("error looking up assets"));
      append(assetIds, std::move(*ids));
    }
  }
  auto valid = getValidAssetsById(call, caches, direct);
  if (!valid) return base::fail(valid.error().wrap("error looking up assets"));
  append(assetIds, std::move(*valid));
  // Only reachable when no direct ID was given, so the list prints as "[]".
  if (assetIds.empty()) return base::fail(fmt::format("no assets found for query: {}", base::listText(direct)));
  return assetIds;
}

// Runs by name within the group's assets, then the valid direct IDs or
// client keys; none is no error.
base::Result<std::vector<std::string>> resolveRuns(const ServiceCall& call, LookupCaches& caches,
                                                   const channelDataQuery& group,
                                                   std::span<const std::string> assetIds) {
  std::vector<std::string> runIds, direct;
  // Same scheme as for assets: an ID wins, names are searched one by one, and the collected IDs
  // are checked in one call at the end.
  for (const runQuery& q : group.RunQueries) {
    if (!q.RunId.empty()) {
      direct.push_back(q.RunId);
    } else if (!q.RunName.empty()) {
      auto ids = getRunIdsByName(call, caches, assetIds, q.RunName, q.NameAsRegex);
      if (!ids) return base::fail(ids.error().wrap("error looking up runs"));
      append(runIds, std::move(*ids));
    }
  }
  auto valid = getValidRunsById(call, caches, direct);
  if (!valid) return base::fail(valid.error().wrap("error looking up runs"));
  append(runIds, std::move(*valid));
  // An empty result is a success here, unlike for assets; getChannelQueries then plans each
  // channel once without a run.
  return runIds;
}

// The channels per key, in key order.
base::Result<std::vector<std::vector<Channel>>> searchChannels(const ServiceCall& call,
                                                               std::span<const channelSearchKey> keys,
                                                               ChannelSearchCache& cache) {
  // Grafana may bound a request's parallel work below our own.
  const int host = grafana::hostConfigOf(call.pluginContext).concurrentQueryCount;
  // A host value of zero or less means no bound from Grafana. With 4 the limit is 4, with 50 it
  // stays 10.
  auto searched = parallelSearchChannels(call, keys, host > 0 ? std::min(host, kSearchLimit) : kSearchLimit, cache);
  if (!searched) return base::fail(std::move(searched.error()));
  // One slot per key, so a key without a result keeps an empty list and the positions still match
  // the keys.
  std::vector<std::vector<Channel>> found(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (auto it = searched->find(keys[i]); it != searched->end()) {
      found[i] = std::move(it->second);
      // Erasing the moved-out entry is what lets a repeated key be told apart. For keys k1, k2, k1
      // the third pass finds no entry, locates k1 at position 0 and copies found[0], which is
      // still intact.
      searched->erase(it);
    } else {
      // A repeated key: its entry went to the first occurrence (rare, so a scan).
      auto first = std::find(keys.begin(), keys.begin() + i, keys[i]);
      if (first != keys.begin() + i) found[i] = found[first - keys.begin()];
    }
  }
  return found;
}

nlohmann::json channelQueriesJson(const JsonList<channelQuery>& queries) {
  // A null list and an empty one are logged differently, as null and [].
  if (queries.isNull()) return nullptr;
  nlohmann::json out = nlohmann::json::array();
  for (const channelQuery& q : queries)
    out.push_back({{"channelId", q.ChannelId},
                   {"channelName", q.ChannelName},
                   {"nameAsRegex", q.NameAsRegex},
                   {"asSelect", q.AsSelect}});
  return out;
}

// The plain channel sub-queries of one group over its resolved runs (may be
// empty: then without a run) and assets. Channels found by name whose data
// type is not one of the ten supported are left out, but still cached by ID.
base::Result<std::vector<kivoApiGetDataSubQuery>> getChannelQueries(const ServiceCall& call, LookupCaches& caches,
                                                                    const ResolvedGroup& resolved) {
  const channelDataQuery& group = resolved.group;
  const auto runIds = resolved.runIds;
  const auto assetIds = resolved.assetIds;
  std::vector<kivoApiGetDataSubQuery> subQueries;
  // Without channel queries no lookup is made at all, so a group with only calculated channels
  // cannot fail here.
  if (group.ChannelQueries.empty()) return subQueries;

  std::vector<std::string> channelIds, direct;
  std::vector<channelSearchKey> keys;
  for (const channelQuery& q : group.ChannelQueries) {
    if (!q.ChannelId.empty()) {
      direct.push_back(q.ChannelId);
      continue;
    }
    if (q.ChannelName.empty()) continue;
    keys.clear();
    keys.reserve(assetIds.size());
    for (const std::string& assetId : assetIds) keys.push_back({assetId, q.ChannelName});
    // The key holds just asset and name and does not say how the name is meant, so exact and
    // regular-expression results need separate caches.
    ChannelSearchCache& cache = q.NameAsRegex ? caches.channelsRegexSearchCache : caches.channelsNameSearchCache;
    auto found = searchChannels(call, keys, cache);
    if (!found)
      return base::fail(
          found.error().wrap(q.NameAsRegex ? "error looking up regex channels" : "error looking up exact channels"));
    for (std::vector<Channel>& channels : *found) {
      for (Channel& c : channels) {
        // Cached whatever its type, so that a later lookup by ID needs no request.
        if (channelDataType(c.DataType)) channelIds.push_back(c.ChannelId);
        // The key needs its own copy: reading c.ChannelId in the same call that moves c could
        // yield an emptied string.
        std::string id = c.ChannelId;
        caches.channelsIdSearchCache.Set(id, std::move(c));
      }
    }
  }

  auto byId = getChannelsById(call, caches, direct);
  if (!byId) return base::fail(byId.error().wrap("error looking up channels"));
  // No type filter applies to channels given by ID; the user's explicit choice is planned whatever
  // its data type.
  for (Channel& c : *byId) channelIds.push_back(std::move(c.ChannelId));

  // One entry per channel and run, or one per channel without runs: 3 channels give 6 entries over
  // 2 runs and 3 over none.
  subQueries.reserve(channelIds.size() * std::max<size_t>(runIds.size(), 1));
  for (const std::string& channelId : channelIds) {
    if (runIds.empty()) {
      subQueries.push_back({kivoApiChannel{channelId, std::nullopt}, std::nullopt});
      continue;
    }
    // Every channel is paired with every run, even if the run belongs to another of the group's
    // assets.
    for (const std::string& runId : runIds) subQueries.push_back({kivoApiChannel{channelId, runId}, std::nullopt});
  }
  return subQueries;
}

}  // namespace

base::Result<DataQueryPlan> generateQueries(const ServiceCall& call, LookupCaches& caches, const queryModel& model,
                                            const KeySuffixSource& drawKeySuffix) {
  DataQueryPlan plan;
  for (const channelDataQuery& group : model.ChannelDataQueries) {
    auto assetIds = resolveAssets(call, caches, group);
    if (!assetIds) return base::fail(std::move(assetIds.error()));
    auto runIds = resolveRuns(call, caches, group, *assetIds);
    if (!runIds) return base::fail(std::move(runIds.error()));

    // Bundles this group with its resolved IDs for both planning steps below; it is rebuilt on
    // each pass.
    const ResolvedGroup resolved{group, *runIds, *assetIds};
    auto channels = getChannelQueries(call, caches, resolved);
    if (!channels) return base::fail(std::move(channels.error()));
    append(plan.subQueries, std::move(*channels));

    auto calculated = getCalculationQueries(call, caches, resolved, model.CombineRuns, drawKeySuffix);
    if (!calculated) return base::fail(std::move(calculated.error()));
    append(plan.subQueries, std::move(calculated->subQueries));
    plan.calculatedChannels.merge(std::move(calculated->table));

    // Tests the plan so far, not this group alone: a group that finds nothing is logged only while
    // no earlier group has contributed a sub-query.
    if (plan.subQueries.empty())
      grafana::log::debug(
          "No channels found for query",
          {{"assetIds", *assetIds}, {"runIds", *runIds}, {"channelQueries", channelQueriesJson(group.ChannelQueries)}});
  }
  return plan;
}

std::vector<std::string> sortedKeys(const std::unordered_set<std::string>& set) {
  std::vector<std::string> keys(set.begin(), set.end());
  // std::string compares bytes as unsigned values, so non-ASCII text sorts after ASCII.
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace kivo
