/*
 * Pins the merge down twice, with a table of small cases and with a slow model run on random
 * input, and then tries the text check on accepted and refused strings. Expected lists are
 * compared whole, so order and the spelling of names count as well as values.
 */
#include "grafana/http_headers.h"

#include <random>

#include <gtest/gtest.h>

#include "base/go_text.h"

namespace grafana {
namespace {

using Headers = std::vector<Header>;

TEST(MergeHeaders, LastOfEachNameWinsAndTakesItsPlace) {
  struct Case {
    const char* name;
    Headers first, then, want;
  } cases[] = {
      {"distinct names keep their order", {{"A", "1"}, {"B", "2"}}, {{"C", "3"}}, {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {"configured replaces the caller's, any case",
       {{"Authorization", "Bearer k"}, {"User-Agent", "u"}},
       {{"AUTHORIZATION", "Basic x"}},
       {{"User-Agent", "u"}, {"AUTHORIZATION", "Basic x"}}},
      {"repeats within one list", {{"a", "1"}, {"B", "2"}, {"A", "3"}}, {}, {{"B", "2"}, {"A", "3"}}},
      {"punctuation is not folded", {{"X_A", "1"}}, {{"x-a", "2"}}, {{"X_A", "1"}, {"x-a", "2"}}},
      {"an empty value still replaces", {{"X", "1"}}, {{"x", ""}}, {{"x", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(mergeHeaders(c.first, c.then), c.want) << c.name;
}

// Many entries over few names in random case, against the rule written out
// the obvious way.
TEST(MergeHeaders, AgreesWithReplacingOneByOne) {
  // A fixed seed gives the same entries on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  auto randomCase = [&](std::string s) {
    for (auto& ch : s)
      if (rng() % 2) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  };
  Headers first, then;
  for (int i = 0; i < 3000; ++i) {
    // The value is the entry's index, which shows which of the repeats survived; 3000 entries over
    // 97 names give about 31 each.
    Header h{randomCase("x-name-" + std::to_string(rng() % 97)), std::to_string(i)};
    (i % 3 ? first : then).push_back(std::move(h));
  }
  Headers want;
  for (const Headers* list : {&first, &then})
    for (const auto& h : *list) {
      // Erasing before appending moves a repeated name to the end, and keeps `want` at 97 entries
      // or fewer.
      std::erase_if(want, [&](const Header& w) { return base::equalFold(w.first, h.first); });
      want.push_back(h);
    }
  EXPECT_EQ(mergeHeaders(first, then), want);
}

TEST(HeaderText, RefusesWhatCouldEndTheLine) {
  for (std::string_view ok : {"", "Bearer abc", "a\tb", "caf\xC3\xA9"}) EXPECT_TRUE(validHeaderText(ok)) << ok;
  using namespace std::string_view_literals;
  // The sv suffix keeps the length of the literal: as a plain C string, "a\0b" would stop at "a"
  // and be accepted.
  for (std::string_view bad : {"a\r\nX-Injected: 1"sv, "a\nb"sv, "a\0b"sv, "del\x7f"sv})
    EXPECT_FALSE(validHeaderText(bad)) << base::quote(bad);
}

}  // namespace
}  // namespace grafana
