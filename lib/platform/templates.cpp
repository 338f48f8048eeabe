/*
 * Parses template text into a tree of nodes and renders that tree against a JSON context. The
 * source is cut into text and tag segments, the expressions in tags are tokenized and parsed by
 * recursive descent, and statement tags nest the nodes into branches and loops. A template must be
 * added, which parses it once, before it can be rendered by name. Rendering walks the stored tree,
 * appends to one output string and looks names up in the loop scopes before the context. Errors
 * travel back as values: parse failures carry line and column, render failures get the line of
 * their node.
 */
#include "platform/templates.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <deque>
#include <limits>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/url_internal.hpp"

namespace corvane::platform {

using nlohmann::json;

std::string TemplateError::display() const {
  std::string out = message;
  for (const auto& cause : causes) {
    out += ": ";
    out += cause;
  }
  return out;
}

namespace templates_detail {

// ---------------------------------------------------------------------------
// Expressions

// Expressions and blocks nested deeper than this are refused when a template is
// parsed: parsing, rendering and freeing walk them recursively, and a user's template
// folder must not be able to overflow the stack.
constexpr std::size_t kMaxNesting = 100;

// One node of an expression tree, which owns its children. The same struct serves every kind, and
// 'kind' decides which fields count: binary has two kids, index has base and key, slice has base,
// lower and upper bound, and the one-operand kinds keep their operand in kids[0].
struct Expr {
  Expr() = default;
  Expr(const Expr&) = delete;
  Expr& operator=(const Expr&) = delete;
  // Frees the subtree with an explicit stack: a chain such as a+a+...+a builds a tree
  // as deep as it is long before its depth can be checked.
  ~Expr() {
    std::vector<std::unique_ptr<Expr>> pending;
    const auto detach = [&pending](Expr& e) {
      for (auto& kid : e.kids)
        if (kid) pending.push_back(std::move(kid));
      for (auto& arg : e.args)
        if (arg.second) pending.push_back(std::move(arg.second));
    };
    detach(*this);
    while (!pending.empty()) {
      auto e = std::move(pending.back());
      pending.pop_back();
      // After this the node has no children left, so its own destructor finds nothing to detach
      // and the call depth stays constant however deep the tree was.
      detach(*e);
    }
  }

  enum class Kind : std::uint8_t { literal, variable, member, index, slice, negate, logical_not, binary, defined_test, filter };
  Kind kind = Kind::literal;
  json value;                               // literal
  std::string name;                         // variable, member, operator or filter name
  std::vector<std::unique_ptr<Expr>> kids;  // operands; slice bounds may be null
  std::vector<std::pair<std::string, std::unique_ptr<Expr>>> args;  // filter arguments ("" = positional)
  bool negated = false;                     // "is not defined"
};

// One piece of a parsed template. Bodies are held by value, so a node owns everything below it,
// and 'line' is where its opening tag or text begins, which is the line that render errors name.
struct Node {
  enum class Kind : std::uint8_t { text, output, branch, loop };
  Kind kind = Kind::text;
  std::string text;
  std::unique_ptr<Expr> expr;  // output expression, or the iterable of a loop
  std::vector<std::pair<std::unique_ptr<Expr>, std::vector<Node>>> branches;  // if / elif
  std::vector<Node> else_body;                                               // else of if and for
  std::string key_var, value_var;  // for k, v in ...; value_var alone for lists
  std::vector<Node> body;          // loop body
  int line = 0;
};

// ---------------------------------------------------------------------------
// Lexing of the text into segments

struct Segment {
  enum class Kind : std::uint8_t { text, expr, stmt };
  Kind kind;
  std::string body;  // inner text of a tag, or the text
  // The place where the tag or text begins, counted from 1; columns count bytes, not characters.
  int line;
  int column;
};

// A parse error and the place it is reported at. For an error inside a tag this is the tag's
// opening delimiter, not the offending token; TemplateSet::add turns it into a TemplateError.
struct ParseFailure {
  int line;
  int column;
  std::string detail;
};

// Splits the source into text and tags, applying the '-' white-space trims.
tl::expected<std::vector<Segment>, ParseFailure> split(std::string_view src) {
  std::vector<Segment> out;
  std::string text;
  int line = 1, col = 1;
  // Where the first kept character of the gathered text stood, since line and col have moved on by
  // the time the text is emitted.
  int text_line = 1, text_col = 1;
  bool trim_next = false;
  auto advance = [&](char c) {
    if (c == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  };
  // Emits the gathered text as one segment. The trailing white space goes first when the tag that
  // follows opened with '-', and a text emptied by that gives no segment.
  auto flush = [&](bool trim_right) {
    if (trim_right) {
      while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    }
    if (!text.empty()) out.push_back({Segment::Kind::text, std::move(text), text_line, text_col});
    // A moved-from string has an unspecified value, so it is cleared before it gathers the next
    // text.
    text.clear();
  };
  std::size_t i = 0;
  while (i < src.size()) {
    // A '{' followed by anything else, or standing last in the source, is plain text.
    const bool opener = src[i] == '{' && i + 1 < src.size() && (src[i + 1] == '{' || src[i + 1] == '%' || src[i + 1] == '#');
    if (!opener) {
      // After a tag closed with '-', white space is dropped up to the next tag or other character,
      // newlines included. The position still advances, so later errors name the right place.
      if (trim_next && std::isspace(static_cast<unsigned char>(src[i]))) {
        advance(src[i]);
        ++i;
        continue;
      }
      trim_next = false;
      if (text.empty()) {
        text_line = line;
        text_col = col;
      }
      text.push_back(src[i]);
      advance(src[i]);
      ++i;
      continue;
    }
    trim_next = false;
    const char kind = src[i + 1];
    // The closer mirrors the opener: '}' for '{{', '%' for '{%' and '#' for '{#', each followed by
    // '}'.
    const char closer = kind == '{' ? '}' : kind;
    const int tag_line = line, tag_col = col;
    std::size_t j = i + 2;
    const bool trim_left = j < src.size() && src[j] == '-';
    if (trim_left) ++j;
    // Find the closing delimiter outside quoted texts (comments have no quotes).
    std::size_t end = std::string_view::npos;
    char quote = 0;
    for (std::size_t k = j; k + 1 < src.size(); ++k) {
      const char c = src[k];
      if (kind != '#' && quote != 0) {
        if (c == '\\') {
          // An escaped character cannot close the quote, so it is skipped together with its
          // backslash. tokenize reads escapes the same way, and both must agree on where a quoted
          // text ends.
          ++k;
        } else if (c == quote) {
          quote = 0;
        }
        continue;
      }
      if (kind != '#' && (c == '"' || c == '\'' || c == '`')) {
        quote = c;
        continue;
      }
      if (c == closer && src[k + 1] == '}') {
        end = k;
        break;
      }
    }
    if (end == std::string_view::npos) {
      const char* what = kind == '{' ? "'{{' without a closing '}}'" : kind == '%' ? "'{%' without a closing '%}'"
                                                                                     : "'{#' without a closing '#}'";
      return tl::make_unexpected(ParseFailure{tag_line, tag_col, what});
    }
    std::size_t inner_end = end;
    // The comparison with j lets the '-' in '{{-}}' count once, as the left trim. For '{{- x -}}'
    // j is 3, end is 7 and inner_end becomes 6, which leaves ' x ' as the body.
    const bool trim_right = inner_end > j && src[inner_end - 1] == '-';
    if (trim_right) --inner_end;
    flush(trim_left);
    // A comment gives no segment, yet its '-' marks still trim the text on either side.
    if (kind != '#') {
      out.push_back({kind == '{' ? Segment::Kind::expr : Segment::Kind::stmt,
                     std::string(src.substr(j, inner_end - j)), tag_line, tag_col});
    }
    // The whole tag is walked, delimiters included, because a tag may span several lines.
    for (std::size_t k = i; k < end + 2; ++k) advance(src[k]);
    i = end + 2;
    trim_next = trim_right;
  }
  flush(false);
  return out;
}

// ---------------------------------------------------------------------------
// Tokens of one tag

struct Token {
  enum class Kind : std::uint8_t { ident, number, text, op, end };
  Kind kind;
  std::string text;
  // The value of a number token, a signed 64-bit integer or a double; 'text' keeps the digits as
  // written, which parse_postfix uses as a member name.
  json number;
};

// Turns the inside of a tag into tokens and closes the list with one 'end' token. ExprParser
// relies on that last token to read the current one without a bounds check.
tl::expected<std::vector<Token>, std::string> tokenize(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t j = i;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
      out.push_back({Token::Kind::ident, std::string(s.substr(i, j - i)), {}});
      i = j;
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
      std::size_t j = i;
      bool is_float = false;
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      // A '.' belongs to the number only when a digit follows it. So '1.5' is one token, while in
      // 'items.0.name' the 0 stays whole and the second dot is a member operator.
      if (j + 1 < s.size() && s[j] == '.' && std::isdigit(static_cast<unsigned char>(s[j + 1]))) {
        is_float = true;
        ++j;
        while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      }
      const std::string digits(s.substr(i, j - i));
      Token t{Token::Kind::number, digits, {}};
      if (is_float) {
        t.number = std::stod(digits);
      } else {
        // strtoll tells of overflow through errno, which it does not reset, so it is cleared
        // first. The largest literal is 9223372036854775807; a '-' before it is an operator token
        // of its own.
        errno = 0;
        const long long v = std::strtoll(digits.c_str(), nullptr, 10);
        if (errno == ERANGE) return tl::make_unexpected(fmt::format("number {} is too large", digits));
        t.number = static_cast<std::int64_t>(v);
      }
      out.push_back(std::move(t));
      i = j;
      continue;
    }
    if (c == '"' || c == '\'' || c == '`') {
      std::string value;
      std::size_t j = i + 1;
      bool closed = false;
      while (j < s.size()) {
        if (s[j] == '\\' && j + 1 < s.size()) {
          const char e = s[j + 1];
          // Only n and t have a special meaning after a backslash. Any other character stands for
          // itself, which is how the quote character and the backslash are written.
          value.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
          j += 2;
          continue;
        }
        if (s[j] == c) {
          closed = true;
          break;
        }
        value.push_back(s[j]);
        ++j;
      }
      if (!closed) return tl::make_unexpected("unterminated quoted text");
      out.push_back({Token::Kind::text, std::move(value), {}});
      i = j + 1;
      continue;
    }
    // Tried before the single characters, or '>=' would come out as '>' followed by '='.
    static constexpr std::string_view kTwo[] = {"==", "!=", ">=", "<="};
    bool matched = false;
    for (auto op : kTwo) {
      if (s.substr(i, 2) == op) {
        out.push_back({Token::Kind::op, std::string(op), {}});
        i += 2;
        matched = true;
        break;
      }
    }
    if (matched) continue;
    // A single '=' is accepted for named filter arguments, as in round(precision=2). A '!' without
    // '=' is no token.
    if (std::string_view(".[]:(),|=><+-*/~%").find(c) != std::string_view::npos) {
      out.push_back({Token::Kind::op, std::string(1, c), {}});
      ++i;
      continue;
    }
    return tl::make_unexpected(fmt::format("unexpected character '{}'", c));
  }
  out.push_back({Token::Kind::end, {}, {}});
  return out;
}

// The known filters with their parameter names in positional order. The parser refuses unknown
// filters and arguments by this table, so a new filter needs an entry here and a branch in
// eval_filter.
const std::map<std::string, std::vector<std::string>, std::less<>>& filter_params() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> params = {
      {"length", {}},
      {"round", {"precision", "method"}},
      {"default", {"value"}},
      {"truncate", {"length", "end"}},
      {"replace", {"from", "to"}},
      {"safe", {}},
  };
  return params;
}

// Levels of the expression tree under `root`, counted without recursion.
std::size_t expr_depth(const Expr& root) {
  std::size_t deepest = 0;
  // Nodes still to visit with their level, the root being 1: a lone literal has depth 1 and a+b+c
  // has depth 3.
  std::vector<std::pair<const Expr*, std::size_t>> pending{{&root, 1}};
  while (!pending.empty()) {
    const auto [e, depth] = pending.back();
    pending.pop_back();
    deepest = std::max(deepest, depth);
    for (const auto& kid : e->kids)
      if (kid) pending.emplace_back(kid.get(), depth + 1);
    for (const auto& arg : e->args)
      if (arg.second) pending.emplace_back(arg.second.get(), depth + 1);
  }
  return deepest;
}

// One wording for both limits, the parser's recursion and the depth of the finished tree.
std::string too_deep_expression() {
  return fmt::format("expression nested deeper than {} levels", kMaxNesting);
}

// Recursive descent with one method per level of precedence, from loosest to tightest: or, and,
// not, comparison, additive, term, unary with filters, postfix, primary. On success a method
// leaves pos_ at the first token it did not use, so its caller can check what follows. Filters
// bind tighter than arithmetic: 'a + b | round' rounds only b, and '-x | round' rounds x before
// negating it.
class ExprParser {
 public:
  explicit ExprParser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  // For a tag that holds one expression and nothing else: a leftover token, such as the b in 'a
  // b', is an error.
  tl::expected<std::unique_ptr<Expr>, std::string> parse_whole() {
    auto e = parse_expr();
    if (!e) return e;
    if (peek().kind != Token::Kind::end) return tl::make_unexpected(fmt::format("unexpected '{}'", peek().text));
    return e;
  }

  // A whole expression: bounded both in the parser's recursion (parentheses, subscripts,
  // filter arguments, "not" and "-" prefixes) and in the depth of the tree it returns
  // (operator and member chains grow the tree without recursing here).
  tl::expected<std::unique_ptr<Expr>, std::string> parse_expr() {
    auto e = guarded([this] { return parse_or(); });
    // A chain of n terms joined by '+' gives a tree n levels deep, so 100 terms pass and 101 are
    // refused, although the parser itself did not nest.
    if (e && expr_depth(**e) > kMaxNesting) return tl::make_unexpected(too_deep_expression());
    return e;
  }

  const Token& peek() const { return t_[pos_]; }
  // Stays on the closing 'end' token instead of moving past it, so calls at the end keep returning
  // that token and pos_ remains a valid index.
  Token take() { return t_[pos_ < t_.size() - 1 ? pos_++ : pos_]; }
  bool at_ident(std::string_view word) const { return peek().kind == Token::Kind::ident && peek().text == word; }
  bool at_op(std::string_view op) const { return peek().kind == Token::Kind::op && peek().text == op; }

 private:
  using Result = tl::expected<std::unique_ptr<Expr>, std::string>;

  // Runs one level of recursion under a counter shared by parse_expr, 'not' and '-', so mixed
  // nesting adds up to one limit. Errors come back as values, so the counter drops again after a
  // failed parse too.
  template <class F>
  Result guarded(F&& parse) {
    if (nesting_ >= kMaxNesting) return tl::make_unexpected(too_deep_expression());
    ++nesting_;
    auto e = parse();
    --nesting_;
    return e;
  }

  // The operator's text becomes the node's name, by which eval_binary tells the operators apart; a
  // is the left operand and b the right.
  static std::unique_ptr<Expr> binary(std::string op, std::unique_ptr<Expr> a, std::unique_ptr<Expr> b) {
    auto e = std::make_unique<Expr>();
    e->kind = Expr::Kind::binary;
    e->name = std::move(op);
    e->kids.push_back(std::move(a));
    e->kids.push_back(std::move(b));
    return e;
  }

  // Loops rather than recurses, which groups from the left: 'a or b or c' becomes (a or b) or c. A
  // failed left side ends the loop and is returned as it is. parse_and, parse_additive and
  // parse_term work the same way.
  Result parse_or() {
    auto left = parse_and();
    while (left && at_ident("or")) {
      take();
      auto right = parse_and();
      if (!right) return right;
      left = binary("or", std::move(*left), std::move(*right));
    }
    return left;
  }

  Result parse_and() {
    auto left = parse_not();
    while (left && at_ident("and")) {
      take();
      auto right = parse_not();
      if (!right) return right;
      left = binary("and", std::move(*left), std::move(*right));
    }
    return left;
  }

  // 'not' covers a whole comparison, so 'not a == b' means not (a == b). It recurses into itself
  // for 'not not a', which is why it runs under the guard.
  Result parse_not() {
    if (at_ident("not")) {
      take();
      auto inner = guarded([this] { return parse_not(); });
      if (!inner) return inner;
      auto e = std::make_unique<Expr>();
      e->kind = Expr::Kind::logical_not;
      e->kids.push_back(std::move(*inner));
      return e;
    }
    return parse_compare();
  }

  // Takes at most one comparison or 'is' test. With no loop here, 'a < b < c' leaves the second
  // '<' unread and parse_whole reports it as unexpected.
  Result parse_compare() {
    auto left = parse_additive();
    if (!left) return left;
    if (at_ident("is")) {
      take();
      bool negated = false;
      if (at_ident("not")) {
        take();
        negated = true;
      }
      if (!at_ident("defined")) {
        return tl::make_unexpected(fmt::format("unknown test '{}' (only 'defined' is known)", peek().text));
      }
      take();
      auto e = std::make_unique<Expr>();
      e->kind = Expr::Kind::defined_test;
      e->negated = negated;
      e->kids.push_back(std::move(*left));
      return e;
    }
    for (std::string_view op : {"==", "!=", ">=", "<=", ">", "<"}) {
      if (at_op(op)) {
        take();
        auto right = parse_additive();
        if (!right) return right;
        return binary(std::string(op), std::move(*left), std::move(*right));
      }
    }
    return left;
  }

  // Groups from the left: '10 - 3 - 2' is 5. Joining with '~' has the same rank as '+' and '-', so
  // 'n ~ 1 + 2' means (n ~ 1) + 2 and a sum on the right needs parentheses.
  Result parse_additive() {
    auto left = parse_term();
    while (left && (at_op("+") || at_op("-") || at_op("~"))) {
      const std::string op = take().text;
      auto right = parse_term();
      if (!right) return right;
      left = binary(op, std::move(*left), std::move(*right));
    }
    return left;
  }

  Result parse_term() {
    auto left = parse_unary();
    while (left && (at_op("*") || at_op("/") || at_op("%"))) {
      const std::string op = take().text;
      // The right operand starts at the unary level, so 'a * -b' needs no parentheses.
      auto right = parse_unary();
      if (!right) return right;
      left = binary(op, std::move(*left), std::move(*right));
    }
    return left;
  }

  Result parse_unary() {
    if (at_op("-")) {
      take();
      auto inner = guarded([this] { return parse_unary(); });
      if (!inner) return inner;
      auto e = std::make_unique<Expr>();
      e->kind = Expr::Kind::negate;
      e->kids.push_back(std::move(*inner));
      return e;
    }
    auto value = parse_postfix();
    // Filters chain from left to right, each wrapping the value so far: 'x | default(0) | round'
    // rounds what 'default' returned.
    while (value && at_op("|")) {
      take();
      if (peek().kind != Token::Kind::ident) return tl::make_unexpected("expected a filter name after '|'");
      auto e = std::make_unique<Expr>();
      e->kind = Expr::Kind::filter;
      e->name = take().text;
      // Checked while parsing, so a misspelt filter fails when the template is added and not when
      // a page is first rendered.
      auto known = filter_params().find(e->name);
      if (known == filter_params().end()) return tl::make_unexpected(fmt::format("unknown filter '{}'", e->name));
      e->kids.push_back(std::move(*value));
      if (at_op("(")) {
        take();
        std::size_t positional = 0;
        while (!at_op(")")) {
          std::string arg_name;
          // Tells 'name=value' from an expression that starts with a name. Reading pos_ + 1 stays
          // in range because an identifier is never the last token; 'end' is.
          if (peek().kind == Token::Kind::ident && t_[pos_ + 1].kind == Token::Kind::op && t_[pos_ + 1].text == "=") {
            arg_name = take().text;
            take();
          } else {
            // Positional arguments take the parameter names in order, so truncate(20, '...') is
            // stored as length and end. The evaluator then finds arguments by name alone.
            if (positional >= known->second.size()) {
              return tl::make_unexpected(fmt::format("too many arguments for filter '{}'", e->name));
            }
            arg_name = known->second[positional++];
          }
          bool allowed = false;
          for (const auto& p : known->second) allowed = allowed || p == arg_name;
          if (!allowed) return tl::make_unexpected(fmt::format("filter '{}' takes no argument '{}'", e->name, arg_name));
          auto arg = parse_expr();
          if (!arg) return arg;
          e->args.emplace_back(arg_name, std::move(*arg));
          // The loop tests for ')' again after a comma, so a trailing comma is accepted.
          if (at_op(",")) {
            take();
          } else if (!at_op(")")) {
            return tl::make_unexpected(fmt::format("expected ',' or ')' in the arguments of '{}'", e->name));
          }
        }
        take();
      }
      value = std::move(e);
    }
    return value;
  }

  // Wraps the value once for each '.name' or '[...]': 'a.b[0]' becomes an index node over a member
  // node over a. The chain grows by looping, so its length is bounded by the depth check in
  // parse_expr and not by the guard.
  Result parse_postfix() {
    auto value = parse_primary();
    while (value) {
      if (at_op(".")) {
        take();
        // A number may follow the dot so that 'list.0' works; the evaluator decides whether it is
        // an index or a key.
        if (peek().kind != Token::Kind::ident && peek().kind != Token::Kind::number) {
          return tl::make_unexpected("expected a member name after '.'");
        }
        auto e = std::make_unique<Expr>();
        e->kind = Expr::Kind::member;
        e->name = take().text;
        e->kids.push_back(std::move(*value));
        value = std::move(e);
      } else if (at_op("[")) {
        take();
        auto e = std::make_unique<Expr>();
        e->kids.push_back(std::move(*value));
        std::unique_ptr<Expr> first;
        if (!at_op(":")) {
          auto idx = parse_expr();
          if (!idx) return idx;
          first = std::move(*idx);
        }
        if (at_op(":")) {
          take();
          e->kind = Expr::Kind::slice;
          // Both bounds are pushed even when omitted, as null: 'x[:3]' gives the kids x, null and
          // 3. The evaluator reads kids[1] and kids[2] without checking how many there are.
          e->kids.push_back(std::move(first));
          std::unique_ptr<Expr> second;
          if (!at_op("]")) {
            auto idx = parse_expr();
            if (!idx) return idx;
            second = std::move(*idx);
          }
          e->kids.push_back(std::move(second));
        } else {
          if (!first) return tl::make_unexpected("empty index");
          e->kind = Expr::Kind::index;
          e->kids.push_back(std::move(first));
        }
        if (!at_op("]")) return tl::make_unexpected("expected ']'");
        take();
        value = std::move(e);
      } else {
        break;
      }
    }
    return value;
  }

  Result parse_primary() {
    const Token& t = peek();
    auto e = std::make_unique<Expr>();
    switch (t.kind) {
      case Token::Kind::number:
        e->value = take().number;
        return e;
      case Token::Kind::text:
        e->value = take().text;
        return e;
      case Token::Kind::ident: {
        const std::string word = take().text;
        // These words are literals in each spelling listed, so a context entry of the same name
        // cannot be reached by its bare name.
        if (word == "true" || word == "True") {
          e->value = true;
        } else if (word == "false" || word == "False") {
          e->value = false;
        } else if (word == "none" || word == "None" || word == "null") {
          e->value = nullptr;
        } else {
          e->kind = Expr::Kind::variable;
          e->name = word;
        }
        return e;
      }
      case Token::Kind::op:
        if (t.text == "(") {
          take();
          // Parentheses make no node of their own, since the shape of the tree holds the grouping.
          // Going through parse_expr counts them towards the nesting limit.
          auto inner = parse_expr();
          if (!inner) return inner;
          if (!at_op(")")) return tl::make_unexpected("expected ')'");
          take();
          return inner;
        }
        return tl::make_unexpected(fmt::format("unexpected '{}'", t.text));
      case Token::Kind::end:
        return tl::make_unexpected("expected an expression");
    }
    return tl::make_unexpected("expected an expression");
  }

  std::vector<Token> t_;
  std::size_t pos_ = 0;
  std::size_t nesting_ = 0;
};

tl::expected<std::unique_ptr<Expr>, std::string> parse_expression(std::string_view text) {
  auto tokens = tokenize(text);
  if (!tokens) return tl::make_unexpected(tokens.error());
  return ExprParser(std::move(*tokens)).parse_whole();
}

// ---------------------------------------------------------------------------
// Statements into a tree

class TreeBuilder {
 public:
  // Takes over the segments and parses the top-level block. That block has no stop words, so a
  // stray 'endif' or 'else' is reported by parse_nodes as unexpected. pos_ is not reset, so one
  // builder serves one build.
  tl::expected<std::vector<Node>, ParseFailure> build(std::vector<Segment> segs) {
    segs_ = std::move(segs);
    auto body = parse_block({});
    if (!body) return tl::make_unexpected(body.error());
    if (pos_ < segs_.size()) {
      const auto& s = segs_[pos_];
      return tl::make_unexpected(ParseFailure{s.line, s.column, fmt::format("unexpected '{{% {} %}}'", trim(s.body))});
    }
    return std::move(*body);
  }

 private:
  static std::string trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
  }

  // The leading letters, digits and '_' of a tag's text. It is empty for '{% %}', which
  // parse_nodes reports as an empty statement.
  static std::string first_word(std::string_view s) {
    const std::string t = trim(s);
    std::size_t i = 0;
    while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '_')) ++i;
    return t.substr(0, i);
  }

  // What follows the first word, trimmed: ' elif x > 1 ' gives 'x > 1'.
  static std::string rest_after_word(std::string_view s) {
    const std::string t = trim(s);
    return trim(std::string_view(t).substr(first_word(t).size()));
  }

  // Parses nodes until a statement whose first word is in `stops` (left unconsumed).
  tl::expected<std::vector<Node>, ParseFailure> parse_block(const std::vector<std::string_view>& stops) {
    // The top level counts as one open block, so the body of the 100th nested statement passes and
    // that of the 101st is refused. When no segment is left the check is skipped, and the caller
    // reports the unclosed tag instead.
    if (pos_ < segs_.size() && nesting_ > kMaxNesting) {
      const auto& s = segs_[pos_];
      return tl::make_unexpected(
          ParseFailure{s.line, s.column, fmt::format("'{{% if %}}' and '{{% for %}}' nested deeper than {} levels", kMaxNesting)});
    }
    ++nesting_;
    auto nodes = parse_nodes(stops);
    --nesting_;
    return nodes;
  }

  tl::expected<std::vector<Node>, ParseFailure> parse_nodes(const std::vector<std::string_view>& stops) {
    std::vector<Node> nodes;
    while (pos_ < segs_.size()) {
      const Segment& s = segs_[pos_];
      if (s.kind == Segment::Kind::text) {
        Node n;
        n.kind = Node::Kind::text;
        n.text = s.body;
        n.line = s.line;
        nodes.push_back(std::move(n));
        ++pos_;
        continue;
      }
      if (s.kind == Segment::Kind::expr) {
        auto e = parse_expression(s.body);
        if (!e) return tl::make_unexpected(ParseFailure{s.line, s.column, e.error()});
        Node n;
        n.kind = Node::Kind::output;
        n.expr = std::move(*e);
        n.line = s.line;
        nodes.push_back(std::move(n));
        ++pos_;
        continue;
      }
      const std::string word = first_word(s.body);
      // The stopping tag stays unread, because the caller decides from it whether another branch
      // follows or the statement ends.
      for (auto stop : stops) {
        if (word == stop) return nodes;
      }
      if (word == "if") {
        auto n = parse_if();
        if (!n) return tl::make_unexpected(n.error());
        nodes.push_back(std::move(*n));
      } else if (word == "for") {
        auto n = parse_for();
        if (!n) return tl::make_unexpected(n.error());
        nodes.push_back(std::move(*n));
      } else {
        return tl::make_unexpected(ParseFailure{
            s.line, s.column,
            word.empty() ? std::string("empty statement") : fmt::format("unexpected '{{% {} %}}'", trim(s.body))});
      }
    }
    return nodes;
  }

  // Collects pairs of condition and body. Each turn of the loop parses cond_text and the block
  // after it; 'elif' replaces cond_text and goes round again, while 'else' and 'endif' finish. A
  // bad condition is reported at the opening 'if', even when it stands in an 'elif'.
  tl::expected<Node, ParseFailure> parse_if() {
    const Segment open = segs_[pos_];
    Node n;
    n.kind = Node::Kind::branch;
    n.line = open.line;
    std::string cond_text = rest_after_word(open.body);
    ++pos_;
    while (true) {
      auto cond = parse_expression(cond_text);
      if (!cond) return tl::make_unexpected(ParseFailure{open.line, open.column, cond.error()});
      auto body = parse_block({"elif", "else", "endif"});
      if (!body) return tl::make_unexpected(body.error());
      n.branches.emplace_back(std::move(*cond), std::move(*body));
      // parse_block stops either at a stop word or at the end of the segments. This rules out the
      // second case, so segs_[pos_] below exists and is a statement.
      if (pos_ >= segs_.size()) {
        return tl::make_unexpected(ParseFailure{open.line, open.column, "'{% if %}' is never closed with '{% endif %}'"});
      }
      const std::string word = first_word(segs_[pos_].body);
      if (word == "elif") {
        cond_text = rest_after_word(segs_[pos_].body);
        ++pos_;
        continue;
      }
      if (word == "else") {
        ++pos_;
        // 'elif' and 'else' are stop words here too, so one that follows the 'else' ends the block
        // and fails the check for 'endif' below.
        auto else_body = parse_block({"endif", "elif", "else"});
        if (!else_body) return tl::make_unexpected(else_body.error());
        if (pos_ >= segs_.size() || first_word(segs_[pos_].body) != "endif") {
          return tl::make_unexpected(ParseFailure{open.line, open.column, "'{% if %}' is never closed with '{% endif %}'"});
        }
        n.else_body = std::move(*else_body);
      }
      ++pos_;  // endif
      return n;
    }
  }

  // Reads the head, 'name in expression' or 'key, value in expression', with an ExprParser used
  // token by token, then parses the body and an optional 'else' block, which is rendered when
  // there is nothing to loop over.
  tl::expected<Node, ParseFailure> parse_for() {
    const Segment open = segs_[pos_];
    Node n;
    n.kind = Node::Kind::loop;
    n.line = open.line;
    const std::string head = rest_after_word(open.body);
    auto tokens = tokenize(head);
    if (!tokens) return tl::make_unexpected(ParseFailure{open.line, open.column, tokens.error()});
    ExprParser p(std::move(*tokens));
    auto bad = [&] {
      return tl::make_unexpected(ParseFailure{open.line, open.column, "expected '{% for name in expression %}'"});
    };
    if (p.peek().kind != Token::Kind::ident) return bad();
    // The first name is taken as the value until a comma shows that it was the key. For 'k, v in
    // m' it moves to key_var and v becomes value_var.
    n.value_var = p.take().text;
    if (p.at_op(",")) {
      p.take();
      if (p.peek().kind != Token::Kind::ident) return bad();
      n.key_var = n.value_var;
      n.value_var = p.take().text;
    }
    if (!p.at_ident("in")) return bad();
    p.take();
    auto iterable = p.parse_expr();
    if (!iterable) return tl::make_unexpected(ParseFailure{open.line, open.column, iterable.error()});
    // parse_expr leaves what follows unread, so trailing words as in 'for x in a b' have to be
    // refused here.
    if (p.peek().kind != Token::Kind::end) return bad();
    n.expr = std::move(*iterable);
    ++pos_;
    auto body = parse_block({"else", "endfor"});
    if (!body) return tl::make_unexpected(body.error());
    n.body = std::move(*body);
    if (pos_ < segs_.size() && first_word(segs_[pos_].body) == "else") {
      ++pos_;
      auto else_body = parse_block({"endfor", "else"});
      if (!else_body) return tl::make_unexpected(else_body.error());
      n.else_body = std::move(*else_body);
    }
    if (pos_ >= segs_.size() || first_word(segs_[pos_].body) != "endfor") {
      return tl::make_unexpected(ParseFailure{open.line, open.column, "'{% for %}' is never closed with '{% endfor %}'"});
    }
    ++pos_;
    return n;
  }

  std::vector<Segment> segs_;
  std::size_t pos_ = 0;
  std::size_t nesting_ = 0;  // open parse_block calls
};

// ---------------------------------------------------------------------------
// Rendering

// A value during evaluation: a reference into the context (no copy) or an owned value.
struct Val {
  // Points into the context, a literal of the parsed tree or the value a loop is walking, all of
  // which must outlive this Val. Null when 'owned' holds the value.
  const json* ref = nullptr;
  json owned;
  // False for a name or member that was not found. This is kept apart from null: a null that is
  // present prints as empty text, while printing an undefined value is an error.
  bool defined = true;
  // Set by the filter 'safe' to switch off escaping at output. Newly built values start with
  // false, so in 'x | safe | truncate(5)' the result is escaped again and 'safe' has to come last.
  bool safe = false;
  const json& get() const { return ref ? *ref : owned; }
  static Val undefined() {
    Val v;
    v.defined = false;
    return v;
  }
  static Val of(json j) {
    Val v;
    v.owned = std::move(j);
    return v;
  }
  static Val at(const json* j) {
    Val v;
    v.ref = j;
    return v;
  }
};

// Undefined, null, false, zero and an empty text, list or object count as false. A condition on a
// missing name is therefore just not met, and the text '0' is true because it is not empty.
bool truthy(const Val& v) {
  if (!v.defined) return false;
  const json& j = v.get();
  switch (j.type()) {
    case json::value_t::null: return false;
    case json::value_t::boolean: return j.get<bool>();
    case json::value_t::string: return !j.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object: return !j.empty();
    case json::value_t::number_integer: return j.get<std::int64_t>() != 0;
    case json::value_t::number_unsigned: return j.get<std::uint64_t>() != 0;
    case json::value_t::number_float: return j.get<double>() != 0.0;
    default: return true;
  }
}

std::string to_text(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return {};
    case json::value_t::string: return j.get<std::string>();
    case json::value_t::boolean: return j.get<bool>() ? "true" : "false";
    // Numbers, lists and objects become compact JSON. The replace handler makes dump write U+FFFD
    // for bytes that are not UTF-8, where the default handler would throw.
    default: return j.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

// Both kinds of quote are escaped besides '&', '<' and '>', so the result can also stand inside a
// quoted attribute value.
void append_escaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
}

// Counts code points by skipping continuation bytes, which have the form 10xxxxxx: U+00E9 is the
// bytes C3 A9, of which only C3 counts.
std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Byte offset of the code point numbered `cp` (or the end).
std::size_t utf8_offset(std::string_view s, std::size_t cp) {
  // The number of code points begun before byte i. In the bytes 61 C3 A9 62 code point 2 starts at
  // offset 3, and asking for code point 3 gives the size, 4. A cut at such an offset never splits
  // a character.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == cp) return i;
      ++seen;
    }
  }
  return s.size();
}

// Rebuilds a short name of an expression for error texts: 'items[0].name' reads as
// 'items[...].name'. Its recursion is bounded by the depth limit that parse_expr enforces.
std::string describe(const Expr& e) {
  switch (e.kind) {
    case Expr::Kind::variable: return e.name;
    case Expr::Kind::member: return describe(*e.kids[0]) + "." + e.name;
    case Expr::Kind::index: return describe(*e.kids[0]) + "[...]";
    case Expr::Kind::slice: return describe(*e.kids[0]) + "[..]";
    case Expr::Kind::filter: return describe(*e.kids[0]) + " | " + e.name;
    default: return "expression";
  }
}

// A render error. Evaluation creates it without a line, because expressions do not know theirs,
// and the node being rendered adds it through at_line.
struct RenderFailure {
  std::string detail;
  int line = 0;  // set once the detail names its line
};

// The failure of an expression on `line`, which its text names unless it already does.
RenderFailure at_line(RenderFailure f, int line) {
  if (f.line == 0) {
    f.line = line;
    f.detail += fmt::format(" (line {})", line);
  }
  return f;
}

// Walks the tree for one rendering. It holds only a reference to the context, which must outlive
// it. The loop scopes are popped on success and on failure alike.
class Renderer {
 public:
  Renderer(const json& context, bool escape) : context_(context), escape_(escape) {}

  // Appends to 'out' while walking, so after a failure the text rendered so far is still in it and
  // the caller has to discard it.
  tl::expected<void, RenderFailure> render(const std::vector<Node>& nodes, std::string& out) {
    for (const Node& n : nodes) {
      switch (n.kind) {
        case Node::Kind::text:
          out += n.text;
          break;
        case Node::Kind::output: {
          auto v = eval(*n.expr);
          if (!v) return tl::make_unexpected(at_line(v.error(), n.line));
          // Printing is strict about missing names, while a condition takes them as false and
          // 'default' replaces them.
          if (!v->defined) {
            return tl::make_unexpected(RenderFailure{fmt::format(
                "Variable `{}` not found in context (line {})", describe(*n.expr), n.line), n.line});
          }
          std::string text = to_text(v->get());
          // A rendered page is UTF-8 text: bytes of a value that are not (a stored URL of
          // a damaged database) are written as U+FFFD, marked safe or not.
          if (!url_detail::utf8_valid(text)) text = url_detail::utf8_replace_invalid(text);
          // Escaping takes both sides into account: the template asks for it by its name, and a
          // value can opt out with 'safe'.
          if (escape_ && !v->safe) {
            append_escaped(out, text);
          } else {
            out += text;
          }
          break;
        }
        case Node::Kind::branch: {
          bool taken = false;
          // Conditions are evaluated in order up to the first true one, so an error in a later
          // 'elif' does not show. Failures here name the line of the opening 'if'.
          for (const auto& [cond, body] : n.branches) {
            auto v = eval(*cond);
            if (!v) return tl::make_unexpected(at_line(v.error(), n.line));
            if (truthy(*v)) {
              auto r = render(body, out);
              if (!r) return r;
              taken = true;
              break;
            }
          }
          if (!taken) {
            auto r = render(n.else_body, out);
            if (!r) return r;
          }
          break;
        }
        case Node::Kind::loop: {
          auto r = render_loop(n, out);
          if (!r) return r;
          break;
        }
      }
    }
    return {};
  }

 private:
  using EvalResult = tl::expected<Val, RenderFailure>;

  tl::expected<void, RenderFailure> render_loop(const Node& n, std::string& out) {
    auto iterable = eval(*n.expr);
    if (!iterable) return tl::make_unexpected(at_line(iterable.error(), n.line));
    if (!iterable->defined) {
      return tl::make_unexpected(RenderFailure{
          fmt::format("Variable `{}` not found in context (line {})", describe(*n.expr), n.line), n.line});
    }
    // May refer to a value owned by the local 'iterable', for example the result of a slice. That
    // local has to live until the loop ends, because the scope points at its elements.
    const json& items = iterable->get();
    if (!items.is_array() && !items.is_object() && !items.is_null()) {
      return tl::make_unexpected(RenderFailure{
          fmt::format("cannot loop over `{}`: it is neither a list nor an object (line {})", describe(*n.expr), n.line),
          n.line});
    }
    // Null is treated as an empty list. This test comes before the one for two names, so 'for k, v
    // in x' over an empty list renders the else block and is no error.
    if (items.empty() || items.is_null()) return render(n.else_body, out);
    if (items.is_array() && !n.key_var.empty()) {
      return tl::make_unexpected(
          RenderFailure{fmt::format("cannot loop over a list with two names (line {})", n.line), n.line});
    }
    const std::size_t count = items.size();
    std::size_t i = 0;
    // Each running loop has a scope on top of the outer ones. It must be popped on every way out,
    // or this loop's names would go on hiding those of the context.
    scopes_.emplace_back();
    auto& scope = scopes_.back();
    for (auto it = items.begin(); it != items.end(); ++it, ++i) {
      scope.clear();
      // key() throws for lists in this JSON library; the check for two names above keeps them from
      // getting here.
      if (!n.key_var.empty()) scope[n.key_var] = Val::of(it.key());
      scope[n.value_var] = Val::at(&*it);
      // Set last, so it replaces a loop variable that is itself named 'loop'. For the second of
      // three items index is 2, index0 is 1, first and last are false and length is 3.
      scope["loop"] = Val::of(json{{"index", i + 1}, {"index0", i}, {"first", i == 0}, {"last", i + 1 == count},
                                   {"length", count}});
      auto r = render(n.body, out);
      if (!r) {
        scopes_.pop_back();
        return r;
      }
    }
    scopes_.pop_back();
    return {};
  }

  // Searches the scopes from the innermost loop outwards and then the context, so a loop variable
  // hides a context entry of the same name. A name found nowhere is undefined, not a failure.
  EvalResult lookup(const std::string& name) const {
    for (auto s = scopes_.rbegin(); s != scopes_.rend(); ++s) {
      auto it = s->find(name);
      if (it != s->end()) {
        // An owned value, such as a key or 'loop', is copied because its scope is cleared on the
        // next turn; a reference is passed on without a copy.
        Val v = it->second.ref ? Val::at(it->second.ref) : Val::of(it->second.owned);
        return v;
      }
    }
    if (context_.is_object()) {
      auto it = context_.find(name);
      if (it != context_.end()) return Val::at(&*it);
    }
    return Val::undefined();
  }

  // Looks up a member by text or a list element by whole number. A mismatch gives undefined and no
  // error: a negative index, one past the end, or a member of a number. So 'a.b.c' is undefined
  // when b is missing.
  static Val child(const Val& base, const json& key) {
    if (!base.defined) return Val::undefined();
    const json& b = base.get();
    const json* found = nullptr;
    if (b.is_object() && key.is_string()) {
      auto it = b.find(key.get<std::string>());
      if (it != b.end()) found = &*it;
    } else if (b.is_array() && key.is_number_integer()) {
      const auto idx = key.get<std::int64_t>();
      if (idx >= 0 && static_cast<std::size_t>(idx) < b.size()) found = &b[static_cast<std::size_t>(idx)];
    }
    if (found == nullptr) return Val::undefined();
    // An owned base is gone once the parent expression has been evaluated, so the part found in it
    // is copied. Data behind a reference lives longer and can be pointed at.
    if (base.ref) return Val::at(found);
    return Val::of(*found);
  }

  // A whole JSON number exactly (nlohmann holds it as signed or unsigned 64 bits).
  static __int128 whole(const json& j) {
    // Read as signed, a value above the int64 range such as 18446744073709551615 would turn
    // negative.
    if (j.is_number_unsigned()) return static_cast<__int128>(j.get<std::uint64_t>());
    return static_cast<__int128>(j.get<std::int64_t>());
  }

  // Template integers are signed 64-bit, as their literals are.
  static EvalResult whole_result(__int128 v, std::string_view op, const std::string& shown) {
    if (v < std::numeric_limits<std::int64_t>::min() || v > std::numeric_limits<std::int64_t>::max()) {
      return tl::make_unexpected(RenderFailure{
          shown.empty() ? fmt::format("integer overflow in '{}'", op) : fmt::format("integer overflow in {}", shown)});
    }
    return Val::of(static_cast<std::int64_t>(v));
  }

  static std::optional<double> as_number(const json& j) {
    if (j.is_number()) return j.get<double>();
    return std::nullopt;
  }

  // Evaluates one node by its kind, recursing into the kids. A missing name is returned as an
  // undefined Val and the consumer decides what that means; failures are kept for operations that
  // cannot be carried out.
  EvalResult eval(const Expr& e) {
    switch (e.kind) {
      case Expr::Kind::literal:
        return Val::at(&e.value);
      case Expr::Kind::variable:
        return lookup(e.name);
      case Expr::Kind::member: {
        auto base = eval(*e.kids[0]);
        if (!base) return base;
        // 'x.0' arrives as a member named '0'. On a list such a name is an index, while on an
        // object it stays a key, so {"0": ...} can be read as well.
        const bool digits = !e.name.empty() && std::all_of(e.name.begin(), e.name.end(), [](char c) {
          return std::isdigit(static_cast<unsigned char>(c));
        });
        if (digits && base->defined && base->get().is_array()) {
          return child(*base, json(static_cast<std::int64_t>(std::stoll(e.name))));
        }
        return child(*base, json(e.name));
      }
      case Expr::Kind::index: {
        auto base = eval(*e.kids[0]);
        if (!base) return base;
        auto key = eval(*e.kids[1]);
        if (!key) return key;
        if (!key->defined) return Val::undefined();
        return child(*base, key->get());
      }
      case Expr::Kind::slice: {
        auto base = eval(*e.kids[0]);
        if (!base) return base;
        if (!base->defined) return Val::undefined();
        std::optional<std::int64_t> bounds[2];
        for (int k = 0; k < 2; ++k) {
          // An omitted bound stays unset and means the start or the end.
          if (!e.kids[k + 1]) continue;
          auto b = eval(*e.kids[k + 1]);
          if (!b) return b;
          if (!b->defined || !b->get().is_number_integer()) {
            return tl::make_unexpected(RenderFailure{"slice bounds must be whole numbers"});
          }
          bounds[k] = b->get().get<std::int64_t>();
        }
        const json& b = base->get();
        auto clamp = [](std::int64_t v, std::size_t n) {
          // A negative bound counts from the end, and the result is then limited to 0..n. With n =
          // 5, -2 becomes 3, -9 becomes 0 and 8 becomes 5.
          if (v < 0) v += static_cast<std::int64_t>(n);
          return static_cast<std::size_t>(std::clamp<std::int64_t>(v, 0, static_cast<std::int64_t>(n)));
        };
        if (b.is_array()) {
          const std::size_t from = bounds[0] ? clamp(*bounds[0], b.size()) : 0;
          const std::size_t to = bounds[1] ? clamp(*bounds[1], b.size()) : b.size();
          json out = json::array();
          // With from at or past to nothing is copied and the slice is an empty list, matching the
          // empty text returned below.
          for (std::size_t k = from; k < to; ++k) out.push_back(b[k]);
          return Val::of(std::move(out));
        }
        if (b.is_string()) {
          const auto& s = b.get_ref<const std::string&>();
          // Bounds of a text count code points, so they are clamped against that length and only
          // then turned into byte offsets.
          const std::size_t n = utf8_length(s);
          const std::size_t from = bounds[0] ? clamp(*bounds[0], n) : 0;
          const std::size_t to = bounds[1] ? clamp(*bounds[1], n) : n;
          if (to <= from) return Val::of("");
          const std::size_t a = utf8_offset(s, from), z = utf8_offset(s, to);
          return Val::of(s.substr(a, z - a));
        }
        return tl::make_unexpected(RenderFailure{fmt::format("cannot slice `{}`", describe(*e.kids[0]))});
      }
      case Expr::Kind::negate: {
        auto v = eval(*e.kids[0]);
        if (!v) return v;
        if (!v->defined || !v->get().is_number()) return tl::make_unexpected(RenderFailure{"'-' needs a number"});
        if (v->get().is_number_float()) return Val::of(-v->get().get<double>());
        // Negated in 128 bits, since the opposite of -9223372036854775808 does not fit in 64: it
        // becomes an overflow error instead of a wrapped value.
        return whole_result(-whole(v->get()), "-", fmt::format("-{}", v->get().dump()));
      }
      case Expr::Kind::logical_not: {
        auto v = eval(*e.kids[0]);
        if (!v) return v;
        return Val::of(!truthy(*v));
      }
      case Expr::Kind::defined_test: {
        // Works because a missing name is not a failure. A real failure inside the operand, such
        // as a division by zero, still comes through.
        auto v = eval(*e.kids[0]);
        if (!v) return v;
        return Val::of(v->defined != e.negated);
      }
      case Expr::Kind::binary:
        return eval_binary(e);
      case Expr::Kind::filter:
        return eval_filter(e);
    }
    return Val::undefined();
  }

  EvalResult eval_binary(const Expr& e) {
    auto left = eval(*e.kids[0]);
    if (!left) return left;
    // 'and' and 'or' evaluate the right side only when the left one does not settle the result.
    // They give a boolean and not an operand: 'name or "x"' is true, so a fallback value needs the
    // filter 'default'.
    if (e.name == "and") {
      if (!truthy(*left)) return Val::of(false);
      auto right = eval(*e.kids[1]);
      if (!right) return right;
      return Val::of(truthy(*right));
    }
    if (e.name == "or") {
      if (truthy(*left)) return Val::of(true);
      auto right = eval(*e.kids[1]);
      if (!right) return right;
      return Val::of(truthy(*right));
    }
    auto right = eval(*e.kids[1]);
    if (!right) return right;
    // Undefined operands take part as null from here on: 'x == none' is true for a missing x, and
    // '~' joins it as empty text.
    static const json kNull;
    const json& a = left->defined ? left->get() : kNull;
    const json& b = right->defined ? right->get() : kNull;
    // Equality accepts operands of any type, so a number and a text are simply unequal, whereas
    // '<' between them is an error.
    if (e.name == "==") return Val::of(a == b);
    if (e.name == "!=") return Val::of(a != b);
    if (e.name == "~") return Val::of(to_text(a) + to_text(b));
    const auto x = as_number(a), y = as_number(b);
    if (e.name == ">" || e.name == "<" || e.name == ">=" || e.name == "<=") {
      int cmp = 0;
      if (x && y) {
        cmp = *x < *y ? -1 : *x > *y ? 1 : 0;
      } else if (a.is_string() && b.is_string()) {
        // Texts are ordered byte by byte, so 'Z' comes before 'a' and '10' before '9'.
        cmp = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
      } else {
        return tl::make_unexpected(RenderFailure{fmt::format("cannot compare `{}` with '{}'", describe(*e.kids[0]), e.name)});
      }
      const bool r = e.name == ">" ? cmp > 0 : e.name == "<" ? cmp < 0 : e.name == ">=" ? cmp >= 0 : cmp <= 0;
      return Val::of(r);
    }
    // '+' joins two texts but does not convert: a text and a number go on to the error below,
    // while '~' turns both sides into text.
    if (e.name == "+" && a.is_string() && b.is_string()) return Val::of(a.get<std::string>() + b.get<std::string>());
    if (!x || !y) {
      return tl::make_unexpected(RenderFailure{fmt::format("'{}' needs numbers (`{}`)", e.name, describe(*e.kids[0]))});
    }
    const bool ints = a.is_number_integer() && b.is_number_integer();
    // Division gives a floating-point number even for whole operands: 6 / 3 is 2.0 and prints that
    // way.
    if (e.name == "/") {
      if (*y == 0) return tl::make_unexpected(RenderFailure{"division by zero"});
      return Val::of(*x / *y);
    }
    if (e.name == "%") {
      // 'ints' is tested first because whole() is meant for whole numbers only. The remainder
      // takes the sign of the left side: -7 % 3 is -1.
      if (!ints || whole(b) == 0) return tl::make_unexpected(RenderFailure{"'%' needs whole numbers, not zero"});
      // Exact in 128 bits: the minimum % -1 is 0 there, where 64-bit division traps.
      return whole_result(whole(a) % whole(b), "%", "");
    }
    if (ints) {
      // Whole numbers stay whole and exact: a result past the 64-bit range is an error,
      // never a wrapped value. 128 bits hold every sum and difference of two 64-bit
      // values; a product may need more, which the builtin reports.
      const __int128 p = whole(a), q = whole(b);
      __int128 r = 0;
      bool overflow = false;
      if (e.name == "+") {
        r = p + q;
      } else if (e.name == "-") {
        r = p - q;
      } else {
        // Only '*' is left here. Two unsigned operands near 2^64 have a product near 2^128, more
        // than a signed 128-bit integer holds.
        overflow = __builtin_mul_overflow(p, q, &r);
      }
      const std::string shown = fmt::format("{} {} {}", a.dump(), e.name, b.dump());
      if (overflow) return tl::make_unexpected(RenderFailure{fmt::format("integer overflow in {}", shown)});
      return whole_result(r, e.name, shown);
    }
    // Reached when at least one side is a floating-point number; the other is converted, so 1 +
    // 0.5 is 1.5.
    return Val::of(e.name == "+" ? *x + *y : e.name == "-" ? *x - *y : *x * *y);
  }

  // Evaluates the argument stored under 'name', or gives undefined when it was omitted, from which
  // each filter picks its own default. If an argument is given twice the first counts: round(1,
  // precision=2) uses 1.
  EvalResult arg(const Expr& e, std::string_view name) {
    for (const auto& [n, a] : e.args) {
      if (n == name) return eval(*a);
    }
    return Val::undefined();
  }

  // Evaluates the input and then picks the filter by name. 'default' and 'safe' stand before the
  // check for undefined input because they accept it; the filters after it report the missing
  // variable.
  EvalResult eval_filter(const Expr& e) {
    auto input = eval(*e.kids[0]);
    if (!input) return input;
    const std::string& f = e.name;
    if (f == "default") {
      // Only undefined and null are replaced; false, 0 and an empty text are kept. The argument is
      // not evaluated when it is not needed.
      if (input->defined && !input->get().is_null()) return input;
      auto value = arg(e, "value");
      if (!value) return value;
      if (!value->defined) return tl::make_unexpected(RenderFailure{"filter 'default' needs the argument 'value'"});
      return value;
    }
    if (f == "safe") {
      // Stays undefined, so the output step still reports it and a following 'default' can still
      // replace it.
      if (!input->defined) return input;
      input->safe = true;
      return input;
    }
    if (!input->defined) {
      return tl::make_unexpected(
          RenderFailure{fmt::format("Variable `{}` not found in context (filter '{}')", describe(*e.kids[0]), f)});
    }
    const json& v = input->get();
    if (f == "length") {
      if (v.is_string()) return Val::of(utf8_length(v.get_ref<const std::string&>()));
      if (v.is_array() || v.is_object()) return Val::of(v.size());
      // Agrees with loops, which treat null as an empty list.
      if (v.is_null()) return Val::of(0);
      return tl::make_unexpected(RenderFailure{fmt::format("filter 'length' needs a list, an object or a text (`{}`)",
                                                           describe(*e.kids[0]))});
    }
    if (f == "round") {
      if (!v.is_number()) {
        return tl::make_unexpected(RenderFailure{fmt::format("filter 'round' needs a number (`{}`)", describe(*e.kids[0]))});
      }
      auto precision = arg(e, "precision");
      if (!precision) return precision;
      std::int64_t p = 0;
      if (precision->defined) {
        if (!precision->get().is_number_integer()) return tl::make_unexpected(RenderFailure{"precision must be a whole number"});
        // A precision outside 0 to 15 is moved to the nearer limit and not refused: -3 counts as 0
        // and 40 as 15.
        p = std::clamp<std::int64_t>(precision->get().get<std::int64_t>(), 0, 15);
      }
      auto method = arg(e, "method");
      if (!method) return method;
      const std::string how = method->defined ? to_text(method->get()) : "common";
      // Scales up, rounds to a whole number and scales back: 2.345 with precision 1 becomes 23.45,
      // then 23, then 2.3. 'common' rounds halves away from zero, so 2.5 gives 3 and -2.5 gives
      // -3. The result is floating-point even for precision 0, so 7 prints as 7.0.
      const double scale = std::pow(10.0, static_cast<double>(p));
      const double x = v.get<double>() * scale;
      double r;
      if (how == "ceil") {
        r = std::ceil(x);
      } else if (how == "floor") {
        r = std::floor(x);
      } else if (how == "common") {
        r = std::round(x);
      } else {
        return tl::make_unexpected(RenderFailure{fmt::format("unknown rounding method '{}'", how)});
      }
      return Val::of(r / scale);
    }
    if (f == "truncate") {
      auto length = arg(e, "length");
      if (!length) return length;
      std::int64_t n = 255;
      if (length->defined) {
        if (!length->get().is_number_integer()) return tl::make_unexpected(RenderFailure{"length must be a whole number"});
        // A negative length counts as 0, which leaves only the tail of a text that is not empty.
        n = std::max<std::int64_t>(0, length->get().get<std::int64_t>());
      }
      auto end = arg(e, "end");
      if (!end) return end;
      const std::string tail = end->defined ? to_text(end->get()) : "\xE2\x80\xA6";  // U+2026
      const std::string text = to_text(v);
      // The length covers the kept text, and the tail is added on top: 'abcdef' with length 3
      // becomes 'abc' and the ellipsis, four code points in all. A text that fits is returned
      // without a tail.
      if (utf8_length(text) <= static_cast<std::size_t>(n)) return Val::of(text);
      return Val::of(text.substr(0, utf8_offset(text, static_cast<std::size_t>(n))) + tail);
    }
    if (f == "replace") {
      auto from = arg(e, "from");
      if (!from) return from;
      auto to = arg(e, "to");
      if (!to) return to;
      if (!from->defined || !to->defined) {
        return tl::make_unexpected(RenderFailure{"filter 'replace' needs the arguments 'from' and 'to'"});
      }
      const std::string needle = to_text(from->get()), with = to_text(to->get());
      std::string text = to_text(v);
      // An empty needle matches at every position without moving pos, so the loop below would
      // never end.
      if (needle.empty()) return Val::of(text);
      std::string out;
      std::size_t pos = 0;
      // The search goes on behind each match and never looks at inserted text: replacing 'aa' by
      // 'a' in 'aaa' gives 'aa', not 'a'.
      for (std::size_t hit; (hit = text.find(needle, pos)) != std::string::npos; pos = hit + needle.size()) {
        out.append(text, pos, hit - pos).append(with);
      }
      out.append(text, pos);
      return Val::of(std::move(out));
    }
    // The parser admits only names from filter_params, so this is reached when a filter is listed
    // there without a branch here.
    return tl::make_unexpected(RenderFailure{fmt::format("unknown filter '{}'", f)});
  }

  const json& context_;
  bool escape_;
  std::deque<std::map<std::string, Val>> scopes_;  // deque: references stay valid as loops nest
};

}  // namespace templates_detail

// The parsed form of one template. add builds it completely before storing it, and render only
// reads it.
struct TemplateSet::Parsed {
  std::string name;
  std::vector<templates_detail::Node> nodes;
  bool escape = false;
};

TemplateSet::TemplateSet() = default;
TemplateSet::~TemplateSet() = default;
TemplateSet::TemplateSet(TemplateSet&&) noexcept = default;
TemplateSet& TemplateSet::operator=(TemplateSet&&) noexcept = default;

// Stores the template only after both parsing steps have succeeded. A failed call leaves an
// earlier template of the same name in place, and a successful one replaces it.
tl::expected<void, TemplateError> TemplateSet::add(const std::string& name, std::string_view source) {
  using namespace templates_detail;
  auto fail = [&](const ParseFailure& f) {
    return tl::make_unexpected(TemplateError{fmt::format("Failed to parse '{}'", name),
                                             {fmt::format("line {}, column {}: {}", f.line, f.column, f.detail)}});
  };
  auto segments = split(source);
  if (!segments) return fail(segments.error());
  auto nodes = TreeBuilder().build(std::move(*segments));
  if (!nodes) return fail(nodes.error());
  auto parsed = std::make_shared<Parsed>();
  parsed->name = name;
  parsed->nodes = std::move(*nodes);
  // The name decides on escaping: 'page.html' is escaped, 'page.txt' and 'page.HTML' are not. The
  // size is tested first so that size() - 5 cannot wrap around for a shorter name.
  parsed->escape = name.size() >= 5 && name.compare(name.size() - 5, 5, ".html") == 0;
  templates_[name] = std::move(parsed);
  return {};
}

bool TemplateSet::contains(std::string_view name) const { return templates_.find(name) != templates_.end(); }

// Each call has its own renderer and output string. The caller gets the whole text or an error,
// never the part rendered before a failure.
tl::expected<std::string, TemplateError> TemplateSet::render(std::string_view name, const json& context) const {
  auto it = templates_.find(name);
  if (it == templates_.end()) {
    return tl::make_unexpected(TemplateError{fmt::format("Template '{}' not found", name), {}});
  }
  std::string out;
  templates_detail::Renderer renderer(context, it->second->escape);
  auto r = renderer.render(it->second->nodes, out);
  if (!r) {
    return tl::make_unexpected(TemplateError{fmt::format("Failed to render '{}'", name), {r.error().detail}});
  }
  return out;
}

// Parses into a temporary set and renders at once, so nothing is kept for a second call. The name
// needs no file behind it, but it still decides on escaping and appears in errors.
tl::expected<std::string, TemplateError> render_template(const std::string& name, std::string_view source,
                                                         const json& context) {
  TemplateSet set;
  auto added = set.add(name, source);
  if (!added) return tl::make_unexpected(added.error());
  return set.render(name, context);
}

}  // namespace corvane::platform
