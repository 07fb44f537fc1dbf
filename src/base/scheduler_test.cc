#include "base/scheduler.h"

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

SteadyTime now() { return std::chrono::steady_clock::now(); }

size_t threadsOfThisProcess() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator{});
}

// Each task at its own times: one every millisecond, one that runs once and
// then waits until it is made due again.
TEST(ScheduledTask, RunsWhenDueAndWhenMadeDueSooner) {
  std::atomic<int> often = 0, once = 0;
  std::promise<void> tenRuns, ranAgain;
  ScheduledTask frequent(now(), [&] {
    if (++often == 10) tenRuns.set_value();
    return later(now(), 1ms);
  });
  ScheduledTask waiting(kNever, [&] {
    if (++once == 1) ranAgain.set_value();
    return kNever;
  });
  tenRuns.get_future().wait();
  EXPECT_EQ(once, 0);
  waiting.dueBy(now());
  ranAgain.get_future().wait();
  EXPECT_EQ(once, 1);
}

// What dueBy() sets while the task runs is not lost to what the run returns.
TEST(ScheduledTask, DueByDuringARunIsKept) {
  std::promise<void> inFirstRun, secondRun;
  std::promise<void> resume;
  auto resumed = resume.get_future().share();
  std::atomic<int> runs = 0;
  ScheduledTask task(now(), [&] {
    const int n = ++runs;
    if (n == 1) {
      inFirstRun.set_value();
      resumed.wait();
    } else if (n == 2) {
      secondRun.set_value();
    }
    return kNever;
  });
  inFirstRun.get_future().wait();
  task.dueBy(now());
  resume.set_value();
  // Lost, it would leave the task waiting forever.
  EXPECT_EQ(secondRun.get_future().wait_for(60s), std::future_status::ready);
}

// The caches of every datasource instance and the instance manager share
// one thread, which exists only while a task does.
TEST(ScheduledTask, OneThreadWhileAnyTaskExists) {
  ASSERT_FALSE(timerThreadRunning());
  const size_t before = threadsOfThisProcess();
  {
    std::vector<std::unique_ptr<ScheduledTask>> tasks;
    for (int i = 0; i < 18; ++i)
      tasks.push_back(std::make_unique<ScheduledTask>(later(now(), 1h), [] { return kNever; }));
    EXPECT_TRUE(timerThreadRunning());
    EXPECT_EQ(threadsOfThisProcess(), before + 1);
    tasks.erase(tasks.begin(), tasks.end() - 1);
    EXPECT_TRUE(timerThreadRunning());
  }
  EXPECT_FALSE(timerThreadRunning());
  // A task made after the thread was joined starts it again.
  ScheduledTask again(kNever, [] { return kNever; });
  EXPECT_TRUE(timerThreadRunning());
}

// Destruction waits for a run in progress: the run may still use what the
// task's owner is about to destroy.
TEST(ScheduledTask, DestroyingATaskWaitsForItsRunInProgress) {
  std::promise<void> running;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> finished = false, destroyed = false;
  auto task = std::make_unique<ScheduledTask>(now(), [&] {
    running.set_value();
    released.wait();
    finished = true;
    return kNever;
  });
  running.get_future().wait();
  std::thread destroyer([&] {
    task.reset();
    EXPECT_TRUE(finished);
    destroyed = true;
  });
  // Time for the destroyer to reach the destructor: one that did not wait
  // would return while the run is still held.
  std::this_thread::sleep_for(20ms);
  release.set_value();
  destroyer.join();
  EXPECT_TRUE(destroyed);
}

// Under the sanitizers: tasks made and destroyed from many threads while
// others run back to back.
TEST(ScheduledTask, TasksComeAndGoWhileRunning) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) {
        ScheduledTask task(now(), [] { return now(); });
        task.dueBy(now());
        std::this_thread::yield();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(timerThreadRunning());
}

}  // namespace
}  // namespace base
