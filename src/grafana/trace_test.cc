/*
 * Checks traceparent parsing and formatting, sampler settings, and the inert state before a sink
 * exists. Nothing here calls install(), and the last test depends on that because the tracer is
 * shared by the whole process.
 */
#include "grafana/trace.h"

#include <gtest/gtest.h>

namespace grafana::trace {
namespace {

TEST(Trace, TraceparentReadsOnlyWhatW3cAllows) {
  const std::string ok = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  auto c = parseTraceparent(ok);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->sampled);
  EXPECT_EQ(c->traceId[0], 0x4b);
  // The first and last bytes pin the order: hex pairs fill the arrays from left to right.
  EXPECT_EQ(c->spanId[7], 0xb7);
  EXPECT_EQ(traceparentOf(*c), ok);
  EXPECT_FALSE(parseTraceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00")->sampled);
  // A later version may carry more after the flags.
  EXPECT_TRUE(parseTraceparent("01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-more"));
  // Most entries keep the 55-character length so that a later check has to reject them. In the one
  // with "e473-600f" a digit has crossed the dash, which puts the dash at offset 34 instead of 35.
  for (const char* bad : {
           "",
           "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-more",  // version 00 has nothing more
           "ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",
           "00-00000000000000000000000000000000-00f067aa0ba902b7-01",
           "00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01",
           "00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01",  // upper-case hex
           "00-4bf92f3577b34da6a3ce929d0e0e473-600f067aa0ba902b7-01",
           "00_4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",
       })
    EXPECT_FALSE(parseTraceparent(bad)) << bad;
}

TEST(Trace, SamplerSettings) {
  struct Case {
    const char *type, *param, *wantType;
    double want;
  } cases[] = {
      {"", "", "const", 1},
      {"probabilistic", "0.25", "probabilistic", 0.25},
      {"rateLimiting", "10", "rateLimiting", 10},
      {"const", "zero", "const", 1},  // unreadable: 1
      {"const", "0", "const", 0},
  };
  for (const auto& c : cases) {
    SamplerConfig s = samplerFromText(c.type, c.param);
    EXPECT_EQ(s.type, c.wantType) << c.type;
    // Exact comparison of doubles works because these values, 0.25 included, have exact binary
    // forms.
    EXPECT_EQ(s.param, c.want) << c.param;
  }
}

// Before a sink is installed nothing records and contexts stay as they are.
TEST(Trace, NothingRecordsWithoutASink) {
  ASSERT_FALSE(installed());
  Span span = startSpan(base::Context(), "x", SpanKind::Internal);
  EXPECT_FALSE(span.recording());
  // The traceparent is valid, so the empty result below comes from the missing tracer and not from
  // a parse failure.
  base::Context ctx = withRemoteParent(base::Context(), "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", "");
  EXPECT_EQ(traceparentFor(ctx), "");
}

}  // namespace
}  // namespace grafana::trace
