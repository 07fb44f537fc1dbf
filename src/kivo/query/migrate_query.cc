/*
 * Turns the raw JSON of one stored query into a queryModel of version "2.1". convertQueryIfNeeded
 * parses the text to find queryVersion and picks a path: without one, the same raw text goes to
 * convertLegacyQuery, which parses it again and decodes it into the legacy records, while "2" and
 * "2.1" hand the parsed document to parseQueryModel. JsonDecoder sees the legacy records through
 * their recordName and fields overloads, so a new legacy field needs both a member and a line in
 * fields. No state outlives a call, and failures collect prefixes on their way out.
 */
#include "kivo/query/migrate_query.h"

#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/go_text.h"
#include "grafana/log.h"
#include "kivo/query/json_decoder.h"

namespace kivo {

namespace {

// The legacy document, read with the same rules as the current one.

struct legacySubQuery {
  // An asset, a channel and a run can each carry an ID and a name; the conversion turns to the
  // name only where the ID is empty.
  std::string AssetId;
  std::string AssetName;
  std::string ChannelId;
  std::string ChannelIdentifier;
  std::string RunId;
  std::string RunName;
};

struct legacyAsset {
  std::string AssetId;
  std::string AssetName;
};

struct legacyChannelReference {
  std::string ChannelReference;
  std::string ChannelId;
  std::string ChannelIdentifier;
};

struct legacyCalculatedChannelQuery {
  legacyAsset Asset;
  std::vector<legacyChannelReference> ChannelReferences;
  std::string Expression;
  std::string Name;
};

struct legacyQueryModel {
  std::vector<legacySubQuery> Queries;
  // Absent and null both leave this empty, but an empty object {} engages it, and that is enough
  // for the calculated channel to replace all sub-queries.
  std::optional<legacyCalculatedChannelQuery> CalculatedChannelQuery;
  bool GroupByRun = false;
  // This run applies to the calculated channel only; each sub-query brings its own run.
  std::string RunId;
  std::string RunName;
  bool Hide = false;
  std::string AnnotationType;
  std::string AnnotationFilter;
};

// JsonDecoder calls these with a null pointer just to choose an overload by type, so the argument
// must never be dereferenced.
std::string_view recordName(const legacySubQuery*) { return "legacySubQuery"; }
std::string_view recordName(const legacyAsset*) { return "legacyAsset"; }
std::string_view recordName(const legacyChannelReference*) { return "legacyChannelReference"; }
std::string_view recordName(const legacyCalculatedChannelQuery*) { return "legacyCalculatedChannelQuery"; }
std::string_view recordName(const legacyQueryModel*) { return "legacyQueryModel"; }

template <class F>
void fields(legacySubQuery& q, F&& f) {
  f("assetId", q.AssetId);
  f("assetName", q.AssetName);
  f("channelId", q.ChannelId);
  f("channelIdentifier", q.ChannelIdentifier);
  f("runId", q.RunId);
  f("runName", q.RunName);
}

template <class F>
void fields(legacyAsset& q, F&& f) {
  f("assetId", q.AssetId);
  f("assetName", q.AssetName);
}

template <class F>
void fields(legacyChannelReference& q, F&& f) {
  f("channelReference", q.ChannelReference);
  f("channelId", q.ChannelId);
  f("channelIdentifier", q.ChannelIdentifier);
}

template <class F>
void fields(legacyCalculatedChannelQuery& q, F&& f) {
  f("asset", q.Asset);
  f("channelReferences", q.ChannelReferences);
  f("expression", q.Expression);
  f("name", q.Name);
}

// The order of the calls matters for errors: the decoder skips the remaining fields after the
// first failure, so the earliest bad field in this list is the one reported. A key that is absent
// from the document leaves its member at the default.
template <class F>
void fields(legacyQueryModel& q, F&& f) {
  f("queries", q.Queries);
  f("calculatedChannelQuery", q.CalculatedChannelQuery);
  f("groupByRun", q.GroupByRun);
  f("runId", q.RunId);
  f("runName", q.RunName);
  f("hide", q.Hide);
  f("annotationType", q.AnnotationType);
  f("annotationFilter", q.AnnotationFilter);
}

// Parsing ----------------------------------------------------------------

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8Length(std::string_view s, size_t i) {
  char32_t r;
  return base::decodeRune(s, i, r);
}

// Stored queries decode as Go decodes them, where a byte that is not valid
// UTF-8 inside a string becomes U+FFFD rather than failing the document.
// Elsewhere such a byte is a syntax error either way.
std::optional<std::string> replaceInvalidUtf8(std::string_view raw) {
  // Stays empty while the text is valid, so the usual query is not copied and the caller goes on
  // using raw.
  std::optional<std::string> out;
  for (size_t i = 0; i < raw.size();) {
    size_t n = utf8Length(raw, i);
    // The first bad byte starts the copy with the valid text before it. For the three bytes 'a',
    // 0xFF, 'b' the copy begins as "a", gains U+FFFD, then "b".
    if (n == 0 && !out) out.emplace(raw.substr(0, i));
    if (out) {
      if (n == 0) {
        out->append("\xEF\xBF\xBD");
      } else {
        out->append(raw.substr(i, n));
      }
    }
    // A bad byte moves the scan by one, which keeps the loop advancing and gives each such byte
    // its own replacement character.
    i += n == 0 ? 1 : n;
  }
  return out;
}

// Go's decoder refuses deeper nesting.
constexpr int kMaxDepth = 10000;
// Thrown out of the parser callback to stop the parse at once; returning false there would only
// drop the value and let parsing go on.
struct TooDeep {};

base::Result<nlohmann::json> parseDocument(std::string_view raw) {
  // text may be a view into this string, so it has to live until the parse is done.
  std::optional<std::string> repaired = replaceInvalidUtf8(raw);
  std::string_view text = repaired ? std::string_view(*repaired) : raw;
  auto limitDepth = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    bool opens =
        event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start;
    // The outermost container is reported with depth 0, so 10000 nested containers pass and
    // opening the 10001st, at depth 10000, throws.
    if (opens && depth >= kMaxDepth) throw TooDeep{};
    return true;
  };
  try {
    return nlohmann::json::parse(text.begin(), text.end(), limitDepth);
  } catch (const TooDeep&) {
    return base::fail("exceeded max depth");
  } catch (const nlohmann::json::exception& e) {
    return base::fail(std::string(base::jsonErrorText(e.what())));
  }
}

// Go's %v ------------------------------------------------------------------

void appendGoScalar(std::string& out, const nlohmann::json& v) {
  using Type = nlohmann::json::value_t;
  switch (v.type()) {
    case Type::null: out += "<nil>"; break;
    case Type::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Type::string: out += v.get_ref<const std::string&>(); break;
    // Go holds every number in an interface{} as float64, so integers are converted before
    // printing. Above 2^53 this rounds: 9007199254740993 becomes 9007199254740992.
    case Type::number_integer: base::appendFloatV(out, static_cast<double>(v.get<int64_t>())); break;
    case Type::number_unsigned: base::appendFloatV(out, static_cast<double>(v.get<uint64_t>())); break;
    case Type::number_float: base::appendFloatV(out, v.get<double>()); break;
    default: break;
  }
}

// Go's %v of a value decoded into interface{}: strings bare, null as
// <nil>, arrays as [a b], objects as map[k:v] with sorted keys. Walks with
// its own stack: the value comes from the user and may nest deeply.
void appendGoValue(std::string& out, const nlohmann::json& root) {
  // One container whose closing bracket is still to be written, with the child to visit next. The
  // pointers lead into root, which is not changed during the walk.
  struct Open {
    const nlohmann::json* container;
    nlohmann::json::const_iterator next;
  };
  std::vector<Open> open;
  const nlohmann::json* v = &root;
  while (v != nullptr) {
    if (v->is_array() || v->is_object()) {
      out += v->is_array() ? "[" : "map[";
      // An empty container starts with next at its end, so the inner loop closes it right away and
      // an empty array gives "[]".
      open.push_back({v, v->begin()});
    } else {
      appendGoScalar(out, *v);
    }
    v = nullptr;
    while (v == nullptr && !open.empty()) {
      Open& top = open.back();
      // Closing one container may finish its parent too, hence the loop. The reference top is dead
      // after pop_back, so the loop must start over before using it.
      if (top.next == top.container->end()) {
        out += ']';
        open.pop_back();
        continue;
      }
      // A space goes before every child except the first. With sorted keys,
      // {"b":[true,null],"a":"x"} gives map[a:x b:[true <nil>]].
      if (top.next != top.container->begin()) out += ' ';
      if (top.container->is_object()) {
        out += top.next.key();
        out += ':';
      }
      // The iterator steps on before the child is visited, so that the walk resumes at the next
      // sibling once a nested container has been closed.
      v = &*top.next++;
    }
  }
}

// Legacy mappings --------------------------------------------------------

channelQuery channelSelection(const std::string& channelId, const std::string& channelIdentifier) {
  channelQuery channel;
  if (!channelId.empty()) {
    channel.ChannelId = channelId;
    channel.AsSelect = true;
  } else {
    // With neither ID nor identifier the entry is still made, with an empty name; planning skips
    // such a channel.
    channel.ChannelName = channelIdentifier;
    channel.NameAsRegex = true;
  }
  return channel;
}

// An ID wins over a name. With neither, nothing is added, and the group is then planned without a
// run.
void addRunSelection(JsonList<runQuery>& runs, const std::string& runId, const std::string& runName) {
  if (!runId.empty()) {
    runs.push_back(runQuery{runId, "", false, true});
  } else if (!runName.empty()) {
    runs.push_back(runQuery{"", runName, true, false});
  }
}

// Each non-empty piece between commas names one asset pattern; pieces are
// kept as written, blanks included.
void addAssetsByName(JsonList<assetQuery>& assets, std::string_view names) {
  while (true) {
    size_t comma = names.find(',');
    // Without a further comma, find returns npos and substr takes the whole rest, so a name with
    // no comma is a single piece.
    std::string_view piece = names.substr(0, comma);
    if (!piece.empty()) assets.push_back(assetQuery{"", std::string(piece), true, false, ""});
    if (comma == names.npos) break;
    // After a trailing comma the rest is empty; the next pass adds nothing and ends the loop, so
    // "a," gives only "a".
    names.remove_prefix(comma + 1);
  }
}

// An ID is taken whole; only names are split at commas.
void addAssetSelection(JsonList<assetQuery>& assets, const std::string& assetId, const std::string& assetName) {
  if (!assetId.empty()) {
    assets.push_back(assetQuery{assetId, "", false, true, ""});
  } else {
    addAssetsByName(assets, assetName);
  }
}

// The caller must have checked that CalculatedChannelQuery is set, as it is dereferenced without a
// test.
channelDataQuery calculatedChannelGroup(const legacyQueryModel& legacy) {
  const legacyCalculatedChannelQuery& calculated = *legacy.CalculatedChannelQuery;
  calculatedChannelQuery channel;
  channel.Name = calculated.Name;
  channel.Expression = calculated.Expression;
  for (const legacyChannelReference& ref : calculated.ChannelReferences) {
    channel.ChannelReferences.push_back({channelSelection(ref.ChannelId, ref.ChannelIdentifier), ref.ChannelReference});
  }
  channelDataQuery group;
  group.CalculatedChannelQueries.push_back(std::move(channel));
  // No dashboard-variable test here: such a name is split like any other.
  addAssetSelection(group.AssetQueries, calculated.Asset.AssetId, calculated.Asset.AssetName);
  addRunSelection(group.RunQueries, legacy.RunId, legacy.RunName);
  return group;
}

// Sub-queries with the same asset and run share a group, in the order their
// asset and run first occur. The four values themselves are the key: joined
// into one text with ':' separators, "a:b" + "" would meet "a" + "b".
JsonList<channelDataQuery> subQueryGroups(const std::vector<legacySubQuery>& queries) {
  JsonList<channelDataQuery> groups;
  // The keys are views into queries, so that vector must stay unchanged while the map is in use.
  // The values are indexes rather than pointers because push_back may move the groups.
  std::map<std::array<std::string_view, 4>, size_t> groupOf;
  for (const legacySubQuery& q : queries) {
    channelQuery channel = channelSelection(q.ChannelId, q.ChannelIdentifier);
    // groups.size() is the index the new group gets when it is pushed at the end of this pass. For
    // sub-queries with selections P, Q, P the map holds P at 0 and Q at 1, and the third adds its
    // channel to group 0.
    auto [it, isNew] = groupOf.try_emplace({q.AssetId, q.AssetName, q.RunId, q.RunName}, groups.size());
    if (!isNew) {
      groups[it->second].ChannelQueries.push_back(std::move(channel));
      continue;
    }
    channelDataQuery group;
    group.ChannelQueries.push_back(std::move(channel));
    // A name that starts with "${" is kept whole as a dashboard variable, commas included, instead
    // of being split into patterns.
    if (q.AssetId.empty() && q.AssetName.size() >= 2 && q.AssetName.starts_with("${")) {
      group.AssetQueries.push_back(assetQuery{"", "", false, false, q.AssetName});
    } else {
      addAssetSelection(group.AssetQueries, q.AssetId, q.AssetName);
    }
    addRunSelection(group.RunQueries, q.RunId, q.RunName);
    groups.push_back(std::move(group));
  }
  return groups;
}

bool isString(const nlohmann::json& v, std::string_view text) {
  // The type test must come first, since get_ref throws on a value that is not a string. A version
  // stored as the number 2 therefore does not match "2".
  return v.is_string() && v.get_ref<const std::string&>() == text;
}

nlohmann::json logValue(const queryModel& model) { return nlohmann::json(toJson(model)); }

}  // namespace

base::Result<queryModel> convertLegacyQuery(std::string_view raw) {
  grafana::log::debug("migrating query", {{"query", std::string(raw)}});
  legacyQueryModel legacy;
  auto document = parseDocument(raw);
  // Syntax errors and type errors both end up under the same "unable to unmarshal" prefix.
  base::Status decoded = document ? JsonDecoder::decode(*document, legacy) : base::fail(document.error());
  if (!decoded) return base::fail(decoded.error().wrap("unable to unmarshal"));

  queryModel model;
  model.QueryVersion = "2.1";
  // The old flag has the opposite sense; a document without groupByRun combines its runs.
  model.CombineRuns = !legacy.GroupByRun;
  model.Hide = legacy.Hide;
  model.AnnotationType = legacy.AnnotationType;
  model.AnnotationFilter = legacy.AnnotationFilter;
  if (legacy.CalculatedChannelQuery) {
    model.ChannelDataQueries.push_back(calculatedChannelGroup(legacy));
  } else {
    model.ChannelDataQueries = subQueryGroups(legacy.Queries);
  }
  grafana::log::debug("migrated query", {{"query", logValue(model)}});
  return model;
}

base::Result<queryModel> convertQueryIfNeeded(std::string_view raw) {
  auto document = parseDocument(raw);
  // A null document decodes into an empty map in Go: no version, so legacy.
  if (document && !document->is_object() && !document->is_null()) {
    document = base::fail(fmt::format("json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
                                      base::goKindName(base::jsonKindOf(*document))));
  }
  if (!document) return base::fail(document.error().wrap("failed to parse query JSON " + base::quote(raw)));

  // Points into document, so document must stay alive and unchanged until the last use below.
  const nlohmann::json* version = nullptr;
  if (document->is_object()) {
    // A key that is present with the value null still counts as a version, and ends in "unknown
    // query version: <nil>" rather than in the legacy path.
    if (auto it = document->find("queryVersion"); it != document->end()) version = &*it;
  }

  if (version == nullptr) {
    auto model = convertLegacyQuery(raw);
    if (!model) return base::fail(model.error().wrap("query migration from legacy failed"));
    grafana::log::debug("migrated query from legacy", {{"original", std::string(raw)}, {"migrated", logValue(*model)}});
    return model;
  }

  if (isString(*version, "2")) {
    auto model = parseQueryModel(*document);
    if (!model) return base::fail(model.error().wrap("failed to parse query model"));
    // Version 2 stored list-picked channels by ID; 2.1 resolves them by name.
    for (channelDataQuery& group : model->ChannelDataQueries) {
      for (channelQuery& channel : group.ChannelQueries) {
        // Planning prefers an ID to a name, so the ID has to be removed for the name to take
        // effect. Channels not picked from the list keep theirs.
        if (channel.AsSelect) channel.ChannelId.clear();
      }
    }
    model->QueryVersion = "2.1";
    grafana::log::debug("migrated query from v2 to v2.1",
                        {{"original", std::string(raw)}, {"migrated", logValue(*model)}});
    return model;
  }

  if (isString(*version, "2.1")) {
    auto model = parseQueryModel(*document);
    if (!model) return base::fail(model.error().wrap("failed to parse query model"));
    return model;
  }

  std::string text = "unknown query version: ";
  appendGoValue(text, *version);
  return base::fail(std::move(text));
}

}  // namespace kivo
