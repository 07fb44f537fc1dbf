/*
 * Feeds small JSON settings through httpClientOptions and checks the durations, counts and strings
 * that come out. The cases sit at the edges of the number conversions: fractions, negatives, wrong
 * types and values beyond int64. Each test goes through optionsOf, which turns JSON text and
 * secure values into options.
 */
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "grafana/http_client.h"

namespace grafana {
namespace {

using std::chrono::milliseconds;

HttpClientOptions optionsOf(std::string jsonData, std::map<std::string, std::string> secure = {}) {
  DataSourceInstanceSettings settings;
  settings.jsonData = std::move(jsonData);
  settings.decryptedSecureJsonData = std::move(secure);
  auto o = httpClientOptions(settings);
  EXPECT_TRUE(o) << o.error().text();
  // EXPECT_TRUE records a failure but does not stop, so an error yields default options here
  // instead of being dereferenced.
  return o ? *o : HttpClientOptions{};
}

TEST(HttpClientOptions, TimeoutsAreWholeSecondsAndAbsurdOnesMeanNone) {
  // This is the int64 maximum divided by 10^9, rounded down. One second more gives 0, and so does
  // 9.3e15, whose product with 1000 would no longer fit an int64: the range is checked before
  // multiplying.
  constexpr int64_t kMaxSeconds = 9'223'372'036;  // the longest Go Duration, in whole seconds
  struct Case {
    const char* value;
    milliseconds want;
  } cases[] = {
      {"5", milliseconds(5'000)},
      {"2.9", milliseconds(2'000)},
      {"0.5", milliseconds(0)},
      {"0", milliseconds(0)},
      {"-5", milliseconds(0)},
      {"\"30\"", milliseconds(0)},
      {"9223372036", milliseconds(kMaxSeconds * 1000)},
      {"9223372037", milliseconds(0)},
      {"9.3e15", milliseconds(0)},
      {"1e16", milliseconds(0)},
      {"1e300", milliseconds(0)},
      {"-1e300", milliseconds(0)},
  };
  struct Key {
    const char* name;
    milliseconds HttpClientOptions::*field;
  } keys[] = {
      {"timeout", &HttpClientOptions::timeout},
      {"dialTimeout", &HttpClientOptions::dialTimeout},
      {"httpKeepAlive", &HttpClientOptions::keepAlive},
      {"httpTLSHandshakeTimeout", &HttpClientOptions::tlsHandshakeTimeout},
      {"httpIdleConnTimeout", &HttpClientOptions::idleConnTimeout},
  };
  for (const auto& k : keys)
    for (const auto& c : cases) {
      // Doubled braces are literal to fmt, so timeout and 2.9 become {"timeout":2.9}. The value is
      // pasted as raw JSON, which makes the quoted 30 a string and not a number.
      auto o = optionsOf(fmt::format(R"({{"{}":{}}})", k.name, c.value));
      EXPECT_EQ(o.*k.field, c.want) << k.name << " = " << c.value;
    }

  // An absent key takes its default, unlike a present key of the wrong type, which gives 0 above.
  HttpClientOptions o = optionsOf("{}");
  EXPECT_EQ(o.timeout, milliseconds(30'000));
  EXPECT_EQ(o.dialTimeout, milliseconds(10'000));
  EXPECT_EQ(o.keepAlive, milliseconds(30'000));
  EXPECT_EQ(o.idleConnTimeout, milliseconds(90'000));
}

// Counts keep their sign, where a negative duration turns into 0. The last case, 2^64 - 1, is read
// as a double, lands above 2^63 and is cut to the int64 maximum.
TEST(HttpClientOptions, CountsSaturateInsteadOfOverflowing) {
  struct Case {
    const char* value;
    int64_t want;
  } cases[] = {
      {"7.9", 7},
      {"-3", -3},
      {"1e300", std::numeric_limits<int64_t>::max()},
      {"-1e300", std::numeric_limits<int64_t>::min()},
      {"18446744073709551615", std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    auto o = optionsOf(fmt::format(R"({{"httpMaxConnsPerHost":{0}}})", c.value));
    EXPECT_EQ(o.maxConnsPerHost, c.want) << c.value;
  }
}

// Go's decoder reads invalid UTF-8 in a string as U+FFFD; the rest of the
// settings must still apply.
TEST(HttpClientOptions, InvalidUtf8InStringsReadsAsReplacement) {
  // Each bad byte becomes its own U+FFFD, including the \xc3 whose continuation byte is missing.
  // The header needs the secure value of the same number to be kept, and serverName is read only
  // because tlsAuth is set.
  auto o = optionsOf("{\"timeout\":7,\"httpHeaderName1\":\"X-\xff\xfe\",\"tlsAuth\":true,\"serverName\":\"a\xc3\"}",
                     {{"httpHeaderValue1", "v"}});
  EXPECT_EQ(o.timeout, milliseconds(7'000));
  ASSERT_EQ(o.headers.size(), 1u);
  EXPECT_EQ(o.headers[0].first, "X-\uFFFD\uFFFD");
  EXPECT_EQ(o.serverName, "a\uFFFD");
}

}  // namespace
}  // namespace grafana
