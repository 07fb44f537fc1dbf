// Data query planning: one panel query becomes the flat list of data
// sub-queries that the data endpoint takes, plus the calculated-channel table
// that names the calculated series.
//
// Each selection group is planned in turn: its assets (by name, then the
// valid direct IDs), its runs within those assets (by name, then by ID or
// client key), its channels within those assets (found by name first, in
// the order of the channel queries and assets, then those given by ID),
// channel-major over the runs, then its calculated channels. Nothing removes
// duplicates: a channel that two selections reach is planned twice. Name
// searches go through the loading caches (at most 10 at once); with warm
// caches planning sends no request.
//
// Errors: any failure discards the whole plan. Lookup failures are wrapped
// ("error looking up assets: ...", "... runs", "... exact channels",
// "... regex channels", "... channels") keeping the cause's kind, so a
// cancelled request stays recognisable. Runs on the caller's thread (channel
// searches fan out and are joined before returning); the caches may be
// shared with concurrent callers.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "grafana/backend.h"
#include "grafana/http_client.h"
#include "kivo/api/request.h"
#include "kivo/lookup/lookup_caches.h"
#include "kivo/query/calculated_channels.h"
#include "kivo/query/calculated_channels_table.h"
#include "kivo/query/query_model.h"
#include "kivo/records/data_records.h"

namespace kivo {

struct DataQueryPlan {
  std::vector<kivoApiGetDataSubQuery> subQueries;  // in plan order
  CalculatedChannelTable calculatedChannels;       // over all groups; empty without calculated channels
};

base::Result<DataQueryPlan> generateQueries(const ServiceCall& call, LookupCaches& caches, const queryModel& model,
                                            const KeySuffixSource& drawKeySuffix = randomKeySuffix);

// The members of a set of texts in ascending byte order.
std::vector<std::string> sortedKeys(const std::unordered_set<std::string>& set);

}  // namespace kivo
