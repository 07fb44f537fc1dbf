/*
 * Tests that concurrent misses for one key share a single load, and what callers get when that
 * load fails, is slow or has its callers cancelled. The fixture's cache forwards each load to the
 * test's own `load` function and counts it on the instance. Where timing matters, a test holds the
 * loader at a Gate, watches the event log until the callers have arrived, then opens the gate and
 * joins the threads. The joins must come before results are read or the test returns, since the
 * threads write to its locals.
 */
#include "kivo/cache/typed_cache_with_loader.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kivo {
namespace {

using namespace std::chrono_literals;
using Values = std::vector<std::string>;

struct FakeInstance {
  std::atomic<int> loads{0};
};

struct SearchKey {
  std::string assetId, searchTerm;
};

// {"A1", "Speed"} becomes "[A1] Speed", the text under which tests also read the cache directly.
std::string keyText(const SearchKey& k) { return "[" + k.assetId + "] " + k.searchTerm; }

// Holds loaders until released.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    {
      // Set under the lock, or a loader that has just seen the gate closed but is not yet asleep
      // would miss the notification. An opened gate stays open, so late loaders pass.
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 20000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

using Cache = TypedCacheWithLoader<SearchKey, Values, FakeInstance&>;

// What the cache reported to its log hook, as "message key" lines.
class Events {
 public:
  void add(std::string_view message, const std::string& key) {
    // Callers report waiting after they release the cache's lock, so several can be here at once.
    // A new load is reported with that lock held, so the hook must not call GetOrWait.
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(message) + " " + key);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  size_t count(std::string_view message) const {
    std::lock_guard lock(mu_);
    return std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.starts_with(message); });
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class TypedCacheWithLoaderTest : public ::testing::Test {
 protected:
  const CacheMetrics metrics = CacheMetrics::named("loader_test");
  // The cache calls `load`, which each test sets; loads are counted on the instance.
  Cache cache{NewTypedCacheWithRandomTtl<std::string, Values>(10min, 5min, 5min, {.metrics = metrics}), keyText,
              [this](const base::Context& ctx, FakeInstance& inst, const SearchKey& key) {
                ++inst.loads;
                return load(ctx, key);
              },
              [this](std::string_view message, const std::string& key) { events.add(message, key); }};
  std::function<base::Result<Values>(const base::Context&, const SearchKey&)> load;
  FakeInstance instance;
  Events events;
  const SearchKey key{"A1", "Speed"};

  // A caller reports this when it already holds the pending load, so a counted caller gets that
  // load's outcome even if the load ends before it blocks.
  size_t waiting() const { return events.count("waiting for pending cache load"); }

  // Starts `n` callers of GetOrWait(key); results land in `results`.
  std::vector<std::thread> startCallers(int n, std::vector<base::Result<Values>>& results,
                                        const base::Context& ctx = {}) {
    // Sized before any thread starts: each thread writes its own slot, and growing the vector
    // later could move the slots under them.
    results.resize(n);
    std::vector<std::thread> threads;
    // ctx is copied because a default argument is gone once the call is over; results is captured
    // by reference and must outlive the threads.
    for (int i = 0; i < n; ++i) threads.emplace_back([&, i, ctx] { results[i] = cache.GetOrWait(ctx, instance, key); });
    return threads;
  }
};

TEST_F(TypedCacheWithLoaderTest, ConcurrentCallersShareOneLoad) {
  const double hits = metrics.hits->value(), misses = metrics.misses->value(), loads = metrics.loads->value(),
               waits = metrics.waits->value();
  Gate gate;
  load = [&](const base::Context&, const SearchKey& k) -> base::Result<Values> {
    gate.wait();
    return Values{k.assetId, k.searchTerm};
  };
  std::vector<base::Result<Values>> results;
  auto callers = startCallers(10, results);
  // Every caller but the loading one has joined the load before it ends.
  EXPECT_TRUE(eventually([&] { return waiting() == 9; }));
  // Opening sooner could let a late caller find the value cached, and the counts of 9 waits and 10
  // misses below would not hold.
  gate.open();
  for (auto& t : callers) t.join();

  EXPECT_EQ(instance.loads, 1);
  for (auto& r : results) EXPECT_EQ(r, (Values{"A1", "Speed"}));
  EXPECT_EQ(events.count("initiating new cache load [A1] Speed"), 1u);
  EXPECT_EQ(events.count("waiting for pending cache load [A1] Speed"), 9u);

  // Cached now: no load, no record.
  EXPECT_EQ(cache.GetOrWait({}, instance, key), (Values{"A1", "Speed"}));
  EXPECT_EQ(instance.loads, 1);
  EXPECT_EQ(events.lines().size(), 10u);

  // Every first look missed; one load stored the value, nine callers waited for it.
  EXPECT_EQ(metrics.misses->value() - misses, 10);
  EXPECT_EQ(metrics.loads->value() - loads, 1);
  EXPECT_EQ(metrics.waits->value() - waits, 9);
  EXPECT_EQ(metrics.hits->value() - hits, 1);
}

TEST_F(TypedCacheWithLoaderTest, FailedLoadReachesAllWaitersAndIsNotCached) {
  struct Case {
    const char* name;
    // Called inside the loader, so that a throwing case throws through the cache's own call. The
    // int 7 is no std::exception and takes the catch-all path.
    std::function<base::Result<Values>()> fail;
    std::string wantText;
    base::ErrorKind wantKind;
  };
  const Case cases[] = {
      {"error", [] { return base::fail(base::Error::deadlineExceeded()); }, "context deadline exceeded",
       base::ErrorKind::DeadlineExceeded},
      {"exception", []() -> base::Result<Values> { throw std::runtime_error("boom"); }, "cache load failed: boom",
       base::ErrorKind::Other},
      {"unknown exception", []() -> base::Result<Values> { throw 7; }, "cache load failed: unknown exception",
       base::ErrorKind::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    instance.loads = 0;
    // The event log runs on through the cases, so this is 0, 3 and 6 in turn.
    const size_t waitingBefore = waiting();
    Gate gate;
    load = [&](const base::Context&, const SearchKey&) {
      gate.wait();
      return c.fail();
    };
    std::vector<base::Result<Values>> results;
    auto callers = startCallers(4, results);
    EXPECT_TRUE(eventually([&] { return waiting() == waitingBefore + 3; }));
    gate.open();
    for (auto& t : callers) t.join();

    EXPECT_EQ(instance.loads, 1);
    for (auto& r : results) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.wantText);
      EXPECT_EQ(r.error().kind(), c.wantKind);
    }
    EXPECT_EQ(cache.Get("[A1] Speed"), std::nullopt);

    // The next caller loads again.
    load = [](const base::Context&, const SearchKey&) -> base::Result<Values> { return Values{"again"}; };
    EXPECT_EQ(cache.GetOrWait({}, instance, key), Values{"again"});
    EXPECT_EQ(instance.loads, 2);
    // Drops "again"; otherwise the next case's callers would hit and never load.
    cache.Flush();
  }
}

TEST_F(TypedCacheWithLoaderTest, EmptyResultIsCached) {
  load = [](const base::Context&, const SearchKey&) -> base::Result<Values> { return Values{}; };
  EXPECT_EQ(cache.GetOrWait({}, instance, key), Values{});
  EXPECT_EQ(cache.GetOrWait({}, instance, key), Values{});
  EXPECT_EQ(instance.loads, 1);
}

TEST_F(TypedCacheWithLoaderTest, CancelledCallersStillReceiveTheOutcome) {
  Gate gate;
  // Starts true, so the check at the end passes only if the loader ran and saw a live context.
  std::atomic<bool> loadCtxDone{true};
  std::string loadCtxValue;
  load = [&](const base::Context& ctx, const SearchKey&) -> base::Result<Values> {
    gate.wait();
    // Read behind the gate, which opens only after both callers are cancelled.
    loadCtxDone = ctx.done();
    if (auto* v = ctx.value("trace")) loadCtxValue = std::any_cast<std::string>(*v);
    return Values{"v"};
  };
  auto [starterCtx, cancelStarter] = base::Context::withCancel(base::Context().withValue("trace", std::string("t1")));
  auto [waiterCtx, cancelWaiter] = base::Context::withCancel({});

  std::vector<base::Result<Values>> starter, waiter;
  auto threads = startCallers(1, starter, starterCtx);
  // The starter must own the load before the second caller begins, or the roles could swap.
  EXPECT_TRUE(eventually([&] { return events.count("initiating new cache load") == 1; }));
  auto more = startCallers(1, waiter, waiterCtx);
  EXPECT_TRUE(eventually([&] { return waiting() == 1; }));
  cancelStarter();
  cancelWaiter();
  gate.open();
  threads[0].join();
  more[0].join();

  EXPECT_EQ(starter[0], Values{"v"});
  EXPECT_EQ(waiter[0], Values{"v"});
  EXPECT_FALSE(loadCtxDone);
  EXPECT_EQ(loadCtxValue, "t1");
  EXPECT_EQ(cache.Get("[A1] Speed"), Values{"v"});
}

TEST_F(TypedCacheWithLoaderTest, SlowLoadBlocksNeitherFlushNorOtherKeys) {
  Gate gate;
  load = [&](const base::Context&, const SearchKey& k) -> base::Result<Values> {
    // Only A1 is held, so the A2 load can finish on the test's own thread meanwhile.
    if (k.assetId == "A1") gate.wait();
    return Values{k.assetId};
  };
  cache.Set("[A0] Speed", {"stale"});
  std::vector<base::Result<Values>> results;
  auto callers = startCallers(1, results);
  EXPECT_TRUE(eventually([&] { return events.count("initiating new cache load") == 1; }));

  cache.Flush();
  EXPECT_EQ(cache.Get("[A0] Speed"), std::nullopt);
  // Would hang if the cache kept its lock during a load, since the gate opens only after this
  // call.
  EXPECT_EQ(cache.GetOrWait({}, instance, SearchKey{"A2", "Speed"}), Values{"A2"});

  gate.open();
  callers[0].join();
  EXPECT_EQ(results[0], Values{"A1"});
  // Stored after the flush, for later callers.
  EXPECT_EQ(cache.Get("[A1] Speed"), Values{"A1"});
}

}  // namespace
}  // namespace kivo
