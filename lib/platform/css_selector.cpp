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
// chains like "a b c" linear in the depth instead of exponential.
//
// The matcher reads the document's element index (html_document_tree.hpp), not
// the nodes: parents by position, tags by id (a selector's type names get their
// ids when compiled), and per element a 64-bit signature of its attribute names,
// so a compound that needs an attribute rejects most elements with one AND. A
// query first drops the members needing an attribute name no element has; when
// the members left all name a type it walks only those tags' position lists.
// Tested in tests/platform/html/css_selector_test.cpp.
#include "platform/css_selector.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/html.hpp"
#include "platform/html_document_tree.hpp"
#include "platform/unicode.hpp"

namespace corvane::platform {

namespace {

// Bounds the recursion of the matcher, which is one frame per compound selector.
constexpr std::size_t kMaxCompounds = 64;

using html_detail::Tag;

struct SimpleTest {
  enum class Kind : std::uint8_t { universal, type, id, class_name, has_attr, attr_equals, attr_prefix, attr_substring };
  SimpleTest() = default;
  SimpleTest(Kind k, std::string n, std::string v, bool neg)
      : kind(k), name(std::move(n)), value(std::move(v)), negated(neg) {}

  Kind kind = Kind::universal;
  std::string name;   // type name or attribute name, lower case; id or class value
  std::string value;  // attribute value
  bool negated = false;
  // Set by prepare(): the tag id of a type name (Tag::unknown: compare names),
  // the signature bit of the attribute an id, class or attribute test reads.
  Tag tag = Tag::unknown;
  std::uint64_t bit = 0;
};

struct Compound {
  std::vector<SimpleTest> tests;  // empty for `*`
  // Set by prepare(): what an element must have for the tests to pass, checked
  // first: this tag (when `typed`), and every attribute signature bit in `bits`.
  bool typed = false;
  Tag tag = Tag::unknown;
  std::uint64_t bits = 0;
};

enum class Combinator : std::uint8_t { descendant, child };

struct Complex {
  std::vector<Compound> compounds;       // left to right
  std::vector<Combinator> combinators;   // combinators[i] joins compounds[i] and compounds[i + 1]
  std::uint64_t bits = 0;                // OR of the compounds' bits: all must occur in the document
  bool matches_all = false;              // `*` alone: every element matches
};

}  // namespace

struct CompiledSelector {
  std::string text;
  std::vector<Complex> list;
  // For lists of at most 64 members: per tag id, the members (bit i for list[i])
  // whose subject names that tag; `untyped_members`, those whose subject names
  // none. An element is tried only against the members its tag lets match.
  std::vector<std::uint64_t> members_by_tag;
  std::uint64_t untyped_members = 0;
  // The members that are one type selector of a known tag ("h1", "em"): every element of
  // that tag matches them, so an element taken from the tag's list needs no test.
  std::uint64_t type_only_members = 0;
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

// The first attribute of the element at `pos` named `name` (ASCII case-insensitively),
// or null; `bit` is the name's signature bit.
const html_detail::Attribute* find_attribute(const HtmlTree& tree, std::uint32_t pos, std::string_view name,
                                             std::uint64_t bit) {
  if ((tree.attribute_bits[pos] & bit) == 0) return nullptr;
  const html_detail::Node& n = tree.element_at(pos);
  const html_detail::Attribute* a = tree.tree.attributes.data() + n.attr_begin;
  for (std::uint32_t i = 0; i < n.attr_count; ++i) {
    if (html_detail::iequals_ascii(a[i].name, name)) return &a[i];
  }
  return nullptr;
}

bool test_matches(const SimpleTest& t, const HtmlTree& tree, std::uint32_t pos) {
  switch (t.kind) {
    case SimpleTest::Kind::universal:
      return true;
    case SimpleTest::Kind::type:
      // A known tag's elements carry its id and its name; any other name is Tag::unknown.
      if (t.tag != Tag::unknown) return tree.tags[pos] == t.tag;
      return tree.tags[pos] == Tag::unknown && tree.element_at(pos).name == t.name;
    case SimpleTest::Kind::id: {
      const html_detail::Attribute* id = find_attribute(tree, pos, "id", t.bit);
      return id != nullptr && id->value == t.name;
    }
    case SimpleTest::Kind::class_name: {
      const html_detail::Attribute* cls = find_attribute(tree, pos, "class", t.bit);
      return cls != nullptr && has_class(cls->value, t.name);
    }
    case SimpleTest::Kind::has_attr:
      return find_attribute(tree, pos, t.name, t.bit) != nullptr;
    case SimpleTest::Kind::attr_equals: {
      const html_detail::Attribute* a = find_attribute(tree, pos, t.name, t.bit);
      return a != nullptr && a->value == t.value;
    }
    case SimpleTest::Kind::attr_prefix: {
      const html_detail::Attribute* a = find_attribute(tree, pos, t.name, t.bit);
      return a != nullptr && !t.value.empty() && a->value.substr(0, t.value.size()) == t.value;
    }
    case SimpleTest::Kind::attr_substring: {
      const html_detail::Attribute* a = find_attribute(tree, pos, t.name, t.bit);
      return a != nullptr && !t.value.empty() && a->value.find(t.value) != std::string_view::npos;
    }
  }
  return false;
}

bool compound_matches(const Compound& c, const HtmlTree& tree, std::uint32_t pos) {
  if ((tree.attribute_bits[pos] & c.bits) != c.bits) return false;
  if (c.typed && c.tag != Tag::unknown && tree.tags[pos] != c.tag) return false;
  for (const SimpleTest& t : c.tests) {
    if (test_matches(t, tree, pos) == t.negated) return false;
  }
  return true;
}

enum class MatchResult : std::uint8_t { matched, fails_locally, fails_completely };

MatchResult match_from(const Complex& sel, std::size_t index, const HtmlTree& tree, std::uint32_t pos);

// With compounds[index] matched on the element at `pos`: do compounds[0..index)
// match its ancestors as the combinators ask?
MatchResult match_above(const Complex& sel, std::size_t index, const HtmlTree& tree, std::uint32_t pos) {
  if (index == 0) return MatchResult::matched;
  Combinator comb = sel.combinators[index - 1];
  std::uint32_t up = tree.parent[pos];
  if (comb == Combinator::child) {
    if (up == html_detail::kNoNode) return MatchResult::fails_completely;
    return match_from(sel, index - 1, tree, up);
  }
  for (; up != html_detail::kNoNode; up = tree.parent[up]) {
    MatchResult r = match_from(sel, index - 1, tree, up);
    if (r != MatchResult::fails_locally) return r;
  }
  return MatchResult::fails_completely;
}

// Does compounds[0..=index] match with compounds[index] on the element at `pos`?
MatchResult match_from(const Complex& sel, std::size_t index, const HtmlTree& tree, std::uint32_t pos) {
  if (!compound_matches(sel.compounds[index], tree, pos)) return MatchResult::fails_locally;
  return match_above(sel, index, tree, pos);
}

bool member_matches(const Complex& member, const HtmlTree& tree, std::uint32_t pos) {
  const std::size_t last = member.compounds.size() - 1;
  if (!compound_matches(member.compounds[last], tree, pos)) return false;
  return last == 0 || match_above(member, last, tree, pos) == MatchResult::matched;
}

// Tries the members in `todo` (bit i for list[i]) on the element at `pos`. The members come
// from the element's tag's list, so one that is only that tag's type selector matches
// without a test.
bool any_member_matches(const CompiledSelector& c, std::uint64_t todo, const HtmlTree& tree, std::uint32_t pos) {
  if ((todo & c.type_only_members) != 0) return true;
  while (todo != 0) {
    const int i = std::countr_zero(todo);
    todo &= todo - 1;
    if (member_matches(c.list[static_cast<std::size_t>(i)], tree, pos)) return true;
  }
  return false;
}

bool matches_at(const CompiledSelector& c, const HtmlTree& tree, std::uint32_t pos) {
  if (c.members_by_tag.empty()) {
    for (const Complex& member : c.list) {
      if (member_matches(member, tree, pos)) return true;
    }
    return false;
  }
  return any_member_matches(c, c.members_by_tag[static_cast<std::size_t>(tree.tags[pos])] | c.untyped_members, tree,
                            pos);
}

// Calls `visit(pos)` for each match among positions [begin, end), in document
// order, until it returns false. Members needing an attribute name that no
// element of the document has are dropped first. When every member left names a
// type, only those tags' position lists are walked, merged in order; otherwise
// each element is tried against the members its tag or signature allows.
template <typename Visit>
void for_each_match(const CompiledSelector& c, const HtmlTree& tree, std::uint32_t begin, std::uint32_t end,
                    Visit&& visit) {
  if (begin >= end) return;
  if (c.members_by_tag.empty()) {  // more than 64 members
    for (std::uint32_t p = begin; p < end; ++p) {
      if (matches_at(c, tree, p) && !visit(p)) return;
    }
    return;
  }
  std::uint64_t live = 0;
  for (std::size_t i = 0; i < c.list.size(); ++i) {
    if ((tree.any_attribute_bits & c.list[i].bits) == c.list[i].bits) live |= std::uint64_t{1} << i;
  }
  if (live == 0) return;
  for (std::uint64_t todo = live; todo != 0; todo &= todo - 1) {
    if (c.list[static_cast<std::size_t>(std::countr_zero(todo))].matches_all) {
      for (std::uint32_t p = begin; p < end; ++p) {
        if (!visit(p)) return;
      }
      return;
    }
  }
  const std::uint64_t live_untyped = live & c.untyped_members;

  constexpr std::size_t kMaxMerged = 16;
  if (live_untyped == 0) {
    std::array<Tag, kMaxMerged> tags{};
    std::size_t count = 0;
    bool fits = true;
    for (std::uint64_t todo = live; todo != 0 && fits; todo &= todo - 1) {
      const Tag tag = c.list[static_cast<std::size_t>(std::countr_zero(todo))].compounds.back().tag;
      if (std::find(tags.begin(), tags.begin() + static_cast<std::ptrdiff_t>(count), tag) !=
          tags.begin() + static_cast<std::ptrdiff_t>(count)) {
        continue;
      }
      fits = count < kMaxMerged;
      if (fits) tags[count++] = tag;
    }
    if (fits) {
      struct Cursor {
        const std::uint32_t* at;
        const std::uint32_t* end;
      };
      std::array<Cursor, kMaxMerged> cursors{};
      std::size_t lists = 0;
      for (std::size_t t = 0; t < count; ++t) {
        const auto slot = static_cast<std::size_t>(tags[t]);
        const std::uint32_t* first = tree.tag_positions.data() + tree.tag_offsets[slot];
        const std::uint32_t* last = tree.tag_positions.data() + tree.tag_offsets[slot + 1];
        const std::uint32_t* lo = std::lower_bound(first, last, begin);
        const std::uint32_t* hi = std::lower_bound(lo, last, end);
        if (lo != hi) cursors[lists++] = Cursor{lo, hi};
      }
      while (lists > 0) {
        std::size_t min = 0;
        for (std::size_t i = 1; i < lists; ++i) {
          if (*cursors[i].at < *cursors[min].at) min = i;
        }
        const std::uint32_t p = *cursors[min].at++;
        if (cursors[min].at == cursors[min].end) cursors[min] = cursors[--lists];
        const std::uint64_t todo = c.members_by_tag[static_cast<std::size_t>(tree.tags[p])] & live;
        if (any_member_matches(c, todo, tree, p) && !visit(p)) return;
      }
      return;
    }
  }

  // An untyped member matches only elements holding all of its subject's bits.
  std::uint64_t untyped_bits = 0;
  bool unfiltered = false;
  for (std::uint64_t todo = live_untyped; todo != 0; todo &= todo - 1) {
    const std::uint64_t bits = c.list[static_cast<std::size_t>(std::countr_zero(todo))].compounds.back().bits;
    unfiltered = unfiltered || bits == 0;
    untyped_bits |= bits;
  }
  for (std::uint32_t p = begin; p < end; ++p) {
    std::uint64_t todo = c.members_by_tag[static_cast<std::size_t>(tree.tags[p])] & live;
    if (unfiltered || (tree.attribute_bits[p] & untyped_bits) != 0) todo |= live_untyped;
    if (todo != 0 && any_member_matches(c, todo, tree, p) && !visit(p)) return;
  }
}

// Fills in the tag ids and signature bits the matcher uses.
void prepare(CompiledSelector& c) {
  for (Complex& member : c.list) {
    member.bits = 0;
    for (Compound& compound : member.compounds) {
      for (SimpleTest& t : compound.tests) {
        switch (t.kind) {
          case SimpleTest::Kind::universal:
            break;
          case SimpleTest::Kind::type:
            t.tag = html_detail::tag_from_name(t.name);
            if (!t.negated && !compound.typed) {
              compound.typed = true;
              compound.tag = t.tag;
            }
            break;
          case SimpleTest::Kind::id:
            t.bit = html_detail::attribute_name_bit("id");
            break;
          case SimpleTest::Kind::class_name:
            t.bit = html_detail::attribute_name_bit("class");
            break;
          case SimpleTest::Kind::has_attr:
          case SimpleTest::Kind::attr_equals:
          case SimpleTest::Kind::attr_prefix:
          case SimpleTest::Kind::attr_substring:
            t.bit = html_detail::attribute_name_bit(t.name);
            break;
        }
        if (!t.negated) compound.bits |= t.bit;
      }
      member.bits |= compound.bits;
    }
    const std::vector<SimpleTest>& tests = member.compounds.front().tests;
    member.matches_all = member.compounds.size() == 1 && std::all_of(tests.begin(), tests.end(), [](const SimpleTest& t) {
                           return t.kind == SimpleTest::Kind::universal && !t.negated;
                         });
  }

  if (c.list.size() > 64) return;
  c.members_by_tag.assign(static_cast<std::size_t>(Tag::count), 0);
  for (std::size_t i = 0; i < c.list.size(); ++i) {
    const Compound& subject = c.list[i].compounds.back();
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (subject.typed) {
      c.members_by_tag[static_cast<std::size_t>(subject.tag)] |= bit;
    } else {
      c.untyped_members |= bit;
    }
    if (c.list[i].compounds.size() == 1 && subject.tests.size() == 1 &&
        subject.tests.front().kind == SimpleTest::Kind::type && !subject.tests.front().negated &&
        subject.tag != Tag::unknown) {
      c.type_only_members |= bit;
    }
  }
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
  prepare(*compiled);
  return Selector(std::move(compiled));
}

std::string_view Selector::text() const { return compiled_->text; }

bool Selector::matches(const ElementRef& element) const {
  const HtmlTree& tree = *element.tree_;
  return matches_at(*compiled_, tree, tree.position[element.node_]);
}

void Selector::select_into(const HtmlTree& tree, std::uint32_t begin, std::uint32_t end,
                           std::vector<ElementRef>& out) const {
  // The matches are gathered in a buffer the thread keeps, so `out` grows once rather
  // than doubling its way up. Matching calls back into nothing that selects again.
  thread_local std::vector<std::uint32_t> matches;
  matches.clear();
  for_each_match(*compiled_, tree, begin, end, [&](std::uint32_t p) {
    matches.push_back(p);
    return true;
  });
  const std::size_t needed = out.size() + matches.size();
  if (needed > out.capacity()) out.reserve(std::max(needed, 2 * out.capacity()));
  for (const std::uint32_t p : matches) out.push_back(ElementRef(&tree, tree.elements[p]));
}

std::optional<ElementRef> Selector::first_in(const HtmlTree& tree, std::uint32_t begin, std::uint32_t end) const {
  std::optional<ElementRef> found;
  for_each_match(*compiled_, tree, begin, end, [&](std::uint32_t p) {
    found = ElementRef(&tree, tree.elements[p]);
    return false;
  });
  return found;
}

}  // namespace corvane::platform
