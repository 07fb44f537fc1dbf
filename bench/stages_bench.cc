// Where the time of the million-point panel goes once its bytes have
// arrived, stage by stage, over the same 100 pages kivo-sim writes for it
// (four double channels of pump-001 at 1 s for 250,000 s, pages of 10,000
// points): the syntax check of the pages, the rest of their decoding (the
// envelope, the series' metadata), the wide frame (values into typed columns,
// the time axis, the fields), its Arrow file, and the reply's protobuf bytes.
// Each stage is a row with its share of their sum, so the next bottleneck
// shows without a profiler.
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend.pb.h"
#include "data_endpoint.h"
#include "dataset.h"
#include "grafana/arrow.h"
#include "grafana/convert.h"
#include "kivo/frames/data_frame.h"
#include "kivo/records/data_records.h"
#include "kivo/records/page_json.h"
#include "rows.h"
#include "sim_time.h"

namespace {

using nlohmann::json;

const std::vector<std::string>& pages() {
  static const std::vector<std::string> all = [] {
    const auto dataset = kivo::sim::generateDataset(kivo::sim::DatasetSize::Small, 7,
                                                    *kivo::sim::parseRfc3339(kivo::sim::kDefaultEpoch));
    std::string asset;
    for (const auto& a : dataset.assets)
      if (a.name == "pump-001") asset = a.assetId;
    json queries = json::array();
    for (const char* name : {"motor.temperature", "pump.pressure", "pump.flow", "sensor.glitch"})
      for (const auto& c : dataset.channels)
        if (c.assetId == asset && c.name == name) queries.push_back({{"channel", {{"channelId", c.channelId}}}});
    const int64_t start = *kivo::sim::parseRfc3339("2024-01-01T00:00:00Z");
    json body = {{"queries", queries},
                 {"startTime", "2024-01-01T00:00:00Z"},
                 {"endTime", kivo::sim::formatRfc3339(start + int64_t{249'999} * 1'000'000'000)},
                 {"sampleMs", 0},
                 {"pageSize", 10000}};
    std::vector<std::string> out;
    for (;;) {
      auto reply = kivo::sim::queryData(dataset, body.dump());
      const json page = json::parse(reply.body);
      out.push_back(std::move(reply.body));
      const std::string token = page.value("nextPageToken", "");
      if (token.empty()) break;
      body["pageToken"] = token;
    }
    return out;
  }();
  return all;
}

// The decoded pages, kept as the fetch keeps them.
struct Decoded {
  std::vector<std::string> buffers;
  std::vector<kivo::queryResponseData> series;
};

Decoded decodeAll() {
  Decoded d;
  d.buffers.reserve(pages().size());
  for (const auto& p : pages()) {
    std::string& buffer = d.buffers.emplace_back(p);
    auto r = kivo::queryResponse::parse(buffer);
    if (!r) throw std::runtime_error(r.error().text());
    d.series.insert(d.series.end(), std::make_move_iterator(r->Data.begin()), std::make_move_iterator(r->Data.end()));
  }
  return d;
}

grafana::Frame frameOf(const Decoded& d) {
  auto frame = kivo::generateDataFrame(d.series, {}, false, false, "");
  if (!frame) throw std::runtime_error(frame.error().text());
  return std::move(*frame);
}

void BM_Stage_SyntaxCheck(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& p : pages()) benchmark::DoNotOptimize(kivo::checkJsonSyntax(p));
}

void BM_Stage_PageDecode(benchmark::State& state) {  // the syntax check included
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> buffers(pages().begin(), pages().end());
    state.ResumeTiming();
    for (auto& b : buffers) benchmark::DoNotOptimize(kivo::queryResponse::parse(b));
  }
}

void BM_Stage_WideFrame(benchmark::State& state) {
  const Decoded d = decodeAll();
  for (auto _ : state) benchmark::DoNotOptimize(frameOf(d));
}

void BM_Stage_Arrow(benchmark::State& state) {
  const grafana::Frame frame = frameOf(decodeAll());
  for (auto _ : state) benchmark::DoNotOptimize(grafana::encodeArrowFile(frame));
}

void BM_Stage_Reply(benchmark::State& state) {  // the Arrow file included
  const Decoded d = decodeAll();
  for (auto _ : state) {
    state.PauseTiming();
    grafana::QueryDataResponse response;
    response["A"].frames.push_back(frameOf(d));
    state.ResumeTiming();
    pluginv2::QueryDataResponse wire;
    grafana::toProto(response, wire);
    std::string bytes;
    wire.SerializeToString(&bytes);
    benchmark::DoNotOptimize(bytes.data());
  }
}

BENCHMARK(BM_Stage_SyntaxCheck)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stage_PageDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stage_WideFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stage_Arrow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stage_Reply)->Unit(benchmark::kMillisecond);

void addRows(const bench::Collector& results) {
  auto ms = [&](const char* name) {
    const auto* r = results.find(name);
    return r ? r->cpuNs / 1e6 : -1.0;
  };
  const double check = ms("BM_Stage_SyntaxCheck"), decode = ms("BM_Stage_PageDecode"), frame = ms("BM_Stage_WideFrame"),
               arrow = ms("BM_Stage_Arrow"), reply = ms("BM_Stage_Reply");
  if (check < 0 || decode < 0 || frame < 0 || arrow < 0 || reply < 0) return;
  const std::pair<const char*, double> stages[] = {
      {"syntax check of the pages", check},
      {"rest of the page decoding", decode - check},
      {"wide frame (values, time axis, fields)", frame},
      {"Arrow file", arrow},
      {"reply's protobuf bytes", reply - arrow},
  };
  double total = 0;
  for (const auto& [_, t] : stages) total += t;
  for (const auto& [what, t] : stages)
    bench::addRow(fmt::format("1M-point panel, stage: {}", what), "-",
                  fmt::format("{:.1f} ms ({:.0f}% of {:.0f} ms)", t, 100 * t / total, total), std::nullopt, true);
}

}  // namespace

int main(int argc, char** argv) {
  pages();  // written once, before anything is timed
  bench::Collector results;
  if (!bench::runAll(argc, argv, results)) return 1;
  addRows(results);
  return 0;
}
