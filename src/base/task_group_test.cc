#include "base/task_group.h"

#include <atomic>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

namespace base {

TEST(TaskGroup, FirstErrorCancelsTheOthersAndIsReturned) {
  // The limit exceeds the six tasks, so the five waiting ones cannot keep the failing one from
  // starting.
  TaskGroup g(Context::background(), 10);
  std::atomic<int> sawCancel = 0;
  for (int i = 0; i < 5; ++i)
    g.go([&](const Context& ctx) -> Status {
      if (ctx.waitFor(std::chrono::seconds(30))) ++sawCancel;
      // Returned only after the wait ends, by which time the first error is already recorded, so
      // this one must not replace it.
      return fail("late failure");
    });
  g.go([](const Context&) -> Status { return fail("first failure"); });
  auto st = g.wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "first failure");
  EXPECT_EQ(sawCancel, 5);
}

TEST(TaskGroup, RunsAtMostLimitAtOnce) {
  TaskGroup g(Context::background(), 3);
  std::atomic<int> running = 0, peak = 0;
  for (int i = 0; i < 12; ++i)
    g.go([&](const Context&) -> Status {
      int now = ++running;
      int p = peak;
      // Raises peak to now. A failed exchange reloads p, so the loop ends once another task has
      // stored an equal or higher value.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      --running;
      return {};
    });
  EXPECT_TRUE(g.wait());
  EXPECT_LE(peak, 3);
  EXPECT_GE(peak, 1);
}

TEST(TaskGroup, ExceptionBecomesError) {
  TaskGroup g(Context::background(), 2);
  g.go([](const Context&) -> Status { throw std::runtime_error("boom"); });
  auto st = g.wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "task failed: boom");
}

TEST(TaskGroup, ParentCancellationReachesTasks) {
  auto [parent, cancel] = Context::withCancel(Context::background());
  TaskGroup g(parent, 2);
  g.go([](const Context& ctx) -> Status {
    ctx.waitFor(std::chrono::seconds(30));
    return fail(*ctx.err());
  });
  // The task may be waiting already or not yet have begun; either way it should see the
  // cancellation well before its 30 seconds pass.
  cancel();
  auto st = g.wait();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().isCancelled());
}

// Every task has its own thread at once, so tasks that wait for each other
// (or for groups of their own) cannot starve; idle workers end.
TEST(TaskGroup, TasksRunTogetherOnWorkersThatLeaveWhenIdle) {
  auto round = [] {
    std::latch allStarted(6);
    TaskGroup g(Context::background(), 6);
    for (int i = 0; i < 6; ++i)
      g.go([&](const Context&) -> Status {
        allStarted.arrive_and_wait();
        TaskGroup inner(Context::background(), 2);
        for (int j = 0; j < 2; ++j) inner.go([](const Context&) -> Status { return {}; });
        return inner.wait();
      });
    return g.wait();
  };
  ASSERT_TRUE(round());
  EXPECT_GE(TaskGroup::workerCount(), 6);
  ASSERT_TRUE(round());

  // Idle workers end; a bound only a hang exceeds.
  const auto until = std::chrono::steady_clock::now() + 20 * TaskGroup::kWorkerLinger;
  while (TaskGroup::workerCount() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(TaskGroup::workerCount(), 0);
}

}  // namespace base
