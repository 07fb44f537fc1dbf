/*
 * Turns a list endpoint's filter text into a tree and tests records against it. Filter::compile
 * runs in stages: the Lexer cuts the text into tokens closed by an End token, the Parser checks
 * them against the endpoint's FieldDef table and builds Nodes, and the root goes into the Filter.
 * Filter::matches then walks the tree with eval, reading the record through FilterRecord by field
 * id. Errors travel up as Expected values, and the first one stops the compile. The tree owns
 * copies of its literals, but its nodes point into the caller's field table, which must outlive
 * the Filter.
 */
#include "filter.h"

#include <cctype>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

namespace kivo::sim {

// These defaults read as null, so a record type overrides just the accessors for the kinds of
// field its table has.
std::string_view FilterRecord::text(int) const { return {}; }
std::optional<Nanos> FilterRecord::time(int) const { return std::nullopt; }
std::span<const std::string> FilterRecord::list(int) const { return {}; }

namespace {
// Lets the set behind 'in' be searched with a string_view, without building a std::string per
// lookup. Both this hash and std::equal_to<> must be transparent for contains() to accept one.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
}  // namespace

// And and Or use left and right and leave field null. The other ops are leaves that set field and
// at most one operand: values for In, value for Equals and NotEquals, re for Matches, time for the
// timestamp comparisons.
struct Filter::Node {
  enum class Op { And, Or, In, Equals, NotEquals, IsNull, NotNull, Matches, Before, AtMost, After, AtLeast, At, NotAt };
  Op op = Op::And;
  std::unique_ptr<Node> left, right;
  const FieldDef* field = nullptr;
  std::unordered_set<std::string, TextHash, std::equal_to<>> values;
  std::string value;
  std::unique_ptr<RE2> re;
  Nanos time = 0;
};

namespace {

using Node = Filter::Node;
using Op = Node::Op;

enum class Tok {
  Ident,
  String,
  Number,
  LParen,
  RParen,
  LBracket,
  RBracket,
  Comma,
  Dot,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  And,
  Or,
  // A character that no rule knows, such as '!' or a lone '='. The lexer passes it on and the
  // parser refuses it, so the message can name it with its position.
  Other,
  End
};

// text is a view into the expression given to Lexer, so tokens are usable only while that
// expression lives.
struct Token {
  Tok kind;
  std::string_view text;  // as written; a string's body without quotes
  std::size_t pos;
};

// Expects a code point that unescapeCelString has checked: at most 0x10ffff and no surrogate. The
// lead byte takes the high bits and each following byte six more; U+00E9 gives 0xc0 | 3 = 0xc3,
// then 0x80 | 0x29 = 0xa9.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  Expected<std::vector<Token>> run() {
    std::vector<Token> out;
    while (true) {
      while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
      if (pos_ == s_.size()) break;
      const std::size_t start = pos_;
      const char c = s_[pos_];
      // The cast is needed because the <cctype> functions are undefined for negative values, which
      // bytes of UTF-8 text can be where char is signed.
      if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
        while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_')) ++pos_;
        out.push_back({Tok::Ident, s_.substr(start, pos_ - start), start});
      } else if (std::isdigit(static_cast<unsigned char>(c))) {
        while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '.')) ++pos_;
        // Letters and dots are swallowed too, so 1.5e3 is one token. No parser rule accepts a
        // Number; the token serves the error message.
        out.push_back({Tok::Number, s_.substr(start, pos_ - start), start});
      } else if (c == '\'' || c == '"') {
        ++pos_;
        while (pos_ < s_.size() && s_[pos_] != c) {
          if (s_[pos_] == '\n') return fail(fmt::format("unterminated string at position {}", start));
          // A backslash takes the next character with it, so in 'it\'s' the escaped quote doesn't
          // end the token. The step of 2 can pass the end of the text, hence the >= test below.
          pos_ += s_[pos_] == '\\' ? 2 : 1;
        }
        if (pos_ >= s_.size()) return fail(fmt::format("unterminated string at position {}", start));
        // Escapes are still in this text; Parser::stringLiteral decodes them.
        out.push_back({Tok::String, s_.substr(start + 1, pos_ - start - 1), start});
        ++pos_;
      } else {
        // Two-character operators are tried first, or '<=' would lex as '<' and a stray '='. At
        // the last character substr gives just one, which equals none of them.
        auto two = s_.substr(pos_, 2);
        Tok kind = Tok::Other;
        std::size_t len = 2;
        if (two == "==")
          kind = Tok::Eq;
        else if (two == "!=")
          kind = Tok::Ne;
        else if (two == "<=")
          kind = Tok::Le;
        else if (two == ">=")
          kind = Tok::Ge;
        else if (two == "&&")
          kind = Tok::And;
        else if (two == "||")
          kind = Tok::Or;
        else {
          len = 1;
          switch (c) {
            case '(': kind = Tok::LParen; break;
            case ')': kind = Tok::RParen; break;
            case '[': kind = Tok::LBracket; break;
            case ']': kind = Tok::RBracket; break;
            case ',': kind = Tok::Comma; break;
            case '.': kind = Tok::Dot; break;
            case '<': kind = Tok::Lt; break;
            case '>': kind = Tok::Gt; break;
            default: break;
          }
        }
        pos_ += len;
        out.push_back({kind, s_.substr(start, len), start});
      }
    }
    // The parser relies on this sentinel: even blank input gives it one token to look at.
    out.push_back({Tok::End, {}, s_.size()});
    return out;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

std::string describe(const Token& t) {
  if (t.kind == Tok::End) return "end of expression";
  if (t.kind == Tok::String) return fmt::format("string at position {}", t.pos);
  return fmt::format("'{}' at position {}", t.text, t.pos);
}

class Parser {
 public:
  Parser(std::vector<Token> tokens, std::span<const FieldDef> fields) : t_(std::move(tokens)), fields_(fields) {}

  Expected<std::unique_ptr<Node>> parse() {
    auto root = orExpr();
    if (!root) return root;
    // orExpr stops at the first token it can't use, so leftovers must be refused here: in "name ==
    // 'a' name == 'b'" it returns before the second name.
    if (peek().kind != Tok::End) return fail(fmt::format("unexpected {}", describe(peek())));
    return root;
  }

 private:
  const Token& peek() const { return t_[i_]; }
  // On the final token it returns End again without advancing, which keeps i_ a valid index for
  // peek(). The references stay good because t_ isn't changed while parsing.
  const Token& take() { return t_[i_ < t_.size() - 1 ? i_++ : i_]; }

  Expected<Token> expect(Tok kind, std::string_view what) {
    if (peek().kind != kind) return fail(fmt::format("expected {} but found {}", what, describe(peek())));
    return take();
  }

  // Parses one precedence level: operands come from sub and are joined while tok follows. Each
  // round makes the tree so far the left child, so a || b || c becomes (a || b) || c. A lone
  // operand comes back without an extra node.
  Expected<std::unique_ptr<Node>> binary(Op op, Tok tok, Expected<std::unique_ptr<Node>> (Parser::*sub)()) {
    auto left = (this->*sub)();
    if (!left) return left;
    while (peek().kind == tok) {
      take();
      auto right = (this->*sub)();
      if (!right) return right;
      auto n = std::make_unique<Node>();
      n->op = op;
      n->left = std::move(*left);
      n->right = std::move(*right);
      *left = std::move(n);
    }
    return left;
  }

  // || is the outer level and takes && groups as operands, so a || b && c means a || (b && c).
  Expected<std::unique_ptr<Node>> orExpr() { return binary(Op::Or, Tok::Or, &Parser::andExpr); }
  Expected<std::unique_ptr<Node>> andExpr() { return binary(Op::And, Tok::And, &Parser::term); }

  // Parentheses leave no node behind; they restart at the lowest precedence, and the inner tree is
  // returned as it is.
  Expected<std::unique_ptr<Node>> term() {
    if (peek().kind == Tok::LParen) {
      take();
      auto inner = orExpr();
      if (!inner) return inner;
      if (auto r = expect(Tok::RParen, "')'"); !r) return fail(r.error());
      return inner;
    }
    return predicate();
  }

  Expected<std::string> stringLiteral() {
    auto tok = expect(Tok::String, "a string literal");
    if (!tok) return fail(tok.error());
    return unescapeCelString(tok->text);
  }

  Expected<Nanos> timestampCall() {
    if (peek().kind != Tok::Ident || peek().text != "timestamp") {
      return fail(fmt::format("expected timestamp('...') but found {}", describe(peek())));
    }
    take();
    if (auto r = expect(Tok::LParen, "'('"); !r) return fail(r.error());
    auto text = stringLiteral();
    if (!text) return fail(text.error());
    if (auto r = expect(Tok::RParen, "')'"); !r) return fail(r.error());
    auto t = parseRfc3339(*text);
    if (!t) return fail(fmt::format("invalid timestamp '{}'", *text));
    return *t;
  }

  // The token after the field name selects the form of the test. Where an operator suits only some
  // kinds of field, the kind is checked before the operand is read, so the error is about the
  // field and not about the literal.
  Expected<std::unique_ptr<Node>> predicate() {
    const Token& name = peek();
    if (name.kind != Tok::Ident) return fail(fmt::format("expected a field name but found {}", describe(name)));
    take();
    const FieldDef* field = nullptr;
    for (const FieldDef& f : fields_) {
      if (f.name == name.text) field = &f;
    }
    if (!field) {
      std::string known;
      for (const FieldDef& f : fields_) known += fmt::format("{}{}", known.empty() ? "" : ", ", f.name);
      return fail(fmt::format("unknown field '{}' (fields: {})", name.text, known));
    }
    auto n = std::make_unique<Node>();
    n->field = field;
    const Token op = take();
    auto needText = [&](std::string_view what) -> Expected<void> {
      if (field->kind == FieldKind::Time) {
        return fail(fmt::format("'{}' is a timestamp; {} needs a text field", field->name, what));
      }
      return {};
    };
    switch (op.kind) {
      case Tok::Ident: {
        if (op.text != "in") return fail(fmt::format("unexpected {}", describe(op)));
        if (auto r = needText("'in'"); !r) return fail(r.error());
        n->op = Op::In;
        if (auto r = expect(Tok::LBracket, "'['"); !r) return fail(r.error());
        // Accepts an empty list, which matches nothing, and a comma before the closing bracket.
        // Without a comma the loop ends and the bracket check below refuses ['a' 'b'].
        while (peek().kind != Tok::RBracket) {
          auto v = stringLiteral();
          if (!v) return fail(v.error());
          n->values.insert(std::move(*v));
          if (peek().kind != Tok::Comma) break;
          take();
        }
        if (auto r = expect(Tok::RBracket, "']'"); !r) return fail(r.error());
        return n;
      }
      case Tok::Dot: {
        auto method = expect(Tok::Ident, "a method name");
        if (!method) return fail(method.error());
        if (method->text != "matches") return fail(fmt::format("unsupported function '{}'", method->text));
        if (auto r = needText("matches()"); !r) return fail(r.error());
        if (auto r = expect(Tok::LParen, "'('"); !r) return fail(r.error());
        auto pattern = stringLiteral();
        if (!pattern) return fail(pattern.error());
        if (auto r = expect(Tok::RParen, "')'"); !r) return fail(r.error());
        RE2::Options options;
        // Keeps RE2 from logging a bad pattern, which is reported through ok() and error()
        // instead.
        options.set_log_errors(false);
        // The pattern has already lost one level of backslashes: '\\d' in the filter reaches RE2
        // as \d.
        n->re = std::make_unique<RE2>(*pattern, options);
        if (!n->re->ok()) {
          return fail(fmt::format("invalid regular expression '{}': {}", *pattern, n->re->error()));
        }
        n->op = Op::Matches;
        return n;
      }
      case Tok::Eq:
      case Tok::Ne: {
        const bool eq = op.kind == Tok::Eq;
        // Tested before the field kind because null suits every kind, while the branches below
        // insist on timestamp() or a string.
        if (peek().kind == Tok::Ident && peek().text == "null") {
          take();
          n->op = eq ? Op::IsNull : Op::NotNull;
          return n;
        }
        if (field->kind == FieldKind::Time) {
          auto t = timestampCall();
          if (!t) return fail(t.error());
          n->time = *t;
          n->op = eq ? Op::At : Op::NotAt;
          return n;
        }
        auto v = stringLiteral();
        if (!v) return fail(v.error());
        n->value = std::move(*v);
        n->op = eq ? Op::Equals : Op::NotEquals;
        return n;
      }
      case Tok::Lt:
      case Tok::Le:
      case Tok::Gt:
      case Tok::Ge: {
        if (field->kind != FieldKind::Time) {
          return fail(fmt::format("'{}' is not a timestamp; '{}' compares timestamps only", field->name, op.text));
        }
        auto t = timestampCall();
        if (!t) return fail(t.error());
        n->time = *t;
        n->op = op.kind == Tok::Lt   ? Op::Before
                : op.kind == Tok::Le ? Op::AtMost
                : op.kind == Tok::Gt ? Op::After
                                     : Op::AtLeast;
        return n;
      }
      default: return fail(fmt::format("unexpected {} after field '{}'", describe(op), field->name));
    }
  }

  std::vector<Token> t_;
  std::size_t i_ = 0;
  std::span<const FieldDef> fields_;
};

// Applies pred to a text field's value, or to a list's elements until one passes. So tags == 'y'
// asks whether some tag is y, and an empty list passes no pred.
template <typename Pred>
bool anyText(const Node& n, const FilterRecord& r, Pred pred) {
  if (n.field->kind == FieldKind::TextList) {
    for (const std::string& s : r.list(n.field->id)) {
      if (pred(std::string_view(s))) return true;
    }
    return false;
  }
  return pred(r.text(n.field->id));
}

bool isNull(const Node& n, const FilterRecord& r) {
  switch (n.field->kind) {
    // Text has no null apart from the empty string, so name == null and name == '' select the same
    // records.
    case FieldKind::Text: return r.text(n.field->id).empty();
    case FieldKind::Time: return !r.time(n.field->id).has_value();
    case FieldKind::TextList: return r.list(n.field->id).empty();
  }
  return false;
}

bool eval(const Node& n, const FilterRecord& r) {
  switch (n.op) {
    case Op::And: return eval(*n.left, r) && eval(*n.right, r);
    case Op::Or: return eval(*n.left, r) || eval(*n.right, r);
    case Op::In: return anyText(n, r, [&](std::string_view s) { return n.values.contains(s); });
    case Op::Equals: return anyText(n, r, [&](std::string_view s) { return s == n.value; });
    // Negates the whole search instead of looking for an element that differs: with tags x and y,
    // tags != 'x' is false, and with no tags it is true.
    case Op::NotEquals: return !anyText(n, r, [&](std::string_view s) { return s == n.value; });
    case Op::IsNull: return isNull(n, r);
    case Op::NotNull: return !isNull(n, r);
    case Op::Matches: return anyText(n, r, [&](std::string_view s) { return RE2::PartialMatch(s, *n.re); });
    // The timestamp comparisons go on to the second switch; an op on text has to return above, or
    // it would be read as a time.
    default: break;
  }
  const std::optional<Nanos> t = r.time(n.field->id);
  // An absent time equals no timestamp, so != holds while == and the ordered tests fail.
  if (!t) return n.op == Op::NotAt;
  switch (n.op) {
    case Op::Before: return *t < n.time;
    case Op::AtMost: return *t <= n.time;
    case Op::After: return *t > n.time;
    case Op::AtLeast: return *t >= n.time;
    case Op::At: return *t == n.time;
    case Op::NotAt: return *t != n.time;
    default: return false;
  }
}

}  // namespace

Expected<std::string> unescapeCelString(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    // A token from Lexer never ends this way, since its two-character step pairs every backslash;
    // this covers direct callers.
    if (++i == body.size()) return fail("string literal ends with a backslash");
    const char e = body[i];
    switch (e) {
      case '\\':
      case '\'':
      case '"':
      case '`':
      case '?': out += e; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'x':
      case 'X':
      case 'u':
      case 'U': {
        // The digit count is fixed by the letter. Eight hex digits fill the 32-bit cp exactly, so
        // it can't overflow before the range check.
        const std::size_t n = (e == 'x' || e == 'X') ? 2 : e == 'u' ? 4 : 8;
        std::uint32_t cp = 0;
        for (std::size_t k = 1; k <= n; ++k) {
          const int d = i + k < body.size() ? hexDigit(body[i + k]) : -1;
          if (d < 0) return fail(fmt::format("invalid escape sequence '\\{}' in string literal", e));
          cp = cp * 16 + static_cast<std::uint32_t>(d);
        }
        if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return fail("invalid code point in string literal");
        if (e == 'x' || e == 'X')
          out += static_cast<char>(cp);
        else
          appendUtf8(out, cp);
        // i stands on the letter; this moves it to the last digit, and the loop's ++i goes on from
        // there.
        i += n;
        break;
      }
      default:
        // Octal takes exactly three digits, the first from 0 to 3, so the value fits one byte:
        // \101 is 1*64 + 0*8 + 1 = 65, 'A'.
        if (e >= '0' && e <= '3' && i + 2 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '7' &&
            body[i + 2] >= '0' && body[i + 2] <= '7') {
          out += static_cast<char>((e - '0') * 64 + (body[i + 1] - '0') * 8 + (body[i + 2] - '0'));
          i += 2;
          break;
        }
        return fail(fmt::format("invalid escape sequence '\\{}' in string literal", e));
    }
  }
  return out;
}

Filter::Filter(std::unique_ptr<Node> root) : root_(std::move(root)) {}
// The special members are defined here because destroying a unique_ptr<Node> needs the complete
// Node, which the header only declares.
Filter::Filter(Filter&&) noexcept = default;
Filter& Filter::operator=(Filter&&) noexcept = default;
Filter::~Filter() = default;

Expected<Filter> Filter::compile(std::string_view text, std::span<const FieldDef> fields) {
  // Blank text has to be caught before parsing, since the parser demands a field name. A null root
  // marks the filter that accepts every record.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Filter(nullptr);
  auto tokens = Lexer(text).run();
  if (!tokens) return fail(tokens.error());
  auto root = Parser(std::move(*tokens), fields).parse();
  if (!root) return fail(root.error());
  return Filter(std::move(*root));
}

// A moved-from Filter has a null root as well and would accept every record, so don't use one
// after the move.
bool Filter::matches(const FilterRecord& record) const { return !root_ || eval(*root_, record); }

}  // namespace kivo::sim
