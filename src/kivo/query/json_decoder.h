// Reads JSON values into the query document's records by the rules of
// query_model.h; the older document versions decode with it too. Not for use
// outside kivo/query/.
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
#include "kivo/query/query_model.h"

namespace kivo {

// A record type R takes part through two functions found by
// argument-dependent lookup:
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
