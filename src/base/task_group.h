// A bounded group of concurrent tasks (Go's errgroup with SetLimit).
//
// go() starts a task on a thread of the process's task workers, blocking
// while `limit` of the group's tasks are running. The first task to fail
// cancels the group's context, which all tasks receive; wait() waits for
// every task and returns that first error. The destructor waits too, so no
// task ever outlives its group.
//
// The workers are kept for reuse: a thread made for every task of every
// panel costs its stack's mapping and, when it ends, a TLB shootdown on
// every core the process runs on. Every task gets a thread at once (an idle
// worker, else a new one), so groups nested in tasks cannot starve; a worker
// idle for kWorkerLinger ends, and the last ones are joined at exit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace base {

class TaskGroup {
 public:
  using Task = std::function<Status(const Context&)>;

  static constexpr std::chrono::seconds kWorkerLinger{2};

  TaskGroup(const Context& parent, int limit);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The context handed to tasks; cancelled at the first failure.
  const Context& context() const { return ctx_; }

  // go() and wait() are called by the thread that owns the group.
  void go(Task task);
  // Waits for all tasks; returns the first recorded error, if any.
  Status wait();

  // The task workers alive now (idle or busy), for tests.
  static int workerCount();

 private:
  Context ctx_;
  Context::CancelFunc cancel_;
  int limit_;
  std::mutex mu_;
  std::condition_variable changed_;  // a task ended
  int running_ = 0;
  std::optional<Error> firstErr_;
};

}  // namespace base
