/*
 * Checks the filter language from both sides: expressions that must select given records, and
 * expressions that must be refused. run() compiles one expression, applies it to the fixed items
 * and returns the matching IDs as text, so a test case is just a pair of strings. The last test
 * feeds escaped literals straight to unescapeCelString. The expected IDs depend on the items, so
 * changing an item can change many cases.
 */
#include "filter.h"

#include <vector>

#include <gtest/gtest.h>

namespace kivo::sim {
namespace {

constexpr FieldDef kFields[] = {{"name", FieldKind::Text, 0},
                                {"id", FieldKind::Text, 1},
                                {"start", FieldKind::Time, 2},
                                {"tags", FieldKind::TextList, 3}};

struct Item : FilterRecord {
  std::string name, id;
  std::optional<Nanos> start;
  std::vector<std::string> tags;
  Item(std::string n, std::string i, std::optional<Nanos> s, std::vector<std::string> t)
      : name(std::move(n)), id(std::move(i)), start(s), tags(std::move(t)) {}
  // f is the id from kFields. The table has one time and one list field, so the other two
  // accessors can ignore theirs.
  std::string_view text(int f) const override { return f == 0 ? name : id; }
  std::optional<Nanos> time(int) const override { return start; }
  std::span<const std::string> list(int) const override { return tags; }
};

Nanos at(const char* text) { return *parseRfc3339(text); }

// The items carry the edge cases: a2 has a quote in its name, a3 a backslash and no start, a4 an
// empty name and a fraction of a second; a2 and a4 have no tags.
std::vector<Item> items() {
  return {{"pump 1", "a1", at("2024-01-01T00:00:00Z"), {"x"}},
          {"it's", "a2", at("2024-01-02T00:00:00Z"), {}},
          {"back\\slash", "a3", std::nullopt, {"x", "y"}},
          {"", "a4", at("2024-01-03T00:00:00.5Z"), {}}};
}

// IDs of the matching items, or "error" when the filter doesn't compile.
std::string run(std::string_view expression) {
  auto f = Filter::compile(expression, kFields);
  if (!f) return "error";
  std::string ids;
  for (const Item& i : items()) {
    if (f->matches(i)) ids += (ids.empty() ? "" : " ") + i.id;
  }
  return ids;
}

TEST(FilterTest, MatchesTheSubsetThePluginSends) {
  // 01:00:00+01:00 is midnight UTC, so that range still includes a1. a3 has no start and is
  // missing from the ordered time cases. The two 'nope' cases differ only in parentheses and show
  // that && binds tighter than ||.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "a1 a2 a3 a4"},
      {"id in ['a1','a3']", "a1 a3"},
      {"id in ['a2']", "a2"},
      {"id in []", ""},
      {"name == 'pump 1'", "a1"},
      {"name == \"pump 1\"", "a1"},
      {R"(name == 'it\'s')", "a2"},
      {R"(name == 'back\\slash')", "a3"},
      {"name == null", "a4"},
      {"name == ''", "a4"},
      {"name != null", "a1 a2 a3"},
      {"name != 'pump 1'", "a2 a3 a4"},
      {R"(name.matches('^pump\\s\\d$'))", "a1"},
      {"name.matches('ump')", "a1"},
      {R"(name.matches('\\\\'))", "a3"},
      {"id == 'a1' || id == 'a2' && name == 'nope'", "a1"},
      {"(id == 'a1' || id == 'a2') && name == 'nope'", ""},
      {"  id=='a1'||id=='a4'  ", "a1 a4"},
      {"start >= timestamp('2024-01-02T00:00:00Z')", "a2 a4"},
      {"start >= timestamp('2024-01-01T01:00:00+01:00') && start <= timestamp('2024-01-02T00:00:00Z')", "a1 a2"},
      {"start > timestamp('2024-01-03T00:00:00.499999999Z')", "a4"},
      {"start < timestamp('2024-01-02T00:00:00Z')", "a1"},
      {"start == null", "a3"},
      {"tags == 'y'", "a3"},
      {"tags in ['x']", "a1 a3"},
      {"tags == null", "a2 a4"},
  };
  for (const auto& [expression, want] : cases) EXPECT_EQ(run(expression), want) << expression;
}

TEST(FilterTest, RefusesWhatItDoesNotUnderstand) {
  // These fail at different stages: an unclosed quote in the lexer, a lone = in the parser, '(' as
  // a pattern in RE2, and \d as a string escape.
  const std::string_view cases[] = {
      "name = 'x'",
      "nope == 'x'",
      "name == 'x",
      "name.matches('(')",
      "name.contains('x')",
      "name == 'x' &&",
      "(name == 'x'",
      "start >= '2024-01-01T00:00:00Z'",
      "name >= timestamp('2024-01-01T00:00:00Z')",
      "start >= timestamp('yesterday')",
      "start in ['x']",
      R"(name == 'a\d')",
      "!(name == 'x')",
      "name == 1",
      "name in ['a' 'b']",
      "name == 'a' name == 'b'",
  };
  for (std::string_view expression : cases) EXPECT_EQ(run(expression), "error") << expression;
  auto unknown = Filter::compile("nope == 'x'", kFields);
  EXPECT_NE(unknown.error().find("unknown field 'nope'"), std::string::npos) << unknown.error();
}

// The plugin escapes a value by doubling backslashes and then quoting single
// quotes; reading the literal must give the value back.
TEST(FilterTest, ReadsBackTheClientsEscaping) {
  // For example, the two characters \' are escaped to \\\' and must come back as two.
  for (std::string value : {"plain", "it's", R"(a\b)", R"(\\)", R"(\')", "x\"y", "\u00e9t\u00e9", "^pump\\d+$"}) {
    std::string escaped;
    for (char c : value) {
      if (c == '\\')
        escaped += "\\\\";
      else if (c == '\'')
        escaped += "\\'";
      else
        escaped += c;
    }
    EXPECT_EQ(unescapeCelString(escaped).value(), value);
  }
  // The raw string hands the backslashes to the function; \x41 and \101 are both 65, 'A'.
  EXPECT_EQ(unescapeCelString(R"(\x41\u00e9\101\n)").value(), "A\u00e9A\n");
}

}  // namespace
}  // namespace kivo::sim
