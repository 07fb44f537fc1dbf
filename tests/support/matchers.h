// Test-only: how the tests compare results and error texts.
#pragma once

#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"

namespace testsupport {

// The text matches `expected` exactly or, when `expected` ends with "...",
// starts with what comes before the dots (for texts that embed a library's
// message).
MATCHER_P(TextIs, expected, "") {
  std::string_view want(expected);
  std::string_view got(arg);
  if (want.ends_with("...")) return got.starts_with(want.substr(0, want.size() - 3));
  return got == want;
}

// The value of a successful result; a failure fails the test and gives an
// empty value.
template <class T>
T value(const base::Result<T>& r) {
  if (!r) {
    ADD_FAILURE() << r.error().text();
    return {};
  }
  return *r;
}

}  // namespace testsupport
