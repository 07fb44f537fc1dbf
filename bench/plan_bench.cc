// Planning a panel query with warm caches, as every dashboard refresh after
// the first does: one group over 50 assets (by name) and 20 channel names
// (exact, or as anchored regular expressions), 1000 sub-queries, against the
// simulated service's large dataset. Planning must send no request at all;
// the service's request log counts them, and a request fails the run.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "dataset.h"
#include "grafana/http_client.h"
#include "grafana/log.h"
#include "kivo/lookup/lookup_caches.h"
#include "kivo/query/plan.h"
#include "rows.h"
#include "sim_server.h"

namespace {

// Times kivo::generateQueries once its lookups are cached, and checks through the simulated
// server's request log that nothing was fetched. Each call of the benchmark function starts its
// own server and empty caches, plans once untimed to fill them, then repeats the same plan in the
// timed loop. Any request logged after the warm-up turns the run into an error. bench::Collector
// drops such runs, so main sees a missing result and writes the row as not met.
constexpr char kApiKey[] = "plan-bench-key";
constexpr size_t kAssets = 50;
constexpr size_t kChannelNames = 20;

// Regular-expression metacharacters of the sim's channel names.
std::string anchored(const std::string& name) {
  std::string out = "^";
  for (char ch : name) {
    // A name such as motor.speed becomes ^motor\.speed$. An unescaped dot would match any
    // character, and without the anchors a longer name containing this one could match as well.
    if (ch == '.' || ch == '_') out += '\\';
    out += ch;
  }
  return out + "$";
}

kivo::queryModel benchQuery(const kivo::sim::Dataset& dataset, bool asRegex) {
  nlohmann::json assets = nlohmann::json::array(), channels = nlohmann::json::array();
  // Indexes without a bound check, so the dataset must hold at least kAssets assets.
  for (size_t i = 0; i < kAssets; ++i) assets.push_back({{"assetName", dataset.assets[i].name}});
  const std::string& firstAsset = dataset.assets[0].assetId;
  for (const auto& c : dataset.channels) {
    // Names come from the first asset alone, up to kChannelNames of them. The 50 x 20 = 1000
    // sub-queries therefore rely on the other assets having channels of the same names.
    if (c.assetId != firstAsset || channels.size() == kChannelNames) continue;
    channels.push_back({{"channelName", asRegex ? anchored(c.name) : c.name}, {"nameAsRegex", asRegex}});
  }
  nlohmann::json doc = {
      {"channelDataQueries", {{{"assetQueries", assets}, {"channelQueries", channels}}}},
  };
  return *kivo::parseQueryModel(doc);
}

void BM_PlanWithWarmCaches(benchmark::State& state) {
  const bool asRegex = state.range(0) != 0;
  auto epoch = kivo::sim::parseRfc3339(kivo::sim::kDefaultEpoch);
  kivo::sim::SimServer server(kivo::sim::generateDataset(kivo::sim::DatasetSize::Large, 7, *epoch),
                              kivo::sim::ServerOptions{kApiKey});
  if (!server.start()) {
    state.SkipWithError("the simulated service did not start");
    return;
  }
  grafana::DataSourceInstanceSettings settings;
  settings.uid = "bench";
  // The settings are filled in after start() because they carry the running server's URL; the API
  // key must be the one given to ServerOptions.
  settings.jsonData = nlohmann::json{{"url", server.baseUrl()}}.dump();
  settings.decryptedSecureJsonData["apiKey"] = kApiKey;
  grafana::PluginContext pc;
  pc.dataSourceInstanceSettings = settings;
  pc.pluginVersion = "bench";
  auto client = grafana::HttpClient::create(*grafana::httpClientOptions(settings));
  // Shared by the warm-up and the timed loop. A new object inside the loop would make every pass a
  // cold one.
  kivo::LookupCaches caches;
  const kivo::queryModel model = benchQuery(server.dataset(), asRegex);
  const base::Context ctx;

  size_t subQueries = 0;
  {
    // The enclosing block ends the capture before timing starts.
    grafana::ScopedLogCapture quiet;  // the first planning logs every lookup
    auto warm = kivo::generateQueries({ctx, **client, pc}, caches, model);
    if (!warm) {
      state.SkipWithError(warm.error().text().c_str());
      return;
    }
    // Kept from the warm-up plan, as the timed loop does not inspect its own plans.
    subQueries = warm->subQueries.size();
  }
  // Taken after the warm-up, whose own requests are expected and must not count.
  const size_t requestsBefore = server.requests().entries().size();

  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto plan = kivo::generateQueries({ctx, **client, pc}, caches, model);
    benchmark::DoNotOptimize(plan);
  }
  const double elapsedNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();

  const size_t requests = server.requests().entries().size() - requestsBefore;
  if (requests != 0) state.SkipWithError("planning with warm caches sent service requests");
  state.counters["service_requests"] = static_cast<double>(requests);
  state.counters["sub_queries"] = static_cast<double>(subQueries);
  // Wall time over all iterations, already in nanoseconds: 2 ms per plan of 1000 sub-queries gives
  // 2000.
  state.counters["ns_per_sub_query"] = elapsedNs / (static_cast<double>(state.iterations()) * subQueries);
}
BENCHMARK(BM_PlanWithWarmCaches)->ArgName("regex")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  bench::Collector results;
  if (!bench::runAll(argc, argv, results)) return 1;
  // A run that sent service requests ends with an error and leaves no result.
  for (const char* name : {"BM_PlanWithWarmCaches/regex:0", "BM_PlanWithWarmCaches/regex:1"}) {
    // The names must match what ArgName and Arg produce. A run left out by a filter is also null
    // here, and still adds a row marked as not met.
    const auto* plan = results.find(name);
    bench::addRow(fmt::format("planning 50 assets x 20 channels{}, warm caches: service requests",
                              std::string_view(name).ends_with('1') ? " by regex" : ""),
                  "0",
                  plan ? fmt::format("0 ({:.0f} ns per sub-query)", plan->counters.at("ns_per_sub_query"))
                       : "some, or the run failed",
                  std::nullopt, plan != nullptr);
  }
  return 0;
}
