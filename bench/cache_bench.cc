// The loading cache under a crowd: 100 callers at once on 10 cold keys with a
// slow loader must call the loader once per key and finish in about one
// loader's time. Also the cost of a hit.
#include <array>
#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "kivo/cache/typed_cache_with_loader.h"
#include "rows.h"

namespace {

using namespace std::chrono_literals;
using Values = std::vector<std::string>;
// Counts how often concurrent misses reach the loader, and times lookups of a key already loaded.
// The loader made by newCache records its calls in the BenchInstance passed to GetOrWait, so the
// counts belong to the instance and not to the cache. The cold benchmark makes a new instance and
// cache per iteration, releases its threads together and reads the counts after joining them. main
// then turns one cold run into a table row.
constexpr int kCallers = 100;
constexpr int kKeys = 10;

struct BenchInstance {
  std::array<std::atomic<int>, kKeys> loads{};
};

using Cache = kivo::TypedCacheWithLoader<int, Values, BenchInstance&>;

Cache newCache(std::chrono::milliseconds loaderTime) {
  return Cache(
      kivo::NewTypedCacheWithRandomTtl<std::string, Values>(10min, 5min, 5min),
      [](const int& key) { return std::to_string(key); },
      [loaderTime](const base::Context&, BenchInstance& inst, const int& key) -> base::Result<Values> {
        // The key is also the array index, so callers must keep it within 0 to kKeys - 1.
        ++inst.loads[key];
        std::this_thread::sleep_for(loaderTime);
        return Values(20, "channel");
      });
}

void BM_ConcurrentColdGetOrWait(benchmark::State& state) {
  const std::chrono::milliseconds loaderTime(state.range(0));
  int maxLoadsPerKey = 0;
  int64_t totalLoads = 0, failures = 0;
  double wallSeconds = 0;
  for (auto _ : state) {
    BenchInstance instance;
    Cache cache = newCache(loaderTime);
    // Holds the callers until all threads exist; otherwise early ones could load keys while later
    // ones were still being created, and thread start-up would count as waiting.
    std::latch go(1);
    std::atomic<int64_t> failed{0};
    std::vector<std::thread> callers;
    callers.reserve(kCallers);
    for (int i = 0; i < kCallers; ++i)
      callers.emplace_back([&, i] {
        go.wait();
        // Callers 3, 13, 23 up to 93 all ask for key 3, which makes ten callers per key.
        if (!cache.GetOrWait({}, instance, i % kKeys)) ++failed;
      });
    auto start = std::chrono::steady_clock::now();
    go.count_down();
    for (auto& t : callers) t.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // UseManualTime reports this value, so building the cache and the threads stays out of the
    // figure.
    state.SetIterationTime(seconds);
    wallSeconds += seconds;
    failures += failed;
    for (auto& n : instance.loads) {
      totalLoads += n;
      maxLoadsPerKey = std::max(maxLoadsPerKey, n.load());
    }
  }
  const double iterations = static_cast<double>(state.iterations());
  // An average can hide a rare double load: one extra call in 10 iterations gives 101 / 100 = 1.01
  // here, but 2 in the maximum below.
  state.counters["loader_calls_per_key"] = static_cast<double>(totalLoads) / (kKeys * iterations);
  state.counters["max_loader_calls_per_key"] = maxLoadsPerKey;
  state.counters["failures"] = static_cast<double>(failures);
  state.counters["wall_ms"] = 1000 * wallSeconds / iterations;
  state.counters["loader_ms"] = static_cast<double>(loaderTime.count());
}
BENCHMARK(BM_ConcurrentColdGetOrWait)->Arg(20)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond);

// A cached key: the caller takes `mu` and the store's shared lock.
void BM_GetOrWaitHit(benchmark::State& state) {
  static BenchInstance instance;
  static Cache cache = newCache(0ms);
  const base::Context ctx;
  // Benchmark threads wait for each other on entering the timed loop, so this load is done before
  // any thread's first timed lookup.
  if (state.thread_index() == 0) (void)cache.GetOrWait(ctx, instance, 1);
  for (auto _ : state) benchmark::DoNotOptimize(cache.GetOrWait(ctx, instance, 1));
}
BENCHMARK(BM_GetOrWaitHit)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  bench::Collector results;
  if (!bench::runAll(argc, argv, results)) return 1;
  // The 100 in this name is the loader time in milliseconds, not the number of callers. A
  // filtered-out run gives null and adds no row.
  if (const auto* cold = results.find("BM_ConcurrentColdGetOrWait/100/manual_time")) {
    const double most = cold->counters.at("max_loader_calls_per_key");
    bench::addRow("single-flight cache, 100 concurrent cold callers: loads per key", "1",
                  fmt::format("max {:.0f}, {:.0f} failures", most, cold->counters.at("failures")), most,
                  most == 1 && cold->counters.at("failures") == 0);
  }
  return 0;
}
