// The rows a bench program adds to scripts/bench.sh's table: JSON lines
// appended to the file named by KIVO_BENCH_ROWS (nothing when it is unset),
// and a console reporter that keeps each benchmark's time per iteration, so
// that main() can put a figure beside its reference from the same run.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

namespace bench {

inline std::string jsonText(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", c);
      continue;
    }
    out += c;
  }
  return out + '"';
}

// `ratio` is the figure over its reference (absent when the goal is not one).
inline void addRow(std::string_view figure, std::string_view goal, std::string_view measured,
                   std::optional<double> ratio, bool met) {
  const char* path = std::getenv("KIVO_BENCH_ROWS");
  if (!path) return;
  std::FILE* f = std::fopen(path, "a");
  if (!f) return;
  const std::string line =
      fmt::format("{{\"figure\":{},\"goal\":{},\"measured\":{},\"ratio\":{},\"met\":{}}}\n", jsonText(figure),
                  jsonText(goal), jsonText(measured), ratio ? fmt::format("{:.4g}", *ratio) : "null", met);
  std::fputs(line.c_str(), f);
  std::fclose(f);
}

// Prints as the console reporter does and keeps, per benchmark name, its CPU
// time per iteration in ns and its counters; of repeated runs
// (--benchmark_repetitions), the fastest: other work on a shared machine only
// ever adds time.
class Collector : public benchmark::ConsoleReporter {
 public:
  struct Result {
    double cpuNs = 0;
    std::map<std::string, double> counters;
  };

  Collector() : ConsoleReporter(OO_Tabular) {}  // plain text: it goes to a log

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0 || run.run_type == Run::RT_Aggregate) continue;
      const double cpuNs = run.GetAdjustedCPUTime() * multiplier(run.time_unit);
      auto [it, added] = results_.try_emplace(run.benchmark_name());
      if (!added && it->second.cpuNs <= cpuNs) continue;  // of repetitions, the least disturbed
      it->second.cpuNs = cpuNs;
      for (const auto& [name, counter] : run.counters) it->second.counters[name] = counter.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  const Result* find(const std::string& name) const {
    auto it = results_.find(name);
    return it == results_.end() ? nullptr : &it->second;
  }

 private:
  static double multiplier(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kSecond: return 1e9;
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kMicrosecond: return 1e3;
      default: return 1;
    }
  }

  std::map<std::string, Result> results_;
};

// Google Benchmark's main, with every run kept in `results`; false when an
// argument was not understood.
inline bool runAll(int& argc, char** argv, Collector& results) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks(&results);
  benchmark::Shutdown();
  return true;
}

}  // namespace bench
