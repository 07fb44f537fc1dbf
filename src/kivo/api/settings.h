// The datasource's plain settings and the service's API URL.
//
// The URL and key are read from the plugin context of every request; the
// rest is read once per datasource instance (datasourceOptions), which
// Grafana's next call after a settings change replaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/url.h"
#include "grafana/backend.h"

namespace kivo {

// The plain settings ("jsonData") of a datasource.
struct jsonData {
  std::string Url;          // "url": base URL of the service's REST API
  std::string FrontendUrl;  // "frontendUrl": the service's web front end; unused here
};

// Decodes the plain settings. JSON null reads as empty settings; anything
// but an object fails with "json unmarshal: ...".
base::Result<jsonData> parseJsonData(std::string_view json);

// The parsed "url" of the settings ("json unmarshal: %w", "malformed api url: %w").
// A relative or empty URL is accepted here; sending to it fails later.
// The settings of the call's datasource; empty ones (an unconfigured
// datasource) when the host sent none.
const grafana::DataSourceInstanceSettings& settingsOf(const grafana::PluginContext& pluginContext);

// The secure "apiKey"; the empty text when missing.
std::string apiKeyOf(const grafana::DataSourceInstanceSettings& settings);

base::Result<base::Url> getApiUrl(const grafana::DataSourceInstanceSettings& settings);

// Bounds of a panel query's data, so that no service's answer can take the
// process down. jsonData "dataPageLimit" (pages per data request),
// "dataLimitMB" (MiB of page text per query), "dataPointLimit" (points
// decoded per query) and "frameCellLimit" (value cells of a wide frame) set
// them; a missing, non-numeric or non-positive value keeps the default.
struct DataLimits {
  int64_t maxPages = 10'000;
  int64_t maxBytes = int64_t{1} << 30;
  int64_t maxPoints = 10'000'000;
  int64_t maxCells = 50'000'000;
};

// Incremental refresh: jsonData "incrementalQuerying" (bool),
// "incrementalQueryOverlapWindow" (a duration such as "10m", "90s", "1h30m")
// and "incrementalQueryCacheSizeMB" (the bound of the whole cache).
struct IncrementalSettings {
  bool enabled = false;
  int64_t overlapNanos = int64_t{10} * 60 * 1'000'000'000;
  // A 2-core Grafana host has a few GB; a day of down-sampled points of a
  // hundred panels takes a few MB of this.
  size_t maxBytes = size_t{128} << 20;
};

// What a datasource instance keeps of its plain settings, read once when it
// is made (a settings change makes a new instance). Keys match as Go's
// decoder matches a struct's: regardless of case, the last one given wins.
// A value that cannot be read keeps its default and is logged at warning
// level.
struct DatasourceOptions {
  DataLimits limits;
  IncrementalSettings incremental;
};
DatasourceOptions datasourceOptions(std::string_view jsonData);

}  // namespace kivo
