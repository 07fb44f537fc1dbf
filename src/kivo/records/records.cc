#include "kivo/records/records.h"

#include <span>
#include <string_view>
#include <variant>

#include <fmt/format.h>
#include <simdjson.h>

#include "base/go_text.h"
#include "kivo/records/page_json.h"

namespace kivo {

namespace {

namespace od = simdjson::ondemand;

template <class T>
struct Field {
  std::string_view key;
  // The member's type says which JSON type it reads.
  std::variant<std::string T::*, std::vector<std::string> T::*, bool T::*> member;
};

// Where one list response keeps its items, and how an item reads.
template <class T>
struct ListSpec {
  std::string_view typeName;  // for error texts
  std::string_view itemsKey;
  std::string_view itemType;  // for error texts
  std::span<const Field<T>> fields;
};

constexpr Field<Asset> kAssetFields[] = {{"assetId", &Asset::AssetId}, {"name", &Asset::Name}};
constexpr Field<Run> kRunFields[] = {{"runId", &Run::RunId},
                                     {"name", &Run::Name},
                                     {"clientKey", &Run::ClientKey},
                                     {"startTime", &Run::StartTime},
                                     {"stopTime", &Run::StopTime}};
constexpr Field<Channel> kChannelFields[] = {{"channelId", &Channel::ChannelId},     {"name", &Channel::Name},
                                             {"assetId", &Channel::AssetId},         {"assetName", &Channel::AssetName},
                                             {"description", &Channel::Description}, {"unit", &Channel::Unit},
                                             {"dataType", &Channel::DataType}};

constexpr Field<KivoAnnotation> kAnnotationFields[] = {{"annotationId", &KivoAnnotation::AnnotationId},
                                                       {"name", &KivoAnnotation::Name},
                                                       {"description", &KivoAnnotation::Description},
                                                       {"startTime", &KivoAnnotation::StartTime},
                                                       {"endTime", &KivoAnnotation::EndTime},
                                                       {"createdDate", &KivoAnnotation::CreatedDate},
                                                       {"modifiedDate", &KivoAnnotation::ModifiedDate},
                                                       {"runId", &KivoAnnotation::RunId},
                                                       {"organizationId", &KivoAnnotation::OrganizationId},
                                                       {"annotationType", &KivoAnnotation::AnnotationType},
                                                       {"tags", &KivoAnnotation::Tags},
                                                       {"state", &KivoAnnotation::State},
                                                       {"pending", &KivoAnnotation::Pending},
                                                       {"assetIds", &KivoAnnotation::AssetIds},
                                                       {"isArchived", &KivoAnnotation::IsArchived}};

const ListSpec<Asset> kAssets{"listAssetsQueryResponse", "assets", "Asset", kAssetFields};
const ListSpec<Run> kRuns{"listRunsQueryResponse", "runs", "Run", kRunFields};
const ListSpec<Channel> kChannels{"listChannelsQueryResponse", "channels", "Channel", kChannelFields};
const ListSpec<KivoAnnotation> kAnnotations{"listKivoAnnotationsResponse", "annotations", "KivoAnnotation",
                                            kAnnotationFields};

// Go's decoder falls back to a case-insensitive match when no key matches
// exactly; no two keys of one record differ only in case.
bool keyMatches(std::string_view key, std::string_view name) { return key == name || base::equalFold(key, name); }

template <class T>
const Field<T>* findField(std::span<const Field<T>> fields, std::string_view key) {
  for (const auto& f : fields)
    if (f.key == key) return &f;
  for (const auto& f : fields)
    if (base::equalFold(f.key, key)) return &f;
  return nullptr;
}

// The text has passed checkJsonSyntax, so the reader can only fail at its
// own limits (nesting, size).
base::Error unmarshalError(simdjson::error_code e) {
  return base::Error::other(std::string("json unmarshal: ").append(readerErrorText(e)));
}

template <class... Path>
base::Error typeError(od::json_type t, std::string_view type, const Path&... path) {
  std::string where;
  ((where += where.empty() ? "" : ".", where += path), ...);
  return base::Error::other(
      fmt::format("json unmarshal: cannot unmarshal {} into field {} of type {}", jsonTypeName(t), where, type));
}

// Returns the parser's error, if any, as a failed Status.
#define KIVO_TRY_JSON(expr)                                                            \
  do {                                                                                 \
    if (auto kivoJsonError = (expr)) return base::fail(unmarshalError(kivoJsonError)); \
  } while (0)

// A string into out; null leaves out as it is; any other type fails.
template <class... Path>
base::Status readValue(od::value& value, std::string& out, const Path&... path) {
  od::json_type t{};
  KIVO_TRY_JSON(value.type().get(t));
  if (t == od::json_type::null) return {};
  if (t != od::json_type::string) return base::fail(typeError(t, "string", path...));
  // The token runs from the opening quote to the next token, spaces
  // included; the reader knows where that is without a scan.
  std::string_view token = value.raw_json_token();
  while (token.back() != '"') token.remove_suffix(1);
  const std::string_view inner = token.substr(1, token.size() - 2);
  if (inner.find('\\') == std::string_view::npos) {
    out.assign(inner);
  } else {
    out.clear();
    appendJsonUnescaped(inner, out);
  }
  od::raw_json_string consumed;
  KIVO_TRY_JSON(value.get_raw_json_string().get(consumed));
  return {};
}

// A boolean into out; null leaves out as it is.
template <class... Path>
base::Status readValue(od::value& value, bool& out, const Path&... path) {
  od::json_type t{};
  KIVO_TRY_JSON(value.type().get(t));
  if (t == od::json_type::null) return {};
  if (t != od::json_type::boolean) return base::fail(typeError(t, "bool", path...));
  KIVO_TRY_JSON(value.get_bool().get(out));
  return {};
}

// A list of strings into out, replacing what it held; null empties it, as
// Go does for a slice, and a null element reads as the empty text.
template <class... Path>
base::Status readValue(od::value& value, std::vector<std::string>& out, const Path&... path) {
  od::json_type t{};
  KIVO_TRY_JSON(value.type().get(t));
  out.clear();
  if (t == od::json_type::null) return {};
  if (t != od::json_type::array) return base::fail(typeError(t, "[]string", path...));
  od::array array;
  KIVO_TRY_JSON(value.get_array().get(array));
  for (auto element : array) {
    od::value v;
    KIVO_TRY_JSON(std::move(element).get(v));
    if (auto st = readValue(v, out.emplace_back(), path...); !st) return st;
  }
  return {};
}

template <class T>
base::Status readItem(od::value& value, T& item, const ListSpec<T>& spec) {
  od::json_type t{};
  KIVO_TRY_JSON(value.type().get(t));
  if (t == od::json_type::null) return {};  // a null item reads as an empty record
  if (t != od::json_type::object) return base::fail(typeError(t, spec.itemType, spec.typeName, spec.itemsKey));
  od::object object;
  KIVO_TRY_JSON(value.get_object().get(object));
  for (auto member : object) {
    od::field field;
    KIVO_TRY_JSON(std::move(member).get(field));
    const Field<T>* f = nullptr;
    const od::raw_json_string key = field.key();
    for (const auto& candidate : spec.fields) {
      if (key.unsafe_is_equal(candidate.key)) {  // the usual case, compared in place
        f = &candidate;
        break;
      }
    }
    if (!f) {  // an unknown key, or one escaped or cased differently
      std::string scratch;
      f = findField(spec.fields, jsonStringText(key.raw(), scratch));
    }
    if (!f) continue;  // unknown members are skipped unread
    auto read = [&](auto member) {
      return readValue(field.value(), item.*member, spec.typeName, spec.itemsKey, f->key);
    };
    if (auto st = std::visit(read, f->member); !st) return st;
  }
  return {};
}

template <class T>
base::Status readItems(od::value& value, std::vector<T>& items, const ListSpec<T>& spec) {
  od::json_type t{};
  KIVO_TRY_JSON(value.type().get(t));
  items.clear();  // a repeated key or null replaces what came before
  if (t == od::json_type::null) return {};
  if (t != od::json_type::array)
    return base::fail(typeError(t, fmt::format("[]{}", spec.itemType), spec.typeName, spec.itemsKey));
  od::array array;
  KIVO_TRY_JSON(value.get_array().get(array));
  size_t count;  // one pass over the structure saves the moves of a growing vector
  KIVO_TRY_JSON(array.count_elements().get(count));
  items.reserve(count);
  for (auto element : array) {
    od::value v;
    KIVO_TRY_JSON(std::move(element).get(v));
    if (auto st = readItem(v, items.emplace_back(), spec); !st) return st;
  }
  return {};
}

// Decodes {"<items>": [...], "nextPageToken": "..."} straight from the
// body. The body gets the parser's padding appended for the time of the
// parse; one parser per thread keeps its buffers from page to page.
template <class T>
base::Status decodeList(std::string& body, const ListSpec<T>& spec, std::vector<T>& items, std::string& token) {
  if (auto st = checkJsonSyntax(body); !st) return base::fail(st.error().wrap("json unmarshal"));

  thread_local od::parser parser;
  const size_t size = body.size();
  body.append(simdjson::SIMDJSON_PADDING, ' ');
  struct Unpad {
    std::string& body;
    size_t size;
    ~Unpad() { body.resize(size); }
  } unpad{body, size};

  od::document doc;
  auto error = parser.iterate(simdjson::padded_string_view(body.data(), size, body.size())).get(doc);
  std::string clean;
  if (error == simdjson::UTF8_ERROR) {
    // Go reads each byte of a string that is not valid UTF-8 as U+FFFD; the
    // check has already refused such bytes outside strings. Rare, so the
    // copy is made only then.
    clean = base::toValidUtf8(std::string_view(body.data(), size));
    const size_t cleanSize = clean.size();
    clean.append(simdjson::SIMDJSON_PADDING, ' ');
    error = parser.iterate(simdjson::padded_string_view(clean.data(), cleanSize, clean.size())).get(doc);
  }
  KIVO_TRY_JSON(error);
  od::json_type t{};
  KIVO_TRY_JSON(doc.type().get(t));
  if (t == od::json_type::null) {
    bool isNull = false;
    KIVO_TRY_JSON(doc.is_null().get(isNull));
  } else if (t != od::json_type::object) {
    return base::fail(base::Error::other(
        fmt::format("json unmarshal: cannot unmarshal {} into value of type {}", jsonTypeName(t), spec.typeName)));
  } else {
    od::object object;
    KIVO_TRY_JSON(doc.get_object().get(object));
    for (auto member : object) {
      od::field field;
      KIVO_TRY_JSON(std::move(member).get(field));
      std::string scratch;
      const std::string_view key = jsonStringText(field.key().raw(), scratch);
      if (keyMatches(key, spec.itemsKey)) {
        if (auto st = readItems(field.value(), items, spec); !st) return st;
      } else if (keyMatches(key, "nextPageToken")) {
        if (auto st = readValue(field.value(), token, spec.typeName, "nextPageToken"); !st) return st;
      }
    }
  }
  return {};
}

#undef KIVO_TRY_JSON

}  // namespace

base::Result<Page<Asset>> listAssetsQueryResponse::parseResponse(std::string& body) {
  listAssetsQueryResponse r;
  if (auto st = decodeList(body, kAssets, r.Assets, r.NextPageToken); !st) return base::fail(std::move(st.error()));
  return Page<Asset>{std::move(r.Assets), std::move(r.NextPageToken)};
}

base::Result<Page<Run>> listRunsQueryResponse::parseResponse(std::string& body) {
  listRunsQueryResponse r;
  if (auto st = decodeList(body, kRuns, r.Runs, r.NextPageToken); !st) return base::fail(std::move(st.error()));
  return Page<Run>{std::move(r.Runs), std::move(r.NextPageToken)};
}

base::Result<Page<Channel>> listChannelsQueryResponse::parseResponse(std::string& body) {
  listChannelsQueryResponse r;
  if (auto st = decodeList(body, kChannels, r.Channels, r.NextPageToken); !st) return base::fail(std::move(st.error()));
  return Page<Channel>{std::move(r.Channels), std::move(r.NextPageToken)};
}

base::Result<Page<KivoAnnotation>> listKivoAnnotationsResponse::parseResponse(std::string& body) {
  listKivoAnnotationsResponse r;
  if (auto st = decodeList(body, kAnnotations, r.Annotations, r.NextPageToken); !st)
    return base::fail(std::move(st.error()));
  return Page<KivoAnnotation>{std::move(r.Annotations), std::move(r.NextPageToken)};
}

}  // namespace kivo
