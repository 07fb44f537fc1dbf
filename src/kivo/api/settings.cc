/*
 * Reads a datasource's stored settings for the request code: the API URL, the key and the data
 * limits. A request takes its settings from the plugin context through settingsOf and hands them
 * to the other functions, which keep no state between calls. Broken JSON is an error on the way to
 * the URL, while dataLimitsOf falls back to its defaults.
 */
#include "kivo/api/settings.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/go_text.h"

namespace kivo {

namespace {

std::string typeName(const nlohmann::ordered_json& v) { return std::string(base::goKindName(base::jsonKindOf(v))); }

// Go's decoder matches keys case-insensitively when no key matches exactly;
// the two keys here never collide, so a case-insensitive match is the same.
bool keyMatches(std::string_view key, std::string_view name) { return base::equalFold(key, name); }

}  // namespace

base::Result<jsonData> parseJsonData(std::string_view json) {
  nlohmann::ordered_json doc;
  try {
    // Go's decoder takes invalid UTF-8 inside strings as U+FFFD.
    doc = nlohmann::ordered_json::parse(base::toValidUtf8(json));
  } catch (const nlohmann::json::exception& e) {
    return base::fail("json unmarshal: " + std::string(base::jsonErrorText(e.what())));
  }
  jsonData settings;
  if (doc.is_null()) return settings;
  if (!doc.is_object())
    return base::fail("json unmarshal: cannot unmarshal " + typeName(doc) + " into value of type jsonData");
  // Members are applied in document order, so of two spellings of a key the later text wins: "url"
  // then "URL" leaves the value of "URL". Unknown members are skipped whatever their type.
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

// Only a URL error gets the "malformed api url" prefix; a settings error passes through with its
// own text.
base::Result<base::Url> getApiUrl(const grafana::DataSourceInstanceSettings& settings) {
  auto data = parseJsonData(settings.jsonData);
  if (!data) return base::fail(std::move(data.error()));
  auto url = base::Url::parse(data->Url);
  if (!url) return base::fail(url.error().wrap("malformed api url"));
  return url;
}

// The result refers into the plugin context and must not outlive it. The empty fallback is static
// so that a reference to it stays valid after the return.
const grafana::DataSourceInstanceSettings& settingsOf(const grafana::PluginContext& pluginContext) {
  static const grafana::DataSourceInstanceSettings kNoSettings;
  return pluginContext.dataSourceInstanceSettings ? *pluginContext.dataSourceInstanceSettings : kNoSettings;
}

std::string apiKeyOf(const grafana::DataSourceInstanceSettings& settings) {
  auto it = settings.decryptedSecureJsonData.find("apiKey");
  return it == settings.decryptedSecureJsonData.end() ? std::string() : it->second;
}

DataLimits dataLimitsOf(const grafana::DataSourceInstanceSettings& settings) {
  DataLimits limits;
  // With exceptions turned off, a parse failure yields a discarded value, which is not an object,
  // so the defaults are returned.
  nlohmann::json doc = nlohmann::json::parse(settings.jsonData, nullptr, false);
  if (!doc.is_object()) return limits;
  // A double is clamped before the cast: a huge value must not overflow.
  auto positive = [&](const char* key, int64_t max) -> int64_t {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_number()) return 0;
    const double v = it->get<double>();
    return v >= 1 ? static_cast<int64_t>(std::min(v, static_cast<double>(max))) : 0;
  };
  if (auto pages = positive("dataPageLimit", int64_t{1} << 40)) limits.maxPages = pages;
  // Converts MiB to bytes, so 64 becomes 67108864. The cap of 2^40 keeps the shifted result at
  // 2^60 or less, within int64_t.
  if (auto mb = positive("dataLimitMB", int64_t{1} << 40)) limits.maxBytes = mb << 20;
  if (auto points = positive("dataPointLimit", int64_t{1} << 50)) limits.maxPoints = points;
  if (auto cells = positive("frameCellLimit", int64_t{1} << 50)) limits.maxCells = cells;
  return limits;
}

}  // namespace kivo
