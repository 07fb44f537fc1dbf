// Test-only: a service client and lookup caches that talk to a recording
// stand-in service,
// and the bodies and request targets that the lookup tests compare.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/url.h"
#include "grafana/log.h"
#include "kivo/lookup/lookup_caches.h"
#include "kivo/records/records.h"
#include "tests/support/fake_service.h"
#include "tests/support/matchers.h"
#include "tests/support/plugin_context.h"

namespace testsupport {

// The helpers of the datasource's tests speak its types.
using namespace kivo;

// Declared in this order so that the client (and its connections) goes
// before the service stops.
struct Env {
  explicit Env(FakeService::Handler handler) : service(std::move(handler)) {}

  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : service.received()) out.push_back(r.target);
    return out;
  }
  size_t requests() const { return service.received().size(); }

  FakeService service;
  std::shared_ptr<grafana::HttpClient> client = testsupport::newClient();
  LookupCaches caches;
  grafana::PluginContext pc = testsupport::pluginContextFor(service.url());
  base::Context ctx;
};

// Answers every request with this status and body.
inline FakeService::Handler answer(std::string body, int status = 200) {
  return [body = std::move(body), status](const httplib::Request&, httplib::Response& res, int) {
    res.status = status;
    res.set_content(body, "application/json");
  };
}

// One page of records that carry only these IDs under `idKey`.
inline std::string page(std::string_view itemsKey, std::string_view idKey, const std::vector<std::string>& ids) {
  nlohmann::json items = nlohmann::json::array();
  for (const auto& id : ids) items.push_back({{idKey, id}});
  return nlohmann::json{{itemsKey, items}, {"nextPageToken", ""}}.dump();
}
inline std::string assetsPage(const std::vector<std::string>& ids) { return page("assets", "assetId", ids); }
inline std::string runsPage(const std::vector<std::string>& ids) { return page("runs", "runId", ids); }

inline Channel channel(std::string id, std::string assetId = "a1", std::string name = "Speed") {
  return {id, name, assetId, "Asset " + assetId, "", "m/s", "CHANNEL_DATA_TYPE_DOUBLE"};
}
inline std::string channelsPage(const std::vector<Channel>& channels) {
  nlohmann::json items = nlohmann::json::array();
  for (const auto& c : channels)
    items.push_back({{"channelId", c.ChannelId},
                     {"name", c.Name},
                     {"assetId", c.AssetId},
                     {"assetName", c.AssetName},
                     {"description", c.Description},
                     {"unit", c.Unit},
                     {"dataType", c.DataType}});
  return nlohmann::json{{"channels", items}, {"nextPageToken", ""}}.dump();
}

// n IDs "<prefix>0" .. "<prefix>n-1".
inline std::vector<std::string> numbered(std::string_view prefix, int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back(std::string(prefix) + std::to_string(i));
  return ids;
}

// The target a one-page lookup sends: its params plus page_size 1000.
inline std::string target(std::string_view path, base::UrlValues params) {
  params["page_size"] = {"1000"};
  return std::string(path) + "?" + base::encodeQuery(params);
}
inline std::string filterTarget(std::string_view path, std::string filter) {
  return target(path, {{"filter", {std::move(filter)}}});
}

// A lookup's debug record: these keys in this order, "duration" an integer.
inline void expectRecordKeys(const grafana::LogRecord& record, const std::vector<std::string>& keys) {
  EXPECT_EQ(record.level, grafana::LogLevel::Debug);
  std::vector<std::string> got;
  for (const auto& [key, value] : record.pairs) got.push_back(key);
  EXPECT_EQ(got, keys) << record.message;
  ASSERT_FALSE(record.pairs.empty());
  EXPECT_TRUE(record.pairs[0].second.is_number_integer()) << record.message;
}

// The value logged under `key`.
inline nlohmann::json logged(const grafana::LogRecord& record, std::string_view key) {
  for (const auto& [k, value] : record.pairs)
    if (k == key) return value;
  return nullptr;
}

}  // namespace testsupport
