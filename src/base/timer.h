// What every timer thread of the process needs: a time point plus a
// duration that cannot overflow, and the longest single wait.
#pragma once

#include <chrono>

namespace base {

// t + d, held at the clock's end instead of overflowing.
template <class TimePoint, class Duration>
TimePoint later(TimePoint t, Duration d) {
  const auto step = std::chrono::duration_cast<typename TimePoint::duration>(d);
  return step >= TimePoint::max() - t ? TimePoint::max() : t + step;
}

// Long waits are cut into pieces: condition variables misbehave near the
// end of the clock's range.
inline constexpr std::chrono::hours kLongestWait{1};

}  // namespace base
