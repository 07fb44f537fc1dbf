#include "kivo/cache/typed_cache.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include "base/timer.h"

namespace kivo {

int64_t randomBelow(int64_t n) {
  static std::mutex mu;
  static std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<int64_t> uniform(0, n - 1);
  std::lock_guard lock(mu);
  return uniform(generator);
}

namespace {

using base::kLongestWait;
using base::later;

// The process's one sweeper: a thread that runs each registered sweep when
// it is due, one at a time, and exists only while something is registered.
//
// A thread serves one generation: removing the last sweep (or exit) starts a
// new one, so a thread that is still winding down never serves a sweep
// registered after it was let go; the remover joins it outside the lock.
class Sweeper {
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

  uint64_t add(Duration interval, std::function<void()> sweep) {
    std::lock_guard lock(mu_);
    const uint64_t id = nextId_++;
    sweeps_.emplace(id, Sweep{interval, later(CacheClock::now(), interval), std::move(sweep)});
    if (exiting_) return id;
    if (!thread_.joinable()) {
      thread_ = std::thread([this, generation = generation_] { run(generation); });
    } else {
      wake_.notify_all();  // it may fall due before the thread's current wait ends
    }
    return id;
  }

  void remove(uint64_t id) {
    std::thread stopped;
    {
      std::unique_lock lock(mu_);
      auto it = sweeps_.find(id);
      it->second.due = kNever;  // so that a busy thread cannot starve this wait
      sweepEnded_.wait(lock, [&] { return sweeping_ != id; });
      sweeps_.erase(it);
      if (sweeps_.empty()) {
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
  struct Sweep {
    Duration interval;
    Instant due;
    std::function<void()> run;
  };

  static constexpr Instant kNever = Instant::max();  // the due time of a sweep being removed

  void run(uint64_t generation) {
    std::unique_lock lock(mu_);
    while (generation_ == generation) {
      auto next = std::min_element(sweeps_.begin(), sweeps_.end(),
                                   [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
      const Instant now = CacheClock::now();
      const Instant due = next == sweeps_.end() ? kNever : next->second.due;
      if (due > now) {
        wake_.wait_until(lock, std::min(due, later(now, kLongestWait)));
        continue;
      }
      // The entry stays in place while sweeping_ names it: remove() waits.
      Sweep& sweep = next->second;
      sweeping_ = next->first;
      lock.unlock();
      sweep.run();
      lock.lock();
      if (sweep.due != kNever) sweep.due = later(CacheClock::now(), sweep.interval);
      sweeping_ = 0;
      sweepEnded_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;        // for the thread: a new sweep, or stop
  std::condition_variable sweepEnded_;  // for remove(): sweeping_ changed
  std::map<uint64_t, Sweep> sweeps_;
  uint64_t nextId_ = 1;
  uint64_t sweeping_ = 0;  // the sweep running now, 0 for none
  uint64_t generation_ = 0;
  bool exiting_ = false;
  std::thread thread_;
};

// Never destroyed, so that a cache destroyed late in the exit sequence
// still finds it; the exit handler, registered when the first registration
// builds it, joins the thread.
Sweeper& sweeper() {
  static Sweeper* const instance = [] {
    auto* s = new Sweeper;
    std::atexit([] { sweeper().stopForExit(); });
    return s;
  }();
  return *instance;
}

}  // namespace

SweepRegistration::SweepRegistration(Duration interval, std::function<void()> sweep)
    : id_(sweeper().add(interval, std::move(sweep))) {}

SweepRegistration::~SweepRegistration() { sweeper().remove(id_); }

bool sweeperThreadRunning() { return sweeper().running(); }

}  // namespace kivo
