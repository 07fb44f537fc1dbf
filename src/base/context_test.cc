/*
 * Checks how cancellation, deadlines and values pass from a context to those derived from it, and
 * how callbacks and waiters learn of a cancellation. Except for the last test, everything runs on
 * one thread, which works because cancel() runs the callbacks before it returns.
 */
#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace base {

TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancel] = Context::withCancel(Context::background());
  auto [child, cancelChild] = Context::withCancel(parent);
  std::atomic<int> fired = 0;
  // The registration needs a name: as a discarded temporary it would unregister the callback at
  // once.
  auto reg = child.onCancel([&] { ++fired; });
  EXPECT_FALSE(child.done());
  cancel();
  EXPECT_TRUE(parent.done());
  ASSERT_TRUE(child.err());
  EXPECT_TRUE(child.err()->isCancelled());
  EXPECT_EQ(child.err()->text(), "context canceled");
  EXPECT_EQ(fired, 1);
  // A child of a cancelled context starts cancelled; a callback runs at once.
  auto [late, c2] = Context::withCancel(parent);
  EXPECT_TRUE(late.done());
  auto reg2 = late.onCancel([&] { ++fired; });
  EXPECT_EQ(fired, 2);
}

TEST(Context, UnregisteredCallbackNeverRuns) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  bool fired = false;
  {
    auto reg = ctx.onCancel([&] { fired = true; });
  }
  cancel();
  EXPECT_FALSE(fired);
}

TEST(Context, DeadlineExpiresAndIsInherited) {
  auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::milliseconds(20));
  auto [child, cancelChild] = Context::withTimeout(ctx, std::chrono::hours(1));
  EXPECT_EQ(child.deadline(), ctx.deadline());  // the earlier one wins
  // Returns after about 20 ms, when the inherited deadline passes, not after the five seconds.
  EXPECT_TRUE(child.waitFor(std::chrono::seconds(5)));
  ASSERT_TRUE(child.err());
  EXPECT_TRUE(child.err()->isDeadlineExceeded());
  EXPECT_EQ(child.err()->text(), "context deadline exceeded");
}

TEST(Context, WithoutCancelKeepsValuesDropsCancellationAndDeadline) {
  auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::milliseconds(1));
  Context valued = ctx.withValue("user", std::string("ada"));
  Context free = Context::withoutCancel(valued);
  // Cancels explicitly, so the checks below do not depend on whether the 1 ms has passed yet.
  cancel();
  EXPECT_TRUE(valued.done());
  EXPECT_FALSE(free.done());
  EXPECT_FALSE(free.deadline());
  ASSERT_NE(free.value("user"), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*free.value("user")), "ada");
  EXPECT_EQ(free.value("other"), nullptr);
}

TEST(Context, WaitForWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    c();
  });
  // Holds whichever comes first, the cancel or the wait, since the wait tests for cancellation
  // before it sleeps. A missed wake-up would give false after 30 seconds.
  EXPECT_TRUE(ctx.waitFor(std::chrono::seconds(30)));
  t.join();
}

}  // namespace base
