/*
 * Checks the expiring cache: first lifetimes, expiry and the basic operations in one thread, then
 * sweeping and concurrent access. Where a fake clock is used, it decides only whether an entry has
 * expired; sweeps still come due in real time, so a 1ms cleanup interval fires during a test while
 * 5min is meant to stay out of the way. Scripted random sources make lifetimes exact to the
 * nanosecond. Each fake clock is declared before the caches that read it, so it outlives them.
 */
#include "kivo/cache/typed_cache.h"

#include <atomic>
#include <filesystem>
#include <iterator>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kivo {
namespace {

using namespace std::chrono_literals;
using Values = std::vector<std::string>;
using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;

// A clock that moves only when told to.
struct FakeClock {
  // Atomic because the timer thread reads it during a sweep while a test thread moves it.
  std::atomic<int64_t> nanos{1'000'000'000};
  Instant now() const { return Instant(Duration(nanos.load())); }
  void advance(Duration d) { nanos += d.count(); }
};

// The options keep a reference to `clock`, and their metrics stay at the default, which counts
// nothing.
CacheOptions fakeTime(FakeClock& clock, std::function<int64_t(int64_t)> random = cache_detail::randomBelow) {
  return {[&clock] { return clock.now(); }, std::move(random)};
}

// Sleeps in small steps until pred holds; false if it never does.
bool eventually(const std::function<bool()>& pred) {
  // Gives up after at least 20 seconds (20000 sleeps of 1ms), so a slow machine does not fail the
  // test.
  for (int i = 0; i < 20000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

TEST(TypedCacheTest, RandomLifetimeStaysWithinBounds) {
  // The source's extremes give the extremes of the lifetime.
  struct Case {
    int64_t draw;  // what the source returns
    Duration want;
  };
  // The bounds are 5min apart, so draws lie in [0, 5min) counted in nanoseconds: 0 gives 5min, and
  // the largest draw gives 10min - 1ns, just under the excluded upper bound.
  for (auto c : {Case{0, 5min}, Case{Duration(5min).count() - 1, 10min - 1ns}}) {
    int64_t askedFor = 0;
    auto cache = NewTypedCacheWithRandomTtl<std::string, int>(10min, 5min, 5min, {CacheOptions{}.now, [&](int64_t n) {
                                                                                    askedFor = n;
                                                                                    return c.draw;
                                                                                  }});
    EXPECT_EQ(cache.getRandomizedTimeToLive(), c.want);
    EXPECT_EQ(askedFor, Duration(5min).count());
  }

  // The process-wide source, drawn for real.
  auto cache = NewTypedCacheWithRandomTtl<std::string, int>(10min, 5min, 5min);
  std::set<int64_t> seen;
  for (int i = 0; i < 10000; ++i) {
    Duration ttl = cache.getRandomizedTimeToLive();
    ASSERT_GE(ttl, 5min);
    ASSERT_LT(ttl, 10min);
    seen.insert(ttl.count());
  }
  // With 3e11 possible lifetimes, 10000 draws hardly ever repeat; 9000 leaves ample room for
  // chance.
  EXPECT_GT(seen.size(), 9000u);
}

TEST(TypedCacheTest, FixedLifetimeNeverDraws) {
  FakeClock clock;
  auto cache = NewTypedCache<std::string, std::string>(10min, 5min, fakeTime(clock, [](int64_t) -> int64_t {
                                                         ADD_FAILURE() << "fixed lifetime drew a random number";
                                                         return 0;
                                                       }));
  EXPECT_EQ(cache.getRandomizedTimeToLive(), 10min);
  cache.Set("a", "x");
  // At exactly 10min the entry is still readable, because a read compares with now > expiry.
  clock.advance(10min);
  EXPECT_EQ(cache.Get("a"), "x");
}

TEST(TypedCacheTest, EntryExpiresOneNanosecondAfterItsLifetime) {
  FakeClock clock;
  auto fixed = NewTypedCache<std::string, Values>(10min, 5min, fakeTime(clock));
  // Every draw is 42, so each entry lives 5min + 42ns.
  auto random =
      NewTypedCacheWithRandomTtl<std::string, Values>(10min, 5min, 5min, fakeTime(clock, [](int64_t) { return 42; }));
  struct Case {
    const char* name;
    TypedCache<std::string, Values>* cache;
    Duration lifetime;
  };
  for (auto c : {Case{"fixed", &fixed, 10min}, Case{"random", &random, 5min + 42ns}}) {
    SCOPED_TRACE(c.name);
    auto start = clock.nanos.load();
    c.cache->Set("k", {"v"});
    clock.advance(c.lifetime);
    EXPECT_EQ(c.cache->Get("k"), Values{"v"});
    clock.advance(1ns);
    EXPECT_EQ(c.cache->Get("k"), std::nullopt);
    // Not found although no sweep has removed it yet.
    EXPECT_EQ(c.cache->itemCount(), 1u);
    // Rewinds the clock so that the second case starts from the same instant.
    clock.nanos = start;
  }
}

TEST(TypedCacheTest, GetSetDeleteFlush) {
  FakeClock clock;
  // Each Set takes the next draw, so `next` also counts the Sets made with these values.
  std::vector<int64_t> draws{0, 100};
  size_t next = 0;
  auto cache = NewTypedCacheWithRandomTtl<std::string, Values>(10min, 5min, 5min,
                                                               fakeTime(clock, [&](int64_t) { return draws[next++]; }));

  EXPECT_EQ(cache.Get("never"), std::nullopt);
  cache.Delete("never");

  // Writing again replaces the value and restarts the lifetime with a new draw.
  cache.Set("k", {"old"});
  clock.advance(4min);
  cache.Set("k", {"new"});
  // The clock is now at 9min + 100ns, exactly the expiry of the second write (4min + 5min +
  // 100ns). The first write would have expired at 5min, so a hit proves that the lifetime was
  // restarted.
  clock.advance(5min + 100ns);
  EXPECT_EQ(cache.Get("k"), Values{"new"});
  clock.advance(1ns);
  EXPECT_EQ(cache.Get("k"), std::nullopt);
  EXPECT_EQ(next, 2u);

  // The random source holds `draws` and `next` by reference, so refilling them serves the three
  // Sets below.
  draws = {0, 0, 0};
  next = 0;
  cache.Set("a", {});
  cache.Set("b", {"b"});
  cache.Delete("a");
  EXPECT_EQ(cache.Get("a"), std::nullopt);
  EXPECT_EQ(cache.Get("b"), Values{"b"});
  cache.Flush();
  EXPECT_EQ(cache.Get("b"), std::nullopt);
  EXPECT_EQ(cache.itemCount(), 0u);
  // An empty list is a stored value, distinct from the nullopt of a miss.
  cache.Set("c", {});
  EXPECT_EQ(cache.Get("c"), Values{});
}

TEST(TypedCacheTest, NonTextKeysUseTheirPrintedForm) {
  auto cache = NewTypedCache<int, std::string>(10min, 5min);
  cache.Set(7, "seven");
  EXPECT_EQ(cache.Get(7), "seven");
  EXPECT_EQ(cache.Get(8), std::nullopt);
}

TEST(TypedCacheTest, SweeperRemovesExpiredEntriesAndStopsWithTheCache) {
  FakeClock clock;
  {
    auto cache = NewTypedCache<std::string, int>(1min, 1ms, fakeTime(clock));
    cache.Set("old", 1);
    clock.advance(30s);
    cache.Set("new", 2);
    // At 61s "old" (expiry 60s) is past its lifetime, while "new", written at 30s, lives until
    // 90s.
    clock.advance(31s);
    // Polls the count, not Get, since Get hides an expired entry whether or not it was swept.
    EXPECT_TRUE(eventually([&] { return cache.itemCount() == 1; }));
    EXPECT_EQ(cache.Get("new"), 2);
  }
  EXPECT_FALSE(base::timerThreadRunning());  // joined with the last cache
}

TEST(TypedCacheTest, EachCacheIsSweptAtItsOwnInterval) {
  FakeClock clock;
  auto often = NewTypedCache<std::string, int>(1min, 1ms, fakeTime(clock));
  auto rarely = NewTypedCache<std::string, int>(1min, 1h, fakeTime(clock));
  for (int round = 0; round < 3; ++round) {
    often.Set("k", 1);
    // A new key each round, so unswept entries add up to three instead of replacing one another.
    rarely.Set(std::to_string(round), 1);
    clock.advance(2min);
    EXPECT_TRUE(eventually([&] { return often.itemCount() == 0; }));
  }
  EXPECT_EQ(rarely.itemCount(), 3u);
}

TEST(TypedCacheTest, ConcurrentUse) {
  FakeClock clock;
  auto cache = NewTypedCacheWithRandomTtl<std::string, Values>(2min, 1min, 1ms, fakeTime(clock));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        std::string key = std::to_string(i % 16);
        cache.Set(key, {key});
        // Another thread may delete or flush the key after the Set, so a miss is fine; a value
        // that is found must match its key.
        if (auto v = cache.Get(key)) {
          EXPECT_EQ(*v, Values{key});
        }
        // Comparing with `t` staggers the threads: thread 1 deletes at 1, 101, 201 and flushes at
        // 1, 501, 1001, 1501.
        if (i % 100 == t) cache.Delete(key);
        if (i % 500 == t) cache.Flush();
        clock.advance(10ms);
      }
    });
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace kivo
