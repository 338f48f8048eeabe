#pragma once
// Small Unicode text routines over UTF-8: White_Space trimming and splitting, full
// lower-casing, code-point counting and character boundaries. Malformed UTF-8 never
// fails: each byte outside a well-formed sequence counts as one character (U+FFFD).
// Pure and thread-safe.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::platform {

// The 25 code points with the White_Space property (U+0009..U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);

// Uppercase letters (general category Lu) and the other characters with the
// Uppercase property.
bool is_upper_case(char32_t c);

// Alphanumeric characters of every script: the Alphabetic property or a numeric
// general category (Nd, Nl, No).
bool is_alphanumeric(char32_t c);

// Letters and numbers of every script: general category L or N.
bool is_letter_or_number(char32_t c);

// Decimal digits of every script (general category Nd).
bool is_decimal_digit(char32_t c);

// The simple (one character to one character) lower-case mapping of `c`.
char32_t simple_lower(char32_t c);

// Decodes the character that starts at byte `i`, moves `i` past it.
char32_t next_code_point(std::string_view s, std::size_t& i);

// ASCII white space as HTML text has it: space, tab, line feed, vertical tab, form feed,
// carriage return.
inline bool is_ascii_space(unsigned char b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); }

// The end of the run of ASCII bytes other than white space that starts at `i`, for scans
// that take most page text (plain ASCII words) a run at a time.
inline std::size_t ascii_word_end(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || is_ascii_space(c)) break;
    ++i;
  }
  return i;
}

// next_code_point with the ASCII case inline, for scans over long texts.
inline char32_t next_code_point_fast(std::string_view s, std::size_t& i) {
  const auto byte = static_cast<unsigned char>(s[i]);
  if (byte < 0x80) {
    ++i;
    return byte;
  }
  return next_code_point(s, i);
}

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Appends `c` as UTF-8; `c` must be a Unicode scalar value (no surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t c);

// `s` without leading and trailing White_Space characters; a view into `s`.
std::string_view trim_white_space(std::string_view s);
std::string_view trim_white_space_start(std::string_view s);
std::string_view trim_white_space_end(std::string_view s);

// The non-empty runs between White_Space characters, in order; views into `s`.
std::vector<std::string_view> split_white_space(std::string_view s);

// Calls `piece` with each run split_white_space gives, without the list. ASCII is
// classified inline: page text is mostly ASCII.
template <typename Piece>
void for_each_non_white_run(std::string_view s, Piece&& piece) {
  std::size_t i = 0, start = std::string_view::npos;
  const std::size_t n = s.size();
  while (i < n) {
    const std::size_t at = i;
    const auto b = static_cast<unsigned char>(s[i]);
    bool white;
    if (b < 0x80) {
      white = is_ascii_space(b);
      ++i;
    } else {
      white = is_white_space(next_code_point(s, i));
    }
    if (white) {
      if (start != std::string_view::npos) piece(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) piece(s.substr(start));
}

// The pieces of split_white_space joined with single spaces.
std::string collapse_white_space(std::string_view s);

// collapse_white_space of text given piece by piece: the result for all pieces
// concatenated, without building the concatenation. Pieces must be valid UTF-8 (whole
// text nodes), so that no character spans two.
class CollapsedText {
 public:
  void reserve(std::size_t n) { out_.reserve(n); }
  void append(std::string_view piece);
  // White space between what came before and what comes next.
  void space() { gap_ = true; }
  // Text collapsed on its own (`text` as take() gave it, `lead` as lead() told), as if
  // its pieces were appended here one by one; a space() follows.
  void append_collapsed(std::string_view text, bool lead);
  // Whether white space came before the first character (then dropped at the start).
  bool lead() const { return lead_; }
  // The bytes written so far.
  std::size_t size() const { return out_.size(); }
  std::string_view view() const { return out_; }
  std::string take() { return std::move(out_); }
  // Starts a new text, keeping the room of the last one.
  void clear() {
    out_.clear();
    gap_ = false;
    lead_ = false;
  }

 private:
  void add(std::string_view run);

  std::string out_;
  bool gap_ = false;
  bool lead_ = false;
};

// Whether `s` ends with a White_Space character.
bool ends_with_white_space(std::string_view s);

// Full Unicode lower-casing (locale-independent: "İ" becomes "i̇").
std::string to_lower(std::string_view s);

// Number of characters (code points).
std::size_t code_point_count(std::string_view s);

// The largest character boundary at or below `index` (the length when `index` is past it).
std::size_t floor_char_boundary(std::string_view s, std::size_t index);

}  // namespace corvane::platform
