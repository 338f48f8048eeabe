#pragma once
// Regular expressions over UTF-8 text. Perl-style syntax with named groups written
// (?<name>...) or (?P<name>...), class set operations ([a-z&&[^aeiou]]) and Unicode
// classes: \d any decimal digit (general category Nd), \s any white space, \w and \b
// letters, marks, decimal digits and connector punctuation of every script (categories L,
// M, Nd, Pc, exactly is_word_char below), \p{L}, \p{N} and the other properties.
// `^` and `$` are anchored to the whole text (`$` never matches before a final line
// feed); (?m) inside a pattern turns them into line anchors. Matching is leftmost-first.
// A search that spends the engine's backtracking budget (some seconds of work) ends as
// "no match". Each call checks the subject's UTF-8 once; walk a text with find_all or
// captures_all rather than repeated find calls.
//
// A compiled Regex is an immutable shared handle: copies are cheap and every operation
// may run on many threads at once. Offsets are bytes into the subject; the views in
// results borrow from the subject, which must outlive them. A subject that is not valid
// UTF-8 never fails or crashes: each byte outside a well-formed sequence is matched as
// the character U+001A (so it is no letter, digit or space) and keeps its byte offset.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace corvane::platform {

struct RegexFlags {
  bool case_insensitive = false;  // Unicode case folding: "ß" matches "SS"
  bool extended = false;          // white space and # comments in the pattern are ignored
};

struct RegexError {
  std::string pattern;
  std::string message;  // the engine's own text, such as "end pattern at group"
  std::string display() const;  // "invalid regular expression '<pattern>': <message>"
};

// One match: [begin, end) in bytes of the subject.
struct Match {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string_view text;  // the matched bytes, a view into the subject
  std::string_view str() const { return text; }
  std::size_t size() const { return end - begin; }
};

namespace regex_detail {
struct Compiled;
struct Access;
}

// The groups of one match. Group 0 is the whole match; a group that did not take part
// in the match (an untaken alternative, a skipped optional group) is absent.
class Captures {
 public:
  // Number of groups, group 0 included (the pattern's group count + 1).
  std::size_t size() const { return spans_.size(); }
  // Absent when `i` is out of range or the group did not take part.
  std::optional<std::string_view> group(std::size_t i) const;
  std::optional<Match> group_match(std::size_t i) const;
  // The group of that name; with several groups of one name, the last that took part.
  // Absent for an unknown name or a group that did not take part.
  std::optional<std::string_view> named(std::string_view name) const;
  Match whole() const { return *group_match(0); }

 private:
  friend struct regex_detail::Access;
  struct Span {
    std::size_t begin = 0, end = 0;
    bool taken = false;
  };
  std::shared_ptr<const regex_detail::Compiled> re_;
  std::string_view subject_;
  std::vector<Span> spans_;
};

class Regex {
 public:
  static tl::expected<Regex, RegexError> compile(std::string_view pattern, RegexFlags flags = {});
  // For the program's own fixed patterns: a pattern that does not compile is a
  // programming error, reported on standard error before the process aborts.
  static Regex fixed(std::string_view pattern, RegexFlags flags = {});

  const std::string& pattern() const;
  // Number of capture groups, group 0 not counted. Unnamed groups count beside named ones.
  std::size_t group_count() const;

  bool is_match(std::string_view text) const;
  // The leftmost match that begins at or after byte `start` (moved forward to the next
  // character boundary when it falls inside one); `^`, `\b` and look-behind still see the
  // text before `start`. Absent when there is none or `start` is past the end.
  std::optional<Match> find(std::string_view text, std::size_t start = 0) const;
  std::optional<Captures> captures(std::string_view text, std::size_t start = 0) const;
  // Every match from left to right without overlap. After an empty match the search
  // resumes one character further on; an empty match right where the previous match
  // ended is not reported (so "a*" over "baaa" gives "", "aaa").
  std::vector<Match> find_all(std::string_view text) const;
  std::vector<Captures> captures_all(std::string_view text) const;
  std::size_t count(std::string_view text) const;
  // Every match of find_all replaced by `replacement`, taken literally ($ and \ are not
  // special).
  std::string replace_all(std::string_view text, std::string_view replacement) const;

 private:
  explicit Regex(std::shared_ptr<const regex_detail::Compiled> re) : re_(std::move(re)) {}
  std::shared_ptr<const regex_detail::Compiled> re_;
};

// Word characters exactly as \w and \b see them: letters, marks, decimal digits and
// connector punctuation of every script (general categories L, M, Nd, Pc). Other numbers
// such as "²", "¼", "①" and "Ⅻ" are none. For scans written in place of patterns.
bool is_word_char(char32_t c);

}  // namespace corvane::platform
