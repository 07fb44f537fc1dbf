/*
 * Draws uniform integers from one lazily seeded generator that all threads share under a mutex.
 */
#include "kivo/cache/expiring_store.h"

#include <random>

namespace kivo::cache_detail {

int64_t randomBelow(int64_t n) {
  static std::mutex mu;
  static std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<int64_t> uniform(0, n - 1);
  std::lock_guard lock(mu);
  return uniform(generator);
}

}  // namespace kivo::cache_detail
