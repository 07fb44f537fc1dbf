/*
 * Writes data requests as JSON and reads one page of the answer into records. On the way out the
 * toJson overloads nest from the query through its sub-queries to their channels. On the way in,
 * parse checks and pads the page and decode hands its root object to a Reader. The Reader looks
 * each key up in the record's table and calls that entry's read function, which comes back to the
 * Reader for the member's type. String views in the result point into the page, so the page has to
 * outlive them unchanged.
 */
#include "kivo/records/data_records.h"

#include <charconv>
#include <limits>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "base/go_text.h"
#include "kivo/records/page_json.h"

namespace kivo {

using Json = nlohmann::ordered_json;

// An absent run leaves the key out instead of writing null: {"channelId":"A1-speed"} without one,
// {"channelId":"A1-speed","runId":"R1"} with it.
Json toJson(const kivoApiChannel& channel) {
  Json j = {{"channelId", channel.ChannelId}};
  if (channel.RunId) j["runId"] = *channel.RunId;
  return j;
}

Json toJson(const kivoApiCalculatedChannel& channel) {
  // Starting from array() keeps an empty reference list as [] where a default value would be
  // written as null.
  Json references = Json::array();
  for (const auto& r : channel.ExpressionRequest.ExpressionChannelReferences)
    references.push_back({{"channelReference", r.ChannelReference}, {"channelId", r.ChannelId}});
  // "expression" appears twice: the outer key holds an object, and the inner one holds the formula
  // text beside its references.
  Json j = {{"channelKey", channel.ChannelKey},
            {"expression",
             {{"expression", channel.ExpressionRequest.Expression}, {"expressionChannelReferences", references}}}};
  // ordered_json keeps insertion order, so a run lands between "expression" and "combineRunData".
  if (channel.RunId) j["runId"] = *channel.RunId;
  j["combineRunData"] = channel.CombineRunData;
  return j;
}

Json toJson(const kivoApiGetDataSubQuery& subQuery) {
  // The two kinds are written independently of each other. With neither set the result is {} and
  // not null.
  Json j = Json::object();
  if (subQuery.Channel) j["channel"] = toJson(*subQuery.Channel);
  if (subQuery.CalculatedChannel) j["calculatedChannel"] = toJson(*subQuery.CalculatedChannel);
  return j;
}

Json toJson(const kivoApiGetDataQuery& query) {
  Json queries = Json::array();
  for (const auto& q : query.Queries) queries.push_back(toJson(q));
  Json j = {{"queries", std::move(queries)},
            {"startTime", query.StartTime},
            {"endTime", query.EndTime},
            {"sampleMs", query.SampleMs},
            {"pageSize", query.PageSize}};
  // As with runId, a missing token means no key at all.
  if (query.PageToken) j["pageToken"] = *query.PageToken;
  return j;
}

namespace {

namespace od = simdjson::ondemand;

// simdjson may read up to SIMDJSON_PADDING bytes past the end of the text. parse appends
// kPagePadding bytes for that, so the constant must not be smaller.
static_assert(kPagePadding >= simdjson::SIMDJSON_PADDING);

class Reader;

// One member of a record: its key and how its value reads into the record.
template <class T>
struct Field {
  std::string_view key;
  // A plain function pointer, so that the member tables can be compile-time constants. The field
  // helper below supplies it.
  base::Status (*read)(Reader&, od::value&, T&);
};

// Each record's name in error texts and its member table (below).
template <class T>
struct Record;

// Walks the page, keeping the path of the member being read for Go's error
// texts ("cannot unmarshal string into field queryResponse.data.metadata.
// sampledMs of type int64").
class Reader {
 public:
  explicit Reader(std::string_view root) : path_(root) {}

  template <class T>
  base::Status readRecord(od::value& value, T& record) {
    // Asking for the type does not consume the value, so it can still be opened as an object
    // afterwards.
    od::json_type t{};
    if (auto st = typeOf(value, t); !st) return st;
    if (t == od::json_type::null) return {};  // null leaves the record as it is
    if (t != od::json_type::object) return typeError(t, Record<T>::name);
    od::object object;
    if (auto e = value.get_object().get(object)) return readerError(e);
    return readMembers(object, record);
  }

  // Members are taken in document order, because On-Demand moves only forward: a value has to be
  // read before the loop advances. When a key is repeated, a later non-null scalar overwrites the
  // earlier one, and a later object is read into the same record, keeping members it does not
  // mention.
  template <class T>
  base::Status readMembers(od::object& object, T& record) {
    for (auto member : object) {
      od::field f;
      if (auto e = std::move(member).get(f)) return readerError(e);
      std::string scratch;
      const Field<T>* known = find<T>(Record<T>::fields, jsonStringText(f.key().raw(), scratch));
      if (!known) continue;  // unknown members are skipped unread
      // Remembers where to cut the path again. From "queryResponse", 13 characters, the key "data"
      // makes "queryResponse.data", and the resize brings it back to 13 for the next member.
      // Cutting before the status check is fine, since an error text has already been formatted
      // with the full path.
      const size_t depth = path_.size();
      path_ += '.';
      // Adds the declared spelling, so a document key "DATA" is still reported as "data".
      path_ += known->key;
      auto st = known->read(*this, f.value(), record);
      path_.resize(depth);
      if (!st) return st;
    }
    return {};
  }

  // Gives nested records the same name as the other reads, so a table entry can call read for
  // whatever type its member has. The list, string, integer and view overloads are better matches
  // for their own types and win over this one.
  template <class T>
  base::Status read(od::value& value, T& record) {
    return readRecord(value, record);
  }

  template <class T>
  base::Status read(od::value& value, std::vector<T>& items) {
    od::json_type t{};
    if (auto st = typeOf(value, t); !st) return st;
    items.clear();  // null, or a repeated key, replaces what came before
    if (t == od::json_type::null) return {};
    // For example, a string under "data" fails with "cannot unmarshal string into field
    // queryResponse.data of type []queryResponseData". Elements add no index to the path.
    if (t != od::json_type::array) return typeError(t, fmt::format("[]{}", Record<T>::name));
    od::array array;
    if (auto e = value.get_array().get(array)) return readerError(e);
    for (auto element : array) {
      od::value v;
      if (auto e = std::move(element).get(v)) return readerError(e);
      // The element is added before it is read, so a null element stays in the list as a default
      // record and later ones keep their positions.
      if (auto st = readRecord(v, items.emplace_back()); !st) return st;
    }
    return {};
  }

  base::Status read(od::value& value, std::string& out) {
    od::json_type t{};
    if (auto st = typeOf(value, t); !st) return st;
    if (t == od::json_type::null) return {};
    if (t != od::json_type::string) return typeError(t, "string");
    od::raw_json_string raw;
    // Takes the raw text and decodes it with jsonStringText, the same way as keys, instead of
    // simdjson's own unescaping. The result is copied into out and does not depend on the page.
    if (auto e = value.get_raw_json_string().get(raw)) return readerError(e);
    std::string scratch;
    out = jsonStringText(raw.raw(), scratch);
    return {};
  }

  // The member's type sets the accepted range: -1 is refused for a uint32 and 2147483648 for an
  // int32.
  base::Status read(od::value& value, int64_t& out) { return readInteger(value, out, "int64"); }
  base::Status read(od::value& value, int32_t& out) { return readInteger(value, out, "int32"); }
  base::Status read(od::value& value, uint32_t& out) { return readInteger(value, out, "uint32"); }

  // Any JSON value, kept as its text; null is the text "null".
  base::Status read(od::value& value, std::string_view& out) {
    od::json_type t{};
    if (auto st = typeOf(value, t); !st) return st;
    std::string_view raw;
    // Arrays and objects have to be walked to their closing bracket before their extent is known,
    // which raw_json does. A scalar is a single token and can be taken as it stands.
    if (t == od::json_type::array) {
      od::array a;
      if (auto e = value.get_array().get(a)) return readerError(e);
      if (auto e = a.raw_json().get(raw)) return readerError(e);
    } else if (t == od::json_type::object) {
      od::object o;
      if (auto e = value.get_object().get(o)) return readerError(e);
      if (auto e = o.raw_json().get(raw)) return readerError(e);
    } else {
      raw = value.raw_json_token();
    }
    // The raw text can run on through white space up to the next token, hence the trim. The view
    // still points into the page; nothing is copied.
    out = trimJsonSpace(raw);
    return {};
  }

 private:
  template <class T>
  static const Field<T>* find(std::span<const Field<T>> fields, std::string_view key) {
    // Go matches a key exactly first, then without regard to ASCII case.
    for (const auto& f : fields)
      if (f.key == key) return &f;
    for (const auto& f : fields)
      if (base::equalFold(f.key, key)) return &f;
    return nullptr;
  }

  // A JSON number only, and only one that fits: Go refuses "5" and 1.5 for an
  // integer field alike.
  template <class Int>
  base::Status readInteger(od::value& value, Int& out, std::string_view type) {
    od::json_type t{};
    if (auto st = typeOf(value, t); !st) return st;
    if (t == od::json_type::null) return {};
    if (t != od::json_type::number) return typeError(t, type);
    const std::string_view literal = trimJsonSpace(value.raw_json_token());
    Int n;
    auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), n);
    // The whole literal must be used up. For 1.5, from_chars stops at the point with n = 1, so end
    // falls short and the number is refused; 1e3 fails the same way at the "e". A number too large
    // for Int sets ec. Until both checks pass, out is untouched.
    if (ec != std::errc() || end != literal.data() + literal.size())
      return base::fail(fmt::format("cannot unmarshal number {} into field {} of type {}", literal, path_, type));
    out = n;
    return {};
  }

  static base::Status typeOf(od::value& value, od::json_type& t) {
    if (auto e = value.type().get(t)) return readerError(e);
    return {};
  }

  base::Status typeError(od::json_type t, std::string_view type) const {
    return base::fail(fmt::format("cannot unmarshal {} into field {} of type {}", jsonTypeName(t), path_, type));
  }

  // The root name followed by the keys of the members now open. readMembers restores it after each
  // member, so it always matches the nesting depth.
  std::string path_;
};

// Recovers the class from a pointer to member: the type of &queryResponseRun::RunId gives
// queryResponseRun. The primary template stays undefined, so anything else fails to compile.
template <class>
struct MemberOf;
template <class C, class V>
struct MemberOf<V C::*> {
  using Class = C;
};

template <auto Member>
constexpr Field<typename MemberOf<decltype(Member)>::Class> field(std::string_view key) {
  using C = typename MemberOf<decltype(Member)>::Class;
  // Member is a template argument, not a capture, which lets the lambda convert to the plain
  // pointer that Field holds. The type of c.*Member picks the Reader::read overload.
  return {key, [](Reader& r, od::value& v, C& c) { return r.read(v, c.*Member); }};
}

// The tables run from inner records to outer ones. Reading an outer record instantiates the read
// of the records inside it, and a specialization must be declared before a use that would
// instantiate it.
template <>
struct Record<queryResponseAsset> {
  static constexpr std::string_view name = "queryResponseAsset";
  static constexpr Field<queryResponseAsset> fields[] = {
      field<&queryResponseAsset::AssetId>("assetId"),
      field<&queryResponseAsset::Name>("name"),
  };
};

template <>
struct Record<queryResponseRun> {
  static constexpr std::string_view name = "queryResponseRun";
  static constexpr Field<queryResponseRun> fields[] = {
      field<&queryResponseRun::RunId>("runId"),
      field<&queryResponseRun::Name>("name"),
  };
};

template <>
struct Record<queryResponseChannelEnumType> {
  static constexpr std::string_view name = "queryResponseChannelEnumType";
  static constexpr Field<queryResponseChannelEnumType> fields[] = {
      field<&queryResponseChannelEnumType::Name>("name"),
      field<&queryResponseChannelEnumType::Key>("key"),
  };
};

template <>
struct Record<queryResponseChannelBitFieldElement> {
  static constexpr std::string_view name = "queryResponseChannelBitFieldElement";
  static constexpr Field<queryResponseChannelBitFieldElement> fields[] = {
      field<&queryResponseChannelBitFieldElement::Name>("name"),
      field<&queryResponseChannelBitFieldElement::Index>("index"),
      field<&queryResponseChannelBitFieldElement::BitCount>("bitCount"),
  };
};

template <>
struct Record<queryResponseChannel> {
  static constexpr std::string_view name = "queryResponseChannel";
  static constexpr Field<queryResponseChannel> fields[] = {
      field<&queryResponseChannel::ChannelId>("channelId"),
      field<&queryResponseChannel::Name>("name"),
      field<&queryResponseChannel::EnumTypes>("enumTypes"),
      field<&queryResponseChannel::BitFieldElements>("bitFieldElements"),
  };
};

// Metadata.Type has no entry because it is not read from the page; parse derives it from DataType
// afterwards.
template <>
struct Record<queryResponseMetadata> {
  static constexpr std::string_view name = "queryResponseMetadata";
  static constexpr Field<queryResponseMetadata> fields[] = {
      field<&queryResponseMetadata::DataType>("dataType"), field<&queryResponseMetadata::SampledMs>("sampledMs"),
      field<&queryResponseMetadata::Asset>("asset"),       field<&queryResponseMetadata::Run>("run"),
      field<&queryResponseMetadata::Channel>("channel"),
  };
};

template <>
struct Record<queryResponseData> {
  static constexpr std::string_view name = "queryResponseData";
  static constexpr Field<queryResponseData> fields[] = {
      field<&queryResponseData::Metadata>("metadata"),
      field<&queryResponseData::Values>("values"),
  };
};

template <>
struct Record<queryResponse> {
  static constexpr std::string_view name = "queryResponse";
  // ErrorMessage is filled from the key "message"; the table, not the member's name, decides what
  // is matched.
  static constexpr Field<queryResponse> fields[] = {
      field<&queryResponse::Data>("data"),
      field<&queryResponse::NextPageToken>("nextPageToken"),
      field<&queryResponse::ErrorMessage>("message"),
  };
};

// Reads the document that the parser is iterating; views point into its
// buffer.
base::Result<queryResponse> decode(od::document& doc) {
  // The root is a document and not a value, so the checks of readRecord are repeated here. A null
  // page gives an empty response, and the error for any other type names no field, since no path
  // exists yet.
  od::json_type t{};
  if (auto e = doc.type().get(t)) return base::fail(std::string(readerErrorText(e)));
  queryResponse response;
  if (t == od::json_type::null) return response;
  if (t != od::json_type::object)
    return base::fail(fmt::format("cannot unmarshal {} into value of type queryResponse", jsonTypeName(t)));
  od::object object;
  if (auto e = doc.get_object().get(object)) return base::fail(std::string(readerErrorText(e)));
  Reader reader(Record<queryResponse>::name);
  if (auto st = reader.readMembers(object, response); !st) return base::fail(std::move(st.error()));
  return response;
}

}  // namespace

// The page is changed in place. On success it keeps its padding, because the response may hold
// views into it: destroying or modifying the string would leave them dangling.
base::Result<queryResponse> queryResponse::parse(std::string& page) {
  // simdjson's On-Demand reader does not validate what it skips.
  if (auto st = checkJsonSyntax(page); !st) return base::fail(std::move(st.error()));

  // One parser per thread keeps its buffers from page to page.
  thread_local od::parser parser;
  // The length is noted before padding because the parser needs both the text's size and the
  // padded size. The append comes before iterate since it may move the buffer.
  size_t size = page.size();
  page.append(kPagePadding, ' ');
  od::document doc;
  auto error = parser.iterate(simdjson::padded_string_view(page.data(), size, page.size())).get(doc);
  if (error == simdjson::UTF8_ERROR) {
    // Go reads each byte of a string that is not valid UTF-8 as U+FFFD; the
    // check has already refused such bytes outside strings. Rare, so the
    // copy is made only then, and it becomes the page.
    page = base::toValidUtf8(std::string_view(page.data(), size));
    // The replacement can be longer than the original: U+FFFD takes three bytes, so a 100-byte
    // page with one bad byte becomes 102. The size is therefore taken again and the padding
    // appended anew.
    size = page.size();
    page.append(kPagePadding, ' ');
    error = parser.iterate(simdjson::padded_string_view(page.data(), size, page.size())).get(doc);
  }
  base::Result<queryResponse> response =
      error ? base::Result<queryResponse>(base::fail(std::string(readerErrorText(error)))) : decode(doc);
  // A failed result holds only an error text and no views, so the padding can be cut off again.
  if (!response) {
    page.resize(size);
    return response;
  }
  // Done once the whole page is read, since "dataType" may come anywhere in the metadata or be
  // missing. In the latter case the type is worked out from the member's default value.
  for (queryResponseData& d : response->Data) d.Metadata.Type = channelDataType(d.Metadata.DataType);
  return response;
}

}  // namespace kivo
