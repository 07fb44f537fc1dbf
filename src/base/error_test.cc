/*
 * Pins down what survives when an error is passed up: wrap keeps the kind and the downstream mark,
 * while building a new error from the text alone loses both.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {

TEST(Error, WrapKeepsKindAndPrefixesText) {
  // The last prefix added comes first in the text.
  Error e = Error::cancelled().wrap("error querying backend").wrap("error looking up assets");
  EXPECT_TRUE(e.isCancelled());
  EXPECT_EQ(e.text(), "error looking up assets: error querying backend: context canceled");
  EXPECT_TRUE(Error::deadlineExceeded().wrap("x").isDeadlineExceeded());
  // Embedding only the text makes a plain error.
  Error embedded = Error::other("error generating queries: " + e.text());
  EXPECT_FALSE(embedded.isCancelled());
}

TEST(Error, SourceIsKeptByWrapAndLostByText) {
  EXPECT_FALSE(Error::other("bad query").isDownstream());
  EXPECT_TRUE(Error::cancelled().isDownstream());
  EXPECT_TRUE(Error::deadlineExceeded().wrap("x").isDownstream());
  // The kind here is Other, so only the explicit mark, copied by wrap, makes it downstream.
  Error remote = Error::other("API error (status 503): busy").downstream().wrap("error looking up assets");
  EXPECT_TRUE(remote.isDownstream());
  EXPECT_EQ(remote.text(), "error looking up assets: API error (status 503): busy");
  EXPECT_FALSE(Error::other("x: " + remote.text()).isDownstream());
}

}  // namespace base
