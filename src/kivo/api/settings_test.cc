/*
 * Feeds settings text to the decoders and compares fields or exact error texts, mostly through
 * tables with one input a row. The first three tests cover the strict path, parseJsonData and
 * getApiUrl on top of it, where a bad value must produce an error. The last covers
 * datasourceOptions, where the same kind of input must leave defaults behind.
 */
#include "kivo/api/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace kivo {
namespace {

TEST(Settings, DecodesJsonData) {
  struct Case {
    std::string json, url, frontendUrl;
  };
  // The first row carries unknown keys with a number and a nested array, which must be skipped
  // whatever their type. The last row uses ordinary literals because raw strings would not turn
  // \xff into a byte: two stray bytes become two U+FFFD, and the cut-off sequence after "a"
  // becomes one.
  const Case cases[] = {
      {R"({"url":"https://api.kivo.example","frontendUrl":"https://app","timeout":30,"x":[{}]})",
       "https://api.kivo.example", "https://app"},
      {"null", "", ""},
      {"{}", "", ""},
      {R"({"url":null})", "", ""},
      {R"({"URL":"https://a","FrontendURL":"f"})", "https://a", "f"},  // Go matches keys case-insensitively
      {R"({"url":"https://a","url":"https://b"})", "https://b", ""},
      // Go's decoder takes invalid UTF-8 inside strings as U+FFFD.
      {"{\"url\":\"\xff\xfe/p\",\"frontendUrl\":\"a\xc3\"}", "\uFFFD\uFFFD/p", "a\uFFFD"},
  };
  for (const auto& c : cases) {
    auto got = parseJsonData(c.json);
    // ASSERT leaves the test at the first failed decode, since got-> below needs a value; the
    // message names the input.
    ASSERT_TRUE(got) << c.json << ": " << got.error().text();
    EXPECT_EQ(got->Url, c.url) << c.json;
    EXPECT_EQ(got->FrontendUrl, c.frontendUrl) << c.json;
  }
}

TEST(Settings, RejectsWhatIsNotASettingsObject) {
  // The rows separate the two type errors: a wrong document such as 5 names the type jsonData,
  // while {"url":5} names the field.
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "json unmarshal: cannot unmarshal array into value of type jsonData"},
      {R"("https://a")", "json unmarshal: cannot unmarshal string into value of type jsonData"},
      {"5", "json unmarshal: cannot unmarshal number into value of type jsonData"},
      {R"({"url":5})", "json unmarshal: cannot unmarshal number into field jsonData.url of type string"},
      {R"({"frontendUrl":false})",
       "json unmarshal: cannot unmarshal bool into field jsonData.frontendUrl of type string"},
      {"{", "json unmarshal: parse error..."},
      {"", "json unmarshal: parse error..."},
  };
  for (const auto& [json, error] : cases) {
    auto got = parseJsonData(json);
    ASSERT_FALSE(got) << json;
    EXPECT_THAT(got.error().text(), testsupport::TextIs(error)) << json;
  }
}

TEST(Settings, GetApiUrl) {
  grafana::DataSourceInstanceSettings s;
  // getApiUrl keeps the configured path and query as they are; replacing them is left to
  // executeRequest.
  s.jsonData = R"({"url":"https://kivo.example:8443/base?x=1"})";
  auto url = getApiUrl(s);
  ASSERT_TRUE(url) << url.error().text();
  EXPECT_EQ(url->host, "kivo.example:8443");
  EXPECT_EQ(url->path, "/base");
  EXPECT_EQ(url->rawQuery, "x=1");

  s.jsonData = "{}";  // an empty URL is accepted here and fails when sent
  ASSERT_TRUE(getApiUrl(s));

  // The bracket of the IPv6 host is not closed, so the JSON decodes and the URL parser fails;
  // hence the "malformed api url" prefix, which the "[]" case below lacks because it fails while
  // decoding.
  s.jsonData = R"({"url":"http://[::1"})";
  EXPECT_EQ(getApiUrl(s).error().text(), R"(malformed api url: parse "http://[::1": missing ']' in host)");
  s.jsonData = "[]";
  EXPECT_EQ(getApiUrl(s).error().text(), "json unmarshal: cannot unmarshal array into value of type jsonData");
}

// What the instance keeps: the data limits and incremental refresh, each key
// matched as the url is (regardless of case, the last one wins), unreadable
// values left at their defaults.
TEST(Settings, DatasourceOptions) {
  // In nanoseconds. The int64_t factor comes first because 60,000,000,000 does not fit a 32-bit
  // int.
  constexpr int64_t kMinute = int64_t{60} * 1'000'000'000;
  // Taken from the struct, so new default limits need no change here. The default window and cache
  // size are written out in the rows and would have to be edited.
  const DataLimits defaults;
  struct Case {
    std::string jsonData;
    // Rows fill this by position: pages, bytes, points, cells. All four are int64_t, so reordering
    // the members of DataLimits would still compile and put the numbers in the wrong fields.
    DataLimits limits;
    bool enabled;
    int64_t overlap;
    size_t maxBytes;
  } cases[] = {
      {"{}", defaults, false, 10 * kMinute, size_t{128} << 20},
      {"[1]", defaults, false, 10 * kMinute, size_t{128} << 20},
      {R"({"dataPageLimit":3,"dataLimitMB":2,"dataPointLimit":1e3,"frameCellLimit":77.9})",
       {3, int64_t{2} << 20, 1000, 77},
       false,
       10 * kMinute,
       size_t{128} << 20},
      // Not a positive number, or null: the default; too large: clamped.
      {R"({"dataPageLimit":0,"dataLimitMB":"2","dataPointLimit":-5,"frameCellLimit":null})", defaults, false,
       10 * kMinute, size_t{128} << 20},
      {R"({"dataPageLimit":1e300})",
       {int64_t{1} << 40, defaults.maxBytes, defaults.maxPoints, defaults.maxCells},
       false,
       10 * kMinute,
       size_t{128} << 20},
      {R"({"incrementalQuerying":true,"incrementalQueryOverlapWindow":"1h30m"})", defaults, true, 90 * kMinute,
       size_t{128} << 20},
      {R"({"incrementalQueryOverlapWindow":"500ms","incrementalQueryCacheSizeMB":1.5})", defaults, false, 500'000'000,
       size_t{3} << 19},
      {R"({"incrementalQuerying":"yes","incrementalQueryOverlapWindow":"10 minutes","incrementalQueryCacheSizeMB":-1})",
       defaults, false, 10 * kMinute, size_t{128} << 20},
      {R"({"incrementalQueryOverlapWindow":"9999999999999h"})", defaults, false, 10 * kMinute, size_t{128} << 20},
      // Clamped to ten years, so that now plus the window cannot overflow.
      {R"({"incrementalQueryOverlapWindow":"90000d"})", defaults, false, int64_t{3650} * 1440 * kMinute,
       size_t{128} << 20},
      // One rule for key case, the url's.
      {R"({"DATAPAGELIMIT":4,"dataPageLimit":5,"IncrementalQuerying":true})",
       {5, defaults.maxBytes, defaults.maxPoints, defaults.maxCells},
       true,
       10 * kMinute,
       size_t{128} << 20},
  };
  // EXPECT lets the remaining fields and rows run after a mismatch. Two rows look alike but take
  // different ways: "9999999999999h" is refused while its digits are read and leaves ten minutes,
  // whereas "90000d" parses and is then cut to 3,650 days.
  for (const auto& c : cases) {
    const DatasourceOptions got = datasourceOptions(c.jsonData);
    EXPECT_EQ(got.limits.maxPages, c.limits.maxPages) << c.jsonData;
    EXPECT_EQ(got.limits.maxBytes, c.limits.maxBytes) << c.jsonData;
    EXPECT_EQ(got.limits.maxPoints, c.limits.maxPoints) << c.jsonData;
    EXPECT_EQ(got.limits.maxCells, c.limits.maxCells) << c.jsonData;
    EXPECT_EQ(got.incremental.enabled, c.enabled) << c.jsonData;
    EXPECT_EQ(got.incremental.overlapNanos, c.overlap) << c.jsonData;
    EXPECT_EQ(got.incremental.maxBytes, c.maxBytes) << c.jsonData;
  }
}

}  // namespace
}  // namespace kivo
