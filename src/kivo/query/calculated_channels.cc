/*
 * Plans calculated channels one at a time: each is validated, its candidate channels are collected
 * for every asset, and only then are the combinations written out. One planner lives for the whole
 * call and gathers sub-queries and table entries across all calculated channels and assets. Any
 * returned error drops what was gathered so far, so a caller gets a full plan or none. Assets that
 * lack candidates are left out with a warning and do not fail the call.
 */
#include "kivo/query/calculated_channels.h"

#include <algorithm>
#include <random>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "grafana/log.h"
#include "kivo/lookup/channel_lookup.h"
#include "kivo/lookup/channel_search_key.h"

namespace kivo {

namespace {

using Candidates = std::vector<expressionChannelReference>;
// Reference name -> its candidates on one asset, names in the order they
// first appear among the references.
using ReferenceMap = std::vector<std::pair<std::string, Candidates>>;

// References that share a name share one entry, and each reference starts
// it afresh.
Candidates& freshEntry(ReferenceMap& refs, const std::string& name) {
  // The returned reference points into the vector, so it is valid only until the next call, which
  // may append and reallocate. For references named a and a, the second call clears what the first
  // collected and the map keeps one entry.
  for (auto& [n, candidates] : refs) {
    if (n == name) {
      candidates.clear();
      return candidates;
    }
  }
  // Appending keeps first-appearance order, which `combine` relies on to match entries to
  // references.
  return refs.emplace_back(name, Candidates{}).second;
}

// The checks run in a fixed order and the first failure decides the text. The check for references
// also protects `combine`, whose loop needs at least one reference to end.
base::Status validate(const calculatedChannelQuery& calc) {
  if (calc.Name.empty()) return base::fail("calculated channel query name is required");
  if (calc.Expression.empty()) return base::fail("calculated channel expression is required");
  if (calc.ChannelReferences.empty()) return base::fail("calculated channel channel references are required");
  return {};
}

// Holds references and a span to the caller's data, so it must not outlive the planning call. It
// is initialized by position, so the order of the fields matters.
struct Planner {
  const ServiceCall& call;
  LookupCaches& caches;
  std::span<const std::string> runIds;
  bool combineRunData;
  const KeySuffixSource& drawKeySuffix;

  std::vector<kivoApiGetDataSubQuery> subQueries;
  std::vector<CalculatedChannelTable::Entry> entries;

  // Collects one entry per distinct reference name, which may be left empty. Only a failed lookup
  // by ID returns an error.
  base::Result<ReferenceMap> candidatesOn(const std::string& assetId, const calculatedChannelQuery& calc) {
    ReferenceMap refs;
    for (const channelReferenceQuery& ref : calc.ChannelReferences) {
      // The entry is made before any lookup, so a reference that finds nothing still counts by
      // name. `combine` then reports no valid combinations instead of missing references.
      Candidates& candidates = freshEntry(refs, ref.ChannelReference);
      grafana::log::debug("Processing calculated channel reference", {{"assetId", assetId},
                                                                      {"calculatedChannel", calc.Name},
                                                                      {"channelReference", ref.ChannelReference},
                                                                      {"channelId", ref.ChannelId},
                                                                      {"channelName", ref.ChannelName}});
      // An ID takes precedence when a name is given too. With neither, no lookup runs and the
      // entry stays empty without a warning here.
      if (!ref.ChannelId.empty()) {
        // A channel chosen by ID stands for it on every asset of the group.
        auto channels = getChannelsById(call, caches, std::span<const std::string>(&ref.ChannelId, 1));
        if (!channels) return base::fail(channels.error().wrap("error looking up channels"));
        for (const Channel& c : *channels) candidates.push_back({ref.ChannelReference, c.ChannelId, c.Name});
      } else if (!ref.ChannelName.empty()) {
        // The key holds the asset and the search text but not the kind of search. Separate caches
        // keep "volt.1" as an exact name apart from "volt.1" as a regular expression.
        ChannelSearchCache& cache = ref.NameAsRegex ? caches.channelsRegexSearchCache : caches.channelsNameSearchCache;
        auto channels =
            cache.GetOrWait(call.ctx, call.client, call.pluginContext, channelSearchKey{assetId, ref.ChannelName});
        // One reference without candidates only costs this asset its combinations.
        if (!channels || channels->empty()) {
          grafana::log::warn("No matching channels found for reference search",
                             {{"assetId", assetId},
                              {"calculatedChannel", calc.Name},
                              {"channelReference", ref.ChannelReference},
                              {"searchTerm", ref.ChannelName},
                              {"asRegex", ref.NameAsRegex}});
          continue;
        }
        for (const Channel& c : *channels) candidates.push_back({ref.ChannelReference, c.ChannelId, c.Name});
      }
    }
    return refs;
  }

  // One combination per choice of a candidate for every reference; the
  // first reference varies slowest.
  void combine(std::string_view assetId, const calculatedChannelQuery& calc, const ReferenceMap& refs) {
    // There is one entry per distinct name, so the sizes differ only when a name repeats:
    // references a and a give 1 entry against 2 references.
    if (refs.size() != calc.ChannelReferences.size()) {
      grafana::log::warn("Skipping calculated channel for asset due to missing channel references",
                         {{"assetId", assetId}, {"calculatedChannel", calc.Name}});
      return;
    }
    // This must come before the picking, since `emit` reads candidate 0 of each entry at once.
    for (const auto& [name, candidates] : refs) {
      if (candidates.empty()) {
        grafana::log::warn("No valid combinations found for calculated channel",
                           {{"assetId", assetId}, {"calculatedChannel", calc.Name}});
        return;
      }
    }
    // With distinct names, entry i of `refs` belongs to reference i.
    std::vector<size_t> pick(refs.size(), 0);
    // Counts like an odometer whose last digit turns fastest. With 2 and 3 candidates the picks
    // are 00, 01, 02, 10, 11, 12; after 12 both digits wrap, and the wrap of the first one ends
    // the loop.
    while (true) {
      emit(assetId, calc, refs, pick);
      size_t i = pick.size();
      while (i > 0) {
        --i;
        if (++pick[i] < refs[i].second.size()) break;
        pick[i] = 0;
        if (i == 0) return;
      }
    }
  }

  // Adds one table entry per combination, and one sub-query without runs or one for each run.
  void emit(std::string_view assetId, const calculatedChannelQuery& calc, const ReferenceMap& refs,
            const std::vector<size_t>& pick) {
    calculatedChannelKey resolved{calc.Name, {}};
    resolved.channelReferences.reserve(refs.size());
    kivoApiExpressionRequest expression{calc.Expression, {}};
    expression.ExpressionChannelReferences.reserve(refs.size());
    for (size_t i = 0; i < refs.size(); ++i) {
      const expressionChannelReference& chosen = refs[i].second[pick[i]];
      resolved.channelReferences.push_back(chosen);
      expression.ExpressionChannelReferences.push_back({chosen.ChannelReference, chosen.ChannelId});
    }
    // Drawn once per combination, however many runs there are. Zero padding keeps the suffix at 8
    // characters: a draw of 5 on asset A1 for "power" gives "A1-power-00000005".
    std::string key = fmt::format("{}-{}-{:08x}", assetId, calc.Name, drawKeySuffix());
    if (runIds.empty()) {
      subQueries.push_back(
          {std::nullopt, kivoApiCalculatedChannel{key, std::move(expression), std::nullopt, combineRunData}});
    } else {
      // With runs the service names each series by the calculated channel.
      for (const std::string& runId : runIds)
        subQueries.push_back({std::nullopt, kivoApiCalculatedChannel{calc.Name, expression, runId, combineRunData}});
    }
    // The key is moved only here, after the sub-query without runs has taken its copy.
    entries.emplace_back(std::move(key), std::move(resolved));
  }
};

}  // namespace

// Each thread has its own generator, so draws need no lock. The generator yields 32-bit values, so
// the cast loses nothing even where its result type is wider.
uint32_t randomKeySuffix() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<uint32_t>(generator());
}

// Validation happens inside the loop, so a later invalid calculated channel fails the call after
// earlier ones have done their lookups. With no assets, validation still runs but nothing is
// planned.
base::Result<CalculationQueries> getCalculationQueries(const ServiceCall& call, LookupCaches& caches,
                                                       const ResolvedGroup& resolved, bool combineRuns,
                                                       const KeySuffixSource& drawKeySuffix) {
  const auto assetIds = resolved.assetIds;
  Planner planner{call, caches, resolved.runIds, combineRuns, drawKeySuffix, {}, {}};
  for (const calculatedChannelQuery& calc : resolved.group.CalculatedChannelQueries) {
    if (auto valid = validate(calc); !valid) return base::fail(std::move(valid.error()));

    // An asset given twice is looked up twice; its later pass counts.
    std::vector<std::pair<std::string_view, ReferenceMap>> perAsset;
    perAsset.reserve(assetIds.size());
    for (const std::string& assetId : assetIds) {
      auto refs = planner.candidatesOn(assetId, calc);
      if (!refs) return base::fail(std::move(refs.error()));
      // For assets A1, A2, A1 the second A1 replaces the candidates of the first but keeps its
      // place, so its combinations are planned once and not twice.
      auto seen = std::find_if(perAsset.begin(), perAsset.end(), [&](const auto& p) { return p.first == assetId; });
      if (seen != perAsset.end())
        seen->second = std::move(*refs);
      else
        perAsset.emplace_back(assetId, std::move(*refs));
    }
    // Combining starts after the lookups for all assets, so suffixes are drawn in asset order and
    // warnings from searches come before those about combinations.
    for (const auto& [assetId, refs] : perAsset) planner.combine(assetId, calc, refs);
  }
  return CalculationQueries{std::move(planner.subQueries), CalculatedChannelTable(std::move(planner.entries))};
}

}  // namespace kivo
