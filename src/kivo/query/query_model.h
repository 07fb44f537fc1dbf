// The query document that every panel query carries, in its current version
// "2.1": the records that planning and frame building read, how they are read
// from JSON, and how they are written back.
//
// Reading keeps to what stored dashboards were written against: an absent key
// or a null leaves a field empty, undeclared keys are ignored, and a value of
// the wrong JSON type fails with a decoder text such as
//   json: cannot unmarshal string into Go struct field queryModel.hide of type bool
// A list remembers whether it was given: written back, an absent or null list
// is null and a given one, even empty, an array.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kivo {

// A JSON array field: its items, and whether the document gave it at all.
// Default-constructed it is null; adding an item makes it given.
template <class T>
class JsonList {
 public:
  using value_type = T;

  JsonList() = default;
  explicit JsonList(std::vector<T> items) : items_(std::move(items)), given_(true) {}

  bool isNull() const { return !given_; }
  const std::vector<T>& items() const { return items_; }

  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  T& operator[](size_t i) { return items_[i]; }
  const T& operator[](size_t i) const { return items_[i]; }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

  T& push_back(T item) {
    given_ = true;
    return items_.emplace_back(std::move(item));
  }

  bool operator==(const JsonList&) const = default;

 private:
  std::vector<T> items_;
  bool given_ = false;
};

struct assetQuery {
  std::string AssetId;
  std::string AssetName;
  bool NameAsRegex = false;
  bool AsSelect = false;
  std::string DashboardVariableName;
  bool operator==(const assetQuery&) const = default;
};

struct runQuery {
  std::string RunId;
  std::string RunName;
  bool NameAsRegex = false;
  bool AsSelect = false;
  bool operator==(const runQuery&) const = default;
};

struct channelQuery {
  std::string ChannelId;
  std::string ChannelName;
  bool NameAsRegex = false;
  bool AsSelect = false;
  bool operator==(const channelQuery&) const = default;
};

// One input of a calculated channel: a channel selection whose keys sit in
// the same JSON object as "channelReference".
struct channelReferenceQuery : channelQuery {
  std::string ChannelReference;
  bool operator==(const channelReferenceQuery&) const = default;
};

struct calculatedChannelQuery {
  std::string Name;
  JsonList<channelReferenceQuery> ChannelReferences;
  std::string Expression;
  bool operator==(const calculatedChannelQuery&) const = default;
};

// One selection group, planned on its own.
struct channelDataQuery {
  JsonList<assetQuery> AssetQueries;
  JsonList<runQuery> RunQueries;
  JsonList<channelQuery> ChannelQueries;
  JsonList<calculatedChannelQuery> CalculatedChannelQueries;
  bool operator==(const channelDataQuery&) const = default;
};

// Carried for the editor, not interpreted (except Hide); their keys sit at
// the top level of the document.
struct commonQueryProperties {
  std::string Key;
  bool Hide = false;
  std::string QueryType;
  std::string RefId;
  bool operator==(const commonQueryProperties&) const = default;
};

struct queryModel : commonQueryProperties {
  JsonList<channelDataQuery> ChannelDataQueries;
  bool CombineRuns = false;
  bool GroupByChannelName = false;
  std::string EnumDisplay;
  bool SkipDownsampling = false;
  std::string QueryVersion;
  std::string AnnotationType;
  std::string AnnotationFilter;
  bool operator==(const queryModel&) const = default;
};

// Reads a parsed JSON document into a queryModel, as described at the top.
base::Result<queryModel> parseQueryModel(const nlohmann::json& document);

// The written form: every field, in the order declared above, "key",
// "hide", "queryType", "refId" first. dump() it for the exact bytes.
nlohmann::ordered_json toJson(const queryModel& model);

// Reads JSON values into records by the rules at the top; the older
// document versions decode with it too. A record type R takes part through
// two functions found by argument-dependent lookup:
//   std::string_view recordName(const R*)   its name in error texts
//   void fields(R& r, F&& f)                calls f("key", r.Member) per field
class JsonDecoder {
 public:
  template <class R>
  static base::Status decode(const nlohmann::json& document, R& out) {
    JsonDecoder decoder;
    return decoder.read(document, out);
  }

 private:
  template <class T>
  struct ListOf : std::false_type {};
  template <class T>
  struct ListOf<std::vector<T>> : std::true_type {};
  template <class T>
  struct ListOf<JsonList<T>> : std::true_type {};
  template <class T>
  struct OptionalOf : std::false_type {};
  template <class T>
  struct OptionalOf<std::optional<T>> : std::true_type {};

  // Go's name of the type a value was meant for: "bool", "[]kivo.runQuery".
  template <class T>
  static std::string typeName() {
    if constexpr (std::is_same_v<T, std::string>) {
      return "string";
    } else if constexpr (std::is_same_v<T, bool>) {
      return "bool";
    } else if constexpr (ListOf<T>::value) {
      return "[]" + typeName<typename T::value_type>();
    } else if constexpr (OptionalOf<T>::value) {
      return typeName<typename T::value_type>();
    } else {
      return "kivo." + std::string(recordName(static_cast<const T*>(nullptr)));
    }
  }

  base::Status read(const nlohmann::json& value, std::string& out);
  base::Status read(const nlohmann::json& value, bool& out);

  template <class L>
  requires ListOf<L>::value base::Status read(const nlohmann::json& value, L& out) {
    out = L();
    if (value.is_null()) return {};
    if (!value.is_array()) return base::fail(typeError(value, typeName<L>()));
    std::vector<typename L::value_type> items(value.size());
    for (size_t i = 0; i < items.size(); ++i) {
      if (auto status = read(value[i], items[i]); !status) return status;
    }
    out = L(std::move(items));
    return {};
  }

  template <class T>
  base::Status read(const nlohmann::json& value, std::optional<T>& out) {
    out.reset();
    if (value.is_null()) return {};
    return read(value, out.emplace());
  }

  template <class R>
  requires requires(const R* r) { recordName(r); }
  base::Status read(const nlohmann::json& value, R& out) {
    if (value.is_null()) return {};
    if (!value.is_object()) return base::fail(typeError(value, typeName<R>()));
    std::string_view outer = record_;
    record_ = recordName(static_cast<const R*>(nullptr));
    base::Status status;
    fields(out, [&](std::string_view key, auto& member) {
      if (!status) return;
      auto it = value.find(key);
      if (it == value.end()) return;
      size_t pathSize = path_.size();
      if (!path_.empty()) path_ += '.';
      path_ += key;
      status = read(*it, member);
      path_.resize(pathSize);
    });
    record_ = outer;
    return status;
  }

  base::Error typeError(const nlohmann::json& value, std::string_view type) const;

  std::string_view record_;  // innermost record being read
  std::string path_;         // JSON keys from the top, joined by '.'
};

}  // namespace kivo
