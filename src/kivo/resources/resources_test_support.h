// Test-only: the resource handlers against the simulated service, in one
// process.
//
// The planner's catalogue (kivo/query/plan_test_support.h) and three more
// records: a finished run R4 "third" of A3, and two channels on A3 whose
// IDs carry blanks, " A1-speed " (named "spaced") and " W1 " (named
// "lonely"), for the trimming of IDs. Every call goes out with the plugin
// context of that service; the sender records what a handler sends.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kivo/query/plan_test_support.h"
#include "sim_server.h"
#include "tests/support/recording_sender.h"

namespace testsupport {

// The helpers of the datasource's tests speak its types.
using namespace kivo;

// The planner's catalogue, plus what only the resources use.
inline sim::Dataset resourcesCatalogue() {
  sim::Dataset d = catalogue();
  d.runs.push_back({"R4", "third", "gamma-third", "A3", 1'700'000'000'123'000'000, 1'700'000'360'000'000'000});
  sim::Channel spaced, lonely;
  spaced.channelId = " A1-speed ";
  spaced.name = "spaced";
  spaced.assetId = "A3";
  lonely.channelId = " W1 ";
  lonely.name = "lonely";
  lonely.assetId = "A3";
  d.channels.push_back(spaced);
  d.channels.push_back(lonely);
  EXPECT_TRUE(d.index());
  return d;
}

class ResourcesTest : public ::testing::Test {
 protected:
  ResourcesTest() : server_(std::make_unique<sim::SimServer>(resourcesCatalogue(), sim::ServerOptions{kApiKey})) {
    EXPECT_TRUE(server_->start());
  }

  // A resource call as the host hands it over: url is the path, "?" and the
  // raw query when there is one.
  grafana::CallResourceRequest call(std::string path, std::string query = "", std::string method = "GET",
                                    std::string body = "") const {
    grafana::CallResourceRequest req;
    req.pluginContext = testsupport::pluginContextFor(server_->baseUrl(), testsupport::kApiKey);
    req.url = query.empty() ? path : path + "?" + query;
    req.path = std::move(path);
    req.method = std::move(method);
    req.body = std::move(body);
    return req;
  }

  // Requests the service received, to `path` or to any path; and forgets them.
  std::vector<sim::LoggedRequest> received(std::string_view path = "") const {
    std::vector<sim::LoggedRequest> out;
    for (auto& r : server_->requests().entries())
      if (path.empty() || r.path == path) out.push_back(std::move(r));
    return out;
  }
  void forget() { server_->requests().clear(); }

  // Declared first so that it stops after the client's connections are gone.
  std::unique_ptr<sim::SimServer> server_;
  std::shared_ptr<grafana::HttpClient> client_ = testsupport::newClient();
  LookupCaches caches_;
  RecordingSender sender_;
};

// The values of one parameter the service received, in order.
inline std::vector<std::string> values(const sim::LoggedRequest& r, const std::string& key) {
  std::vector<std::string> out;
  auto [from, to] = r.params.equal_range(key);
  for (auto it = from; it != to; ++it) out.push_back(it->second);
  return out;
}

}  // namespace testsupport
