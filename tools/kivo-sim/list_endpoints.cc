/*
 * Answers the list, search and identity requests of the simulated service as JSON text. The list
 * endpoints share listPage, which reads the paging parameters and the filter, walks the dataset's
 * records in stored order and writes one page. Each endpoint supplies a field table, a view
 * through which the filter reads its record type by field id, and a writer for one record;
 * searchChannels adds a predicate of its own. Nothing is kept here between requests: the position
 * for the next page goes out in the page token.
 */
#include "list_endpoints.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "dataset_json.h"
#include "filter.h"
#include "json_out.h"
#include "paging.h"

namespace kivo::sim {
namespace {

// --- filter views of the records ---

constexpr FieldDef kAssetFields[] = {{"asset_id", FieldKind::Text, 0}, {"name", FieldKind::Text, 1}};

// A view is asked only for ids from its own table, so the last branch, here and in the views
// below, serves whatever has no case. A new field needs its own case, or it would silently read
// another member.
struct AssetView : FilterRecord {
  const Asset* record = nullptr;
  std::string_view text(int id) const override { return id == 0 ? record->assetId : record->name; }
};

constexpr FieldDef kRunFields[] = {{"run_id", FieldKind::Text, 0},     {"client_key", FieldKind::Text, 1},
                                   {"asset_id", FieldKind::Text, 2},   {"name", FieldKind::Text, 3},
                                   {"start_time", FieldKind::Time, 4}, {"stop_time", FieldKind::Time, 5}};

struct RunView : FilterRecord {
  const Run* record = nullptr;
  std::string_view text(int id) const override {
    switch (id) {
      case 0: return record->runId;
      case 1: return record->clientKey;
      case 2: return record->assetId;
      default: return record->name;
    }
  }
  // start is wrapped so that both branches are std::optional<Nanos>. A run without a stop matches
  // stop_time == null and fails the ordered tests on stop_time.
  std::optional<Nanos> time(int id) const override { return id == 4 ? std::optional(record->start) : record->stop; }
};

constexpr FieldDef kChannelFields[] = {{"channel_id", FieldKind::Text, 0},
                                       {"asset_id", FieldKind::Text, 1},
                                       {"name", FieldKind::Text, 2},
                                       {"data_type", FieldKind::Text, 3}};

struct ChannelView : FilterRecord {
  const Channel* record = nullptr;
  std::string_view text(int id) const override {
    switch (id) {
      case 0: return record->channelId;
      case 1: return record->assetId;
      case 2: return record->name;
      // The same name goes out as "dataType" in writeChannel, so a client can filter with the text
      // it received.
      default: return dataTypeName(record->dataType);
    }
  }
};

constexpr FieldDef kAnnotationFields[] = {
    {"annotation_id", FieldKind::Text, 0},   {"name", FieldKind::Text, 1},
    {"description", FieldKind::Text, 2},     {"run_id", FieldKind::Text, 3},
    {"annotation_type", FieldKind::Text, 4}, {"state", FieldKind::Text, 5},
    {"start_time", FieldKind::Time, 6},      {"end_time", FieldKind::Time, 7},
    {"created_date", FieldKind::Time, 8},    {"modified_date", FieldKind::Time, 9},
    {"tag", FieldKind::TextList, 10},        {"asset_id", FieldKind::TextList, 11}};

struct AnnotationView : FilterRecord {
  const Annotation* record = nullptr;
  std::string_view text(int id) const override {
    switch (id) {
      case 0: return record->annotationId;
      case 1: return record->name;
      case 2: return record->description;
      case 3: return record->runId;
      case 4: return record->annotationType;
      default: return record->state;
    }
  }
  std::optional<Nanos> time(int id) const override {
    switch (id) {
      case 6: return record->start;
      case 7: return record->end;
      case 8: return record->created;
      default: return record->modified;
    }
  }
  // As list fields these match on one element: asset_id == 'x' accepts an annotation if x is among
  // its assets.
  std::span<const std::string> list(int id) const override { return id == 10 ? record->tags : record->assetIds; }
};

// --- writers ---

void optionalMember(std::string& out, std::string_view key, std::string_view value) {
  if (value.empty()) return;  // proto3 JSON leaves out empty strings
  // The comma comes first, so the object must already hold a member when this is called.
  out += ',';
  appendMember(out, key, value);
}

void writeAsset(std::string& out, const Dataset&, const Asset& a) {
  out += '{';
  appendMember(out, "assetId", a.assetId);
  out += ',';
  appendMember(out, "name", a.name);
  out += '}';
}

void writeRun(std::string& out, const Dataset&, const Run& r) {
  out += '{';
  appendMember(out, "runId", r.runId);
  out += ',';
  appendMember(out, "name", r.name);
  optionalMember(out, "clientKey", r.clientKey);
  out += ',';
  appendMember(out, "assetId", r.assetId);
  out += ",\"startTime\":\"";
  appendRfc3339(out, r.start);
  out += '"';
  // A run without a stop gets no "stopTime" member at all, not a null one.
  if (r.stop) {
    out += ",\"stopTime\":\"";
    appendRfc3339(out, *r.stop);
    out += '"';
  }
  out += '}';
}

void writeChannel(std::string& out, const Dataset& d, const Channel& c) {
  out += '{';
  appendMember(out, "channelId", c.channelId);
  out += ',';
  appendMember(out, "name", c.name);
  out += ',';
  appendMember(out, "assetId", c.assetId);
  out += ',';
  // Relies on the dataset holding the asset of each channel it lists; the lookup result is
  // dereferenced directly.
  appendMember(out, "assetName", d.asset(c.assetId)->name);
  optionalMember(out, "description", c.description);
  optionalMember(out, "unit", c.unit);
  out += ',';
  appendMember(out, "dataType", dataTypeName(c.dataType));
  if (!c.enumTypes.empty()) {
    out += ",\"enumTypes\":";
    appendEnumTypes(out, c.enumTypes);
  }
  if (!c.bitFieldElements.empty()) {
    out += ",\"bitFieldElements\":";
    appendBitFieldElements(out, c.bitFieldElements);
  }
  out += '}';
}

void writeTexts(std::string& out, const std::vector<std::string>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    appendJsonString(out, v[i]);
  }
  out += ']';
}

// Begins with a comma like optionalMember, so it can't write an object's first member. The key
// goes out unescaped.
void writeTime(std::string& out, std::string_view key, Nanos t) {
  out += ",\"";
  out += key;
  out += "\":\"";
  appendRfc3339(out, t);
  out += '"';
}

void writeAnnotation(std::string& out, const Dataset&, const Annotation& n) {
  out += '{';
  appendMember(out, "annotationId", n.annotationId);
  out += ',';
  appendMember(out, "name", n.name);
  optionalMember(out, "description", n.description);
  writeTime(out, "startTime", n.start);
  if (n.end) writeTime(out, "endTime", *n.end);
  writeTime(out, "createdDate", n.created);
  writeTime(out, "modifiedDate", n.modified);
  optionalMember(out, "runId", n.runId);
  optionalMember(out, "organizationId", n.organizationId);
  optionalMember(out, "annotationType", n.annotationType);
  // Unlike the optional texts, the lists and flags are written even when empty or false.
  out += ",\"tags\":";
  writeTexts(out, n.tags);
  optionalMember(out, "state", n.state);
  out += ",\"pending\":";
  out += n.pending ? "true" : "false";
  out += ",\"assetIds\":";
  writeTexts(out, n.assetIds);
  out += ",\"isArchived\":";
  out += n.isArchived ? "true" : "false";
  out += '}';
}

// --- one page of a list ---

template <typename View, typename T, typename Write, typename Extra>
Reply listPage(const Dataset& d, const Params& p, std::string_view scope, std::string_view itemsKey,
               const std::vector<T>& records, std::span<const FieldDef> fields, Write write, Extra extra) {
  // Both the paging parameters and the filter are checked before the body is begun, so an error
  // reply never carries part of a list.
  auto page = readPage(p, scope);
  if (!page) return errorReply(400, page.error());
  auto filter = Filter::compile(param(p, "filter"), fields);
  if (!filter) return errorReply(400, "invalid filter: " + filter.error());

  Reply reply;
  std::string& out = reply.body;
  // A rough guess at the size, to save regrowth. Taking the smaller count keeps a large page size
  // from reserving more than the data can need: 10 records with a page size of 100 reserve 256 +
  // 1600 = 1856 bytes.
  out.reserve(256 + 160 * std::min(page->size, records.size()));
  out += "{\"";
  out += itemsKey;
  out += "\":[";
  // One view serves the whole loop and is pointed at each record in turn, so the filter reads the
  // records in place.
  View view;
  std::size_t matched = 0, written = 0;
  bool more = false;
  for (const T& record : records) {
    view.record = &record;
    if (!extra(record) || !filter->matches(view)) continue;
    // offset counts records that passed both tests, not positions in the vector, so it points to
    // the right place only with the same filter over the same data.
    if (matched++ < page->offset) continue;
    // The page is full, but only a further match proves that another page exists. Counting matches
    // from 0, with 5 of them, offset 2 and size 2, matches 2 and 3 are written, match 4 sets more,
    // and the token carries 4. The next page writes that one and gives no token.
    if (written == page->size) {
      more = true;
      break;
    }
    if (written++) out += ',';
    write(out, d, record);
  }
  out += ']';
  if (more) {
    out += ",\"nextPageToken\":";
    appendJsonString(out, encodePageToken(page->fingerprint, page->offset + written));
  }
  out += '}';
  return reply;
}

constexpr auto kAll = [](const auto&) { return true; };

// "isSearchRegexp"-style flags: absent means false.
Expected<bool> flag(const Params& p, const std::string& key) {
  const std::string_view v = param(p, key);
  // A parameter given with an empty value reads like an absent one. Case matters, so "True" is
  // refused.
  if (v.empty() || v == "false" || v == "0") return false;
  if (v == "true" || v == "1") return true;
  return fail(fmt::format("invalid value '{}' for {}: expected true or false", v, key));
}

// Handles ASCII only, whatever the locale. Bytes of multi-byte UTF-8 characters pass unchanged, so
// É and é stay different.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool containsIgnoringCase(std::string_view hay, std::string_view needle) {
  // With both texts empty the search returns hay.end(), which reads as not found; searchChannels
  // accepts an empty term before it gets here.
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                     [](char a, char b) { return lower(a) == lower(b); }) != hay.end();
}

}  // namespace

Reply getMe() {
  return {200,
          "{\"userId\":\"4f6b1c9e-2d1a-4c3b-9a57-0e8d2f1b6a10\",\"name\":\"Kivo Sim\","
          "\"email\":\"sim@kivo.invalid\",\"organizationName\":\"Simulated Industries\"}"};
}

Reply listAssets(const Dataset& d, const Params& p) {
  return listPage<AssetView>(d, p, "/api/v1/assets", "assets", d.assets, kAssetFields, writeAsset, kAll);
}

Reply listRuns(const Dataset& d, const Params& p) {
  return listPage<RunView>(d, p, "/api/v2/runs", "runs", d.runs, kRunFields, writeRun, kAll);
}

Reply listChannels(const Dataset& d, const Params& p) {
  return listPage<ChannelView>(d, p, "/api/v3/channels", "channels", d.channels, kChannelFields, writeChannel, kAll);
}

Reply listAnnotations(const Dataset& d, const Params& p) {
  return listPage<AnnotationView>(d, p, "/api/v1/annotations", "annotations", d.annotations, kAnnotationFields,
                                  writeAnnotation, kAll);
}

Reply searchChannels(const Dataset& d, const Params& p) {
  auto regexp = flag(p, "isSearchRegexp");
  if (!regexp) return errorReply(400, regexp.error());
  auto caseSensitive = flag(p, "isSearchCaseSensitive");
  if (!caseSensitive) return errorReply(400, caseSensitive.error());

  // "assetIds" may repeat and each value may be a comma-separated list.
  std::vector<std::string_view> assetIds;
  auto [first, last] = p.equal_range("assetIds");
  for (auto it = first; it != last; ++it) {
    std::string_view v = it->second;
    // Cuts off one piece per round and drops blanks and empty pieces: "a1, a2,,a3" gives a1, a2
    // and a3. The pieces are views into p.
    while (!v.empty()) {
      const std::size_t comma = v.find(',');
      std::string_view piece = v.substr(0, comma);
      while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
      while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
      if (!piece.empty()) assetIds.push_back(piece);
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
    }
  }

  const std::string term(param(p, "searchTerm"));
  std::unique_ptr<RE2> re;
  // re stays null for a plain search or an empty term, and the predicate below uses that to choose
  // the way it compares.
  if (*regexp && !term.empty()) {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_case_sensitive(*caseSensitive);
    re = std::make_unique<RE2>(term, options);
    if (!re->ok()) return errorReply(400, fmt::format("invalid searchTerm '{}': {}", term, re->error()));
  }
  // Captures the locals by reference, which holds because listPage is done with the predicate
  // before this function returns.
  auto matches = [&](const Channel& c) {
    // No IDs means no restriction, and a parameter made up of commas and spaces comes to the same.
    if (!assetIds.empty() && std::find(assetIds.begin(), assetIds.end(), c.assetId) == assetIds.end()) {
      return false;
    }
    if (term.empty()) return true;
    if (re) return RE2::PartialMatch(c.name, *re);
    return *caseSensitive ? c.name.find(term) != std::string::npos : containsIgnoringCase(c.name, term);
  };
  // The table and writer are those of listChannels, so a "filter" parameter works here too and
  // narrows the result further.
  return listPage<ChannelView>(d, p, "/api/v1/channels:search", "channels", d.channels, kChannelFields, writeChannel,
                               matches);
}

}  // namespace kivo::sim
