#include "kivo/api/settings.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace kivo {

namespace {

// The decoder's own text without nlohmann's "[json.exception.x.n] " tag.
std::string decoderText(const std::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with('[')) {
    if (size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

std::string typeName(const nlohmann::ordered_json& v) { return v.is_boolean() ? "bool" : v.type_name(); }

// Go's decoder matches keys case-insensitively when no key matches exactly;
// the two keys here never collide, so a case-insensitive match is the same.
bool keyMatches(std::string_view key, std::string_view name) {
  return key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

}  // namespace

base::Result<jsonData> parseJsonData(std::string_view json) {
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return base::fail("json unmarshal: " + decoderText(e));
  }
  jsonData settings;
  if (doc.is_null()) return settings;
  if (!doc.is_object())
    return base::fail("json unmarshal: cannot unmarshal " + typeName(doc) + " into value of type jsonData");
  for (const auto& [key, value] : doc.items()) {
    std::string* field = nullptr;
    std::string_view name;
    if (keyMatches(key, "url")) {
      field = &settings.Url, name = "url";
    } else if (keyMatches(key, "frontendUrl")) {
      field = &settings.FrontendUrl, name = "frontendUrl";
    } else {
      continue;
    }
    if (value.is_string()) {
      *field = value.get<std::string>();
    } else if (!value.is_null()) {  // null leaves the field as it is
      return base::fail("json unmarshal: cannot unmarshal " + typeName(value) + " into field jsonData." +
                        std::string(name) + " of type string");
    }
  }
  return settings;
}

base::Result<base::Url> getApiUrl(const grafana::DataSourceInstanceSettings& settings) {
  auto data = parseJsonData(settings.jsonData);
  if (!data) return base::fail(std::move(data.error()));
  auto url = base::Url::parse(data->Url);
  if (!url) return base::fail(url.error().wrap("malformed api url"));
  return url;
}

const grafana::DataSourceInstanceSettings& settingsOf(const grafana::PluginContext& pluginContext) {
  static const grafana::DataSourceInstanceSettings kNoSettings;
  return pluginContext.dataSourceInstanceSettings ? *pluginContext.dataSourceInstanceSettings : kNoSettings;
}

std::string apiKeyOf(const grafana::DataSourceInstanceSettings& settings) {
  auto it = settings.decryptedSecureJsonData.find("apiKey");
  return it == settings.decryptedSecureJsonData.end() ? std::string() : it->second;
}

}  // namespace kivo
