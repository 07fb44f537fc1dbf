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
#include <string>
#include <string_view>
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

}  // namespace kivo
