#include "kivo/cache/typed_cache.h"

#include <random>

namespace kivo {

int64_t randomBelow(int64_t n) {
  static std::mutex mu;
  static std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<int64_t> uniform(0, n - 1);
  std::lock_guard lock(mu);
  return uniform(generator);
}

Sweeper::Sweeper(Duration interval, std::function<void()> sweep)
    : sweep_(std::move(sweep)), thread_([this, interval] { run(interval); }) {}

Sweeper::~Sweeper() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void Sweeper::run(Duration interval) {
  std::unique_lock lock(mu_);
  while (!wake_.wait_for(lock, interval, [&] { return stopping_; })) {
    // A stop requested during the sweep is seen at the next wait.
    lock.unlock();
    sweep_();
    lock.lock();
  }
}

}  // namespace kivo
