// Calculated-channel planning: the data sub-queries that ask the service to
// compute the calculated channels of one selection group, and the table that
// says, per planned combination, which channel stood for which reference.
//
// For every asset of the group each reference gets its candidate channels
// (by ID, exact name or regular expression, through the lookup caches); every
// combination of one candidate per reference is planned once, or once per
// run when the group selects runs. A combination's key is
// "<asset ID>-<calculated channel name>-<8 lowercase hex characters>", drawn
// afresh per combination, so keys differ between planning calls.
//
// Errors: the first invalid calculated channel fails the call with its
// validation text; a failed lookup by ID fails it as "error looking up
// channels: ..." keeping the cause's kind. A name search that fails or finds
// nothing only logs a warning. Runs on the caller's thread; the caches it
// uses are safe to share with concurrent callers.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "grafana/backend.h"
#include "grafana/http_client.h"
#include "kivo/api/request.h"
#include "kivo/lookup/lookup_caches.h"
#include "kivo/query/calculated_channels_table.h"
#include "kivo/query/query_model.h"
#include "kivo/records/data_records.h"

namespace kivo {

// 32 random bits, written as the 8 hex characters that end a combination's
// key: the first 8 characters of a version 4 UUID, which carry no version or
// variant bits.
using KeySuffixSource = std::function<uint32_t()>;

// A fresh draw from a per-thread generator seeded from the system.
uint32_t randomKeySuffix();

struct CalculationQueries {
  std::vector<kivoApiGetDataSubQuery> subQueries;  // calculated channels in group order
  CalculatedChannelTable table;                    // one entry per combination
};

// A selection group with its assets and runs resolved to IDs (either list
// may be empty). It only refers to them.
struct ResolvedGroup {
  const channelDataQuery& group;
  std::span<const std::string> runIds;
  std::span<const std::string> assetIds;
};

// Plans the group's CalculatedChannelQueries over its assets and runs;
// "combineRunData" is `combineRuns`.
base::Result<CalculationQueries> getCalculationQueries(const ServiceCall& call, LookupCaches& caches,
                                                       const ResolvedGroup& resolved, bool combineRuns,
                                                       const KeySuffixSource& drawKeySuffix = randomKeySuffix);

}  // namespace kivo
