// The content analyzer: text checks over content texts, ratio and readability over
// documents, the duplicate check over texts with paragraph breaks, and the order of a
// page with some of each finding.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "content_helpers.hpp"
#include "platform/regex.hpp"
#include "platform/unicode.hpp"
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
    for (std::size_t limit = 0; limit < 4; ++limit)
      EXPECT_EQ(count_words_below(t, limit), std::min(limit, words_by_pattern.size()));
    // No text here ends in an address: prose is two matches of the pattern in the trimmed text.
    EXPECT_EQ(semantic::looks_like_prose(t), word.find_all(platform::trim_white_space(t)).size() >= 2);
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

// The sentence and paragraph findings among `issues`, described.
std::string text_findings(std::vector<WarningOutput> issues) {
  std::erase_if(issues, [](const WarningOutput& w) {
    return w.key != "content.short_sentence" && w.key != "content.long_paragraph";
  });
  return testing::describe(issues);
}

// The figures of a text as the word and sentence patterns find them, each word's syllables
// its vowel runs, one less for a final "e", at least one.
ContentTextFigures pattern_figures(std::string_view text) {
  static const auto word = platform::Regex::fixed(kWordPattern);
  static const auto sentence = platform::Regex::fixed(kSentencePattern);
  const auto syllables = [](std::string_view w) {
    const std::string_view vowels = "aeiouyAEIOUY";
    std::size_t runs = 0;
    for (std::size_t i = 0; i < w.size(); ++i)
      if (vowels.find(w[i]) != std::string_view::npos && (i == 0 || vowels.find(w[i - 1]) == std::string_view::npos))
        ++runs;
    if ((w.back() == 'e' || w.back() == 'E') && runs > 0) --runs;
    return std::max<std::size_t>(runs, 1);
  };
  ContentTextFigures figures{text.size(), 0, 0, sentence.find_all(text).size()};
  for (const auto& m : word.find_all(text)) {
    ++figures.words;
    figures.syllables += syllables(m.text);
  }
  return figures;
}

// The one scan of a text gives its words, their syllables and its sentences as the two
// patterns find them, on random texts: runs of letters of every length across blocks of
// eight and sixteen bytes, vowel runs at block edges, words glued to digits, "_" and
// letters that are not ASCII, and terminators alone, in runs and at either end.
TEST(ContentAnalyzer, TextFiguresAgreeWithPatternsOnRandomTexts) {
  constexpr std::string_view kLetters = "aeiouyAEIOUYbcdrstXZ";
  constexpr std::string_view kBetween[] = {" ", ".", "!?", "...", "7", "_", "\xc3\xa9", "\xc2\xb2", "-", "\xe2\x80\x83", "'", ". "};
  std::mt19937 rng(103);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int pieces = std::uniform_int_distribution<int>(0, 12)(rng);
    for (int k = 0; k < pieces; ++k) {
      const int letters = std::uniform_int_distribution<int>(0, 40)(rng);
      for (int l = 0; l < letters; ++l)
        text += kLetters[std::uniform_int_distribution<std::size_t>(0, kLetters.size() - 1)(rng)];
      text += kBetween[std::uniform_int_distribution<std::size_t>(0, std::size(kBetween) - 1)(rng)];
    }
    if (round % 2 && !text.empty()) text.pop_back();  // sometimes no separator at the end
    const ContentTextFigures expected = pattern_figures(text);
    const ContentTextFigures got = content_text_figures(text);
    ASSERT_EQ(got.words, expected.words) << text;
    ASSERT_EQ(got.syllables, expected.syllables) << text;
    ASSERT_EQ(got.sentences, expected.sentences) << text;
  }
}

// Long texts of prose as pages hold it, so that most of the text is read in 64-byte
// chunks: short words, pauses and sentence ends, with now and then a number, a word glued
// to "_" or to a letter that is not ASCII, a closing quote after a terminator and white
// space that is not ASCII. The figures are the patterns', and the short sentences and long
// paragraphs of the page are those of its text walked sentence by sentence.
TEST(ContentAnalyzer, LongProseAgreesWithThePatternsAndTheSentenceWalk) {
  constexpr std::string_view kLetters = "aeiouyAEbcdfhlmnrstTwe";
  constexpr std::string_view kPauses[] = {" ", " ", " ", " ", " ", ", ", ". ", ". ", "? ", "! ", "... ", ".\xE2\x80\x99 ",
                                          ".\" ", " 42 ", "_", "\xC3\xA9", "\xC2\xA0", ".", ".) ", "; ", "-", "?!"};
  std::mt19937 rng(1303);
  for (int round = 0; round < 1500; ++round) {
    std::string text;
    const std::size_t size = std::uniform_int_distribution<std::size_t>(60, 1500)(rng);
    // Mostly plain prose; every third text also the rarer pauses.
    const std::size_t pauses = round % 3 == 0 ? std::size(kPauses) : 11;
    while (text.size() < size) {
      const int letters = std::uniform_int_distribution<int>(1, 9)(rng);
      for (int l = 0; l < letters; ++l)
        text += kLetters[std::uniform_int_distribution<std::size_t>(0, kLetters.size() - 1)(rng)];
      text += kPauses[std::uniform_int_distribution<std::size_t>(0, pauses - 1)(rng)];
    }
    SCOPED_TRACE(text);
    const ContentTextFigures expected = pattern_figures(text);
    ASSERT_EQ(content_text_figures(text), expected);

    ContentAnalyzer analyzer;
    analyzer.min_word_count = 0;
    analyzer.min_sentence_words = static_cast<std::uint64_t>(round % 9);
    analyzer.max_paragraph_words = 40;
    const auto page = doc("<html><body><p>" + text + "</p></body></html>");
    ASSERT_EQ(text_findings(analyzer.analyze(page, url("https://example.com/"))),
              text_findings(check_content_length(analyzer, platform::collapse_white_space(text))));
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

// Only blocks whose trimmed size another block shares are looked up: the repeats are those
// of a map of every trimmed block of 101 bytes or more, on blocks of a few sizes around
// the limit that differ in one byte, repeat exactly, or repeat with white space around.
TEST(ContentAnalyzer, DuplicatesAreThoseOfEveryBlockLookedUp) {
  const auto reference = [](std::string_view text) {
    std::vector<Expected> out;
    std::unordered_map<std::string_view, std::size_t> first_seen;
    std::size_t number = 0;
    std::size_t pos = 0;
    while (true) {
      const std::size_t at = text.find("\n\n", pos);
      const std::string_view block = text.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos);
      ++number;
      const std::string_view trimmed = platform::trim_white_space(block);
      if (trimmed.size() >= 101) {
        const auto [it, inserted] = first_seen.emplace(trimmed, number);
        if (!inserted)
          out.push_back({"content.duplicate", {{"pos1", std::to_string(it->second)}, {"pos2", std::to_string(number)}}});
      }
      if (at == std::string_view::npos) return out;
      pos = at + 2;
    }
  };
  std::mt19937 rng(2061);
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> pool;
    for (int k = 0; k < 4; ++k) {
      std::string block(std::uniform_int_distribution<std::size_t>(99, 103)(rng), 'a');
      block[std::uniform_int_distribution<std::size_t>(0, block.size() - 1)(rng)] = static_cast<char>('b' + k);
      pool.push_back(block);
    }
    std::string text;
    const int blocks = std::uniform_int_distribution<int>(1, 12)(rng);
    for (int b = 0; b < blocks; ++b) {
      if (b) text += "\n\n";
      const std::string& block = pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(rng)];
      const int around = std::uniform_int_distribution<int>(0, 3)(rng);
      text += (around == 1 ? " " : "") + block + (around == 2 ? "\xC2\xA0" : "");
    }
    SCOPED_TRACE(text);
    ASSERT_TRUE(issues_equal(check_duplicate_paragraphs(text), reference(text)));
  }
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

// The elements whose texts make the content text, or the body where there are none.
constexpr const char* kSelectedElements =
    "p, h1, h2, h3, h4, h5, h6, li, td, th, figcaption, article, section, main, .content, .main-content";

// The blocks as the walk of the selected elements makes them: text goes into the open
// block, a selected element closes it before and after its own text, each block collapsed
// on its own, empty ones left out, joined by "\n\n".
class BlocksByWalk {
 public:
  explicit BlocksByWalk(const platform::HtmlDocument& document) {
    auto taken = *document.select(kSelectedElements);
    if (taken.empty()) taken = *document.select("body");
    std::erase_if(taken, [](const platform::ElementRef& el) { return excluded(el); });
    for (const auto& el : taken) selected_.push_back(el.node_index());
    for (const auto& el : taken) {
      if (std::find(done_.begin(), done_.end(), el.node_index()) != done_.end()) continue;
      take_selected(el);
    }
  }
  std::string take() { return std::move(out_); }

 private:
  static bool excluded(const platform::ElementRef& el) {
    for (const std::string_view tag : {"script", "style", "code", "pre", "noscript", "template"})
      if (el.tag_name() == tag) return true;
    return false;
  }
  void close_block() {
    std::string text = open_.take();
    open_ = platform::CollapsedText{};
    if (text.empty()) return;
    if (!out_.empty()) out_ += "\n\n";
    out_ += text;
  }
  void take_selected(const platform::ElementRef& element) {
    done_.push_back(element.node_index());
    close_block();
    walk(element);
    close_block();
  }
  void walk(const platform::ElementRef& element) {
    for (auto child = element.first_child(); child; child = child->next_sibling()) {
      if (child->kind() == platform::HtmlNodeKind::text) {
        open_.append(child->text());
      } else if (child->kind() == platform::HtmlNodeKind::element) {
        const platform::ElementRef el = *child->element();
        if (excluded(el)) continue;
        if (std::find(selected_.begin(), selected_.end(), el.node_index()) != selected_.end()) {
          take_selected(el);
        } else {
          walk(el);
        }
      }
    }
    open_.space();
  }
  std::vector<std::uint32_t> selected_, done_;
  platform::CollapsedText open_;
  std::string out_;
};

// Random pages built from what makes the pieces differ: selected elements inside others,
// text that runs into an inner element or not, excluded elements, white space of every
// kind at the edges, terminators at the edges, in runs and before closing quotes and
// brackets, texts that read as a web address, words that are and are not
// counted (digits, "_", letters that are not ASCII).
std::string random_page(std::mt19937& rng) {
  static constexpr const char* kTexts[] = {
      "word",  "Two words", " lead", "trail ", "  ", "\n\t", "\xC2\xA0", "\xE3\x80\x80x", "end.", ".", "...",
      "?!",    ". start",   "a.b",   "caf\xC3\xA9", "covid19", "snake_case", "don't", "Why? Yes!", "e", "x\xC2\xA0y",
      "Code.", "rhythm",    "\xCE\xB1\xCE\xB2", "",
      // Closers a sentence may end before, and texts that read as a web address.
      "\"Said.\"", "(so.)", "it.\xE2\x80\x99", "ok?\xE2\x80\x9D", "\xC2\xBBno.\xC2\xBB", "v.\xE2\x80\xBA", "a.)b",
      "www.", "see x.com", "x.org.",
  };
  static constexpr const char* kOpen[] = {"p",       "h2", "li", "td", "article", "section", "main", "div class=content",
                                          "div",     "span", "b",  "pre", "code",   "script",  "figcaption"};
  std::string out = "<html><body>";
  std::vector<std::string> open;
  const int steps = std::uniform_int_distribution<int>(1, 30)(rng);
  for (int i = 0; i < steps; ++i) {
    const int what = std::uniform_int_distribution<int>(0, 9)(rng);
    if (what < 4) {
      out += kTexts[std::uniform_int_distribution<std::size_t>(0, std::size(kTexts) - 1)(rng)];
    } else if (what < 7 && open.size() < 6) {
      const std::string tag = kOpen[std::uniform_int_distribution<std::size_t>(0, std::size(kOpen) - 1)(rng)];
      out += "<" + tag + ">";
      open.push_back(tag.substr(0, tag.find(' ')));
    } else if (!open.empty()) {
      out += "</" + open.back() + ">";
      open.pop_back();
    }
  }
  while (!open.empty()) {
    out += "</" + open.back() + ">";
    open.pop_back();
  }
  return out + "</body></html>";
}

// The analysis sums the content text's figures from the selected elements' own texts and
// takes the blocks from the same pieces: both agree with the text and the walk.
TEST(ContentAnalyzer, SegmentFiguresAndBlocksAgreeWithTheWholeText) {
  std::mt19937 rng(61);
  const std::string fixed[] = {
      "<body><main>a<p>b.</p>c<p>.d</p></main></body>",
      "<body><main>x<p>y</p></main><p>.z</p></body>",
      "<body><article>one<section>two<p>three</p></section></article></body>",
      "<body><main>a <p></p>b</main></body>",
      "<body>.<div>lead</div></body>",
  };
  for (int i = 0; i < 3000 + static_cast<int>(std::size(fixed)); ++i) {
    const std::string html = i < static_cast<int>(std::size(fixed)) ? fixed[i] : random_page(rng);
    SCOPED_TRACE(html);
    const auto document = doc(html);
    const semantic::ContentText content(document);
    const std::string text = content.text();
    std::string raw;  // each selected element's text read on its own, then collapsed
    auto taken = *document.select(kSelectedElements);
    if (taken.empty()) taken = *document.select("body");
    for (const auto& element : taken) semantic::collect_content_text(element, raw);
    EXPECT_EQ(text, platform::collapse_white_space(raw));
    EXPECT_EQ(content.size(), text.size());
    EXPECT_EQ(content_text_figures(content), content_text_figures(text));
    const std::string blocks = BlocksByWalk(document).take();
    EXPECT_EQ(content.blocks(), blocks);
    // The analysis counts the blocks' words from the same pieces: its sentence and
    // paragraph findings are those of the blocks' text checked on its own.
    ContentAnalyzer analyzer;
    analyzer.min_word_count = 0;
    analyzer.min_sentence_words = static_cast<std::uint64_t>(i % 4);
    analyzer.max_paragraph_words = static_cast<std::uint64_t>(i % 5);
    EXPECT_EQ(text_findings(analyzer.analyze(document, url("https://example.com/"))),
              text_findings(check_content_length(analyzer, blocks)));
    if (::testing::Test::HasFailure()) break;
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
