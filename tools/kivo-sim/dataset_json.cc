/*
 * Turns a Dataset into JSON text and back, and appends enum tables and bit-field elements to a
 * string as JSON arrays. Loading parses the text, fetches members through small helpers that throw
 * on a bad value, and turns what they throw into an error result at a single catch. It calls
 * index() last, so a dataset that is returned has passed the reference and ID checks. The dump
 * writes the member names that the loader looks up, so a name changed on one side must change on
 * the other.
 */
#include "dataset_json.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json_out.h"
#include "signals.h"

namespace kivo::sim {
namespace {

using nlohmann::json;

// An absent time is written as an empty string, which the reading overload below turns back into
// nullopt, so an open-ended run or annotation survives a dump and a load.
json optionalTime(const std::optional<Nanos>& t) { return t ? json(formatRfc3339(*t)) : json(""); }

// A missing member and a null both read as an empty string; a value of another type throws, and
// loadDataset catches it.
std::string text(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_string()) throw std::runtime_error(fmt::format("\"{}\" must be a string", key));
  return it->get<std::string>();
}

// For required times: a missing member reaches the parser as an empty string, and text the parser
// refuses throws with both the key and the text in the message.
Nanos time(const json& o, const char* key) {
  const std::string s = text(o, key);
  auto t = parseRfc3339(s);
  if (!t) throw std::runtime_error(fmt::format("\"{}\" is not an RFC 3339 time: {}", key, s));
  return *t;
}

// Missing, null and "" mean no time. Anything else must parse, or it throws as in time().
std::optional<Nanos> optionalTime(const json& o, const char* key) {
  if (text(o, key).empty()) return std::nullopt;
  return time(o, key);
}

// Missing or null gives an empty list; get() throws if the value is not an array of strings.
std::vector<std::string> texts(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  return it->get<std::vector<std::string>>();
}

// Falls back on a missing member or a null. It reads booleans too, with T = bool.
template <typename T>
T number(const json& o, const char* key, T fallback) {
  auto it = o.find(key);
  return it == o.end() || it->is_null() ? fallback : it->get<T>();
}

// Returns a reference into doc, so doc must outlive the loop over it. The static empty array gives
// a missing member something to refer to after the call. Unlike in text(), a null is refused here.
const json& array(const json& doc, const char* key) {
  static const json kEmpty = json::array();
  auto it = doc.find(key);
  if (it == doc.end()) return kEmpty;
  if (!it->is_array()) throw std::runtime_error(fmt::format("\"{}\" must be an array", key));
  return *it;
}

}  // namespace

// The json type keeps its object keys sorted, so equal datasets give identical text, and comparing
// two dumps compares two datasets.
std::string dumpDataset(const Dataset& d) {
  json doc = {{"format", "kivo-sim-dataset/1"}};
  // Assigning an array up front matters for an empty list: otherwise the member would stay null,
  // which array() refuses on loading. The same holds for the other lists below.
  json& assets = doc["assets"] = json::array();
  for (const Asset& a : d.assets) assets.push_back({{"assetId", a.assetId}, {"name", a.name}});
  json& runs = doc["runs"] = json::array();
  for (const Run& r : d.runs) {
    runs.push_back({{"runId", r.runId},
                    {"name", r.name},
                    {"clientKey", r.clientKey},
                    {"assetId", r.assetId},
                    {"startTime", formatRfc3339(r.start)},
                    {"stopTime", optionalTime(r.stop)}});
  }
  json& channels = doc["channels"] = json::array();
  for (const Channel& c : d.channels) {
    json enums = json::array(), bits = json::array();
    for (const EnumType& e : c.enumTypes) enums.push_back({{"name", e.name}, {"key", e.key}});
    for (const BitFieldElement& b : c.bitFieldElements) {
      bits.push_back({{"name", b.name}, {"index", b.index}, {"bitCount", b.bitCount}});
    }
    const Signal& s = c.signal;
    channels.push_back({{"channelId", c.channelId},
                        {"name", c.name},
                        {"assetId", c.assetId},
                        {"description", c.description},
                        {"unit", c.unit},
                        {"dataType", dataTypeName(c.dataType)},
                        {"enumTypes", enums},
                        {"bitFieldElements", bits},
                        {"signal",
                         {{"periodMs", s.periodMs},
                          {"cycleMs", s.cycleMs},
                          {"amplitude", s.amplitude},
                          {"offset", s.offset},
                          {"noise", s.noise},
                          {"base", s.base},
                          {"step", s.step},
                          {"seed", s.seed},
                          {"specials", s.specials}}}});
  }
  json& annotations = doc["annotations"] = json::array();
  for (const Annotation& n : d.annotations) {
    annotations.push_back({{"annotationId", n.annotationId},
                           {"name", n.name},
                           {"description", n.description},
                           {"startTime", formatRfc3339(n.start)},
                           {"endTime", optionalTime(n.end)},
                           {"createdDate", formatRfc3339(n.created)},
                           {"modifiedDate", formatRfc3339(n.modified)},
                           {"runId", n.runId},
                           {"organizationId", n.organizationId},
                           {"annotationType", n.annotationType},
                           {"tags", n.tags},
                           {"state", n.state},
                           {"pending", n.pending},
                           {"assetIds", n.assetIds},
                           {"isArchived", n.isArchived}});
  }
  // An indent of one space puts each member on its own line, which keeps the file editable by
  // hand.
  return doc.dump(1);
}

// Members the loader does not know are ignored. The parameter's trailing underscore keeps it from
// hiding the helper text().
Expected<Dataset> loadDataset(std::string_view text_) {
  Dataset d;
  try {
    const json doc = json::parse(text_);
    // Without this check a document such as [] would load as a dataset with no records, because
    // find() on a JSON value that is not an object finds nothing.
    if (!doc.is_object()) return fail("dataset: the document must be a JSON object");
    for (const json& o : array(doc, "assets")) d.assets.push_back({text(o, "assetId"), text(o, "name")});
    for (const json& o : array(doc, "runs")) {
      d.runs.push_back({text(o, "runId"), text(o, "name"), text(o, "clientKey"), text(o, "assetId"),
                        time(o, "startTime"), optionalTime(o, "stopTime")});
    }
    for (const json& o : array(doc, "channels")) {
      Channel c;
      c.channelId = text(o, "channelId");
      c.name = text(o, "name");
      c.assetId = text(o, "assetId");
      c.description = text(o, "description");
      c.unit = text(o, "unit");
      const std::string type = text(o, "dataType");
      auto dt = dataTypeFromName(type);
      if (!dt) return fail(fmt::format("dataset: channel '{}' has unknown data type '{}'", c.channelId, type));
      c.dataType = *dt;
      for (const json& e : array(o, "enumTypes")) {
        c.enumTypes.push_back({text(e, "name"), number<std::uint32_t>(e, "key", 0)});
      }
      for (const json& b : array(o, "bitFieldElements")) {
        c.bitFieldElements.push_back(
            {text(b, "name"), number<std::int32_t>(b, "index", 0), number<std::uint32_t>(b, "bitCount", 1)});
      }
      // A channel without "signal" gets an empty object here, so each look-up below falls back.
      // Most fallbacks are the values already in g, which keeps those defaults in the Signal
      // struct alone.
      const json s = o.value("signal", json::object());
      Signal& g = c.signal;
      g.periodMs = number<std::int64_t>(s, "periodMs", g.periodMs);
      g.cycleMs = number<std::int64_t>(s, "cycleMs", g.cycleMs);
      g.amplitude = number<double>(s, "amplitude", g.amplitude);
      g.offset = number<double>(s, "offset", g.offset);
      g.noise = number<double>(s, "noise", g.noise);
      auto base = s.find("base");  // INT_64 bases may be negative
      if (base != s.end() && base->is_number_integer()) {
        // A negative base such as -5 is parsed as signed and stored as 18446744073709551611, which
        // casts back to -5. A dump writes that unsigned number, so loading it again takes the
        // first branch and yields the same bits.
        g.base = base->is_number_unsigned() ? base->get<std::uint64_t>()
                                            : static_cast<std::uint64_t>(base->get<std::int64_t>());
      }
      g.step = number<std::int64_t>(s, "step", g.step);
      // The fallback hashes the ID, so a channel without a seed gets the same one on each load.
      // channelId must therefore be read before this line.
      g.seed = number<std::uint64_t>(s, "seed", fnv1a(c.channelId));
      g.specials = number<bool>(s, "specials", false);
      d.channels.push_back(std::move(c));
    }
    for (const json& o : array(doc, "annotations")) {
      Annotation n;
      n.annotationId = text(o, "annotationId");
      n.name = text(o, "name");
      n.description = text(o, "description");
      n.start = time(o, "startTime");
      n.end = optionalTime(o, "endTime");
      // The order counts: created falls back to start, then modified to created. An annotation
      // with only a startTime gets that time in all three.
      n.created = optionalTime(o, "createdDate").value_or(n.start);
      n.modified = optionalTime(o, "modifiedDate").value_or(n.created);
      n.runId = text(o, "runId");
      n.organizationId = text(o, "organizationId");
      n.annotationType = text(o, "annotationType");
      n.tags = texts(o, "tags");
      n.state = text(o, "state");
      n.pending = number<bool>(o, "pending", false);
      n.assetIds = texts(o, "assetIds");
      n.isArchived = number<bool>(o, "isArchived", false);
      d.annotations.push_back(std::move(n));
    }
  } catch (const std::exception& e) {
    return fail(fmt::format("dataset: {}", e.what()));
  }
  // The look-up tables hold positions in the vectors, so this has to wait until the vectors are
  // complete.
  if (auto ok = d.index(); !ok) return fail("dataset: " + ok.error());
  return d;
}

// Appends to whatever out already holds, so the caller writes the key and the commas around the
// array. An empty list gives [].
void appendEnumTypes(std::string& out, const std::vector<EnumType>& types) {
  out += '[';
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i) out += ',';
    out += '{';
    appendMember(out, "name", types[i].name);
    out += ",\"key\":";
    appendInt(out, types[i].key);
    out += '}';
  }
  out += ']';
}

// As in appendEnumTypes, each literal brings its own leading comma, so a member added here must do
// the same.
void appendBitFieldElements(std::string& out, const std::vector<BitFieldElement>& elements) {
  out += '[';
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const BitFieldElement& b = elements[i];
    if (i) out += ',';
    out += '{';
    appendMember(out, "name", b.name);
    out += ",\"index\":";
    appendInt(out, b.index);
    out += ",\"bitCount\":";
    appendInt(out, b.bitCount);
    out += '}';
  }
  out += ']';
}

}  // namespace kivo::sim
