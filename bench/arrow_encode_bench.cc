// Encoding frames as Arrow files. Frames are built once, outside the timed loop;
// the counters give nanoseconds per row.
#include <cmath>
#include <string>

#include <benchmark/benchmark.h>

#include "grafana/arrow.h"

namespace {

using grafana::Field;
using grafana::FieldType;
using grafana::Frame;

// Measures grafana::encodeArrowFile on two frame shapes held in memory. Each encoding benchmark
// takes its row count from its Arg, builds a frame and hands it to encode, which owns the timed
// loop, the error path and the counters. A third benchmark times the series builder itself, to set
// beside the encoding figures. Cell values depend only on the row index, so repeated runs encode
// the same data.
constexpr int64_t kSecond = 1'000'000'000;

// A wide time series: a time field and one nullable float64 field, one null in 10.
Frame series(size_t rows) {
  Frame frame{"response", "A", {}, {}};
  Field time("time", FieldType::Time);
  Field value("value", FieldType::Float64, true, {{"asset", "A1"}, {"data_type", "double"}, {"run", "R1"}});
  time.reserve(rows);
  value.reserve(rows);
  for (size_t i = 0; i < rows; ++i) {
    time.append(int64_t(1'700'000'000 + i) * kSecond);
    // Rows 9, 19, 29 and so on are null: 1,000 of 10,000.
    if (i % 10 == 9)
      value.appendNull();
    else
      value.append(std::sin(double(i)));
  }
  // The time field goes in first because encode reads the row count from fields[0].
  frame.fields.push_back(std::move(time));
  frame.fields.push_back(std::move(value));
  frame.meta = grafana::FrameMeta{"timeseries-wide", {0, 1}, {}};
  return frame;
}

// Five fields of mixed types: time, nullable float64, nullable int64, nullable
// string (short texts) and nullable bool.
Frame mixed(size_t rows) {
  Frame frame{"response", "A", {}, {}};
  Field time("time", FieldType::Time);
  Field value("value", FieldType::Float64, true, {{"data_type", "double"}});
  Field count("count", FieldType::Int64, true, {{"data_type", "int64"}});
  Field state("state", FieldType::String, true, {{"data_type", "string"}});
  Field on("on", FieldType::Bool, true, {{"data_type", "bool"}});
  static const char* const kStates[] = {"idle", "running", "fault", "stopped"};
  for (Field* f : {&time, &value, &count, &state, &on}) f->reserve(rows);
  for (size_t i = 0; i < rows; ++i) {
    time.append(int64_t(1'700'000'000 + i) * kSecond);
    value.append(double(i) * 0.25);
    if (i % 7 == 3)
      count.appendNull();
    else
      count.append(int64_t(i) * 3);
    state.append(kStates[i % 4]);
    on.append(i % 3 == 0);
  }
  // Moved through pointers, since a braced list of Field values would copy every column. The
  // locals are moved-from afterwards.
  for (Field* f : {&time, &value, &count, &state, &on}) frame.fields.push_back(std::move(*f));
  return frame;
}

void encode(benchmark::State& state, const Frame& frame) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto file = grafana::encodeArrowFile(frame);
    if (!file) {
      state.SkipWithError(file.error().text().c_str());
      // SkipWithError does not leave the loop by itself, and file holds no value to read below.
      break;
    }
    bytes = file->size();
    benchmark::DoNotOptimize(file->data());
  }
  const double rows = double(frame.fields[0].size());
  // The rate flag multiplies rows by iterations and divides by elapsed time; kInvert then gives
  // seconds per row. 10,000 rows in 1 ms come out as 1e-7, which is 100 ns.
  state.counters["ns_per_row"] =
      benchmark::Counter(rows, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["bytes"] = double(bytes);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(rows));
}

void BM_EncodeSeries(benchmark::State& state) {
  const Frame frame = series(size_t(state.range(0)));
  encode(state, frame);
}
BENCHMARK(BM_EncodeSeries)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

void BM_EncodeFiveFields(benchmark::State& state) {
  const Frame frame = mixed(size_t(state.range(0)));
  encode(state, frame);
}
BENCHMARK(BM_EncodeFiveFields)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

// For scale: building the 10k-row series frame, which the encoding above excludes.
void BM_BuildSeries(benchmark::State& state) {
  for (auto _ : state) {
    // The frame is destroyed at the end of each pass, so freeing its columns is timed too.
    Frame frame = series(size_t(state.range(0)));
    benchmark::DoNotOptimize(frame.fields.data());
  }
  state.counters["ns_per_row"] = benchmark::Counter(
      double(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BuildSeries)->Arg(10'000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
