// A bounded group of concurrent tasks (Go's errgroup with SetLimit).
//
// go() starts a task on a thread of its own, blocking while `limit` tasks
// are running. The first task to fail cancels the group's context, which all
// tasks receive; wait() joins every thread and returns that first error.
// The destructor waits too, so no task ever outlives its group.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

class TaskGroup {
 public:
  using Task = std::function<Status(const Context&)>;

  TaskGroup(const Context& parent, int limit);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The context handed to tasks; cancelled at the first failure.
  const Context& context() const { return ctx_; }

  // go() and wait() are called by the thread that owns the group.
  void go(Task task);
  // Joins all tasks; returns the first recorded error, if any.
  Status wait();

 private:
  Context ctx_;
  Context::CancelFunc cancel_;
  int limit_;
  std::mutex mu_;
  std::condition_variable slotFree_;
  int running_ = 0;
  std::optional<Error> firstErr_;
  std::vector<std::thread> threads_;
};

}  // namespace base
