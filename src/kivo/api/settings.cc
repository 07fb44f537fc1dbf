/*
 * Reads the datasource's JSON settings in two ways that differ in strictness. For each request
 * settingsOf picks the settings, and getApiUrl decodes them with parseJsonData and parses the URL;
 * there a wrong type is an error that stops the call. datasourceOptions has no error to return:
 * whatever it cannot use leaves the default in place. Both repair invalid UTF-8 before parsing and
 * match keys through keyMatches.
 */
#include "kivo/api/settings.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/go_text.h"
#include "grafana/log.h"

namespace kivo {

namespace {

std::string typeName(const nlohmann::ordered_json& v) { return std::string(base::goKindName(base::jsonKindOf(v))); }

// Go's decoder matches keys case-insensitively when no key matches exactly;
// no two keys here differ in case only, so a case-insensitive match is the
// same.
bool keyMatches(std::string_view key, std::string_view name) { return base::equalFold(key, name); }

}  // namespace

base::Result<jsonData> parseJsonData(std::string_view json) {
  // ordered_json keeps the keys in document order, so {"url":"a","URL":"b"} ends with "b"; a
  // sorted object would visit "URL" first.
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
  for (const auto& [key, value] : doc.items()) {
    // Stays null until a key matches. name holds the spelling used in errors, so {"URL":5} is
    // reported as jsonData.url.
    std::string* field = nullptr;
    std::string_view name;
    if (keyMatches(key, "url")) {
      field = &settings.Url, name = "url";
    } else if (keyMatches(key, "frontendUrl")) {
      field = &settings.FrontendUrl, name = "frontendUrl";
    } else {
      continue;
    }
    // The type is tested before get, which throws on a mismatch and is outside the try above.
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
  // Decodes both fields, so a frontendUrl of the wrong type fails this call even when the url is
  // good.
  auto data = parseJsonData(settings.jsonData);
  if (!data) return base::fail(std::move(data.error()));
  auto url = base::Url::parse(data->Url);
  if (!url) return base::fail(url.error().wrap("malformed api url"));
  return url;
}

const grafana::DataSourceInstanceSettings& settingsOf(const grafana::PluginContext& pluginContext) {
  // Built once, on first use, and kept until the process ends, so the returned reference stays
  // valid. In the other case it refers into pluginContext and must not outlive it.
  static const grafana::DataSourceInstanceSettings kNoSettings;
  return pluginContext.dataSourceInstanceSettings ? *pluginContext.dataSourceInstanceSettings : kNoSettings;
}

std::string apiKeyOf(const grafana::DataSourceInstanceSettings& settings) {
  auto it = settings.decryptedSecureJsonData.find("apiKey");
  return it == settings.decryptedSecureJsonData.end() ? std::string() : it->second;
}

namespace {

// "10m", "1h30m", "90s", "500ms": whole numbers with units, as Grafana's
// duration fields take them.
std::optional<int64_t> parseDuration(std::string_view text) {
  // The result is in nanoseconds. Each round takes digits and one unit: "1h30m" adds 3,600 s and
  // 1,800 s to give 5,400 s. Units may repeat and come in any order; a bare number, a sign, a
  // space or a fraction ("1.5h") gives nullopt.
  if (text.empty()) return std::nullopt;
  static constexpr std::pair<std::string_view, int64_t> kUnits[] = {
      {"ms", 1'000'000},        {"s", 1'000'000'000},      {"m", 60'000'000'000},
      {"h", 3'600'000'000'000}, {"d", 86'400'000'000'000}, {"w", 604'800'000'000'000}};
  int64_t total = 0;
  while (!text.empty()) {
    size_t digits = 0;
    int64_t n = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      // Tested before each further digit, so n ends at 10,000,000,009 at most and the step below
      // cannot overflow.
      if (n > 1'000'000'000) return std::nullopt;
      n = n * 10 + (text[digits++] - '0');
    }
    if (digits == 0) return std::nullopt;
    text.remove_prefix(digits);
    // "500ms" must not be read as minutes followed by a stray "s"; the extra test keeps that true
    // whatever the order of the table.
    const auto* unit = std::find_if(std::begin(kUnits), std::end(kUnits), [&](const auto& u) {
      return text.starts_with(u.first) && !(u.first == "m" && text.starts_with("ms"));
    });
    if (unit == std::end(kUnits)) return std::nullopt;
    text.remove_prefix(unit->first.size());
    // "90000d" is about 7.8e18 ns and still fits; "20000w" would be about 1.2e19, so it is refused
    // and the caller keeps its default instead of clamping.
    if (__builtin_mul_overflow(n, unit->second, &n) || __builtin_add_overflow(total, n, &total)) return std::nullopt;
  }
  return total;
}

void warnIgnored(std::string_view key, const nlohmann::json& value) {
  grafana::log::warn("ignoring setting", {{"key", std::string(key)}, {"value", value.dump()}});
}

// A limit: a positive number, clamped before the cast so that a huge value
// cannot overflow; 0 for none.
int64_t positive(const nlohmann::json& v, int64_t max) {
  // Fractions are cut off: 77.9 gives 77 and 0.5 gives 0, which callers take as "keep the
  // default".
  if (!v.is_number()) return 0;
  const double d = v.get<double>();
  return d >= 1 ? static_cast<int64_t>(std::min(d, static_cast<double>(max))) : 0;
}

}  // namespace

DatasourceOptions datasourceOptions(std::string_view jsonData) {
  DatasourceOptions o;
  // With exceptions off, malformed text yields a discarded value, which is no object and so
  // returns the defaults like "[1]" does.
  nlohmann::json doc = nlohmann::json::parse(base::toValidUtf8(jsonData), nullptr, false);
  if (!doc.is_object()) return o;
  DataLimits& limits = o.limits;
  IncrementalSettings& inc = o.incremental;
  // Longer than any range worth refreshing, and short enough that now ± the
  // window stays an instant.
  constexpr int64_t kMaxOverlapNanos = int64_t{3650} * 86'400'000'000'000;
  for (const auto& [key, value] : doc.items()) {
    if (value.is_null()) continue;
    if (keyMatches(key, "dataPageLimit")) {
      if (auto pages = positive(value, int64_t{1} << 40)) limits.maxPages = pages;
    } else if (keyMatches(key, "dataLimitMB")) {
      // The clamp to 2^40 keeps the shifted value within 2^60, inside int64_t.
      if (auto mb = positive(value, int64_t{1} << 40)) limits.maxBytes = mb << 20;
    } else if (keyMatches(key, "dataPointLimit")) {
      if (auto points = positive(value, int64_t{1} << 50)) limits.maxPoints = points;
    } else if (keyMatches(key, "frameCellLimit")) {
      if (auto cells = positive(value, int64_t{1} << 50)) limits.maxCells = cells;
    } else if (keyMatches(key, "incrementalQuerying")) {
      if (value.is_boolean()) {
        inc.enabled = value.get<bool>();
      } else {
        warnIgnored(key, value);
      }
    } else if (keyMatches(key, "incrementalQueryOverlapWindow")) {
      auto d = value.is_string() ? parseDuration(value.get<std::string>()) : std::nullopt;
      if (d) {
        // Reached by "0s" as well: a zero window is accepted.
        inc.overlapNanos = std::min(*d, kMaxOverlapNanos);
      } else if (!(value.is_string() && value.get<std::string>().empty())) {
        // An empty string counts as not set and passes without a warning, while "10 minutes" is
        // logged.
        warnIgnored(key, value);
      }
    } else if (keyMatches(key, "incrementalQueryCacheSizeMB")) {
      // Unlike the limits above, 0 is accepted, and a value over 2^20 is ignored rather than
      // clamped.
      if (value.is_number() && value.get<double>() >= 0 && value.get<double>() <= 1 << 20) {
        // Multiplied before the cast, so fractions count: 1.5 gives 1,572,864 bytes.
        inc.maxBytes = static_cast<size_t>(value.get<double>() * (1 << 20));
      } else {
        warnIgnored(key, value);
      }
    }
  }
  return o;
}

}  // namespace kivo
