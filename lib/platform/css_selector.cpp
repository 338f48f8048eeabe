// Selector compiler and matcher.
//
// Tokens follow CSS Syntax: identifiers may hold '-', '_', digits after the first
// character, non-ASCII characters and backslash escapes (hex code points or one
// literal character); strings are quoted with ' or " and end at the same quote,
// so `[for='it's']` ends the value after "it" and fails on the "s". An id must be
// an identifier (`#123` is refused, as browsers do). `[a^=""]` and `[a*=""]`
// match nothing (Selectors 4, 6.2).
//
// Matching runs right to left. For the descendant combinator the nearest matching
// ancestor is tried first; a failure tells whether trying higher ancestors can
// still help (fails_locally) or not (fails_completely), which keeps matching of
// chains like "a b c" linear in the depth instead of exponential. Tested in
// tests/platform/html/css_selector_test.cpp.
#include "platform/css_selector.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/html.hpp"
#include "platform/unicode.hpp"

namespace corvane::platform {

namespace {

// Bounds the recursion of the matcher, which is one frame per compound selector.
constexpr std::size_t kMaxCompounds = 64;

struct SimpleTest {
  enum class Kind : std::uint8_t { universal, type, id, class_name, has_attr, attr_equals, attr_prefix, attr_substring };
  Kind kind;
  std::string name;   // type name or attribute name, lower case; id or class value
  std::string value;  // attribute value
  bool negated = false;
};

struct Compound {
  std::vector<SimpleTest> tests;  // empty for `*`
};

enum class Combinator : std::uint8_t { descendant, child };

struct Complex {
  std::vector<Compound> compounds;       // left to right
  std::vector<Combinator> combinators;   // combinators[i] joins compounds[i] and compounds[i + 1]
};

}  // namespace

struct CompiledSelector {
  std::string text;
  std::vector<Complex> list;
  // The type each member requires of the element it matches (its rightmost
  // compound's type test), when every member has one.
  std::optional<std::vector<std::string>> subject_types;
};

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '-'; }

// Invalid code points (NUL, surrogates, past U+10FFFF) become U+FFFD, as CSS asks.
void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  append_utf8(out, static_cast<char32_t>(cp));
}

std::string ascii_lowered(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string describe_char(char c) {
  if (static_cast<unsigned char>(c) < 0x20) return fmt::format("U+{:04X}", static_cast<unsigned>(c));
  return fmt::format("'{}'", c);
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  tl::expected<std::vector<Complex>, SelectorError> parse_list() {
    std::vector<Complex> list;
    skip_ws();
    if (at_end()) return fail("empty selector");
    while (true) {
      if (peek() == ',') return fail(fmt::format("empty selector in list at offset {}", pos_));
      auto complex = parse_complex();
      if (!complex) return tl::make_unexpected(std::move(complex.error()));
      list.push_back(std::move(*complex));
      skip_ws();
      if (at_end()) break;
      if (peek() != ',') return unexpected();
      ++pos_;
      skip_ws();
      if (at_end()) return fail(fmt::format("empty selector in list at offset {}", pos_));
    }
    return list;
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
  bool skip_ws() {
    std::size_t start = pos_;
    while (!at_end() && is_ws(s_[pos_])) ++pos_;
    return pos_ != start;
  }

  tl::unexpected<SelectorError> fail(std::string reason) const {
    return tl::make_unexpected(SelectorError{std::string(s_), std::move(reason), pos_});
  }
  tl::unexpected<SelectorError> unexpected() const {
    if (at_end()) return fail("unexpected end of selector");
    return fail(fmt::format("unexpected character {} at offset {}", describe_char(peek()), pos_));
  }
  tl::unexpected<SelectorError> expected(std::string_view what) const {
    if (at_end()) return fail(fmt::format("expected {} at end of selector", what));
    return fail(fmt::format("expected {} at offset {}, found {}", what, pos_, describe_char(peek())));
  }

  tl::expected<Complex, SelectorError> parse_complex() {
    Complex complex;
    auto first = parse_compound();
    if (!first) return tl::make_unexpected(std::move(first.error()));
    complex.compounds.push_back(std::move(*first));
    while (true) {
      bool had_ws = skip_ws();
      if (at_end() || peek() == ',') break;
      Combinator comb;
      if (peek() == '>') {
        ++pos_;
        skip_ws();
        comb = Combinator::child;
      } else if (peek() == '+' || peek() == '~') {
        return fail(fmt::format("unsupported combinator '{}' at offset {}", peek(), pos_));
      } else if (had_ws) {
        comb = Combinator::descendant;
      } else {
        return unexpected();
      }
      if (complex.compounds.size() >= kMaxCompounds) {
        return fail(fmt::format("more than {} compound selectors in a row", kMaxCompounds));
      }
      auto next = parse_compound();
      if (!next) return tl::make_unexpected(std::move(next.error()));
      complex.combinators.push_back(comb);
      complex.compounds.push_back(std::move(*next));
    }
    return complex;
  }

  tl::expected<Compound, SelectorError> parse_compound() {
    Compound compound;
    bool any = false;
    if (peek() == '*') {
      ++pos_;
      any = true;
    } else if (starts_identifier()) {
      auto name = parse_identifier();
      if (!name) return tl::make_unexpected(std::move(name.error()));
      compound.tests.push_back({SimpleTest::Kind::type, ascii_lowered(std::move(*name)), {}, false});
      any = true;
    }
    if (peek() == '|') return fail(fmt::format("unsupported namespace prefix at offset {}", pos_));
    while (!at_end()) {
      char c = peek();
      if (c == '#' || c == '.' || c == '[') {
        auto test = parse_simple_suffix();
        if (!test) return tl::make_unexpected(std::move(test.error()));
        compound.tests.push_back(std::move(*test));
      } else if (c == ':') {
        auto test = parse_pseudo();
        if (!test) return tl::make_unexpected(std::move(test.error()));
        compound.tests.push_back(std::move(*test));
      } else {
        break;
      }
      any = true;
    }
    if (!any) {
      if (at_end()) return fail("expected a selector at end of selector");
      return expected("a selector");
    }
    return compound;
  }

  // `#id`, `.class` or `[attribute]`, at the current position.
  tl::expected<SimpleTest, SelectorError> parse_simple_suffix() {
    char c = peek();
    if (c == '#' || c == '.') {
      ++pos_;
      if (!starts_identifier()) return expected(c == '#' ? "an id name" : "a class name");
      auto name = parse_identifier();
      if (!name) return tl::make_unexpected(std::move(name.error()));
      return SimpleTest{c == '#' ? SimpleTest::Kind::id : SimpleTest::Kind::class_name, std::move(*name), {}, false};
    }
    return parse_attribute();
  }

  tl::expected<SimpleTest, SelectorError> parse_attribute() {
    ++pos_;  // '['
    skip_ws();
    if (!starts_identifier()) return expected("an attribute name");
    auto name = parse_identifier();
    if (!name) return tl::make_unexpected(std::move(name.error()));
    SimpleTest test{SimpleTest::Kind::has_attr, ascii_lowered(std::move(*name)), {}, false};
    skip_ws();
    if (peek() == ']') {
      ++pos_;
      return test;
    }
    if (peek() == '=') {
      test.kind = SimpleTest::Kind::attr_equals;
      pos_ += 1;
    } else if (peek(1) == '=' && (peek() == '^' || peek() == '*')) {
      test.kind = peek() == '^' ? SimpleTest::Kind::attr_prefix : SimpleTest::Kind::attr_substring;
      pos_ += 2;
    } else if (peek(1) == '=' && (peek() == '$' || peek() == '~' || peek() == '|')) {
      return fail(fmt::format("unsupported attribute operator '{}=' at offset {}", peek(), pos_));
    } else {
      return expected("']' or an attribute operator");
    }
    skip_ws();
    if (peek() == '"' || peek() == '\'') {
      auto value = parse_string();
      if (!value) return tl::make_unexpected(std::move(value.error()));
      test.value = std::move(*value);
    } else if (starts_identifier()) {
      auto value = parse_identifier();
      if (!value) return tl::make_unexpected(std::move(value.error()));
      test.value = std::move(*value);
    } else {
      return expected("an attribute value");
    }
    bool spaced = skip_ws();
    if (peek() != ']') {
      if (spaced && starts_identifier()) return fail(fmt::format("unsupported attribute flag at offset {}", pos_));
      return expected("']'");
    }
    ++pos_;
    return test;
  }

  tl::expected<SimpleTest, SelectorError> parse_pseudo() {
    std::size_t start = pos_;
    ++pos_;  // ':'
    if (peek() == ':') return fail(fmt::format("unsupported pseudo-element at offset {}", start));
    if (!starts_identifier()) return expected("a pseudo-class name");
    auto name = parse_identifier();
    if (!name) return tl::make_unexpected(std::move(name.error()));
    if (ascii_lowered(*name) != "not" || peek() != '(') {
      return tl::make_unexpected(SelectorError{
          std::string(s_), fmt::format("unsupported pseudo-class ':{}' at offset {}", *name, start), start});
    }
    ++pos_;  // '('
    skip_ws();
    tl::expected<SimpleTest, SelectorError> inner = SimpleTest{};
    if (peek() == '*') {
      ++pos_;
      inner = SimpleTest{SimpleTest::Kind::universal, {}, {}, false};
    } else if (starts_identifier()) {
      auto type = parse_identifier();
      if (!type) return tl::make_unexpected(std::move(type.error()));
      inner = SimpleTest{SimpleTest::Kind::type, ascii_lowered(std::move(*type)), {}, false};
    } else if (peek() == '#' || peek() == '.' || peek() == '[') {
      inner = parse_simple_suffix();
    } else if (peek() == ':') {
      return fail(fmt::format("unsupported pseudo-class inside ':not()' at offset {}", pos_));
    } else {
      return expected("a simple selector inside ':not()'");
    }
    if (!inner) return inner;
    skip_ws();
    if (peek() != ')') {
      if (!at_end() && peek() != ',' && !is_ws(peek())) {
        return fail(fmt::format("':not()' takes one simple selector; found {} at offset {}",
                                describe_char(peek()), pos_));
      }
      return expected("')'");
    }
    ++pos_;
    inner->negated = true;
    return inner;
  }

  bool starts_identifier() const {
    char c = peek();
    if (is_name_start(c)) return true;
    if (c == '\\') return peek(1) != '\n' && peek(1) != '\r' && peek(1) != '\f';
    if (c == '-') {
      char d = peek(1);
      return is_name_start(d) || d == '-' || (d == '\\' && peek(2) != '\n');
    }
    return false;
  }

  // Appends one escape (after the backslash) to `out`.
  void parse_escape(std::string& out) {
    if (at_end()) {
      append_code_point(out, 0xFFFD);
      return;
    }
    if (is_hex(peek())) {
      std::uint32_t cp = 0;
      for (int n = 0; n < 6 && is_hex(peek()); ++n) {
        char h = s_[pos_++];
        cp = cp * 16 + static_cast<std::uint32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
      }
      if (is_ws(peek())) {
        if (peek() == '\r' && peek(1) == '\n') ++pos_;
        ++pos_;
      }
      append_code_point(out, cp);
      return;
    }
    // One literal character, with its whole UTF-8 sequence.
    out.push_back(s_[pos_++]);
    while (!at_end() && (static_cast<unsigned char>(peek()) & 0xC0) == 0x80) out.push_back(s_[pos_++]);
  }

  tl::expected<std::string, SelectorError> parse_identifier() {
    std::string out;
    while (!at_end()) {
      char c = peek();
      if (c == '\\') {
        if (peek(1) == '\n' || peek(1) == '\r' || peek(1) == '\f') break;
        ++pos_;
        parse_escape(out);
      } else if (is_name_char(c)) {
        out.push_back(c);
        ++pos_;
      } else {
        break;
      }
    }
    return out;
  }

  tl::expected<std::string, SelectorError> parse_string() {
    std::size_t start = pos_;
    char quote = s_[pos_++];
    std::string out;
    while (true) {
      if (at_end()) {
        return tl::make_unexpected(SelectorError{
            std::string(s_), fmt::format("unterminated string starting at offset {}", start), start});
      }
      char c = s_[pos_];
      if (c == quote) {
        ++pos_;
        return out;
      }
      if (c == '\n' || c == '\r' || c == '\f') {
        return fail(fmt::format("line break inside string at offset {}", pos_));
      }
      ++pos_;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (peek() == '\n' || peek() == '\f') {
        ++pos_;
      } else if (peek() == '\r') {
        pos_ += peek(1) == '\n' ? 2 : 1;
      } else if (!at_end()) {
        parse_escape(out);
      }
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// --- matching ---------------------------------------------------------------

bool has_class(std::string_view list, std::string_view name) {
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && is_ws(list[i])) ++i;
    std::size_t start = i;
    while (i < list.size() && !is_ws(list[i])) ++i;
    if (i > start && list.substr(start, i - start) == name) return true;
  }
  return false;
}

bool test_matches(const SimpleTest& t, const ElementRef& e, std::string_view tag) {
  switch (t.kind) {
    case SimpleTest::Kind::universal:
      return true;
    case SimpleTest::Kind::type:
      return tag == t.name;
    case SimpleTest::Kind::id: {
      auto id = e.attr("id");
      return id && *id == t.name;
    }
    case SimpleTest::Kind::class_name: {
      auto cls = e.attr("class");
      return cls && has_class(*cls, t.name);
    }
    case SimpleTest::Kind::has_attr:
      return e.has_attr(t.name);
    case SimpleTest::Kind::attr_equals: {
      auto v = e.attr(t.name);
      return v && *v == t.value;
    }
    case SimpleTest::Kind::attr_prefix: {
      auto v = e.attr(t.name);
      return v && !t.value.empty() && v->substr(0, t.value.size()) == t.value;
    }
    case SimpleTest::Kind::attr_substring: {
      auto v = e.attr(t.name);
      return v && !t.value.empty() && v->find(t.value) != std::string_view::npos;
    }
  }
  return false;
}

bool compound_matches(const Compound& c, const ElementRef& e, std::string_view tag) {
  for (const SimpleTest& t : c.tests) {
    if (test_matches(t, e, tag) == t.negated) return false;
  }
  return true;
}

enum class MatchResult : std::uint8_t { matched, fails_locally, fails_completely };

// Does compounds[0..=index] match with compounds[index] on `e`, whose tag name
// is `tag`?
MatchResult match_from(const Complex& sel, std::size_t index, const ElementRef& e, std::string_view tag) {
  if (!compound_matches(sel.compounds[index], e, tag)) return MatchResult::fails_locally;
  if (index == 0) return MatchResult::matched;
  Combinator comb = sel.combinators[index - 1];
  std::optional<ElementRef> up = e.parent();
  if (comb == Combinator::child) {
    if (!up) return MatchResult::fails_completely;
    return match_from(sel, index - 1, *up, up->tag_name());
  }
  for (; up; up = up->parent()) {
    MatchResult r = match_from(sel, index - 1, *up, up->tag_name());
    if (r != MatchResult::fails_locally) return r;
  }
  return MatchResult::fails_completely;
}

}  // namespace

std::string SelectorError::display() const { return fmt::format("Invalid selector '{}': {}", selector, reason); }

Selector::Selector(std::shared_ptr<const CompiledSelector> compiled) : compiled_(std::move(compiled)) {}

tl::expected<Selector, SelectorError> Selector::compile(std::string_view text) {
  Parser parser(text);
  auto list = parser.parse_list();
  if (!list) return tl::make_unexpected(std::move(list.error()));
  auto compiled = std::make_shared<CompiledSelector>();
  compiled->text = std::string(text);
  compiled->list = std::move(*list);
  std::vector<std::string> types;
  for (const Complex& c : compiled->list) {
    const Compound& subject = c.compounds.back();
    auto it = std::find_if(subject.tests.begin(), subject.tests.end(), [](const SimpleTest& t) {
      return t.kind == SimpleTest::Kind::type && !t.negated;
    });
    if (it == subject.tests.end()) break;
    types.push_back(it->name);
  }
  if (types.size() == compiled->list.size()) compiled->subject_types = std::move(types);
  return Selector(std::move(compiled));
}

std::string_view Selector::text() const { return compiled_->text; }

const std::vector<std::string>* Selector::subject_types() const {
  return compiled_->subject_types ? &*compiled_->subject_types : nullptr;
}

bool Selector::matches(const ElementRef& element) const {
  std::string_view tag = element.tag_name();
  for (const Complex& c : compiled_->list) {
    // Most members name a type: a different tag is rejected before the full match.
    const Compound& subject = c.compounds.back();
    if (!subject.tests.empty()) {
      const SimpleTest& first = subject.tests.front();
      if (first.kind == SimpleTest::Kind::type && !first.negated && first.name != tag) continue;
    }
    if (match_from(c, c.compounds.size() - 1, element, tag) == MatchResult::matched) return true;
  }
  return false;
}

}  // namespace corvane::platform
