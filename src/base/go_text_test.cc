/*
 * Checks the text helpers in base against the exact strings expected of them, mostly through
 * tables of input and wanted output. The UTF-8 and clipping tables print a failing input through
 * quote(), which keeps control characters and broken bytes readable.
 */
#include "base/go_text.h"

#include <gtest/gtest.h>

namespace base {

TEST(GoText, QuoteMatchesGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\r\a\b\f\v", R"("a\nb\tc\r\a\b\f\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"héllo 日本 😀", "\"héllo 日本 😀\""},
      {"bad \xff\xfe utf8", R"("bad \xff\xfe utf8")"},
      {"\xc2\x85 \xe2\x80\xa8 \xc2\xa0", R"("\u0085 \u2028 \u00a0")"},
      {"{\"a\":1", R"("{\"a\":1")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(GoText, ListText) {
  std::vector<std::string> ids = {"a", "b", "c"};
  EXPECT_EQ(listText(ids), "[a b c]");
  // The vector is spelled out because a bare {} would fit both listText overloads.
  EXPECT_EQ(listText(std::vector<std::string>{}), "[]");
}

}  // namespace base

namespace base {
namespace {

TEST(GoText, ToValidUtf8ReplacesEachBadByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain é ✓ 😀", "plain é ✓ 😀"},
      {"\xff\xfe", "\uFFFD\uFFFD"},
      {"a\xc3", "a\uFFFD"},                    // cut multibyte character
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xc0\xaf", "\uFFFD\uFFFD"},            // overlong
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(toValidUtf8(in), want) << quote(in);
    // Valid input must come back unchanged, so comparing in with want also tells whether it was
    // valid.
    EXPECT_EQ(isValidUtf8(in), in == want) << quote(in);
  }
}

// The limit counts bytes of the input and leaves out the note: "abcde" with max 4 keeps four bytes
// and then gains the suffix.
TEST(GoText, ClipTextCutsAtACharacterAndSaysSo) {
  const struct {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd... (5 bytes in all)"},
      {"ab\xc3\xa9", 3, "ab... (4 bytes in all)"},        // a 2-byte character cut after its lead
      {"a\xf0\x9f\x98\x80", 4, "a... (5 bytes in all)"},  // a 4-byte character cut after 3
      {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 4, "\xf0\x9f\x98\x80... (8 bytes in all)"},
      {"ab\x80\x80\x80\x80x", 5, "ab... (7 bytes in all)"},  // stray continuations: at most 3 back
  };
  for (const auto& c : cases) EXPECT_EQ(clipText(c.in, c.max), c.want) << quote(c.in);
}

TEST(GoText, JsonHelpers) {
  EXPECT_EQ(jsonErrorText("[json.exception.parse_error.101] parse error at line 1"), "parse error at line 1");
  EXPECT_EQ(jsonErrorText("no tag here"), "no tag here");
  EXPECT_TRUE(equalFold("frontendURL", "FrontendUrl"));
  EXPECT_FALSE(equalFold("url", "urls"));
  EXPECT_EQ(goKindName(JsonKind::Bool), "bool");
}

}  // namespace
}  // namespace base
