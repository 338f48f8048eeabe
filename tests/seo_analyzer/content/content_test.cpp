// The content analyzer: text checks over content texts, ratio and readability over
// documents, the duplicate check over texts with paragraph breaks, and the order of a
// page with some of each finding.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "content_helpers.hpp"
#include "platform/regex.hpp"
#include "seo_analyzer/analyzers/content.hpp"
#include "seo_analyzer/semantic/keyword_analyzer.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

using testing::doc;
using testing::Expected;
using testing::issues_equal;
using testing::issues_exclude;
using testing::issues_include;
using testing::url;

std::string words(std::size_t n, const std::string& word = "word") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i ? " " : "") + word;
  return out;
}

TEST(ContentAnalyzer, TextChecks) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Expected> include;
    std::vector<Expected> exclude;
  };
  const std::string snippet10 = words(10) + "...";
  const Case cases[] = {
      {"exactly_300_words", words(300), {}, {{"content.too_short", {}}}},
      {"299_words", words(299), {{"content.too_short", {{"count", "299"}, {"min", "300"}}}}, {}},
      {"four_word_sentence", words(300) + ". The cat sat down.",
       {{"content.short_sentence", {{"sentence", "The cat sat down."}, {"count", "4"}}}}, {}},
      {"five_word_sentence", words(300) + ". The cat sat down today.", {}, {{"content.short_sentence", {}}}},
      {"one_word_sentence", words(300) + ". Hello!", {}, {{"content.short_sentence", {}}}},
      {"domain_like_ending", words(300) + ". See it at www.", {}, {{"content.short_sentence", {}}}},
      {"digit_touching_letters", words(300) + ". We sell covid19 tests.",
       {{"content.short_sentence", {{"sentence", "We sell covid19 tests."}, {"count", "3"}}}}, {}},
      {"paragraph_150_words", words(150) + "\n\n" + words(150), {}, {{"content.long_paragraph", {}}}},
      {"paragraph_151_words", words(151) + "\n\n" + words(150),
       {{"content.long_paragraph", {{"count", "151"}, {"max", "150"}, {"snippet", snippet10}}}}, {}},
      {"snippet_cut_at_character", std::string(49, 'a') + "\xc3\xa9 " + words(151),
       {{"content.long_paragraph", {{"count", "151"}, {"max", "150"}, {"snippet", std::string(49, 'a') + "..."}}}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto issues = check_content_length(CONTENT_ANALYZER_DEFAULTS, c.text);
    EXPECT_TRUE(issues_include(issues, c.include));
    EXPECT_TRUE(issues_exclude(issues, c.exclude));
  }
}

TEST(ContentAnalyzer, Words) {
  EXPECT_EQ(count_words("naïve café covid19 snake_case don't"), 2u);  // "don", "t"
  EXPECT_EQ(count_words("We sell covid19 tests."), 3u);
  EXPECT_EQ(count_words(""), 0u);
}

// The scanners stand in for the two fixed patterns; they must find the same matches.
TEST(ContentAnalyzer, ScannersAgreeWithPatterns) {
  const auto word = platform::Regex::fixed(kWordPattern);
  const auto sentence = platform::Regex::fixed(kSentencePattern);
  const char* texts[] = {
      "",
      "The cat sat down. Then it left!",
      "naïve café covid19 snake_case don't x-ray e\xcc\x81t\xc3\xa9 Ωmega word\xe2\x80\xbfjoined",
      "3.5 percent... really?! yes",
      "...leading terminators. trailing text without one",
      "mixed\xe4\xb8\xadtext and 12abc abc12 _abc abc_ a\xff b \xe2\x80",
      "!!!",
      "One.Two.Three.",
      "Term x\xC2\xB2 here. H\xE2\x82\x82O \xC2\xBC" "bob \xC2\xBD" "a \xE2\x91\xA0" "b. \xE2\x85\xAB" "docs abc\xD9\xA3 x.",
  };
  // Terminators at every place of an eight-byte block and across blocks, beside
  // non-ASCII letters and digits; words ending in "e" at block edges.
  std::vector<std::string> long_texts;
  for (int k = 0; k < 17; ++k) {
    long_texts.push_back(std::string(static_cast<std::size_t>(k), 'a') + ". Bee caf\xc3\xa9 tree" +
                         std::string(static_cast<std::size_t>(k % 9), '!') + "one two3 e?" + std::string(20, 'x') +
                         "?" + std::string(static_cast<std::size_t>(k), 'e') + " end");
    // Numbers that end words ("²", "¼") right after runs of letters of every length.
    long_texts.push_back(std::string(static_cast<std::size_t>(k), 'e') + "\xc2\xb2 " +
                         std::string(static_cast<std::size_t>(k), 'y') + "\xc2\xbc" "ab.");
  }
  std::vector<const char*> all(std::begin(texts), std::end(texts));
  for (const auto& t : long_texts) all.push_back(t.c_str());
  for (const char* t : all) {
    SCOPED_TRACE(t);
    std::vector<std::string_view> words_by_pattern, sentences_by_pattern;
    for (const auto& m : word.find_all(t)) words_by_pattern.push_back(m.text);
    for (const auto& m : sentence.find_all(t)) sentences_by_pattern.push_back(m.text);
    EXPECT_EQ(find_words(t), words_by_pattern);
    EXPECT_EQ(find_sentences(t), sentences_by_pattern);
  }
}

TEST(ContentAnalyzer, ReportableSentences) {
  struct Case {
    const char* sentence;
    bool reportable;
  };
  const Case cases[] = {
      {" The cat sat. ", true}, {"Hello.", false},         {"See it at www.", false},
      {"Visit us at example.com", false}, {"Made by human.", false}, {"Go to github.", false},
      {"Two words", true},       {"Ends in .COM", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    EXPECT_EQ(semantic::looks_like_prose(c.sentence), c.reportable);
  }
}

TEST(ContentAnalyzer, ReadingEase) {
  EXPECT_DOUBLE_EQ(flesch_reading_ease("The cat sat on the mat."), 206.835 - 1.015 * 6 - 84.6 * 1.0);
  // "ease": runs "ea" and "e", one less for the final e.
  EXPECT_DOUBLE_EQ(flesch_reading_ease("Ease."), 206.835 - 1.015 - 84.6);
  EXPECT_DOUBLE_EQ(flesch_reading_ease("no terminator here"), 0.0);
  EXPECT_DOUBLE_EQ(flesch_reading_ease("..."), 0.0);
}

// Reading ease from the pattern's words and sentences, with syllables counted by the rule
// (vowel runs, one less for a final "e", at least one).
TEST(ContentAnalyzer, ReadingEaseOverPatternWords) {
  const auto word = platform::Regex::fixed(kWordPattern);
  const auto sentence = platform::Regex::fixed(kSentencePattern);
  const auto syllables = [](std::string_view w) {
    std::size_t runs = 0;
    for (std::size_t i = 0; i < w.size(); ++i) {
      const bool vowel = std::string_view("aeiouyAEIOUY").find(w[i]) != std::string_view::npos;
      const bool after_vowel = i > 0 && std::string_view("aeiouyAEIOUY").find(w[i - 1]) != std::string_view::npos;
      if (vowel && !after_vowel) ++runs;
    }
    if ((w.back() == 'e' || w.back() == 'E') && runs > 0) --runs;
    return std::max<std::size_t>(runs, 1);
  };
  const char* texts[] = {
      "Queueing theory, rhythm and strength. Bee! Tree? Are you sure",
      "naïve café covid19 snake_case don't x-ray e\xcc\x81t\xc3\xa9 Ωmega word\xe2\x80\xbfjoined. Fine.",
      "mixed\xe4\xb8\xadtext and 12abc abc12 _abc abc_ a\xff b \xe2\x80 done.",
      "Yesterday EYE aye. The END.",
      "Seventeen bytes e. Queue\xc3\xa9 x-ray, tree? Twelve eleven three! Oneone twotwo threee. Eee aaa yyy.",
      // Runs of letters over several eight-byte blocks, vowel runs across their edges, a
      // long run glued to a digit, an underscore or another script.
      "Aaaaaaaaeeeeeeeeiiii rhythmsrhythmsrhythms queueingQUEUEINGqueueing strengthsstrengthse. "
      "abcdefghij1 abcdefghijklm_ abcdefghijk\xc3\xa9 xxxxxxxyaeiouyxxxxxxxxxxxxxxxxxxxxxxxe! Y yY Ye.",
      // Numbers that end words: "²", "₂", "¼", "½", "①", "Ⅻ".
      "Term x\xc2\xb2 here. H\xe2\x82\x82O \xc2\xbc" "bob \xc2\xbd" "a \xe2\x91\xa0" "b. \xe2\x85\xab" "docs "
      "eeeeeeee\xc2\xb2 queueing\xc2\xbc" "done.",
  };
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    double words = 0, syl = 0;
    for (const auto& m : word.find_all(t)) {
      ++words;
      syl += static_cast<double>(syllables(m.text));
    }
    const double sentences = static_cast<double>(sentence.find_all(t).size());
    EXPECT_DOUBLE_EQ(flesch_reading_ease(t), 206.835 - 1.015 * (words / sentences) - 84.6 * (syl / words));
  }
}

TEST(ContentAnalyzer, Duplicates) {
  const std::string p(101, 'x');
  const std::string short_p(100, 'y');
  EXPECT_TRUE(issues_equal(check_duplicate_paragraphs(p + "\n\nother\n\n " + p + " \n\n" + p),
                           {{"content.duplicate", {{"pos1", "1"}, {"pos2", "3"}}},
                            {"content.duplicate", {{"pos1", "1"}, {"pos2", "4"}}}}));
  EXPECT_TRUE(check_duplicate_paragraphs(short_p + "\n\n" + short_p).empty());
  EXPECT_TRUE(check_duplicate_paragraphs(p).empty());
}

TEST(ContentAnalyzer, ContentText) {
  struct Case {
    const char* name;
    const char* html;
    const char* text;
  };
  const Case cases[] = {
      {"nested_selected_twice", "<body><article><p>one two</p></article></body>", "one two one two"},
      {"excluded_subtrees", "<body><p>a <code>b</code> <script>x()</script>c</p></body>", "a c"},
      {"body_when_nothing_selected", "<body><div>just\n  text</div><span>here</span></body>", "just text here"},
      {"class_content", "<body><div class=\"content\">in</div><div>out</div></body>", "in"},
      {"empty", "<body></body>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(semantic::extract_content_text(doc(c.html)), c.text);
  }
}

// A document whose content text is `text` and whose serialisation is exactly
// `html_bytes` long, padded through an attribute that holds no content text.
platform::HtmlDocument sized_page(const std::string& text, std::size_t html_bytes) {
  std::string pad;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto html = "<html><head></head><body data-pad=\"" + pad + "\"><p>" + text + "</p></body></html>";
    auto d = doc(html);
    const std::size_t size = d.serialize().size();
    if (size == html_bytes) return d;
    EXPECT_LT(size, html_bytes);
    pad.append(html_bytes - size, 'x');
  }
  ADD_FAILURE() << "could not size the page";
  return doc("");
}

TEST(ContentAnalyzer, TextToHtmlRatio) {
  struct Case {
    const char* name;
    std::size_t text_bytes, html_bytes;
    std::vector<Expected> include;
    std::vector<Expected> exclude;
  };
  const Case cases[] = {
      {"exactly_the_minimum", 300, 1000, {}, {{"content.low_density", {}}}},
      {"below_the_minimum", 299, 1000, {{"content.low_density", {{"density", "29.9"}, {"min", "30.0"}}}}, {}},
      {"one_decimal", 1234, 10000, {{"content.low_density", {{"density", "12.3"}, {"min", "30.0"}}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text(c.text_bytes, 'z');
    auto document = sized_page(text, c.html_bytes);
    ContentAnalyzer analyzer;
    const auto issues = analyzer.analyze(document, url("https://example.com/"));
    EXPECT_TRUE(issues_include(issues, c.include));
    EXPECT_TRUE(issues_exclude(issues, c.exclude));
    ASSERT_TRUE(analyzer.text_html_ratio.has_value());
    EXPECT_DOUBLE_EQ(*analyzer.text_html_ratio, static_cast<double>(c.text_bytes) / static_cast<double>(c.html_bytes));
  }
}

TEST(ContentAnalyzer, EmptyPageAndOrder) {
  ContentAnalyzer empty;
  auto blank = doc("<html><body><div></div></body></html>");
  EXPECT_TRUE(issues_equal(empty.analyze(blank, url("https://example.com/")),
                           {{"content.too_short", {{"count", "0"}, {"min", "300"}}},
                            {"content.low_density", {{"density", "0.0"}, {"min", "30.0"}}},
                            {"content.low_readability", {{"score", "0.0"}}}}));

  // Some of each finding a document can carry; the long paragraph is the whole text.
  const std::string text = words(200, "communication") + ". The cat sat down.";
  auto page = doc("<html><body><p>" + text + "</p><script>" + std::string(20000, ' ') + "x()</script></body></html>");
  ContentAnalyzer analyzer;
  const auto issues = analyzer.analyze(page, url("https://example.com/"));
  ASSERT_EQ(issues.size(), 5u) << testing::describe(issues);
  EXPECT_EQ(testing::keys_of(issues),
            (std::vector<std::string>{"content.too_short", "content.short_sentence", "content.long_paragraph",
                                      "content.low_density", "content.low_readability"}));
  EXPECT_EQ(analyzer.word_count, 204u);
}

}  // namespace
}  // namespace corvane::seo_analyzer::analyzers
