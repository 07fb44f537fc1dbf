/*
 * Turns identifiers, names or regexes of assets and runs into lists of IDs, asking the service
 * only when a cache cannot answer. Both lookups by identifier go through validIds, which takes
 * their differences from an IdLookup constant. Both name searches try a cache, request one page
 * with a filter, and store the IDs they got. Errors and empty answers return before anything is
 * stored, so the same question reaches the service again next time.
 */
#include "kivo/lookup/asset_run_lookup.h"

#include <fmt/format.h>

#include "base/go_text.h"
#include "grafana/log.h"
#include "kivo/api/cel_utils.h"
#include "kivo/lookup/lookup_list.h"
#include "kivo/records/records.h"

namespace kivo {

namespace {

// Inclusive: a regex that matches exactly 1000 assets passes, 1001 is an error. Exact names are
// not held to it.
constexpr size_t kMaxRegexAssets = 1000;

// What tells the ID lookups of assets and runs apart.
template <class Record>
struct IdLookup {
  std::string_view name;  // of the lookup: its log message
  std::string_view path;
  std::string (*filter)(std::span<const std::string> missing);
  ParseResponse<Record> parse;
  // Pointers to members let validIds read the ID of either record type without knowing its field
  // names; the const makes them read-only.
  const std::string Record::*id;
  const std::string Record::*alias;  // another identifier it may be asked by, or null
  std::string_view noneFound;        // "no ... found with ids: {}"
  std::string_view logKey;           // of the valid IDs
};

// The IDs that exist: the fetched ones (service order) before the cached
// ones (given order). Only IDs the cache lacks are asked for.
template <class Record>
base::Result<std::vector<std::string>> validIds(const ServiceCall& call, TypedCache<std::string, std::string>& cache,
                                                std::span<const std::string> ids, const IdLookup<Record>& lookup) {
  const auto start = base::Clock::now();
  CacheSplit split = splitByCache(cache, ids);
  // With nothing missing there is no request, and no log line either.
  if (split.missing.empty()) return std::move(split.cached);

  auto records = listOnePage(call, lookup.path, Params{{"filter", {lookup.filter(split.missing)}}}, lookup.parse);
  if (!records) return base::fail(std::move(records.error()));

  AskedIds asked(split.missing);
  std::vector<std::string> valid;
  for (const Record& record : *records) {
    const std::string& id = record.*lookup.id;
    // The ID is tried first, and the alias only if the lookup has one and the ID was not among
    // those asked for. Either way the record's own ID goes into the result.
    if (!asked.take(id) && !(lookup.alias && asked.take(record.*lookup.alias))) continue;
    valid.push_back(id);
    cache.Set(id, id);
  }
  // The pattern comes from a struct field, so fmt cannot check it at compile time and needs
  // fmt::runtime. Each noneFound text must therefore keep exactly one placeholder that fits the ID
  // list.
  if (valid.empty()) return base::fail(fmt::format(fmt::runtime(lookup.noneFound), base::listText(split.missing)));
  // For a, b, c with b cached and the service answering c, a, the result is c, a, b. Callers
  // cannot rely on the order they gave.
  valid.insert(valid.end(), split.cached.begin(), split.cached.end());
  grafana::log::debug(lookup.name, {{"duration", millisecondsSince(start)}, {std::string(lookup.logKey), valid}});
  return valid;
}

const IdLookup<Asset> kAssetIds{"getValidAssetsById",
                                "/api/v1/assets",
                                [](std::span<const std::string> missing) { return celUtils::In("asset_id", missing); },
                                listAssetsQueryResponse::parseResponse,
                                &Asset::AssetId,
                                nullptr,
                                "no assets found with ids: {}",
                                "validAssetIds"};

// A client key resolves to its run's ID and is never cached, so it asks
// every time.
const IdLookup<Run> kRunIds{"getValidRunsById",
                            "/api/v2/runs",
                            [](std::span<const std::string> missing) {
                              // The text alone does not tell a client key from a run ID, so each
                              // missing entry is put in both lists. For x and y the filter asks
                              // for a client_key among x, y or a run_id among x, y.
                              return celUtils::In("client_key", missing) + " || " + celUtils::In("run_id", missing);
                            },
                            listRunsQueryResponse::parseResponse,
                            &Run::RunId,
                            &Run::ClientKey,
                            "no runs found with ids: {}",
                            "validRunIds"};

// Quoted parts keep the key unambiguous: the same name over different asset
// lists must never share an entry.
std::string runSearchKey(std::string_view search, std::span<const std::string> assetIds) {
  // Without quotes, the search "a b" over no assets and the search "a" over asset b would both
  // give the key a b. The asset order is part of the key, so the same assets in another order get
  // their own entry.
  std::string key = base::quote(search);
  for (const auto& id : assetIds) key.append(" ").append(base::quote(id));
  return key;
}

std::string nameFilter(std::string_view search, bool asRegex) {
  return asRegex ? celUtils::MatchRegex("name", search) : celUtils::Equals("name", search);
}

Params filterParams(std::string filter) { return Params{{"filter", {std::move(filter)}}}; }

}  // namespace

base::Result<std::vector<std::string>> getValidAssetsById(const ServiceCall& call, LookupCaches& caches,
                                                          std::span<const std::string> assetIds) {
  return validIds(call, caches.assetsIdSearchCache, assetIds, kAssetIds);
}

// An entry given as a client key comes back as its run's ID, so the result cannot be matched to
// the input by text or position.
base::Result<std::vector<std::string>> getValidRunsById(const ServiceCall& call, LookupCaches& caches,
                                                        std::span<const std::string> runIdsOrClientKeys) {
  return validIds(call, caches.runsIdSearchCache, runIdsOrClientKeys, kRunIds);
}

base::Result<std::vector<std::string>> getAssetIdsByName(const ServiceCall& call, LookupCaches& caches,
                                                         std::string_view search, bool asRegex) {
  const auto start = base::Clock::now();
  const std::string key(search);
  // The same text can mean one thing as a name and another as a regex, and the key does not say
  // which, so each mode has its own cache. The exact-name cache holds a single ID per key, hence
  // the vector of one on a hit.
  if (asRegex) {
    if (auto cached = caches.assetsRegexSearchCache.Get(key)) return std::move(*cached);
  } else {
    if (auto cached = caches.assetsNameSearchCache.Get(key)) return std::vector<std::string>{std::move(*cached)};
  }

  auto assets = listOnePage(call, "/api/v1/assets", filterParams(nameFilter(search, asRegex)),
                            listAssetsQueryResponse::parseResponse);
  if (!assets) return base::fail(std::move(assets.error()));
  // Leaving here on an empty answer guarantees that ids.front() below has an element to read.
  if (assets->empty()) return base::fail(fmt::format("no assets found with name: {}", search));
  // Checked before the cache is written, so a regex that is too broad fails on every call and is
  // never served from the cache.
  if (asRegex && assets->size() > kMaxRegexAssets)
    return base::fail(fmt::format(
        "asset regex `{}` matches too many assets (>{}). Increase regex specificity or use a different selection type",
        search, kMaxRegexAssets));

  std::vector<std::string> ids;
  ids.reserve(assets->size());
  for (const Asset& asset : *assets) ids.push_back(asset.AssetId);
  if (asRegex)
    caches.assetsRegexSearchCache.Set(key, ids);
  else
    caches.assetsNameSearchCache.Set(key, ids.front());
  grafana::log::debug(
      "getAssetIdsByName",
      {{"duration", millisecondsSince(start)}, {"search", search}, {"asRegex", asRegex}, {"assetIds", ids}});
  return ids;
}

base::Result<std::vector<std::string>> getRunIdsByName(const ServiceCall& call, LookupCaches& caches,
                                                       std::span<const std::string> assetIds, std::string_view search,
                                                       bool asRegex) {
  const auto start = base::Clock::now();
  // runSearchKey does not include asRegex; sharing one cache would let a regex search answer an
  // exact one with the same text and assets.
  auto& cache = asRegex ? caches.runsRegexSearchCache : caches.runsNameSearchCache;
  const std::string key = runSearchKey(search, assetIds);
  if (auto cached = cache.Get(key)) return std::move(*cached);

  // Both conditions must hold: a run of the right name on an asset outside the list is not
  // returned.
  std::string filter = celUtils::In("asset_id", assetIds) + " && " + nameFilter(search, asRegex);
  auto runs = listOnePage(call, "/api/v2/runs", filterParams(std::move(filter)), listRunsQueryResponse::parseResponse);
  if (!runs) return base::fail(std::move(runs.error()));
  if (runs->empty())
    return base::fail(fmt::format("no runs found with name: {} for assets: {}", search, base::listText(assetIds)));

  std::vector<std::string> ids;
  ids.reserve(runs->size());
  for (const Run& run : *runs) ids.push_back(run.RunId);
  cache.Set(key, ids);
  grafana::log::debug("getRunIdsByName", {{"duration", millisecondsSince(start)},
                                          {"assetIds", std::vector<std::string>(assetIds.begin(), assetIds.end())},
                                          {"search", search},
                                          {"asRegex", asRegex},
                                          {"runIds", ids}});
  return ids;
}

}  // namespace kivo
