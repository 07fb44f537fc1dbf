// Decoding a list page of 1000 channels, the page every panel's channel
// lookup reads, and what its syntax check costs. Besides the whole decode
// (check included), the check alone, and simdjson's DOM parser as the other
// way to validate a whole page, for comparison; both also over a page shaped
// like the data endpoint's (100,000 points of time text and number), where
// numbers instead of strings dominate. Counters give bytes per second of
// page text.
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <simdjson.h>

#include "kivo/records/page_json.h"
#include "kivo/records/records.h"

namespace {

// Like the service's pages: ids, names and descriptions of usual length;
// every tenth channel an enum table and every twentieth bit-field elements,
// members the decoder skips.
std::string channelsPage(int count) {
  std::string page = R"({"channels":[)";
  for (int i = 0; i < count; ++i) {
    if (i) page += ',';
    page +=
        fmt::format(R"({{"channelId":"3f2a{:04x}-9c1e-4b7d-8e21-5d6f0a1b2c3d","name":"engine.cylinder_{}.temperature",)"
                    R"("assetId":"a71c0e52-1f4b-4c6a-9d3e-7b8f2e1a0c4d","assetName":"Test bench \"North\" 2",)"
                    R"("description":"Cylinder head temperature, sensor {} in \u00b0C, filtered","unit":"°C",)"
                    R"("dataType":"{}")",
                    i, i, i, i % 10 == 3 ? "CHANNEL_DATA_TYPE_ENUM" : "CHANNEL_DATA_TYPE_DOUBLE");
    if (i % 10 == 3)
      page += R"(,"enumTypes":[{"key":0,"name":"off"},{"key":1,"name":"idle"},{"key":2,"name":"running"},)"
              R"({"key":3,"name":"fault","isSigned":false}])";
    if (i % 20 == 7)
      page += R"(,"bitFieldElements":[{"name":"valve_a","index":0,"bitCount":1},)"
              R"({"name":"valve_b","index":1,"bitCount":3}])";
    page += '}';
  }
  page += R"(],"nextPageToken":"eyJvZmZzZXQiOjEwMDB9"})";
  return page;
}

// Like a data page: one series of points {"timestamp": "...", "value": n}.
std::string pointsPage(int count) {
  std::string page = R"({"data":[{"metadata":{"dataType":"CHANNEL_DATA_TYPE_DOUBLE"},"values":[)";
  for (int i = 0; i < count; ++i) {
    if (i) page += ',';
    page += fmt::format(R"({{"timestamp":"2024-05-01T12:{:02}:{:02}.{:09}Z","value":{}}})", i / 60 % 60, i % 60,
                        i * 1000 % 1000000000, 1000.0 + (i % 977) * 0.0123456789);
  }
  page += "]}]}";
  return page;
}

std::string pageFor(const benchmark::State& state) {
  return state.range(0) == 0 ? channelsPage(1000) : pointsPage(100000);
}

void setBytes(benchmark::State& state, const std::string& page) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
  state.counters["page_bytes"] = static_cast<double>(page.size());
}

// The whole decode, as the list requests run it.
void BM_ParseChannelsPage(benchmark::State& state) {
  std::string page = channelsPage(1000);
  for (auto _ : state) {
    auto result = kivo::listChannelsQueryResponse::parseResponse(page);
    if (!result || result->items.size() != 1000) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(result);
  }
  setBytes(state, page);
}
BENCHMARK(BM_ParseChannelsPage);

// The same page with one byte of invalid UTF-8 in a name: the decoder
// replaces it on a copy of the page.
void BM_ParseChannelsPageWithInvalidUtf8(benchmark::State& state) {
  std::string page = channelsPage(1000);
  page[page.find("cylinder_500")] = '\xff';
  for (auto _ : state) {
    auto result = kivo::listChannelsQueryResponse::parseResponse(page);
    if (!result || result->items.size() != 1000) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(result);
  }
  setBytes(state, page);
}
BENCHMARK(BM_ParseChannelsPageWithInvalidUtf8);

// The syntax check alone: its share of the decode above.
void BM_CheckJsonSyntax(benchmark::State& state) {
  const std::string page = pageFor(state);
  for (auto _ : state) {
    auto st = kivo::checkJsonSyntax(page);
    if (!st) state.SkipWithError("check failed");
    benchmark::DoNotOptimize(st);
  }
  setBytes(state, page);
}
BENCHMARK(BM_CheckJsonSyntax)->ArgName("points")->Arg(0)->Arg(1);

// simdjson's DOM parser over the same page: the alternative validating pass
// (it would still need Go's texts on failure and refuses lone surrogates).
void BM_SimdjsonDomValidate(benchmark::State& state) {
  const simdjson::padded_string page(pageFor(state));
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto doc = parser.parse(page);
    if (doc.error()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_SimdjsonDomValidate)->ArgName("points")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
