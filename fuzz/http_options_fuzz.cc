// Datasource settings to HTTP client options: any settings, however absurd
// (huge or negative time-outs, wrong types, invalid UTF-8), give options or
// an error, never a crash or undefined behaviour.
//
// Input: fields separated by NUL bytes, the missing ones empty:
//   jsonData \0 feature toggles \0 user \0 basicAuthUser \0 (secure key \0 secure value \0)*
// A non-empty basicAuthUser switches basic auth on.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "grafana/http_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> fields;
  for (size_t start = 0;;) {
    size_t end = input.find('\0', start);
    fields.emplace_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  fields.resize(std::max<size_t>(fields.size(), 4));

  grafana::DataSourceInstanceSettings settings;
  settings.url = "https://kivo.example";
  settings.jsonData = fields[0];
  settings.user = fields[2];
  settings.basicAuthUser = fields[3];
  settings.basicAuthEnabled = !fields[3].empty();
  for (size_t i = 4; i + 1 < fields.size(); i += 2) settings.decryptedSecureJsonData[fields[i]] = fields[i + 1];
  std::map<std::string, std::string> grafanaConfig;
  if (!fields[1].empty()) grafanaConfig["GF_INSTANCE_FEATURE_TOGGLES_ENABLE"] = fields[1];

  auto options = grafana::httpClientOptions(settings, grafanaConfig);
  (void)options;
  return 0;
}
