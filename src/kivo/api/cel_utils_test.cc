/*
 * Pins the exact text of the CEL terms. One test covers lists and one the kinds of value that
 * Equals takes; the last runs a shared table of awkward strings through the three builders, so
 * that their escaping cannot drift apart.
 */
#include "kivo/api/cel_utils.h"

#include <gtest/gtest.h>

namespace kivo::celUtils {
namespace {

TEST(CelUtils, In) {
  using V = std::vector<std::string>;
  EXPECT_EQ(In("asset_id", V{}), "");
  EXPECT_EQ(In("asset_id", V{"a1"}), "asset_id in ['a1']");
  EXPECT_EQ(In("asset_id", V{"a1", "a2"}), "asset_id in ['a1','a2']");
  EXPECT_EQ(In("name", V{"b", "a", "b"}), "name in ['b','a','b']");
  // An empty value still gets its quotes, unlike an empty list, which yields no term.
  EXPECT_EQ(In("name", V{"", "it's", R"(c:\x)"}), R"(name in ['','it\'s','c:\\x'])");
}

TEST(CelUtils, Equals) {
  std::string text = "Pump 1";
  EXPECT_EQ(Equals("name", text), "name == 'Pump 1'");
  EXPECT_EQ(Equals("name", "Pump 1"), "name == 'Pump 1'");  // a literal is text, not a boolean
  EXPECT_EQ(Equals("name", ""), "name == ''");
  EXPECT_EQ(Equals("name", {}), "name == null");
  EXPECT_EQ(Equals("n", 42), "n == 42");
  // This is -(2^53 + 1), which a double cannot hold: a detour through floating point would print
  // -9007199254740992.
  EXPECT_EQ(Equals("n", int64_t{-9007199254740993}), "n == -9007199254740993");
  EXPECT_EQ(Equals("b", true), "b == true");
  EXPECT_EQ(Equals("b", false), "b == false");
}

TEST(CelUtils, EscapingIsTheSameInEveryBuilder) {
  // value, as written inside the single quotes
  const std::pair<std::string, std::string> cases[] = {
      {"it's", R"(it\'s)"},
      {R"(a\b)", R"(a\\b)"},
      {R"(a\\b)", R"(a\\\\b)"},
      {R"(\')", R"(\\\')"},  // the backslash is doubled before the quote gets its own
      {R"(say "hi" ü ^$.*)", R"(say "hi" ü ^$.*)"},
  };
  for (const auto& [value, escaped] : cases) {
    EXPECT_EQ(In("f", std::vector<std::string>{value}), "f in ['" + escaped + "']");
    EXPECT_EQ(Equals("f", value), "f == '" + escaped + "'");
    EXPECT_EQ(MatchRegex("f", value), "f.matches('" + escaped + "')");
  }
  // The pattern's \d is written \\d inside the literal, which CEL reads back as \d.
  EXPECT_EQ(MatchRegex("name", R"(^pump\d+$)"), R"(name.matches('^pump\\d+$'))");
}

}  // namespace
}  // namespace kivo::celUtils
