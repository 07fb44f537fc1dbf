/*
 * Checks how settings text becomes a jsonData and then a URL, without any network. Accepted and
 * rejected inputs are kept in separate tables, and error texts are compared word for word, except
 * for parse errors, where only the prefix is fixed.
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
  // A repeated key takes its last value, and unknown members are ignored even when nested. In the
  // last case each stray byte is replaced separately, so two bad bytes give two U+FFFD, and a lead
  // byte cut off by the closing quote gives one.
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
    ASSERT_TRUE(got) << c.json << ": " << got.error().text();
    EXPECT_EQ(got->Url, c.url) << c.json;
    EXPECT_EQ(got->FrontendUrl, c.frontendUrl) << c.json;
  }
}

// The type is checked at both levels, and the message names the field when only a member is wrong.
// Empty text is a parse error, unlike the text null, which reads as empty settings.
TEST(Settings, RejectsWhatIsNotASettingsObject) {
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

// One settings object is reused with new JSON for each step, which works because getApiUrl parses
// the text again on every call. The host keeps its port, and the query is held without the
// question mark.
TEST(Settings, GetApiUrl) {
  grafana::DataSourceInstanceSettings s;
  s.jsonData = R"({"url":"https://kivo.example:8443/base?x=1"})";
  auto url = getApiUrl(s);
  ASSERT_TRUE(url) << url.error().text();
  EXPECT_EQ(url->host, "kivo.example:8443");
  EXPECT_EQ(url->path, "/base");
  EXPECT_EQ(url->rawQuery, "x=1");

  s.jsonData = "{}";  // an empty URL is accepted here and fails when sent
  ASSERT_TRUE(getApiUrl(s));

  s.jsonData = R"({"url":"http://[::1"})";
  EXPECT_EQ(getApiUrl(s).error().text(), R"(malformed api url: parse "http://[::1": missing ']' in host)");
  s.jsonData = "[]";
  EXPECT_EQ(getApiUrl(s).error().text(), "json unmarshal: cannot unmarshal array into value of type jsonData");
}

}  // namespace
}  // namespace kivo
