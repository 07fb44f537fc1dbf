// Test-only: plugin contexts of a datasource with given settings.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "grafana/backend.h"

namespace testsupport {

// A plugin context whose datasource (uid "ds1") has these plain settings
// and API key.
inline grafana::PluginContext pluginContextWith(std::string jsonData, std::optional<std::string> apiKey = "key-1") {
  grafana::DataSourceInstanceSettings settings;
  settings.uid = "ds1";
  settings.jsonData = std::move(jsonData);
  if (apiKey) settings.decryptedSecureJsonData["apiKey"] = *apiKey;
  grafana::PluginContext pc;
  pc.dataSourceInstanceSettings = settings;
  pc.pluginVersion = "2.0.0";
  pc.userAgent = {"10.4.1", "linux", "arm64"};
  return pc;
}

// The same with jsonData {"url": url}.
inline grafana::PluginContext pluginContextFor(const std::string& url, std::optional<std::string> apiKey = "key-1") {
  return pluginContextWith(nlohmann::json{{"url", url}}.dump(), std::move(apiKey));
}

}  // namespace testsupport
