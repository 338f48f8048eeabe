#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include "platform/regex.hpp"
#include "platform/unicode.hpp"

namespace corvane::platform {
namespace {

std::vector<std::string> texts(const std::vector<Match>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.emplace_back(m.str());
  return out;
}

std::vector<std::pair<std::size_t, std::size_t>> spans(const std::vector<Match>& ms) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (const auto& m : ms) out.emplace_back(m.begin, m.end);
  return out;
}

Regex must(std::string_view pattern, RegexFlags flags = {}) {
  auto re = Regex::compile(pattern, flags);
  EXPECT_TRUE(re.has_value()) << (re ? "" : re.error().display());
  return re ? *re : Regex::fixed("(?!)");
}

// The program's own patterns, and the subjects they meet, with every non-overlapping
// match from left to right.
struct PatternCase {
  const char* name;
  const char* pattern;
  RegexFlags flags;
  std::string subject;
  std::vector<std::string> matches;
};

const PatternCase kPatternCases[] = {
    // Words: ASCII letter runs between Unicode word boundaries.
    {"word_unicode_boundary", R"(\b[a-zA-Z]+\b)", {}, "café au lait", {"au", "lait"}},
    {"word_contraction_and_number", R"(\b[a-zA-Z]+\b)", {}, "Hello, world It's 2024", {"Hello", "world", "It", "s"}},
    {"word_glued_to_digits_or_underscore", R"(\b[a-zA-Z]+\b)", {}, "abc123 foo_bar x", {"x"}},
    {"word_non_latin_script", R"(\b[a-zA-Z]+\b)", {}, "Привет мир ok", {"ok"}},
    {"word_combining_mark_is_word_char", R"(\b[a-zA-Z]+\b)", {}, "cafe\xCC\x81 ok", {"ok"}},
    // Numbers other than decimal digits are no word characters: they end a word.
    {"word_other_numbers_are_boundaries", R"(\b[a-zA-Z]+\b)", {}, "x² m² H₂O ¼bob ½ ①a Ⅻdocs", {"x", "m", "H", "O", "bob", "a", "docs"}},
    {"digits_of_every_script_only", R"(\d+)", {}, "٣4 ²5 ① ₂", {"٣4", "5"}},
    // Sentences: line breaks belong to a sentence; trailing text is none.
    {"sentence_split", "[^.!?]+[.!?]", {}, "Pi is 3.5 now! Two\nlines? tail", {"Pi is 3.", "5 now!", " Two\nlines?"}},
    // XML sniffing on a trimmed body: `^` is the start of the text, never of a line.
    {"xml_sniff_rss", R"(^\s*<(\?xml-stylesheet|rss|feed|sitemap|urlset))", {}, "<rss version=\"2.0\">", {"<rss"}},
    {"xml_sniff_prefix_sitemapindex", R"(^\s*<(\?xml-stylesheet|rss|feed|sitemap|urlset))", {}, "<sitemapindex>", {"<sitemap"}},
    {"xml_sniff_stylesheet", R"(^\s*<(\?xml-stylesheet|rss|feed|sitemap|urlset))", {}, "<?xml-stylesheet href=\"a\"?>", {"<?xml-stylesheet"}},
    {"xml_sniff_not_on_second_line", R"(^\s*<(\?xml-stylesheet|rss|feed|sitemap|urlset))", {}, "<html>\n<rss>", {}},
    {"xml_sniff_html", R"(^\s*<(\?xml-stylesheet|rss|feed|sitemap|urlset))", {}, "<!DOCTYPE html><html>", {}},
    // Digits-only token test: `$` is the end of the text, not before a final line feed.
    {"digits_only", R"(^\d+$)", {}, "2024", {"2024"}},
    {"digits_only_other_script", R"(^\d+$)", {}, "\xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA4", {"\xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA4"}},
    {"digits_only_final_newline", R"(^\d+$)", {}, "2024\n", {}},
    {"digits_only_mixed", R"(^\d+$)", {}, "covid19", {}},
    {"multiline_flag_gives_line_anchors", R"((?m)^\d+$)", {}, "12\nab\n34", {"12", "34"}},
    {"multiline_group_scope_ends", "(?m:a$)\nb$", {}, "a\nb\n", {}},
    {"multiline_group_scope", "(?m:a$)\nb$", {}, "a\nb", {"a\nb"}},
    {"multiline_turned_off_inline", "(?m)a$(?-m)|b$", {}, "a\nb\n", {"a"}},
    // Unicode classes.
    {"digit_arabic_indic", R"(\d+)", {}, "x\xD9\xA3\xD9\xA4y", {"\xD9\xA3\xD9\xA4"}},
    {"space_em_space", R"(eval\s*\()", {}, "eval\xE2\x80\x83(x)", {"eval\xE2\x80\x83("}},
    {"space_class_alone", R"(\s)", {}, "a\xE2\x80\x83" "b\xC2\xA0" "c", {"\xE2\x80\x83", "\xC2\xA0"}},
    {"non_word_keeps_letters_numbers", R"([^\p{L}\p{N}\s_-])", {}, "Don't e-mail_ 5€ 東京!", {"'", "€", "!"}},
    {"non_word_drops_combining_mark", R"([^\p{L}\p{N}\s_-])", {}, "e\xCC\x81t", {"\xCC\x81"}},
    // Text clean-up patterns.
    {"url_lower_scheme", R"(https?://[^\s]+)", {}, "see https://a.b/c?d and HTTP://x.y", {"https://a.b/c?d"}},
    {"email", R"(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Z|a-z]{2,}\b)", {}, "mail jo.e+x@ex-ample.co.uk now", {"jo.e+x@ex-ample.co.uk"}},
    {"domain_lower_only", R"(\b([a-z0-9]+(-[a-z0-9]+)*\.)+[a-z]{2,}\b)", {}, "my-site.example.com or Example.COM", {"my-site.example.com"}},
    // Internationalisation.
    {"date_forms", R"(\d{1,4}[-/\.]\d{1,2}[-/\.]\d{1,4})", {}, "2024-01-15, 15/01/2024 and 1.2.3", {"2024-01-15", "15/01/2024", "1.2.3"}},
    {"date_three_digit_month", R"(\d{1,4}[-/\.]\d{1,2}[-/\.]\d{1,4})", {}, "2024-001-15", {}},
    {"date_other_script", R"(\d{1,4}[-/\.]\d{1,2}[-/\.]\d{1,4})", {}, "\xD9\xA1-\xD9\xA2-\xD9\xA3", {"\xD9\xA1-\xD9\xA2-\xD9\xA3"}},
    {"currency_sign_and_code", R"([\$€£¥]|\b(USD|EUR|GBP|JPY)\b)", {}, "$20, 20 EUR, EURO, eur, ¥5", {"$", "EUR", "¥"}},
    {"number_grouped", R"(\d{1,3}(?:[,\.]\d{3})*(?:\.\d+)?)", {}, "1,234,567.89", {"1,234,567.89"}},
    {"number_ungrouped", R"(\d{1,3}(?:[,\.]\d{3})*(?:\.\d+)?)", {}, "12345", {"123", "45"}},
    // CSS.
    {"important_exact", "!important", {}, "a{b:c !important; d:e !IMPORTANT; f:g ! important}", {"!important"}},
    {"vendor_prefixes", "(-webkit-|-moz-|-ms-|-o-)", {}, "-webkit-x -moz-y -o-z", {"-webkit-", "-moz-", "-o-"}},
    {"colours", R"(#[0-9a-fA-F]{6}|#[0-9a-fA-F]{3}|rgb\(\s*\d+\s*,\s*\d+\s*,\s*\d+\s*\)|rgba\(\s*\d+\s*,\s*\d+\s*,\s*\d+\s*,\s*[\d.]+\s*\))", {},
     "#FFF #fff #a1b2c3d4 rgb(1, 2,3) rgba( 1,2,3, 0.5 )", {"#FFF", "#fff", "#a1b2c3", "rgb(1, 2,3)", "rgba( 1,2,3, 0.5 )"}},
    {"units", R"(\b\d+(\.\d+)?(px|em|rem|vh|vw|%|pt|pc|in|cm|mm|ex|ch)\b)", {}, "margin: 1.5rem 10px; width: 50%;", {"1.5rem", "10px"}},
    {"unit_percent_before_word", R"(\b\d+(\.\d+)?(px|em|rem|vh|vw|%|pt|pc|in|cm|mm|ex|ch)\b)", {}, "50%x", {"50%"}},
    // Mobile.
    {"media_rule", R"(@media[^{]+\{)", {}, "@media (min-width: 768px) { a{} } @media print{", {"@media (min-width: 768px) {", "@media print{"}},
    {"font_size", R"(font-size:\s*(\d+)(px|em|rem|%))", {}, "font-size: 12px; font-size:1.5em", {"font-size: 12px"}},
    {"style_size_inside_longer_name", R"((width|height):\s*(\d+)px)", {}, "min-height: 50px;width:3px", {"height: 50px", "width:3px"}},
    // Performance and JavaScript.
    {"cache_busting", R"(\.(js|css|png|jpg|gif)\?v=|\.(js|css|png|jpg|gif)\.[a-f0-9]{8,}\.)", {}, "a.js?v=3 b.css.0123abcd.css c.png", {".js?v=", ".css.0123abcd."}},
    {"inline_handler_case_sensitive", "on(click|load|submit|change|keyup|keydown|mouseover|mouseout)", {}, "onclick onClick onmouseout", {"onclick", "onmouseout"}},
    {"console_calls", R"(console\.(log|debug|info|warn|error))", {}, "console.log(1);console.trace();console.error(2)", {"console.log", "console.error"}},
    {"document_write", R"(document\.write)", {}, "document.writeln(x)", {"document.write"}},
    // Markdown links of llms.txt.
    {"llms_links", R"(\[([^\]]*)\]\(([^)\s]+)[^)]*\))", {}, "[Docs](/docs \"Title\") and [](x) but [a]( /y)", {"[Docs](/docs \"Title\")", "[](x)"}},
    // Segment rules: unanchored search over the URL text.
    {"segment_unanchored", "/blog/", {}, "https://example.com/en/blog/post", {"/blog/"}},
    {"segment_anchored", R"(^https://example\.com/$)", {}, "https://example.com/", {"https://example.com/"}},
    // Syntax features.
    {"class_set_operation", "[a-z&&[^aeiou]]+", {}, "aebcdi", {"bcd"}},
    {"escaped_and_class_dollar_are_literal", R"(\$\d+|[$]x)", {}, "$12 $x", {"$12", "$x"}},
    {"quoted_dollar_is_literal", R"(\Qa$\E)", {}, "a$", {"a$"}},
    {"case_insensitive_flag", "straße|é", {.case_insensitive = true}, "STRASSE É", {"STRASSE", "É"}},
    {"case_insensitive_inline_and_off", "(?i)a(?-i)b", {}, "Ab AB", {"Ab"}},
    {"extended_flag", "a b  # comment with [ and $\n c$", {.extended = true}, "abc", {"abc"}},
    {"extended_comment_dollar_not_anchor", "a # $\n", {.extended = true}, "aa", {"a", "a"}},
};

TEST(RegexPatterns, MatchAsTheProgramExpects) {
  for (const auto& c : kPatternCases) {
    SCOPED_TRACE(c.name);
    auto re = Regex::compile(c.pattern, c.flags);
    ASSERT_TRUE(re.has_value()) << re.error().display();
    EXPECT_EQ(texts(re->find_all(c.subject)), c.matches);
    EXPECT_EQ(re->is_match(c.subject), !c.matches.empty());
    EXPECT_EQ(re->count(c.subject), c.matches.size());
  }
}

TEST(RegexCaptures, GroupsThatDidNotTakePartAreAbsent) {
  const Regex viewport = must(
      R"(width=(?:device-width|(\d+))|initial-scale=([0-9.]+)|maximum-scale=([0-9.]+)|user-scalable=(no|0))");
  EXPECT_EQ(viewport.group_count(), 4u);
  const auto all = viewport.captures_all("width=device-width, initial-scale=1.0, width=300, user-scalable=no");
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].size(), 5u);
  EXPECT_EQ(all[0].group(0), "width=device-width");
  for (std::size_t g = 1; g <= 4; ++g) EXPECT_FALSE(all[0].group(g).has_value()) << g;
  EXPECT_EQ(all[1].group(2), "1.0");
  EXPECT_FALSE(all[1].group(1).has_value());
  EXPECT_EQ(all[2].group(1), "300");
  EXPECT_EQ(all[3].group(4), "no");
  EXPECT_FALSE(all[3].group(5).has_value());  // out of range

  // An optional group that matched nothing took part; one that was skipped did not.
  const Regex opt = must("a(b*)(c)?");
  const auto caps = opt.captures("a");
  ASSERT_TRUE(caps.has_value());
  EXPECT_EQ(caps->group(1), "");
  EXPECT_FALSE(caps->group(2).has_value());
}

TEST(RegexCaptures, VerboseCaseInsensitiveLocationPattern) {
  const Regex js = must(R"(
      (?:window\.|document\.)?      # optional owner
      location (?:\.href)? \s*
      (?:
          = \s* ["'] ([^"']+) ["']                                # assignment
        | \. (?:replace|assign) \s* \( \s* ["'] ([^"']+) ["'] \s* \)  # call
      ))",
                        {.case_insensitive = true, .extended = true});
  const auto all = js.captures_all(
      "window.location.href = '/a'; Document.Location.Replace( \"/b\" ); location='';");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].group(1), "/a");
  EXPECT_FALSE(all[0].group(2).has_value());
  EXPECT_FALSE(all[1].group(1).has_value());
  EXPECT_EQ(all[1].group(2), "/b");
  EXPECT_EQ(all[1].whole().begin, 29u);
}

TEST(RegexCaptures, NamedGroupsInBothSpellingsKeepNumbering) {
  const Regex re = must(R"((?P<year>\d{4})-(\d{2})-(?<day>\d{2}))");
  EXPECT_EQ(re.group_count(), 3u);
  const auto caps = re.captures("on 2024-01-15");
  ASSERT_TRUE(caps.has_value());
  EXPECT_EQ(caps->named("year"), "2024");
  EXPECT_EQ(caps->group(2), "01");  // the unnamed group still captures
  EXPECT_EQ(caps->named("day"), "15");
  EXPECT_EQ(caps->group(3), "15");
  EXPECT_FALSE(caps->named("month").has_value());
  EXPECT_EQ(caps->group_match(1)->begin, 3u);

  // Back-references by name and number; one name on two alternatives.
  EXPECT_TRUE(must(R"((?P<q>['"])x(?P=q))").is_match("'x'"));
  EXPECT_FALSE(must(R"((?<q>['"])x\k<q>)").is_match("'x\""));
  EXPECT_TRUE(must(R"((?<a>\d)-(\d)\2)").is_match("1-22"));
  const auto alt = must("(?<v>a)|(?<v>b)").captures("b");
  ASSERT_TRUE(alt.has_value());
  EXPECT_EQ(alt->named("v"), "b");
}

TEST(RegexFindAll, EmptyMatchesStepOneCharacter) {
  struct Case {
    const char* name;
    const char* pattern;
    std::string subject;
    std::vector<std::pair<std::size_t, std::size_t>> spans;
  };
  const Case cases[] = {
      {"star_skips_empty_after_match", "a*", "baaa", {{0, 0}, {1, 4}}},
      {"star_between_matches", "a*", "aba", {{0, 1}, {2, 3}}},
      {"empty_pattern_steps_by_character", "", "é1", {{0, 0}, {2, 2}, {3, 3}}},
      {"word_boundaries", R"(\b)", "ab cd", {{0, 0}, {2, 2}, {3, 3}, {5, 5}}},
      {"empty_subject", "x*", "", {{0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(spans(must(c.pattern).find_all(c.subject)), c.spans);
  }
  EXPECT_EQ(must("a*").replace_all("baaac", "-"), "-b-c-");
}

TEST(RegexFind, StartOffsetSeesTheTextBefore) {
  const std::string text = "ab cd";
  const Regex caret = must(R"(^\w+)");
  EXPECT_EQ(caret.find(text, 0)->str(), "ab");
  EXPECT_FALSE(caret.find(text, 3).has_value());  // ^ is the start of the text
  EXPECT_EQ(must(R"(\b\w)").find(text, 1)->begin, 3u);  // no boundary inside "ab"
  EXPECT_EQ(must(R"((?<=b) )").find(text, 2)->begin, 2u);
  EXPECT_FALSE(must("x*").find(text, 6).has_value());  // past the end
  EXPECT_EQ(must("x*").find(text, 5)->begin, 5u);

  const std::string accented = "é!";
  const auto m = must(".").find(accented, 1);  // inside é: moved to the next character
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->begin, 2u);
  EXPECT_EQ(m->str(), "!");
  EXPECT_EQ(must(R"(\w)").captures(text, 2)->whole().str(), "c");
}

TEST(RegexCompile, InvalidPatternsGiveTheEngineMessage) {
  struct Case {
    const char* name;
    std::string pattern;
    const char* message_part;
  };
  const Case cases[] = {
      {"unclosed_group", "(a", "end pattern with unmatched parenthesis"},
      {"unclosed_class", "[a-", "premature end of char-class"},
      {"bad_interval", "a{3,1}", "upper is smaller than lower"},
      {"unknown_name", R"((?<n>a)\k<m>)", "undefined name <m> reference"},
      {"nothing_to_repeat", "*a", "target of repeat operator is not specified"},
      {"pattern_not_utf8", "a\xff", "pattern is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto re = Regex::compile(c.pattern);
    ASSERT_FALSE(re.has_value());
    EXPECT_EQ(re.error().pattern, c.pattern);
    EXPECT_NE(re.error().message.find(c.message_part), std::string::npos) << re.error().message;
    EXPECT_EQ(re.error().display(), "invalid regular expression '" + c.pattern + "': " + re.error().message);
  }
  // A matcher, not a regex: libonig exports its own regcomp/regexec, which shadow the C
  // library's POSIX functions that gtest's regex matching calls.
  EXPECT_DEATH(Regex::fixed("(unclosed"),
               testing::HasSubstr("built-in invalid regular expression '(unclosed': end pattern"));
}

TEST(RegexSubject, InvalidUtf8IsMatchedSafely) {
  // Each stray byte counts as one non-word character at its own offset.
  const std::string text = "ab\xff" "cd\xe2\x82";
  const Regex word = must(R"(\w+)");
  const auto ms = word.find_all(text);
  EXPECT_EQ(spans(ms), (std::vector<std::pair<std::size_t, std::size_t>>{{0, 2}, {3, 5}}));
  EXPECT_EQ(ms[1].str().data(), text.data() + 3);  // views borrow from the caller's text
  EXPECT_EQ(spans(must(".").find_all("\xc3(")), (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {1, 2}}));
  EXPECT_EQ(must(R"(\W)").replace_all(text, "_"), "ab_cd__");
  EXPECT_EQ(must("\\x{1A}").find_all("\xed\xa0\x80").size(), 3u);  // a surrogate: three stray bytes
  EXPECT_EQ(must("é").find("\xc3\xa9\xc3")->begin, 0u);
}

TEST(RegexSubject, OneMegabyteSubject) {
  std::string text;
  std::size_t lines = 0;
  for (; text.size() < (1u << 20); ++lines) text += "Lorem ipsum dolor, sit amet café 42\n";
  EXPECT_EQ(must(R"(\b[a-zA-Z]+\b)").count(text), lines * 5);
  EXPECT_EQ(must("[^.!?]+[.!?]").count(text), 0u);  // no terminator anywhere
  const std::string cleaned = must(R"([^\p{L}\p{N}\s_-])").replace_all(text, " ");
  EXPECT_EQ(cleaned.size(), text.size());
  EXPECT_EQ(must(R"(\d+$)").count(text), 0u);  // the text ends with a line feed
  EXPECT_EQ(must(R"((?m)\d+$)").count(text), lines);
  std::string nested(1u << 20, '(');
  EXPECT_FALSE(Regex::compile(nested).has_value());
}

TEST(RegexThreads, OneCompiledPatternOnManyThreads) {
  const Regex word = must(R"(\b(?<w>[a-zA-Z]+)\b)");
  const Regex copy = word;  // copies share the compiled pattern
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // First use of a function-local constant from several threads at once.
      static const Regex kDigits = Regex::fixed(R"(\d+)");
      std::string text;
      for (int i = 0; i < 200 + t; ++i) text += "word" + std::to_string(i) + " café ok ";
      for (int round = 0; round < 50; ++round) {
        const Regex& re = (round % 2 == 0) ? word : copy;
        const auto all = re.captures_all(text);
        if (all.size() != static_cast<std::size_t>(200 + t)) ++failures;
        if (all.empty() || all.back().named("w") != "ok") ++failures;
        if (kDigits.count(text) != static_cast<std::size_t>(200 + t)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(copy.pattern(), word.pattern());
}

TEST(RegexReplace, ReplacementIsLiteral) {
  const Regex non_word = must(R"([^\p{L}\p{N}\s_-])");
  EXPECT_EQ(non_word.replace_all("Don't stop!", " "), "Don t stop ");
  EXPECT_EQ(must(R"((\d+))").replace_all("a1b22", "$1\\0"), "a$1\\0b$1\\0");
  EXPECT_EQ(must("x").replace_all("", "y"), "");
}

// Word characters are letters, marks, decimal digits and connector punctuation (general
// categories L, M, Nd, Pc) and digits are Nd: is_word_char, and the engine's \w, \W, \b, \d
// and \D in every form, follow ICU's categories for every code point. was: the engine's own
// \w, which also took the other numbers "²", "¼", "½", "₂", "①" and "Ⅻ" (and lagged ICU's
// Unicode version for both classes).
TEST(RegexWordCharacters, LettersMarksDecimalDigitsAndConnectors) {
  constexpr struct {
    const char* name;
    char32_t c;
    bool word;
    bool digit;
  } kCases[] = {
      {"superscript_two", U'\u00B2', false, false},   {"vulgar_quarter", U'\u00BC', false, false},
      {"vulgar_half", U'\u00BD', false, false},       {"subscript_two", U'\u2082', false, false},
      {"circled_one", U'\u2460', false, false},       {"roman_twelve", U'\u216B', false, false},
      {"circled_letter_a", U'\u24B6', false, false},  {"underscore", U'_', true, false},
      {"combining_acute", U'\u0301', true, false},    {"undertie", U'\u203F', true, false},
      {"arabic_indic_three", U'\u0663', true, true},  {"kawi_zero", U'\U00011F50', true, true},
      {"ascii_seven", U'7', true, true},              {"hyphen", U'-', false, false},
      {"nbsp", U'\u00A0', false, false},              {"euro_sign", U'\u20AC', false, false},
      {"past_unicode", char32_t{0x110000}, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_word_char(c.c), c.word);
    EXPECT_EQ(is_decimal_digit(c.c), c.digit);
  }

  // One text holding every scalar value once, and where each one starts.
  std::string all;
  std::vector<std::size_t> at;
  std::vector<char32_t> chars;
  std::size_t words = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;  // no UTF-8 form
    const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    const bool word = (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
    ASSERT_EQ(is_word_char(c), word) << std::hex << static_cast<std::uint32_t>(c);
    ASSERT_EQ(is_decimal_digit(c), (mask & U_GC_ND_MASK) != 0) << std::hex << static_cast<std::uint32_t>(c);
    words += word;
    at.push_back(all.size());
    chars.push_back(c);
    append_utf8(all, c);
  }
  EXPECT_GT(words, 100000u);

  // Each one-character pattern matches exactly the characters of its class.
  struct ClassPattern {
    const char* pattern;
    bool (*member)(char32_t);
    bool also_ignoring_case = false;  // (a bracket class ignoring case takes seconds here)
  };
  const ClassPattern patterns[] = {
      {R"(\w)", [](char32_t c) { return is_word_char(c); }, true},
      {R"([\w])", [](char32_t c) { return is_word_char(c); }},
      {R"([[:word:]])", [](char32_t c) { return is_word_char(c); }},
      {R"([^\W])", [](char32_t c) { return is_word_char(c); }},
      {R"(\W)", [](char32_t c) { return !is_word_char(c); }, true},
      {R"([\W])", [](char32_t c) { return !is_word_char(c); }},
      {R"([.\w-])", [](char32_t c) { return is_word_char(c) || c == '.' || c == '-'; }},
      {R"(\d)", [](char32_t c) { return is_decimal_digit(c); }, true},
      {R"([\d.])", [](char32_t c) { return is_decimal_digit(c) || c == '.'; }},
      {R"(\D)", [](char32_t c) { return !is_decimal_digit(c); }},
      {R"([^\d])", [](char32_t c) { return !is_decimal_digit(c); }},
  };
  for (const auto& p : patterns) {
    for (const bool ignore_case : {false, true}) {
      if (ignore_case && !p.also_ignoring_case) continue;
      SCOPED_TRACE(std::string(p.pattern) + (ignore_case ? " ignoring case" : ""));
      std::vector<std::size_t> expected;
      for (std::size_t k = 0; k < chars.size(); ++k)
        if (p.member(chars[k])) expected.push_back(at[k]);
      std::vector<std::size_t> found;
      for (const auto& m : must(p.pattern, {.case_insensitive = ignore_case}).find_all(all)) found.push_back(m.begin);
      EXPECT_EQ(found, expected);
    }
  }

  // Boundaries: "a" then each character then a space. \b falls after the "a" exactly when
  // the character is no word character; \B exactly when it is one.
  std::string glued;
  std::vector<std::size_t> boundary, no_boundary;
  for (const char32_t c : chars) {
    if (c == 'a') continue;  // "aa" would add the boundary after the second "a"
    glued.push_back('a');
    (is_word_char(c) ? no_boundary : boundary).push_back(glued.size());
    append_utf8(glued, c);
    glued.push_back(' ');
  }
  std::vector<std::size_t> found;
  for (const auto& m : must(R"((?<=a)\b)").find_all(glued)) found.push_back(m.begin);
  EXPECT_EQ(found, boundary);
  found.clear();
  for (const auto& m : must(R"((?<=a)\B)").find_all(glued)) found.push_back(m.begin);
  EXPECT_EQ(found, no_boundary);
}

}  // namespace
}  // namespace corvane::platform
