// The process's one timer thread, shared by everything that must act later
// without a call to act on: the caches' sweeps of expired entries, the
// instance manager's drop of idle datasources.
//
// A ScheduledTask runs its function on that thread when it falls due; the
// function returns when it falls due next. Tasks run one at a time, so a
// slow one delays the others. The thread starts with the first task and is
// stopped and joined when the last one is destroyed, or at process exit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace base {

using SteadyTime = std::chrono::steady_clock::time_point;

// Never: a task due then waits until rescheduled.
inline constexpr SteadyTime kNever = SteadyTime::max();

// t + d, held at the clock's end instead of overflowing.
template <class TimePoint, class Duration>
TimePoint later(TimePoint t, Duration d) {
  const auto step = std::chrono::duration_cast<typename TimePoint::duration>(d);
  return step >= TimePoint::max() - t ? TimePoint::max() : t + step;
}

class ScheduledTask {
 public:
  // `run` is called on the timer thread at `firstDue`, and then at each
  // time it returns.
  ScheduledTask(SteadyTime firstDue, std::function<SteadyTime()> run);
  // Waits for a run of this task in progress, so that the function may use
  // what it captured until then; a task must not destroy itself.
  ~ScheduledTask();
  ScheduledTask(const ScheduledTask&) = delete;
  ScheduledTask& operator=(const ScheduledTask&) = delete;

  // Makes the task due at `due` if that is earlier than its due time now;
  // during a run of the task, if earlier than the time the run returns.
  void dueBy(SteadyTime due);

 private:
  uint64_t id_;
};

// Whether the timer thread exists (started and not yet joined).
bool timerThreadRunning();

}  // namespace base
