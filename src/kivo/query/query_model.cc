/*
 * Reads a query document into a queryModel and writes it back, with one member table per record
 * serving both directions. Each fields overload hands its keys and members to a callback: the
 * writer here passes one that emits JSON, and the decoder passes its own. parseQueryModel starts
 * the decoder, whose scalar reads and type errors are defined here, and toJson starts the
 * recursive writer.
 */
#include "kivo/query/query_model.h"

#include <concepts>

#include "base/go_text.h"
#include "kivo/query/json_decoder.h"

namespace kivo {

// The records' keys, in written order. They live in namespace kivo itself so
// that the decoder finds them by argument-dependent lookup.

template <class Q, class R>
concept RecordOf = std::same_as<std::remove_const_t<Q>, R>;

// The pointer only selects the overload and is never read, so a null one will do. Having such an
// overload is also what marks a type as a record for write below.
constexpr std::string_view recordName(const assetQuery*) { return "assetQuery"; }
constexpr std::string_view recordName(const runQuery*) { return "runQuery"; }
constexpr std::string_view recordName(const channelQuery*) { return "channelQuery"; }
constexpr std::string_view recordName(const channelReferenceQuery*) { return "channelReferenceQuery"; }
constexpr std::string_view recordName(const calculatedChannelQuery*) { return "calculatedChannelQuery"; }
constexpr std::string_view recordName(const channelDataQuery*) { return "channelDataQuery"; }
constexpr std::string_view recordName(const queryModel*) { return "queryModel"; }

// Q may be const or not, so one table serves both the writer, which passes const records, and
// reading, which must assign to the members.
template <RecordOf<assetQuery> Q, class F>
void fields(Q& q, F&& f) {
  f("assetId", q.AssetId);
  f("assetName", q.AssetName);
  f("nameAsRegex", q.NameAsRegex);
  f("asSelect", q.AsSelect);
  f("dashboardVariableName", q.DashboardVariableName);
}

template <RecordOf<runQuery> Q, class F>
void fields(Q& q, F&& f) {
  f("runId", q.RunId);
  f("runName", q.RunName);
  f("nameAsRegex", q.NameAsRegex);
  f("asSelect", q.AsSelect);
}

// RecordOf matches the exact type, so the derived channelReferenceQuery has to be named beside its
// base. Its own key comes last, after the four shared ones.
template <class Q, class F>
requires RecordOf<Q, channelQuery> || RecordOf<Q, channelReferenceQuery>
void fields(Q& q, F&& f) {
  f("channelId", q.ChannelId);
  f("channelName", q.ChannelName);
  f("nameAsRegex", q.NameAsRegex);
  f("asSelect", q.AsSelect);
  if constexpr (RecordOf<Q, channelReferenceQuery>) f("channelReference", q.ChannelReference);
}

template <RecordOf<calculatedChannelQuery> Q, class F>
void fields(Q& q, F&& f) {
  f("name", q.Name);
  f("channelReferences", q.ChannelReferences);
  f("expression", q.Expression);
}

template <RecordOf<channelDataQuery> Q, class F>
void fields(Q& q, F&& f) {
  f("assetQueries", q.AssetQueries);
  f("runQueries", q.RunQueries);
  f("channelQueries", q.ChannelQueries);
  f("calculatedChannelQueries", q.CalculatedChannelQueries);
}

// The first four members are inherited from commonQueryProperties but listed flat, which puts
// their keys at the top level of the document rather than in a nested object.
template <RecordOf<queryModel> Q, class F>
void fields(Q& q, F&& f) {
  f("key", q.Key);
  f("hide", q.Hide);
  f("queryType", q.QueryType);
  f("refId", q.RefId);
  f("channelDataQueries", q.ChannelDataQueries);
  f("combineRuns", q.CombineRuns);
  f("groupByChannelName", q.GroupByChannelName);
  f("enumDisplay", q.EnumDisplay);
  f("skipDownsampling", q.SkipDownsampling);
  f("queryVersion", q.QueryVersion);
  f("annotationType", q.AnnotationType);
  f("annotationFilter", q.AnnotationFilter);
}

namespace {

nlohmann::ordered_json write(const std::string& s) { return s; }
nlohmann::ordered_json write(bool b) { return b; }
// Declared ahead because lists and records write each other. The list writer finds only what is
// declared before it: argument-dependent lookup does not search the unnamed namespace.
template <class R>
requires requires(const R* r) { recordName(r); }
nlohmann::ordered_json write(const R& record);

template <class T>
nlohmann::ordered_json write(const JsonList<T>& list) {
  if (list.isNull()) return nullptr;
  // A default-constructed JSON value is null, so without array() a list given as [] would be
  // written back as null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const T& item : list) out.push_back(write(item));
  return out;
}

template <class R>
requires requires(const R* r) { recordName(r); }
nlohmann::ordered_json write(const R& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  fields(record, [&](std::string_view key, const auto& member) { out.emplace(key, write(member)); });
  return out;
}

}  // namespace

base::Status JsonDecoder::read(const nlohmann::json& value, std::string& out) {
  // Returns before touching out, so the field keeps the value it already had, which in a fresh
  // model is its default.
  if (value.is_null()) return {};
  if (!value.is_string()) return base::fail(typeError(value, "string"));
  out = value.get_ref<const std::string&>();
  return {};
}

base::Status JsonDecoder::read(const nlohmann::json& value, bool& out) {
  if (value.is_null()) return {};
  if (!value.is_boolean()) return base::fail(typeError(value, "bool"));
  out = value.get<bool>();
  return {};
}

base::Error JsonDecoder::typeError(const nlohmann::json& value, std::string_view type) const {
  std::string text = "json: cannot unmarshal ";
  text += base::goKindName(base::jsonKindOf(value));
  // With an empty path there is no field to name, so the text speaks of the Go value itself.
  if (path_.empty()) {
    text += " into Go value of type ";
  } else {
    text += " into Go struct field ";
    text += record_;
    text += '.';
    text += path_;
    text += " of type ";
  }
  text += type;
  return base::Error::other(std::move(text));
}

// Decoding fills a default model, so absent keys keep their defaults. On failure the partly filled
// model is dropped and only the error is returned.
base::Result<queryModel> parseQueryModel(const nlohmann::json& document) {
  queryModel model;
  if (auto status = JsonDecoder::decode(document, model); !status) return base::fail(status.error());
  return model;
}

nlohmann::ordered_json toJson(const queryModel& model) { return write(model); }

}  // namespace kivo
