// Asset and run resolution: the service IDs that a query's asset and run
// selections stand for.
//
// Each lookup answers from its cache in `caches` when it can and sends
// at most one list request (one page of 1000) otherwise; it caches only
// what a successful request returned. Lookups by ID ask only for the IDs
// that the cache lacks and return the fetched IDs (service order) before the
// cached ones (given order). After a request each writes a debug record
// named after itself with "duration" (whole ms) first. Request errors come
// back unchanged. Safe to call from many threads: no lock is held while a
// request is in flight, and concurrent misses simply both ask.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "grafana/backend.h"
#include "grafana/http_client.h"
#include "kivo/api/request.h"
#include "kivo/lookup/lookup_caches.h"

namespace kivo {

// The given asset IDs that exist; those the service doesn't know are left
// out, but "no assets found with ids: [...]" if none of the uncached ones exists.
// Records the service sends that were not asked for, or sends again, are
// left out too (in the run lookup as well).
base::Result<std::vector<std::string>> getValidAssetsById(const ServiceCall& call, LookupCaches& caches,
                                                          std::span<const std::string> assetIds);

// The IDs of the assets named `search`, or matching it as a regular
// expression. A cached exact name remembers only the first asset.
base::Result<std::vector<std::string>> getAssetIdsByName(const ServiceCall& call, LookupCaches& caches,
                                                         std::string_view search, bool asRegex);

// The run IDs of the runs that exist among `runIdsOrClientKeys`. A client
// key resolves to its run's ID and is never cached, so it asks every time.
base::Result<std::vector<std::string>> getValidRunsById(const ServiceCall& call, LookupCaches& caches,
                                                        std::span<const std::string> runIdsOrClientKeys);

// The IDs of the runs of these assets named `search`, or matching it as a
// regular expression; cached per search text and asset list.
base::Result<std::vector<std::string>> getRunIdsByName(const ServiceCall& call, LookupCaches& caches,
                                                       std::span<const std::string> assetIds, std::string_view search,
                                                       bool asRegex);

}  // namespace kivo
