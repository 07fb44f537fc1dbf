#include "kivo/lookup/asset_run_lookup.h"

#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "base/go_text.h"
#include "grafana/log.h"
#include "kivo/api/cel_utils.h"
#include "kivo/api/list.h"
#include "kivo/api/records.h"
#include "kivo/lookup/lookup_list.h"

namespace kivo {

namespace {

using lookup::millisecondsSince;

constexpr size_t kMaxRegexAssets = 1000;

template <class T>
base::Result<std::vector<T>> listOnePage(const base::Context& ctx, KivoDatasource& ds,
                                         const grafana::PluginContext& pluginContext, std::string_view path,
                                         std::string filter, ParseResponse<T> parse) {
  return lookup::listOnePage(ctx, ds, pluginContext, path, Params{{"filter", {std::move(filter)}}}, parse);
}

struct CacheSplit {
  std::vector<std::string> cached;   // the cached values, in given order
  std::vector<std::string> missing;  // the IDs not cached, in given order
};

CacheSplit splitByCache(const TypedCache<std::string, std::string>& cache, std::span<const std::string> ids) {
  CacheSplit split;
  for (const auto& id : ids) {
    if (auto value = cache.Get(id))
      split.cached.push_back(std::move(*value));
    else
      split.missing.push_back(id);
  }
  return split;
}

// Quoted parts keep the key unambiguous: the same name over different asset
// lists must never share an entry.
std::string runSearchKey(std::string_view search, std::span<const std::string> assetIds) {
  std::string key = base::quote(search);
  for (const auto& id : assetIds) key.append(" ").append(base::quote(id));
  return key;
}

std::string nameFilter(std::string_view search, bool asRegex) {
  return asRegex ? celUtils::MatchRegex("name", search) : celUtils::Equals("name", search);
}

}  // namespace

base::Result<std::vector<std::string>> getValidAssetsById(const base::Context& ctx, KivoDatasource& ds,
                                                          const grafana::PluginContext& pluginContext,
                                                          std::span<const std::string> assetIds) {
  const auto start = base::Clock::now();
  CacheSplit split = splitByCache(ds.assetsIdSearchCache, assetIds);
  if (split.missing.empty()) return std::vector<std::string>(assetIds.begin(), assetIds.end());

  auto assets = listOnePage(ctx, ds, pluginContext, "/api/v1/assets", celUtils::In("asset_id", split.missing),
                            listAssetsQueryResponse::parseResponse);
  if (!assets) return base::fail(std::move(assets.error()));
  if (assets->empty()) return base::fail(fmt::format("no assets found with ids: {}", base::listText(split.missing)));

  std::vector<std::string> valid;
  for (const Asset& asset : *assets) {
    valid.push_back(asset.AssetId);
    ds.assetsIdSearchCache.Set(asset.AssetId, asset.AssetId);
  }
  valid.insert(valid.end(), split.cached.begin(), split.cached.end());
  grafana::log::debug("getValidAssetsById", {{"duration", millisecondsSince(start)}, {"validAssetIds", valid}});
  return valid;
}

base::Result<std::vector<std::string>> getAssetIdsByName(const base::Context& ctx, KivoDatasource& ds,
                                                         const grafana::PluginContext& pluginContext,
                                                         std::string_view search, bool asRegex) {
  const auto start = base::Clock::now();
  const std::string key(search);
  if (asRegex) {
    if (auto cached = ds.assetsRegexSearchCache.Get(key)) return std::move(*cached);
  } else {
    if (auto cached = ds.assetsNameSearchCache.Get(key)) return std::vector<std::string>{std::move(*cached)};
  }

  auto assets = listOnePage(ctx, ds, pluginContext, "/api/v1/assets", nameFilter(search, asRegex),
                            listAssetsQueryResponse::parseResponse);
  if (!assets) return base::fail(std::move(assets.error()));
  if (assets->empty()) return base::fail(fmt::format("no assets found with name: {}", search));
  if (asRegex && assets->size() > kMaxRegexAssets)
    return base::fail(fmt::format(
        "asset regex `{}` matches too many assets (>{}). Increase regex specificity or use a different selection type",
        search, kMaxRegexAssets));

  std::vector<std::string> ids;
  ids.reserve(assets->size());
  for (const Asset& asset : *assets) ids.push_back(asset.AssetId);
  if (asRegex)
    ds.assetsRegexSearchCache.Set(key, ids);
  else
    ds.assetsNameSearchCache.Set(key, ids.front());
  grafana::log::debug("getAssetIdsByName", {{"duration", millisecondsSince(start)},
                                            {"search", search},
                                            {"asRegex", asRegex},
                                            {"assetIds", ids}});
  return ids;
}

base::Result<std::vector<std::string>> getValidRunsById(const base::Context& ctx, KivoDatasource& ds,
                                                        const grafana::PluginContext& pluginContext,
                                                        std::span<const std::string> runIdsOrClientKeys) {
  const auto start = base::Clock::now();
  CacheSplit split = splitByCache(ds.runsIdSearchCache, runIdsOrClientKeys);
  if (split.missing.empty()) return std::move(split.cached);

  std::string filter = celUtils::In("client_key", split.missing) + " || " + celUtils::In("run_id", split.missing);
  auto runs = listOnePage(ctx, ds, pluginContext, "/api/v2/runs", std::move(filter),
                          listRunsQueryResponse::parseResponse);
  if (!runs) return base::fail(std::move(runs.error()));
  if (runs->empty()) return base::fail(fmt::format("no runs found with ids: {}", base::listText(split.missing)));

  std::vector<std::string> valid;
  for (const Run& run : *runs) {
    valid.push_back(run.RunId);
    ds.runsIdSearchCache.Set(run.RunId, run.RunId);
  }
  valid.insert(valid.end(), split.cached.begin(), split.cached.end());
  grafana::log::debug("getValidRunsById", {{"duration", millisecondsSince(start)}, {"validRunIds", valid}});
  return valid;
}

base::Result<std::vector<std::string>> getRunIdsByName(const base::Context& ctx, KivoDatasource& ds,
                                                       const grafana::PluginContext& pluginContext,
                                                       std::span<const std::string> assetIds, std::string_view search,
                                                       bool asRegex) {
  const auto start = base::Clock::now();
  auto& cache = asRegex ? ds.runsRegexSearchCache : ds.runsNameSearchCache;
  const std::string key = runSearchKey(search, assetIds);
  if (auto cached = cache.Get(key)) return std::move(*cached);

  std::string filter = celUtils::In("asset_id", assetIds) + " && " + nameFilter(search, asRegex);
  auto runs = listOnePage(ctx, ds, pluginContext, "/api/v2/runs", std::move(filter),
                          listRunsQueryResponse::parseResponse);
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
