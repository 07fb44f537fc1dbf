/*
 * Runs each task on its own thread, using a counter under the mutex to hold back new starts and
 * the same mutex to pick the one error that cancels the rest.
 */
#include "base/task_group.h"

#include <exception>

namespace base {

TaskGroup::TaskGroup(const Context& parent, int limit) : limit_(limit < 1 ? 1 : limit) {
  std::tie(ctx_, cancel_) = Context::withCancel(parent);
}

TaskGroup::~TaskGroup() { (void)wait(); }

void TaskGroup::go(Task task) {
  {
    // The slot is taken here, before the thread exists, so tasks that have not begun running yet
    // already count toward the limit.
    std::unique_lock lock(mu_);
    slotFree_.wait(lock, [&] { return running_ < limit_; });
    ++running_;
  }
  threads_.emplace_back([this, task = std::move(task)] {
    Status st;
    try {
      st = task(ctx_);
    } catch (const std::exception& e) {
      st = fail(std::string("task failed: ") + e.what());
    } catch (...) {
      st = fail("task failed: unknown exception");
    }
    // Decided under the lock so that one task alone cancels; the call itself comes after
    // unlocking, so whatever cancellation triggers does not run with mu_ held.
    bool first = false;
    {
      std::lock_guard lock(mu_);
      --running_;
      if (!st && !firstErr_) {
        firstErr_ = st.error();
        first = true;
      }
    }
    slotFree_.notify_one();
    if (first) cancel_();
  });
}

Status TaskGroup::wait() {
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  cancel_();  // release the group's context from its parent
  std::lock_guard lock(mu_);
  if (firstErr_) return fail(*firstErr_);
  return {};
}

}  // namespace base
