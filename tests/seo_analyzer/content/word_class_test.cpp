// Word characters in the page's text checks and n-grams: letters, marks, decimal digits and
// connector punctuation only, so numbers such as "²", "₂", "¼", "½", "①" and "Ⅻ" end a
// word and start an address. The counts of the content analyzer and of the keyword text,
// the e-mail and domain blanking before the n-grams, and the n-grams themselves, with those
// characters at byte offsets 0 to 8 (the scanners read eight bytes at a time); and every
// scanner against the pattern it stands for, over text holding every code point.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include "content_helpers.hpp"
#include "platform/regex.hpp"
#include "platform/unicode.hpp"
#include "seo_analyzer/analyzers/content.hpp"
#include "seo_analyzer/analyzers/internationalization.hpp"
#include "seo_analyzer/page/content.hpp"
#include "seo_analyzer/semantic/address_scan.hpp"
#include "seo_analyzer/semantic/text_processor.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

using testing::doc;
using testing::Expected;
using testing::issues_equal;

struct ShortSentence {
  std::string sentence;
  std::size_t words;
};

struct Row {
  std::string name;
  std::string text;
  std::size_t words = 0;                  // in the whole text
  std::vector<ShortSentence> short_ones;  // reported, in order
  std::size_t long_paragraph = 0;         // its words, 0 for none
  double sentences = 0;
  double syllables = 0;
  std::vector<std::string> tokens;  // kept n-gram tokens, in order
};

std::vector<Expected> expected_issues(const Row& r) {
  std::vector<Expected> out{{"content.too_short", {{"count", std::to_string(r.words)}, {"min", "300"}}}};
  for (const auto& s : r.short_ones)
    out.push_back({"content.short_sentence", {{"sentence", s.sentence}, {"count", std::to_string(s.words)}}});
  if (r.long_paragraph != 0) {
    out.push_back({"content.long_paragraph",
                   {{"count", std::to_string(r.long_paragraph)},
                    {"max", "150"},
                    {"snippet", "word word word word word word word word word word..."}}});
  }
  return out;
}

std::map<std::string, std::uint32_t> sorted(const semantic::NgramMap& m) { return {m.begin(), m.end()}; }

// N-gram counts of a word list written out the plain way.
std::map<std::string, std::uint32_t> ngrams_of(const std::vector<std::string>& words, std::size_t n) {
  std::map<std::string, std::uint32_t> out;
  for (std::size_t i = 0; i + n <= words.size(); ++i) {
    if (n > 1 && std::all_of(words.begin() + static_cast<long>(i), words.begin() + static_cast<long>(i + n),
                             [&](const std::string& w) { return w == words[i]; }))
      continue;
    std::string joined = words[i];
    for (std::size_t k = 1; k < n; ++k) joined += " " + words[i + k];
    ++out[joined];
  }
  return out;
}

std::vector<Row> rows() {
  std::vector<Row> out = {
      // Term, x, here | The, area, is, m, and, H, O, is, water | Mail, bob, example | com, now
      // (reading ease; the short-sentence check ends no sentence inside "example.com");
      // "¼" is no word character, so "bob@example.com" is an address and blanked.
      {"issue_paragraph",
       "Term x² here. The area is 4 m² and H₂O is water. Mail ¼bob@example.com now.",
       17,
       {{"Term x² here.", 3}},
       0,
       4,
       3 + 11 + 4 + 2,
       {"term", "area", "h₂o", "water", "mail"}},
      // See, docs | example | org, for, a, cup, and, step, first; "Ⅻdocs.example.org" is a
      // domain from its "d" on.
      {"roman_numeral_before_a_domain",
       "See Ⅻdocs.example.org for ½ a cup and step ① first.",
       10,
       {},
       0,
       3,
       1 + 1 + 2 + 1 + 1 + 1 + 1 + 1 + 1 + 1,
       {"see", "cup", "step", "first"}},
  };
  // 149 words, then "x²" and "m²": two more words, and the paragraph is too long.
  std::string long_text;
  for (int i = 0; i < 149; ++i) long_text += "word ";
  out.push_back({"long_paragraph", long_text + "x² m²", 151, {}, 151, 0, 151, {"word"}});
  out.back().tokens.assign(149, "word");

  // Each number glued after 0 to 8 letters "qwrtzpsd" (no vowels: one syllable each):
  // P + X + "bob@example.com now. Term " + P + X + " here." gives reading ease the
  // sentences "PXbob@example." (P, bob, example), "com now." (com, now) and " Term PX
  // here." (Term, P, here); the short-sentence check sees "PXbob@example.com now." (short
  // without P) and "Term PX here.". The address is blanked, and "PX" is a token when it
  // holds at least three letters and numbers (the number counts as one).
  const std::string letters = "qwrtzpsd";
  const struct {
    const char* name;
    std::string upper, lower;
  } numbers[] = {{"superscript_two", "²", "²"}, {"subscript_two", "₂", "₂"},   {"quarter", "¼", "¼"},
                 {"half", "½", "½"},            {"circled_one", "①", "①"},    {"roman_twelve", "Ⅻ", "ⅻ"}};
  for (const auto& x : numbers) {
    for (std::size_t k = 0; k <= 8; ++k) {
      const std::string p = letters.substr(0, k);
      const std::size_t has_p = k > 0 ? 1 : 0;
      Row r;
      r.name = std::string(x.name) + "_after_" + std::to_string(k) + "_letters";
      r.text = p + x.upper + "bob@example.com now. Term " + p + x.upper + " here.";
      r.words = 6 + 2 * has_p;
      if (has_p == 0) r.short_ones.push_back({x.upper + "bob@example.com now.", 4});
      r.short_ones.push_back({"Term " + p + x.upper + " here.", 2 + has_p});
      r.sentences = 3;
      r.syllables = 7 + 2 * static_cast<double>(has_p);  // bob, example (2), com, now, Term, here, and P twice
      if (k >= 2) {
        r.tokens = {p + x.lower, "term", p + x.lower};
      } else {
        r.tokens = {"term"};
      }
      out.push_back(std::move(r));
    }
  }
  return out;
}

TEST(WordClass, CountsBlankingAndNgramsWithOtherNumbers) {
  for (const Row& r : rows()) {
    SCOPED_TRACE(r.name + ": " + r.text);
    EXPECT_EQ(count_words(r.text), r.words);
    EXPECT_EQ(page::count_keyword_words(r.text), r.words);
    EXPECT_TRUE(issues_equal(check_content_length(CONTENT_ANALYZER_DEFAULTS, r.text), expected_issues(r)));
    const double w = static_cast<double>(r.words);
    const double score = r.sentences == 0 ? 0.0 : 206.835 - 1.015 * (w / r.sentences) - 84.6 * (r.syllables / w);
    EXPECT_DOUBLE_EQ(flesch_reading_ease(r.text), score);

    semantic::TextProcessor processor;
    EXPECT_EQ(semantic::process_text(processor, r.text), r.tokens);
    // The page's own road (text nodes scanned in place), as the stored record has it.
    const semantic::PageNgrams page = semantic::extract_page_ngrams(processor, doc("<body><p>" + r.text + "</p></body>"));
    EXPECT_EQ(sorted(page.ngrams_1), ngrams_of(r.tokens, 1));
    EXPECT_EQ(sorted(page.ngrams_2), ngrams_of(r.tokens, 2));
    EXPECT_EQ(sorted(page.ngrams_3), ngrams_of(r.tokens, 3));
  }
}

// Every code point up to U+2FFF and every number, mark and connector above it, each in its
// UTF-8 form (every code point makes the patterns' side take seconds).
const std::vector<std::string>& sample_characters() {
  static const std::vector<std::string> chars = [] {
    std::vector<std::string> out;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      const bool number_mark_or_connector =
          (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_N_MASK | U_GC_M_MASK | U_GC_PC_MASK)) != 0;
      if (c >= 0x3000 && !number_mark_or_connector) continue;
      std::string ch;
      platform::append_utf8(ch, c);
      out.push_back(std::move(ch));
    }
    return out;
  }();
  return chars;
}

// The scanners against the patterns they stand for, over a text that holds the sample
// characters between ASCII letters and beside an address.
TEST(WordClass, ScannersAgreeWithTheirPatternsOnEveryCodePoint) {
  std::string text;
  for (const std::string& ch : sample_characters()) text += "a" + ch + "b c" + ch + "bob@x.org" + ch + "docs.example.org ";
  const auto word = platform::Regex::fixed(kWordPattern);
  std::vector<std::string_view> by_pattern;
  for (const auto& m : word.find_all(text)) by_pattern.push_back(m.text);
  EXPECT_EQ(find_words(text), by_pattern);
  EXPECT_EQ(count_words(text), by_pattern.size());
  EXPECT_EQ(page::count_keyword_words(text), by_pattern.size());

  const auto email = platform::Regex::fixed(R"(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Z|a-z]{2,}\b)");
  const auto domain = platform::Regex::fixed(R"(\b([a-z0-9]+(-[a-z0-9]+)*\.)+[a-z]{2,}\b)");
  EXPECT_EQ(semantic::blank_email_addresses(text), email.replace_all(text, " "));
  EXPECT_EQ(semantic::blank_domain_names(text), domain.replace_all(text, " "));
}

// The numeric patterns of the internationalization analyzer take exactly the decimal
// digits for \d and the word class for \b: c + "-1-2" is a date, c alone a number, when c
// is a digit; "USD" between two c is a currency code when c is no word character.
TEST(WordClass, NumericPatternsFollowTheClasses) {
  std::string dates, numbers, codes;
  std::vector<std::string> want_dates, want_numbers, want_codes;
  for (const std::string& ch : sample_characters()) {
    std::size_t at = 0;
    const char32_t c = platform::next_code_point(ch, at);
    dates += " " + ch + "-1-2";
    numbers += " " + ch;
    codes += ch + "USD" + ch + " ";
    if (platform::is_decimal_digit(c)) {
      want_dates.push_back(ch + "-1-2");
      want_numbers.push_back(ch);
    }
    const bool sign = ch == "$" || ch == "€" || ch == "£" || ch == "¥";
    if (sign) want_codes.push_back(ch);
    if (!platform::is_word_char(c)) want_codes.push_back("USD");
    if (sign) want_codes.push_back(ch);
  }
  const auto texts = [](const platform::Regex& re, const std::string& subject) {
    std::vector<std::string> out;
    for (const auto& m : re.find_all(subject)) out.emplace_back(m.text);
    return out;
  };
  EXPECT_EQ(texts(date_pattern(), dates), want_dates);
  EXPECT_EQ(texts(number_pattern(), numbers), want_numbers);
  EXPECT_EQ(texts(currency_pattern(), codes), want_codes);
}

}  // namespace
}  // namespace corvane::seo_analyzer::analyzers
