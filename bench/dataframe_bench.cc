// The data path of one panel query, side by side with its reference in the
// same run (absolute times on a shared machine mean little; ratios do):
//
// - a 10,000-point data page as the simulated service writes it: a bare
//   simdjson parse of its bytes against decode + wide frame + Arrow file;
// - the merge of 20 unaligned series of 50,000 points each onto one time
//   axis, cells written into the frame's columns (ns per point).
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "data_endpoint.h"
#include "dataset.h"
#include "grafana/arrow.h"
#include "kivo/frames/data_frame.h"
#include "kivo/frames/time_axis.h"
#include "kivo/records/data_records.h"
#include "rows.h"
#include "sim_time.h"

namespace {

using nlohmann::json;

// One page of the simulated service: `channels` of the first asset (by
// name), points from the epoch on, 10,000 in all.
std::string page(const std::vector<std::string>& channels, int64_t seconds) {
  static const kivo::sim::Dataset dataset =
      kivo::sim::generateDataset(kivo::sim::DatasetSize::Small, 7, *kivo::sim::parseRfc3339(kivo::sim::kDefaultEpoch));
  json queries = json::array();
  for (const auto& name : channels)
    for (const auto& c : dataset.channels)
      if (c.assetId == dataset.assets[0].assetId && c.name == name)
        queries.push_back({{"channel", {{"channelId", c.channelId}}}});
  json body = {{"queries", queries},
               {"startTime", "2024-01-01T00:00:00Z"},
               {"endTime", fmt::format("2024-01-01T00:00:00Z")},
               {"sampleMs", 0},
               {"pageSize", 10000}};
  const int64_t end = *kivo::sim::parseRfc3339("2024-01-01T00:00:00Z") + (seconds - 1) * 1'000'000'000;
  body["endTime"] = kivo::sim::formatRfc3339(end);
  auto reply = kivo::sim::queryData(dataset, body.dump());
  return reply.body;
}

const std::string& doublePage() {
  static const std::string p = page({"motor.temperature"}, 10000);
  return p;
}

// Ten channels, one of each data type, 1,000 points each.
const std::string& mixedPage() {
  static const std::string p = page({"motor.temperature", "motor.speed", "position", "cycle_count", "odometer",
                                     "packet_count", "valve.open", "operator.note", "mode", "status"},
                                    1000);
  return p;
}

void bareParse(benchmark::State& state, const std::string& bytes) {
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::padded_string padded(bytes);
    simdjson::dom::element doc;
    if (parser.parse(padded).get(doc)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bytes.size()));
}

void pageToArrow(benchmark::State& state, const std::string& bytes) {
  size_t points = 0;
  for (auto _ : state) {
    std::string buffer = bytes;
    auto response = kivo::queryResponse::parse(buffer);
    if (!response) return state.SkipWithError(response.error().text().c_str());
    auto frame = kivo::generateDataFrame(response->Data, {}, false, false, "");
    if (!frame) return state.SkipWithError(frame.error().text().c_str());
    auto arrow = grafana::encodeArrowFile(*frame);
    if (!arrow) return state.SkipWithError(arrow.error().text().c_str());
    benchmark::DoNotOptimize(arrow->data());
    points = frame->fields[0].size() * (frame->fields.size() - 1);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * bytes.size()));
  state.counters["cells"] = double(points);
}

void BM_Page_Double_BareSimdjsonParse(benchmark::State& state) { bareParse(state, doublePage()); }
void BM_Page_Double_DecodeFrameArrow(benchmark::State& state) { pageToArrow(state, doublePage()); }
void BM_Page_Mixed_BareSimdjsonParse(benchmark::State& state) { bareParse(state, mixedPage()); }
void BM_Page_Mixed_DecodeFrameArrow(benchmark::State& state) { pageToArrow(state, mixedPage()); }
BENCHMARK(BM_Page_Double_BareSimdjsonParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Page_Double_DecodeFrameArrow)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Page_Mixed_BareSimdjsonParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Page_Mixed_DecodeFrameArrow)->Unit(benchmark::kMicrosecond);

// 20 series at 1 Hz, each shifted by its own odd number of milliseconds, so
// that no two share an instant: the axis has 1,000,000 rows.
void BM_WideMerge_20x50000_Unaligned(benchmark::State& state) {
  constexpr size_t kSeries = 20, kPoints = 50'000;
  std::vector<std::vector<int64_t>> times(kSeries);
  std::vector<grafana::Field> dense;
  for (size_t k = 0; k < kSeries; ++k) {
    grafana::Field values("", grafana::FieldType::Float64);
    for (size_t i = 0; i < kPoints; ++i) {
      times[k].push_back(int64_t(i) * 1'000'000'000 + int64_t(k) * 37'000'000 + 1);
      values.append(double(i) * 0.5 + double(k));
    }
    dense.push_back(std::move(values));
  }
  std::vector<std::span<const int64_t>> runs(times.begin(), times.end());
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<grafana::Field> input = dense;  // the fill consumes its input
    state.ResumeTiming();
    kivo::TimeAxis axis = kivo::mergeTimeAxis(runs);
    std::vector<grafana::Field> fields;
    fields.reserve(kSeries);
    for (size_t k = 0; k < kSeries; ++k) {
      grafana::Field& f = fields.emplace_back("v", grafana::FieldType::Float64, true);
      f.resize(axis.times.size());
      f.fillRows(std::move(input[k]), axis.rows[k]);
    }
    benchmark::DoNotOptimize(fields.data());
  }
  state.counters["ns_per_point"] = benchmark::Counter(double(state.iterations() * kSeries * kPoints),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WideMerge_20x50000_Unaligned)->Unit(benchmark::kMillisecond);

// Each figure beside its reference, as rows of scripts/bench.sh's table.
void addRows(const bench::Collector& results) {
  for (const char* kind : {"Double", "Mixed"}) {
    const auto* parse = results.find(fmt::format("BM_Page_{}_BareSimdjsonParse", kind));
    const auto* full = results.find(fmt::format("BM_Page_{}_DecodeFrameArrow", kind));
    if (!parse || !full) continue;
    const double ratio = full->cpuNs / parse->cpuNs;
    bench::addRow(fmt::format("10,000-point page ({}): decode+frame+Arrow vs bare parse",
                              std::string_view(kind) == "Double" ? "one double channel" : "ten types"),
                  "<= 1.5x", fmt::format("{:.0f} us vs {:.0f} us", full->cpuNs / 1e3, parse->cpuNs / 1e3), ratio,
                  ratio <= 1.5);
  }
  if (const auto* merge = results.find("BM_WideMerge_20x50000_Unaligned")) {
    const double ns = merge->counters.at("ns_per_point") * 1e9;  // an inverted rate: seconds per point
    bench::addRow("wide merge, 20 unaligned series x 50,000 points", "<= 60 ns/point",
                  fmt::format("{:.1f} ns/point", ns), ns / 60, ns <= 60);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bench::Collector results;
  if (!bench::runAll(argc, argv, results)) return 1;
  addRows(results);
  return 0;
}
