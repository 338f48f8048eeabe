// Unicode text routines: White_Space trimming and splitting, full lower-casing,
// character counts and boundaries, malformed input.
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/unicode.hpp"

namespace corvane::platform {
namespace {

TEST(Unicode, WhiteSpace) {
  EXPECT_EQ(trim_white_space("\xc2\xa0 a b\t\xe3\x80\x80\n"), "a b");  // NBSP, ideographic space
  EXPECT_EQ(trim_white_space("\xe2\x80\x8b" "a"), "\xe2\x80\x8b" "a");  // zero-width space is no White_Space
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(split_white_space(" a\xe2\x80\x83" "b  c "), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_EQ(collapse_white_space("\n one \r\n two\t"), "one two");
  EXPECT_TRUE(ends_with_white_space("a\xc2\x85"));
  EXPECT_FALSE(ends_with_white_space(""));
}

TEST(Unicode, CollapseJoinsTheSplitPieces) {
  // ASCII runs meet other letters, other white space and stray bytes on either side.
  const char* const texts[] = {
      "caf\xc3\xa9 au\xc2\xa0lait\xe2\x80\x83" "ok",
      "\xe2\x80\x83lead and trail\xe3\x80\x80",
      "mixed\xe4\xb8\xadword \xff stray\xc3 cut",
      "\t\n\x0b\x0c\r",
      "one",
      "",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    std::string joined;
    for (const std::string_view piece : split_white_space(text)) {
      if (!joined.empty()) joined.push_back(' ');
      joined.append(piece);
    }
    EXPECT_EQ(collapse_white_space(text), joined);
  }
  EXPECT_EQ(collapse_white_space("a\xc2\xa0\xc2\xa0" "b  \xe2\x80\x83 c"), "a b c");
}

std::string joined_split(std::string_view text) {
  std::string joined;
  for (const std::string_view piece : split_white_space(text)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(piece);
  }
  return joined;
}

// Stretches of ASCII text that are collapsed already are taken sixteen bytes at a time,
// the rest of a longer text as its last bytes: every byte value at every place of a
// block, with every length of what follows it (single and double spaces in it), and texts
// given in pieces, all against the joined split.
TEST(Unicode, CollapsedTextAgreesWithTheSplitAtEveryPlace) {
  const std::string after = "x  y z ab cd  ef g h i";
  for (int stop = 0; stop < 256; ++stop) {
    for (std::size_t at = 0; at < 40; ++at) {
      for (std::size_t rest = 0; rest <= after.size(); ++rest) {
        std::string text;
        for (std::size_t k = 0; k < at; ++k) text += k % 3 == 2 ? ' ' : "ab"[k % 3];
        text += static_cast<char>(stop);
        text += stop % 2 == 0 ? after.substr(0, rest) : after.substr(after.size() - rest);
        SCOPED_TRACE(testing::Message() << "byte " << stop << " at " << at << ", " << rest << " after");
        const std::string expected = joined_split(text);
        EXPECT_EQ(collapse_white_space(text), expected);
        CollapsedText whole;
        whole.append(text);
        EXPECT_EQ(whole.take(), expected);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
  static constexpr const char* kTokens[] = {"word", "a", " ", "  ", "\t", "\n", "\x0b", "\xc2\xa0",
                                            "caf\xc3\xa9", "\xe3\x80\x80", ".", "x1", "\xff"};
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int tokens = std::uniform_int_distribution<int>(0, 60)(rng);
    for (int k = 0; k < tokens; ++k) text += kTokens[std::uniform_int_distribution<std::size_t>(0, std::size(kTokens) - 1)(rng)];
    SCOPED_TRACE(text);
    // Pieces are whole characters: cut only before an ASCII byte.
    CollapsedText pieces;
    std::size_t from = 0;
    for (std::size_t i = 1; i < text.size(); ++i) {
      if (static_cast<unsigned char>(text[i]) < 0x80 && rng() % 5 == 0) {
        pieces.append(std::string_view(text).substr(from, i - from));
        from = i;
      }
    }
    pieces.append(std::string_view(text).substr(from));
    EXPECT_EQ(pieces.take(), joined_split(text));
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(Unicode, LowerCaseAndCounts) {
  EXPECT_EQ(to_lower("Description"), "description");
  EXPECT_EQ(to_lower("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");          // ÉTÉ
  EXPECT_EQ(to_lower("\xc4\xb0"), "i\xcc\x87");                             // İ: full mapping
  EXPECT_EQ(code_point_count("\xe4\xb8\xad\xe6\x96\x87" "ab"), 4u);
  EXPECT_EQ(code_point_count("\xff\xfe"), 2u);  // each stray byte is one character
  EXPECT_EQ(floor_char_boundary("ab\xc3\xa9", 3), 2u);
  EXPECT_EQ(floor_char_boundary("ab\xc3\xa9", 4), 4u);
  EXPECT_EQ(floor_char_boundary("ab", 10), 2u);
  EXPECT_TRUE(is_upper_case(U'\u00C9'));
  EXPECT_FALSE(is_upper_case(U'\u00E9'));
}

TEST(Unicode, Alphanumeric) {
  struct Case {
    const char* name;
    char32_t c;
    bool alphanumeric;
  };
  constexpr Case kCases[] = {
      {"ascii_letter", U'q', true},       {"ascii_digit", U'7', true},        {"underscore", U'_', false},
      {"hyphen", U'-', false},            {"nbsp", U'\u00A0', false},         {"em_dash", U'\u2014', false},
      {"combining_dot", U'\u0307', false}, {"kelvin_sign", U'\u212A', true},   {"cjk", U'\u4E2D', true},
      {"roman_numeral", U'\u2163', true}, {"superscript_two", U'\u00B2', true}, {"arabic_digit", U'\u0663', true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_alphanumeric(c.c), c.alphanumeric);
  }
}

}  // namespace
}  // namespace corvane::platform
