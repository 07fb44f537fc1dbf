#include "base/task_group.h"

#include <deque>
#include <exception>
#include <list>
#include <thread>
#include <utility>
#include <vector>

namespace base {

namespace {

// The process's task workers: each job runs on an idle worker, or on a new
// one when none is idle.
class Workers {
 public:
  static Workers& process() {
    static Workers workers;
    return workers;
  }

  ~Workers() {
    std::list<std::thread> all;
    {
      std::unique_lock lock(mu_);
      stop_ = true;
      wake_.notify_all();
      // No job is queued at exit: the group of every job waits for it.
      all.splice(all.end(), live_);
      all.splice(all.end(), ended_);
    }
    for (auto& t : all) t.join();
  }

  void run(std::function<void()> job) {
    std::list<std::thread> ended;
    {
      std::lock_guard lock(mu_);
      ended.swap(ended_);
      jobs_.push_back(std::move(job));
      if (jobs_.size() > static_cast<size_t>(idle_)) {
        live_.emplace_front();
        live_.front() = std::thread([this, self = live_.begin()] { loop(self); });
      } else {
        wake_.notify_one();
      }
    }
    for (auto& t : ended) t.join();  // those that left, outside the lock
  }

  int count() {
    std::lock_guard lock(mu_);
    return static_cast<int>(live_.size());
  }

 private:
  void loop(std::list<std::thread>::iterator self) {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      (void)wake_.wait_for(lock, TaskGroup::kWorkerLinger, [&] { return stop_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) break;  // idle too long, or the process ends
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
    // Left: joined by the next run() or at exit. A stopping pool has taken
    // every thread already.
    if (!stop_) ended_.splice(ended_.end(), live_, self);
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  int idle_ = 0;
  bool stop_ = false;
  std::list<std::thread> live_;   // running or idle
  std::list<std::thread> ended_;  // left their loop, not yet joined
};

}  // namespace

TaskGroup::TaskGroup(const Context& parent, int limit) : limit_(limit < 1 ? 1 : limit) {
  std::tie(ctx_, cancel_) = Context::withCancel(parent);
}

TaskGroup::~TaskGroup() { (void)wait(); }

int TaskGroup::workerCount() { return Workers::process().count(); }

void TaskGroup::go(Task task) {
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return running_ < limit_; });
    ++running_;
  }
  Workers::process().run([this, task = std::move(task)]() mutable {
    Status st;
    try {
      st = task(ctx_);
    } catch (const std::exception& e) {
      st = fail(std::string("task failed: ") + e.what());
    } catch (...) {
      st = fail("task failed: unknown exception");
    }
    task = nullptr;  // what it holds goes while the group waits for it
    bool first = false;
    {
      std::lock_guard lock(mu_);
      if (!st && !firstErr_) {
        firstErr_ = st.error();
        first = true;
      }
    }
    if (first) cancel_();
    // Last: once running_ drops, wait() may return and the group go.
    std::lock_guard lock(mu_);
    --running_;
    changed_.notify_all();
  });
}

Status TaskGroup::wait() {
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return running_ == 0; });
  }
  cancel_();  // release the group's context from its parent
  std::lock_guard lock(mu_);
  if (firstErr_) return fail(*firstErr_);
  return {};
}

}  // namespace base
