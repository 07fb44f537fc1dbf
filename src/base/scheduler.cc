#include "base/scheduler.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace base {

namespace {

// Long waits are cut into pieces: condition variables misbehave near the
// end of the clock's range.
constexpr std::chrono::hours kLongestWait{1};

// A thread serves one generation: removing the last task (or exit) starts a
// new one, so a thread that is still winding down never serves a task
// registered after it was let go; the remover joins it outside the lock.
class Timer {
 public:
  // At exit: the thread is joined, and nothing starts it again.
  void stopForExit() {
    std::thread stopped;
    {
      std::lock_guard lock(mu_);
      exiting_ = true;
      ++generation_;
      stopped = std::move(thread_);
    }
    wake_.notify_all();
    if (stopped.joinable()) stopped.join();
  }

  uint64_t add(SteadyTime due, std::function<SteadyTime()> run) {
    std::lock_guard lock(mu_);
    const uint64_t id = nextId_++;
    tasks_.emplace(id, Task{due, std::move(run)});
    if (exiting_) return id;
    if (!thread_.joinable()) {
      thread_ = std::thread([this, generation = generation_] { loop(generation); });
    } else {
      wake_.notify_all();  // it may fall due before the thread's current wait ends
    }
    return id;
  }

  void dueBy(uint64_t id, SteadyTime due) {
    {
      std::lock_guard lock(mu_);
      Task& task = tasks_.at(id);
      if (task.removing || due >= task.due) return;
      task.due = due;
    }
    wake_.notify_all();
  }

  void remove(uint64_t id) {
    std::thread stopped;
    {
      std::unique_lock lock(mu_);
      auto it = tasks_.find(id);
      it->second.removing = true;  // so that a busy thread cannot starve this wait
      it->second.due = kNever;
      ranOut_.wait(lock, [&] { return running_ != id; });
      tasks_.erase(it);
      if (tasks_.empty()) {
        ++generation_;
        stopped = std::move(thread_);
      }
    }
    if (stopped.joinable()) {
      wake_.notify_all();
      stopped.join();
    }
  }

  bool running() {
    std::lock_guard lock(mu_);
    return thread_.joinable();
  }

 private:
  struct Task {
    SteadyTime due;
    std::function<SteadyTime()> run;
    bool removing = false;
  };

  void loop(uint64_t generation) {
    std::unique_lock lock(mu_);
    while (generation_ == generation) {
      auto next = std::min_element(tasks_.begin(), tasks_.end(),
                                   [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
      const SteadyTime now = std::chrono::steady_clock::now();
      const SteadyTime due = next == tasks_.end() ? kNever : next->second.due;
      if (due > now) {
        wake_.wait_until(lock, std::min(due, later(now, kLongestWait)));
        continue;
      }
      // The entry stays in place while running_ names it: remove() waits.
      Task& task = next->second;
      running_ = next->first;
      task.due = kNever;  // what dueBy() sets during the run is kept
      lock.unlock();
      const SteadyTime then = task.run();
      lock.lock();
      if (!task.removing) task.due = std::min(task.due, then);
      running_ = 0;
      ranOut_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;    // for the thread: a task added or due sooner, or stop
  std::condition_variable ranOut_;  // for remove(): running_ changed
  std::map<uint64_t, Task> tasks_;
  uint64_t nextId_ = 1;
  uint64_t running_ = 0;  // the task running now, 0 for none
  uint64_t generation_ = 0;
  bool exiting_ = false;
  std::thread thread_;
};

// Never destroyed, so that a task destroyed late in the exit sequence still
// finds it; the exit handler, registered when the first task builds it,
// joins the thread.
Timer& timer() {
  static Timer* const instance = [] {
    auto* t = new Timer;
    std::atexit([] { timer().stopForExit(); });
    return t;
  }();
  return *instance;
}

}  // namespace

ScheduledTask::ScheduledTask(SteadyTime firstDue, std::function<SteadyTime()> run)
    : id_(timer().add(firstDue, std::move(run))) {}

ScheduledTask::~ScheduledTask() { timer().remove(id_); }

void ScheduledTask::dueBy(SteadyTime due) { timer().dueBy(id_, due); }

bool timerThreadRunning() { return timer().running(); }

}  // namespace base
