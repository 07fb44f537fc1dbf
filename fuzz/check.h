// How a fuzz target reports a broken property: it prints what differed and
// aborts, so that libFuzzer keeps the input as a reproducer (crash-<sha1>)
// exactly as it does for a memory error.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void propertyFailed(std::string_view property, std::string_view detail) {
  std::fprintf(stderr, "\n== property failed: %.*s\n%.*s\n", static_cast<int>(property.size()), property.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace fuzz
