// Calculated-channel expressions: numbers, channel references, + - * /,
// unary minus and parentheses, compiled once per request into a small stack
// program so that evaluating a point allocates nothing. Division follows IEEE
// rules (x/0 is an infinity or NaN), as a real service computing in doubles would.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "expected.h"

namespace kivo::sim {

class Expression {
 public:
  // `references` are the names the text may use; a reference's position in
  // the span is its position in the values given to evaluate().
  static Expected<Expression> compile(std::string_view text, std::span<const std::string> references);

  double evaluate(std::span<const double> values) const;

 private:
  enum class Code { Constant, Reference, Add, Subtract, Multiply, Divide, Negate };
  struct Instruction {
    Code code;
    double constant = 0;
    std::size_t reference = 0;
  };
  static constexpr std::size_t kMaxDepth = 64;

  std::vector<Instruction> program_;
};

}  // namespace kivo::sim
