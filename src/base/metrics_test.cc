/*
 * Tests number formatting, escaping, registration and rendering, concurrent updates and the
 * process metrics. The rendering test fills its own Registry instead of the global one, so the
 * whole text can be compared.
 */
#include "base/metrics.h"

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace base::metrics {
namespace {

using ::testing::HasSubstr;

// The cases sit on both sides of the limits for exponent form: 1e-4 and 123456 are written
// plainly, 1e-5 and 1e6 are not. 0.1 + 0.2 needs 17 digits to read back as the same double.
TEST(Metrics, FormatValueFollowsGo) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1, "-1"},
      {0.5, "0.5"},
      {0.005, "0.005"},
      {1e-4, "0.0001"},
      {1e-5, "1e-05"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {2.5e10, "2.5e+10"},
      {100, "100"},
      {-12.75, "-12.75"},
      {0.1 + 0.2, "0.30000000000000004"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatValue(c.v), c.text) << c.text;
}

// Both functions get the same input; only the double quote is treated differently.
TEST(Metrics, EscapesLabelValuesAndHelp) {
  EXPECT_EQ(escapeLabelValue("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
  EXPECT_EQ(escapeHelp("a\\b\"c\nd"), "a\\\\b\"c\\nd");
}

TEST(Metrics, WriterRendersFamiliesOnce) {
  Registry r;
  r.counter("t_requests_total", "Requests.\nBy path \\ status.", {"path", "status"}).with({"/a\"b", "2xx"}).add(3);
  r.gauge("t_in_flight", "In flight.").with({}).set(2);
  auto& h = r.histogram("t_latency_seconds", "Latency.", {0.1, 1}, {"path"}).with({"/x"});
  // Bounds are inclusive: 0.05 and 0.1 count under 0.1, 0.5 joins them under 1 and 7 only under
  // +Inf, which gives 2, 3 and 4 and a sum of 7.65.
  for (double v : {0.05, 0.1, 0.5, 7.0}) h.observe(v);
  // The same shape again is the same family; another shape is a programming error.
  EXPECT_EQ(&r.gauge("t_in_flight", "In flight."), &r.gauge("t_in_flight", "other help"));
  EXPECT_THROW(r.counter("t_in_flight", "x"), std::logic_error);
  // Equal bounds are refused before anything is registered, so t_bad does not appear in the text
  // below.
  EXPECT_THROW(r.histogram("t_bad", "x", {1, 1}), std::logic_error);

  TextWriter w;
  r.write(w);
  // A second family of a written name is left out.
  EXPECT_FALSE(w.family("t_in_flight", "again", Type::Gauge));
  EXPECT_EQ(w.take(),
            "# HELP t_in_flight In flight.\n"
            "# TYPE t_in_flight gauge\n"
            "t_in_flight 2\n"
            "# HELP t_latency_seconds Latency.\n"
            "# TYPE t_latency_seconds histogram\n"
            "t_latency_seconds_bucket{path=\"/x\",le=\"0.1\"} 2\n"
            "t_latency_seconds_bucket{path=\"/x\",le=\"1\"} 3\n"
            "t_latency_seconds_bucket{path=\"/x\",le=\"+Inf\"} 4\n"
            "t_latency_seconds_sum{path=\"/x\"} 7.65\n"
            "t_latency_seconds_count{path=\"/x\"} 4\n"
            "# HELP t_requests_total Requests.\\nBy path \\\\ status.\n"
            "# TYPE t_requests_total counter\n"
            "t_requests_total{path=\"/a\\\"b\",status=\"2xx\"} 3\n");
}

TEST(Metrics, HistogramNaNAndConcurrentUpdates) {
  Histogram h(std::vector<double>{1});
  h.observe(std::nan(""));
  EXPECT_EQ(h.snapshot().cumulative, (std::vector<uint64_t>{0, 1}));

  Counter c;
  Histogram many(std::vector<double>{0.5});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Even i observe 0, which falls under 0.5, and odd ones 1, which falls in +Inf. Four threads
      // with 5000 of each make 20000 and, cumulated, 40000, with a sum of 20000.
      for (int i = 0; i < 10000; ++i) {
        c.add();
        many.observe(i % 2);
      }
    });
  // Joining makes the threads' relaxed updates visible to the reads below.
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.value(), 40000);
  auto s = many.snapshot();
  EXPECT_EQ(s.cumulative, (std::vector<uint64_t>{20000, 40000}));
  EXPECT_EQ(s.sum, 20000);
}

TEST(Metrics, ProcessMetricsAreRead) {
  TextWriter w;
  writeProcessMetrics(w);
  const std::string text = w.take();
  // The newline before the name and the space after it match the sample line only, not the HELP
  // and TYPE lines.
  for (const char* name : {"process_cpu_seconds_total ", "process_resident_memory_bytes ", "process_open_fds ",
                           "process_threads ", "process_start_time_seconds "})
    EXPECT_THAT(text, HasSubstr(std::string("\n") + name)) << name;
}

}  // namespace
}  // namespace base::metrics
