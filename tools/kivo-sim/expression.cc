/*
 * Compiles arithmetic text into a postfix program and runs it on a small fixed stack. A
 * recursive-descent parser calls an emitter once an operator's operands are parsed, so
 * instructions come out in the order in which they must run. compile() stores them and tracks how
 * high the stack would grow. evaluate() checks no bounds and relies on compile() having refused
 * programs that need more than kMaxDepth slots.
 */
#include "expression.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace kivo::sim {

namespace {

// Single use, since pos_ and depth_ are not reset, and it holds only views of the text and names.
// The emitter gets 'n' with a value, 'r' with a reference's position, '~' for negation, or the
// operator itself: "a + b * 2" emits a, b, 2, *, +.
class Compiler {
 public:
  Compiler(std::string_view s, std::span<const std::string> refs) : s_(s), refs_(refs) {}

  // Grammar: sum := product (('+'|'-') product)*; product := unary (('*'|'/') unary)*;
  // unary := '-' unary | '+' unary | atom; atom := number | reference | '(' sum ')'.
  template <typename Emit>
  Expected<void> run(Emit&& emit) {
    if (auto r = sum(emit); !r) return r;
    skip();
    // sum() stops at the first character it cannot use, so leftovers as in "a a" or "a)" are
    // caught here.
    if (pos_ != s_.size()) return fail(fmt::format("unexpected '{}' at position {} in expression", s_[pos_], pos_));
    return {};
  }

 private:
  void skip() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }

  template <typename Emit>
  Expected<void> sum(Emit& emit) {
    if (auto r = product(emit); !r) return r;
    // Looping instead of recursing groups from the left: with a = 1 and b = 3, "a - b - 1" is (1 -
    // 3) - 1 = -3, not 1 - (3 - 1) = -1.
    for (skip(); pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-'); skip()) {
      const char op = s_[pos_++];
      if (auto r = product(emit); !r) return r;
      emit(op, 0.0, 0);
    }
    return {};
  }

  // Binds tighter than sum() because sum() takes whole products as its operands.
  template <typename Emit>
  Expected<void> product(Emit& emit) {
    if (auto r = unary(emit); !r) return r;
    for (skip(); pos_ < s_.size() && (s_[pos_] == '*' || s_[pos_] == '/'); skip()) {
      const char op = s_[pos_++];
      if (auto r = unary(emit); !r) return r;
      emit(op, 0.0, 0);
    }
    return {};
  }

  template <typename Emit>
  Expected<void> unary(Emit& emit) {
    skip();
    if (pos_ < s_.size() && (s_[pos_] == '-' || s_[pos_] == '+')) {
      const char op = s_[pos_++];
      // Signs and parentheses share this counter, which bounds the recursion so that long input
      // cannot exhaust the call stack. It is not restored on an error, as an error ends the parse.
      if (++depth_ > 200) return fail("expression nests too deeply");
      if (auto r = unary(emit); !r) return r;
      --depth_;
      if (op == '-') emit('~', 0.0, 0);
      return {};
    }
    return atom(emit);
  }

  template <typename Emit>
  Expected<void> atom(Emit& emit) {
    skip();
    if (pos_ == s_.size()) return fail("expression ends unexpectedly");
    const char c = s_[pos_];
    if (c == '(') {
      ++pos_;
      if (++depth_ > 200) return fail("expression nests too deeply");
      if (auto r = sum(emit); !r) return r;
      --depth_;
      skip();
      if (pos_ == s_.size() || s_[pos_] != ')')
        return fail(fmt::format("missing ')' at position {} in expression", pos_));
      ++pos_;
      return {};
    }
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') {
      double v = 0;
      // from_chars takes the longest valid number, exponent included, so "1.5e1" is 15. A value
      // out of a double's range is reported as invalid too.
      auto [end, ec] = std::from_chars(s_.data() + pos_, s_.data() + s_.size(), v);
      if (ec != std::errc()) return fail(fmt::format("invalid number at position {} in expression", pos_));
      pos_ = static_cast<std::size_t>(end - s_.data());
      emit('n', v, 0);
      return {};
    }
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$') {
      const std::size_t start = pos_;
      // A dot is part of a name, so "c.d" is one reference. If the list holds a name twice, the
      // first position wins.
      while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_' ||
                                  s_[pos_] == '$' || s_[pos_] == '.')) {
        ++pos_;
      }
      const std::string_view name = s_.substr(start, pos_ - start);
      for (std::size_t i = 0; i < refs_.size(); ++i) {
        if (refs_[i] == name) {
          emit('r', 0.0, i);
          return {};
        }
      }
      return fail(fmt::format("unknown channel reference '{}' in expression", name));
    }
    return fail(fmt::format("unexpected '{}' at position {} in expression", c, pos_));
  }

  std::string_view s_;
  std::span<const std::string> refs_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

Expected<Expression> Expression::compile(std::string_view text, std::span<const std::string> references) {
  Expression e;
  // depth is the number of values on the stack at this point of the program: an operand adds one,
  // a binary operator turns two into one, and negation leaves it alone.
  std::size_t depth = 0, maxDepth = 0;
  auto emit = [&](char op, double v, std::size_t ref) {
    switch (op) {
      case 'n':
        e.program_.push_back({Code::Constant, v, 0});
        ++depth;
        break;
      case 'r':
        e.program_.push_back({Code::Reference, 0, ref});
        ++depth;
        break;
      case '~': e.program_.push_back({Code::Negate}); break;
      case '+':
        e.program_.push_back({Code::Add});
        --depth;
        break;
      case '-':
        e.program_.push_back({Code::Subtract});
        --depth;
        break;
      case '*':
        e.program_.push_back({Code::Multiply});
        --depth;
        break;
      case '/':
        e.program_.push_back({Code::Divide});
        --depth;
        break;
    }
    maxDepth = std::max(maxDepth, depth);
  };
  if (auto r = Compiler(text, references).run(emit); !r) return fail(r.error());
  // The height depends on grouping, not length: "1+1+1+1" never holds more than two values, while
  // "1+(1+(1+1))" holds four. Exactly kMaxDepth still fits the array in evaluate().
  if (maxDepth > kMaxDepth) return fail("expression is too complex");
  return e;
}

// values needs an entry for each name given to compile(), in the same order.
double Expression::evaluate(std::span<const double> values) const {
  double stack[kMaxDepth];
  std::size_t top = 0;
  for (const Instruction& in : program_) {
    switch (in.code) {
      case Code::Constant: stack[top++] = in.constant; break;
      case Code::Reference: stack[top++] = values[in.reference]; break;
      case Code::Negate: stack[top - 1] = -stack[top - 1]; break;
      case Code::Add:
        --top;
        stack[top - 1] += stack[top];
        break;
      // The right operand was pushed last and lies on top, so the result replaces the left one
      // beneath it. Divide depends on the same order.
      case Code::Subtract:
        --top;
        stack[top - 1] -= stack[top];
        break;
      case Code::Multiply:
        --top;
        stack[top - 1] *= stack[top];
        break;
      case Code::Divide:
        --top;
        stack[top - 1] /= stack[top];
        break;
    }
  }
  return stack[0];
}

}  // namespace kivo::sim
