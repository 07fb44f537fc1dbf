// Brings the JSON of a panel query, whatever version it was saved in, to the
// current queryModel (version "2.1").
//
// Versions: none (the flat per-channel form of old dashboards, see
// convertLegacyQuery), "2" (channels picked from the editor's list were
// stored by ID; "2.1" resolves them by name) and "2.1". Both functions are
// pure apart from debug logging and safe to call from any thread.
#pragma once

#include <string_view>

#include "base/error.h"
#include "kivo/query/query_model.h"

namespace kivo {

// Decodes one query's raw JSON and converts it to version "2.1". Fails with
// "failed to parse query JSON %q: ...", "failed to parse query model: ...",
// "unknown query version: %v" or "query migration from legacy failed: ...".
base::Result<queryModel> convertQueryIfNeeded(std::string_view raw);

// Converts a document that has no "queryVersion": sub-queries that share
// asset and run become one selection group, and a calculated channel, when
// there is one, replaces them all. Fails only with "unable to unmarshal: ...".
base::Result<queryModel> convertLegacyQuery(std::string_view raw);

}  // namespace kivo
