// Test-only: the planner against the simulated service, in one process.
//
// A small catalogue: assets A1 "alpha", A2 "beta", A3 "gamma"; runs R1
// "first" (A1), R2 "first" (A2), R3 "second" (A1); channels "speed" on every
// asset, "temp" on A1 and A2, and on A1 three regular-expression targets
// "volt.1" .. "volt.3" and two channels that share the name "amp". Queries
// are written as the editor sends them; sub-queries are compared as short
// texts.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dataset.h"
#include "kivo/lookup/lookup_caches.h"
#include "kivo/query/plan.h"
#include "kivo/query/query_model.h"
#include "sim_server.h"
#include "tests/support/fake_service.h"
#include "tests/support/plugin_context.h"

namespace testsupport {

// The helpers of the datasource's tests speak its types.
using namespace kivo;

inline constexpr char kApiKey[] = "plan-test-key";

inline sim::Dataset catalogue() {
  sim::Dataset d;
  d.assets = {{"A1", "alpha"}, {"A2", "beta"}, {"A3", "gamma"}};
  d.runs = {{"R1", "first", "alpha-first", "A1", 0, {}},
            {"R2", "first", "beta-first", "A2", 0, {}},
            {"R3", "second", "alpha-second", "A1", 0, {}}};
  auto channel = [](std::string id, std::string name, std::string asset) {
    sim::Channel c;
    c.channelId = std::move(id);
    c.name = std::move(name);
    c.assetId = std::move(asset);
    return c;
  };
  d.channels = {channel("A1-speed", "speed", "A1"),  channel("A1-temp", "temp", "A1"),
                channel("A1-volt1", "volt.1", "A1"), channel("A1-volt2", "volt.2", "A1"),
                channel("A1-volt3", "volt.3", "A1"), channel("A1-ampA", "amp", "A1"),
                channel("A1-ampB", "amp", "A1"),     channel("A2-speed", "speed", "A2"),
                channel("A2-temp", "temp", "A2"),    channel("A3-speed", "speed", "A3")};
  EXPECT_TRUE(d.index());
  return d;
}

// A query whose "channelDataQueries" is this JSON array.
inline queryModel query(std::string_view groups, bool combineRuns = false) {
  nlohmann::json doc{{"channelDataQueries", nlohmann::json::parse(groups)}, {"combineRuns", combineRuns}};
  auto model = parseQueryModel(doc);
  EXPECT_TRUE(model) << model.error().text();
  return model ? *model : queryModel{};
}

// "A1-speed", "A1-speed@R1"; a calculated channel as
// "<channelKey>(i=A1-ampA,v=A1-volt1)" with "@<run>" when it has one.
inline std::string text(const kivoApiGetDataSubQuery& q) {
  std::string out;
  std::optional<std::string> run;
  if (q.Channel) {
    out = q.Channel->ChannelId;
    run = q.Channel->RunId;
  } else if (q.CalculatedChannel) {
    out = q.CalculatedChannel->ChannelKey + "(";
    const auto& refs = q.CalculatedChannel->ExpressionRequest.ExpressionChannelReferences;
    for (size_t i = 0; i < refs.size(); ++i) out += (i ? "," : "") + refs[i].ChannelReference + "=" + refs[i].ChannelId;
    out += ")";
    run = q.CalculatedChannel->RunId;
  }
  if (run) out += "@" + *run;
  return out;
}

inline std::vector<std::string> texts(const std::vector<kivoApiGetDataSubQuery>& subQueries) {
  std::vector<std::string> out;
  for (const auto& q : subQueries) out.push_back(text(q));
  return out;
}

class PlanTest : public ::testing::Test {
 protected:
  PlanTest() : server_(std::make_unique<sim::SimServer>(catalogue(), sim::ServerOptions{kApiKey})) {
    EXPECT_TRUE(server_->start());
    pc_ = testsupport::pluginContextFor(server_->baseUrl(), kApiKey);
  }

  base::Result<DataQueryPlan> plan(const queryModel& model, const base::Context& ctx = {},
                                   const KeySuffixSource& draw = randomKeySuffix) {
    return generateQueries({ctx, *client_, pc_}, caches_, model, draw);
  }

  // Requests the service received, to `path` or to any path.
  std::vector<sim::LoggedRequest> received(std::string_view path = "") const {
    std::vector<sim::LoggedRequest> out;
    for (auto& r : server_->requests().entries())
      if (path.empty() || r.path == path) out.push_back(std::move(r));
    return out;
  }

  // Declared first so that it stops after the client's connections are gone.
  std::unique_ptr<sim::SimServer> server_;
  std::shared_ptr<grafana::HttpClient> client_ = testsupport::newClient();
  LookupCaches caches_;
  grafana::PluginContext pc_;
};

}  // namespace testsupport
