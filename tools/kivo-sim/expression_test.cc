/*
 * Checks the results of valid expressions, including division by zero, and the refusal of
 * malformed ones.
 */
#include "expression.h"

#include <cmath>

#include <gtest/gtest.h>

namespace kivo::sim {
namespace {

TEST(ExpressionTest, Evaluates) {
  const std::vector<std::string> refs{"a", "$b", "c.d"};
  const double values[] = {1, 3, 0.5};
  // Several cases pin grouping: "12 / $b / 2" is 2 from the left but would be 8 from the right.
  const std::pair<std::string_view, double> cases[] = {
      {"a + $b * 2", 7},  {"(a + $b) * 2", 8},   {"-a - -$b", 2},    {"a - $b - 1", -3},
      {"12 / $b / 2", 2}, {"1.5e1 + c.d", 15.5}, {" ( ( a ) ) ", 1}, {"+a", 1},
  };
  for (const auto& [text, want] : cases) {
    auto e = Expression::compile(text, refs);
    ASSERT_TRUE(e.has_value()) << text << ": " << e.error();
    EXPECT_DOUBLE_EQ(e->evaluate(values), want) << text;
  }
  EXPECT_TRUE(std::isinf(Expression::compile("a / 0", refs)->evaluate(values)));
  EXPECT_TRUE(std::isnan(Expression::compile("0 / 0", refs)->evaluate(values)));
}

TEST(ExpressionTest, RefusesBadText) {
  const std::vector<std::string> refs{"a"};
  // The texts fail at different stages: "a +" ends too early, "b" is unknown, "(a" is unclosed,
  // and "a a" leaves text over.
  for (std::string_view text : {"", "a +", "b", "(a", "a)", "a a", "a * * a", "2 % a"}) {
    EXPECT_FALSE(Expression::compile(text, refs).has_value()) << text;
  }
  EXPECT_NE(Expression::compile("a + x", refs).error().find("unknown channel reference 'x'"), std::string::npos);
}

}  // namespace
}  // namespace kivo::sim
