/*
 * Turns a query into the asset, run and channel IDs it touches, together with the definitions of
 * its calculated channels, and answers with them as JSON. The handler converts the body, plans the
 * queries and gives the plan to collectPlanMetadata; the channel IDs found there are then looked
 * up to learn their assets. IDs are gathered trimmed in sets and leave through sortedKeys, so
 * duplicates collapse and the sets' own order does not show.
 */
#include "kivo/resources/resolve_metadata.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/go_text.h"
#include "grafana/log.h"
#include "kivo/lookup/channel_lookup.h"
#include "kivo/query/migrate_query.h"
#include "kivo/resources/answer.h"
#include "kivo/resources/resources.h"

namespace kivo {

namespace {

// Go's unicode.IsSpace.
bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
  }
  return r >= 0x2000 && r <= 0x200A;
}

// Go's strings.TrimSpace; a byte that is not valid UTF-8 is not space.
std::string_view trimSpace(std::string_view s) {
  // begin starts at the far end and end at 0, so blank or empty text leaves them uncrossed and
  // gives an empty view. For " ab " they become 1 and 3.
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = base::decodeRune(s, i, r);
    if (n == 0 || !isSpace(r)) {
      begin = std::min(begin, i);
      end = i + std::max<size_t>(n, 1);
    }
    // A byte that does not decode has length 0 and counts as one; without that the loop would
    // stand still on it.
    i += std::max<size_t>(n, 1);
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

void addTrimmed(std::unordered_set<std::string>& set, std::string_view value) {
  value = trimSpace(value);
  if (!value.empty()) set.emplace(value);
}

nlohmann::ordered_json metadataJson(const calculatedChannelMetadata& m) {
  return {{"name", m.Name},
          {"sourceChannels", m.SourceChannels},
          {"expression", m.Expression},
          {"expressionDataType", m.ExpressionDataType}};
}

}  // namespace

// Sub-queries that share a calculated channel's name merge into one entry, and the entries keep
// the order in which their names first appear.
PlanMetadata collectPlanMetadata(const DataQueryPlan& plan) {
  std::unordered_set<std::string> runs, channels;
  std::vector<calculatedChannelMetadata> entries;
  std::unordered_map<std::string, size_t> entryOf;  // name -> index in entries
  for (const kivoApiGetDataSubQuery& q : plan.subQueries) {
    if (q.Channel) {
      addTrimmed(channels, q.Channel->ChannelId);
      if (q.Channel->RunId) addTrimmed(runs, *q.Channel->RunId);
      continue;
    }
    if (!q.CalculatedChannel) continue;
    const kivoApiCalculatedChannel& calc = *q.CalculatedChannel;
    if (calc.RunId) addTrimmed(runs, *calc.RunId);
    // Planned without runs, the key is a fresh one registered under the
    // calculated channel's name; with runs, the key is that name.
    std::string_view name = trimSpace(calc.ChannelKey);
    // Looked up by the untrimmed key. A blank registered name leaves the trimmed key in place.
    if (const calculatedChannelKey* key = plan.calculatedChannels.find(calc.ChannelKey)) {
      if (std::string_view registered = trimSpace(key->channelName); !registered.empty()) name = registered;
    }
    // A nameless channel has already added its run, but adds no source channels and no entry.
    if (name.empty()) continue;

    const auto& refs = calc.ExpressionRequest.ExpressionChannelReferences;
    // Records the index the new entry is about to get, so it must come before push_back. An index
    // stays valid when entries grows, where a pointer would not.
    auto [at, fresh] = entryOf.try_emplace(std::string(name), entries.size());
    if (fresh) entries.push_back({std::string(name), {}, {}, "double"});
    calculatedChannelMetadata& entry = entries[at->second];
    // A different number of references starts the list over. With the same number only gaps are
    // filled: {"C1", ""} followed by {"C7", "C2"} gives {"C1", "C2"}, though C7 still joins the
    // channel IDs.
    if (fresh || entry.SourceChannels.size() != refs.size()) entry.SourceChannels.assign(refs.size(), "");
    // The last sub-query's expression wins, even a blank one, and that drops the entry below.
    entry.Expression = trimSpace(calc.ExpressionRequest.Expression);
    for (size_t i = 0; i < refs.size(); ++i) {
      std::string_view id = trimSpace(refs[i].ChannelId);
      if (id.empty()) continue;
      channels.emplace(id);
      if (entry.SourceChannels[i].empty()) entry.SourceChannels[i] = id;
    }
  }

  PlanMetadata out{sortedKeys(runs), sortedKeys(channels), {}};
  for (calculatedChannelMetadata& entry : entries) {
    // none_of holds for an empty list, so an expression without references is complete. An
    // incomplete entry is left out, but the channel IDs it added remain.
    const bool complete = std::ranges::none_of(entry.SourceChannels, &std::string::empty);
    if (!entry.Expression.empty() && complete) out.calculatedChannels.push_back(std::move(entry));
  }
  return out;
}

base::Status resolveQueryToKivoMetadata(const base::Context& ctx, const grafana::HttpClient& client,
                                        LookupCaches& caches, const grafana::CallResourceRequest& req,
                                        grafana::CallResourceResponseSender& sender) {
  // Each failure is logged and answered 400 with the step's name before it.
  auto failed = [&](std::string_view message, std::string_view step, const base::Error& err) {
    grafana::log::error(message, {{"error", err.text()}});
    return sender.send(answer(400, std::string(step) + ": " + err.text()));
  };
  grafana::log::debug("resolveQueryToKivoMetadata request", {{"body", req.body}});
  auto model = convertQueryIfNeeded(req.body);
  if (!model) return failed("resolveQueryToKivoMetadata convert error", "parse query", model.error());
  auto plan = generateQueries({ctx, client, req.pluginContext}, caches, *model);
  if (!plan) return failed("resolveQueryToKivoMetadata generateQueries error", "generate queries", plan.error());

  PlanMetadata found = collectPlanMetadata(*plan);
  std::unordered_set<std::string> assets;
  // Without channels there is no lookup, and assetIds is answered as an empty array.
  if (!found.channelIds.empty()) {
    auto channels = getChannelsById({ctx, client, req.pluginContext}, caches, found.channelIds);
    if (!channels)
      return failed("resolveQueryToKivoMetadata channel lookup error", "lookup channels", channels.error());
    for (const Channel& c : *channels) addTrimmed(assets, c.AssetId);
  }
  const std::vector<std::string> assetIds = sortedKeys(assets);
  grafana::log::debug("resolveQueryToKivoMetadata summary",
                      {{"assetIds", assetIds}, {"runIds", found.runIds}, {"channelIds", found.channelIds}});

  nlohmann::ordered_json result{{"assetIds", assetIds}, {"runIds", found.runIds}, {"channelIds", found.channelIds}};
  // The key is left out when there are no calculated channels, unlike the three ID lists, which
  // are written even when empty.
  if (!found.calculatedChannels.empty()) {
    // list refers into result, and ordered_json holds its keys in a vector, so adding another key
    // to result would invalidate it.
    auto& list = result["calculatedChannels"] = nlohmann::ordered_json::array();
    for (const calculatedChannelMetadata& m : found.calculatedChannels) list.push_back(metadataJson(m));
  }
  auto body = encodeAnswer(result);
  if (!body) return sender.send(answer(500, "encode response: " + body.error().text()));
  return sender.send(answer(200, std::move(*body)));
}

}  // namespace kivo
