// Keyword text, word counting, headings and emphasis texts, white-space helpers.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "page_test_support.hpp"
#include "platform/regex.hpp"
#include "seo_analyzer/analyzers/fixed_selector.hpp"
#include "seo_analyzer/page/content.hpp"
#include "seo_analyzer/semantic/keyword_analyzer.hpp"
#include "seo_analyzer/semantic/text_processor.hpp"

namespace corvane::seo_analyzer::page {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::parse;

TEST(KeywordText, WordPatternCountsAsciiLetterRunsBetweenUnicodeBoundaries) {
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t words;
  };
  const Case cases[] = {
      {"contraction_is_two_words_number_none", "Hello, world It's 2024", 4},
      {"accented_word_counts_none", "caf\xC3\xA9 ok", 1},
      {"letters_glued_to_digits", "abc123 x_y", 0},
      {"non_latin_script", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 hi", 1},
      {"empty", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(count_keyword_words(c.text), c.words);
  }
}

// The counter scans for letter runs instead of running the pattern; both must agree.
TEST(KeywordText, WordCountAgreesWithThePattern) {
  const auto pattern = platform::Regex::fixed(R"(\b[a-zA-Z]+\b)");
  const std::string cases[] = {
      "Hello, world It's 2024",
      "abc123 123abc a_b _a b_ a-b",
      "caf\xC3\xA9 \xC3\xA9t\xC3\xA9 na\xC3\xAFve",
      "cafe\xCC\x81 x\xE2\x80\xBFy",              // combining mark, connector punctuation
      "\xE4\xB8\xAD\xE6\x96\x87" "abc\xE4\xB8\xAD def",  // CJK letters glued to ASCII
      "\xFF" "abc\xFF \xC3 abc \xE2\x80 tail",           // malformed bytes around words
      "x\xE2\x80\x83y z\xC2\xA0w",                    // Unicode spaces split words
      "\xD9\xA3" "abc abc\xD9\xA3",                        // Arabic-Indic digit
      "x\xC2\xB2 m\xC2\xB2 H\xE2\x82\x82O \xC2\xBC" "bob \xC2\xBD" "a \xE2\x91\xA0" "b \xE2\x85\xAB" "docs",  // other numbers end words
      "a", "", "123", "ABC def GHI",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(count_keyword_words(text), pattern.count(text));
  }
}

TEST(KeywordText, RootsExclusionsAndWhiteSpace) {
  const auto doc = parse(
      "<body><nav>Menu items</nav><main><p>One\ntwo</p><div class=ads>Buy</div>"
      "<p>th<b>ree</b></p></main><footer>Foot</footer><script>var x</script></body>");
  AnalysisSettings settings;
  EXPECT_EQ(*select_content_root(doc, settings), "One two th ree");

  settings.content_selectors = std::vector<std::string>{"p", "nav"};
  settings.exclude_selectors = std::nullopt;
  EXPECT_EQ(*select_content_root(doc, settings), "One two th ree Menu items") << "entry by entry, in list order";

  settings.content_selectors = std::vector<std::string>{"article"};
  EXPECT_EQ(*select_content_root(doc, settings), "");

  settings.content_selectors = std::vector<std::string>{"p + p"};
  auto bad = select_content_root(doc, settings);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error(), StartsWith("Invalid selector 'p + p': "));
}

TEST(KeywordText, WhiteSpaceAcrossTextNodes) {
  struct Case {
    const char* name;
    const char* html;
    const char* text;
  };
  const Case cases[] = {
      {"other_white_space_at_node_edges",
       "<body><p>\xC2\xA0one\xE2\x80\x83</p><p>\xE3\x80\x80two\xC2\xA0</p></body>", "one two"},
      {"only_white_space", "<body><p> \n</p><p>\xC2\xA0</p></body>", ""},
      {"letters_beside_other_scripts", "<body>caf\xC3\xA9<i>\xE4\xB8\xAD</i>x</body>",
       "caf\xC3\xA9 \xE4\xB8\xAD x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(*select_content_root(parse(c.html), AnalysisSettings{}), c.text);
  }
}

TEST(KeywordText, HeadingsAndEmphasisFromTheWholeDocument) {
  const auto doc = parse(
      "<nav><h2>Alpha</h2></nav><h2>Beta</h2><h2> </h2><em>outer <strong>inner</strong></em>"
      "<code>x()</code><mark>m</mark><blockquote>q</blockquote><pre>p</pre>");
  auto block = new_page_content_block(true, true);
  ASSERT_TRUE(extract_keyword_text(block, doc, AnalysisSettings{}).has_value());
  ASSERT_TRUE(block.headings.has_value());
  EXPECT_THAT(*block.headings, ElementsAre(std::pair{std::string("h2"), std::vector<std::string>{"Alpha", "Beta"}}));
  const TextListMap expected_info = {{"blockquote", {"q"}}, {"code", {"x()"}}, {"em", {"outer inner"}},
                                     {"mark", {"m"}},       {"pre", {"p"}},    {"strong", {"inner"}}};
  EXPECT_EQ(*block.additional_info, expected_info);
  EXPECT_EQ(block.total_word_count, 7u) << "nav is left out of the keyword text";

  auto untracked = new_page_content_block(false, true);
  ASSERT_TRUE(extract_keyword_text(untracked, doc, AnalysisSettings{}).has_value());
  EXPECT_FALSE(untracked.headings.has_value());
  EXPECT_TRUE(untracked.additional_info.has_value());
  EXPECT_EQ(untracked.total_word_count, 7u);
}

// Each tag's texts in document order whatever the other tags between them; a tag whose
// texts are all empty gets no list, and one the page lacks keeps the list stored before.
TEST(KeywordText, HeadingListsByTag) {
  struct Case {
    const char* name;
    const char* html;
    TextListMap before;  // the lists stored before
    TextListMap headings;
  };
  const Case cases[] = {
      {"interleaved_tags", "<h1>One</h1><h2>a</h2><h1>Two</h1><h3>x</h3><h2>b</h2><h1>Three</h1>", {},
       {{"h1", {"One", "Two", "Three"}}, {"h2", {"a", "b"}}, {"h3", {"x"}}}},
      {"only_empty_texts", "<h1> </h1><h2>a</h2><h1></h1><h3>\n\t</h3>", {}, {{"h2", {"a"}}}},
      {"empty_before_text", "<h4></h4><h4>late</h4>", {}, {{"h4", {"late"}}}},
      {"kept_from_before", "<h6>new</h6><h5> </h5>", {{"h5", {"stored"}}, {"h6", {"old"}}},
       {{"h5", {"stored"}}, {"h6", {"new"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto block = new_page_content_block(true, false);
    block.headings = c.before;
    ASSERT_TRUE(extract_keyword_text(block, parse(c.html), AnalysisSettings{}).has_value());
    EXPECT_EQ(*block.headings, c.headings);
  }
}

// The keyword text leaves out what the excluded selectors match, found by one selection
// of the root's subtree: the same text as testing the selector on every element walked,
// for exclusions by tag, class, id, attribute and place, nested in one another, around the
// root and inside excluded ones.
TEST(KeywordText, ExclusionsAreThoseOfTheSelectorOnEachElement) {
  const std::string pages[] = {
      "<body><nav>Menu <b>x</b></nav><main><p>One</p><div class=ads>Buy <nav>in</nav></div>"
      "<p id=comments>Said <i class='ads x'>no</i></p><p data-skip>skip</p></main><footer>F</footer></body>",
      "<body><aside><aside>deep</aside>mid</aside><p>keep <span class=ads>out</span> back</p>"
      "<section><div><p>nested <em>kept</em></p></div></section><style>s{}</style></body>",
      "<body class=ads>all out</body>",
      "<body><main><article><p>a</p><p>b</p></article><ul><li>c</li><li class=x>d</li></ul></main></body>",
  };
  const std::vector<std::string> lists[] = {
      {"nav", "footer", "aside", "script", "style", ".ads", "#comments"},
      {"[data-skip]", "main > p", "li.x"},
      {"section p", "em", "ul li", "article > p"},
      {"*"},
  };
  // The text as the walk that tests every element makes it.
  const auto by_element = [](const platform::HtmlDocument& doc, const platform::Selector& excluded) {
    platform::CollapsedText text;
    const auto walk = [&](const auto& self, const platform::ElementRef& el) -> void {
      if (el.matches(excluded)) return;
      for (auto child = el.first_child(); child; child = child->next_sibling()) {
        if (child->kind() == platform::HtmlNodeKind::text) {
          text.append(child->text());
          text.space();
        } else if (child->kind() == platform::HtmlNodeKind::element) {
          self(self, *child->element());
        }
      }
    };
    for (const auto& root : doc.select(analyzers::fixed_selector("body"))) walk(walk, root);
    return text.take();
  };
  for (const std::string& html : pages) {
    const auto doc = parse(html);
    for (const auto& list : lists) {
      std::string joined;
      for (const auto& s : list) joined += (joined.empty() ? "" : ", ") + s;
      SCOPED_TRACE(html + " without " + joined);
      const auto excluded = platform::Selector::compile(joined);
      ASSERT_TRUE(excluded.has_value()) << excluded.error().display();
      AnalysisSettings settings;
      settings.exclude_selectors = list;
      const auto text = select_content_root(doc, settings);
      ASSERT_TRUE(text.has_value()) << text.error();
      EXPECT_EQ(*text, by_element(doc, *excluded));
    }
  }
}

// The count is taken text node by text node; it must be the count of the keyword text.
TEST(KeywordText, WordCountIsTheCountOfTheKeywordText) {
  const char* const pages[] = {
      "<body>caf<b>\xC3\xA9</b>s word<i>s</i> x\xC2\xA0y \xE4\xB8\xAD<u>zh</u>\xE4\xB8\xAD a_b ab12 <p>one\ntwo</p></body>",
      "<body><p>\xE2\x80\x83lead\xE2\x80\x83 and trail\xE3\x80\x80</p>e\xCC\x81t\xC3\xA9 <script>not counted</script></body>",
      "<body><main>th<b>ree</b> four</main><nav>five</nav></body>",
      "<body></body>",
      // Runs the n-gram scan keeps whole: hyphens, digits, underscores; addresses it blanks.
      "<body><p>well-known -lead trail- a--b x-1 1-x _a-b_ co-op-ed</p><h1>Head-line two</h1></body>",
      "<body><p>see http://127.0.0.1/a-b.html or mail ann@example.org, www.site.org and x.y</p></body>",
      // Characters that are not ASCII next to and inside runs: marks, other numbers, letters.
      "<body><p>cafeÌ xâ¿y mÂ² HâO naÃ¯ve-ok ok-Ã©tÃ© Â¼" "bob</p></body>",
      "<body><p>ÿ" "abcÿ Ã abc â tail</p><pre>pre words</pre><code>code words</code>"
      "<style>p{}</style><svg><text>svg words</text></svg><template>t words</template></body>",
  };
  AnalysisSettings excluding;
  excluding.exclude_selectors = std::vector<std::string>{"nav", "script"};
  const AnalysisSettings plain;
  for (const char* html : pages) {
    SCOPED_TRACE(html);
    const auto doc = parse(html);
    for (const AnalysisSettings* settings : {&plain, static_cast<const AnalysisSettings*>(&excluding)}) {
      const AnalysisSettings& s = *settings;
      auto block = new_page_content_block(false, false);
      ASSERT_TRUE(extract_keyword_text(block, doc, s).has_value());
      EXPECT_EQ(block.total_word_count, count_keyword_words(*select_content_root(doc, s)));
      // From the counts the n-gram step's scan of the body's text nodes made, the same.
      semantic::TextProcessor processor;
      semantic::PageWords body_words;
      (void)semantic::extract_sorted_page_ngrams(processor, doc, &body_words);
      auto shared = new_page_content_block(false, false);
      ASSERT_TRUE(extract_keyword_text(shared, doc, s, &body_words).has_value());
      EXPECT_EQ(shared.total_word_count, block.total_word_count);
    }
  }
}

// With the default settings (nav, footer, scripts ... left out of the keyword text) the
// keyword count takes the n-gram scan's counts of the nodes both read.
TEST(KeywordText, DefaultKeywordTextUsesTheNgramScansCounts) {
  const auto doc = parse(
      "<body><nav><a>Home</a> <a>About</a></nav><main><h1>Title words</h1><p>One two <code>x()</code> three "
      "<b>four</b></p><script>var s</script><p>five six</p></main><footer>Foot</footer></body>");
  semantic::TextProcessor processor;
  semantic::PageWords body_words;
  (void)semantic::extract_sorted_page_ngrams(processor, doc, &body_words);
  auto block = new_page_content_block(false, false);
  ASSERT_TRUE(extract_keyword_text(block, doc, AnalysisSettings{}, &body_words).has_value());
  EXPECT_EQ(block.total_word_count, 9u);  // Title words One two x three four five six
  // Every node of main but the code's (which the n-gram text leaves out): five.
  EXPECT_EQ(body_words.used(), 5u);
}

// The n-gram step's scan settles the count of every plain text node it reads, and each
// count is the node's own; nodes with addresses or characters that are not ASCII beside
// a word are left to the keyword count.
TEST(KeywordText, NgramScanCountsTheBodysTextNodes) {
  const auto doc = parse(
      "<body><h1>Big news-flash</h1><p>One two-three 4four five_6 <b>seven</b></p><script>no</script>"
      "<p>at http://127.0.0.1/x there</p><p>cafÃ© au lait</p><p>naÃ¯" "ve</p></body>");
  semantic::TextProcessor processor;
  semantic::PageWords body_words;
  (void)semantic::extract_sorted_page_ngrams(processor, doc, &body_words);
  struct Node {
    const char* text;
    bool counted;
  };
  const Node nodes[] = {{"Big news-flash", true},   {"One two-three 4four five_6 ", true}, {"seven", true},
                        {"at http://127.0.0.1/x there", false}, {"cafÃ© au lait", false}, {"naÃ¯" "ve", false}};
  ASSERT_EQ(body_words.size(), std::size(nodes)) << "the script's text is not the scan's";
  // Walk the body's nodes in order as the keyword count does.
  std::size_t k = 0;
  const auto body = doc.select_first(analyzers::fixed_selector("body"));
  ASSERT_TRUE(body.has_value());
  semantic::for_each_element_text_node(*body, [&](std::string_view text) {
    ASSERT_LT(k, std::size(nodes));
    SCOPED_TRACE(nodes[k].text);
    EXPECT_EQ(text, nodes[k].text);
    const auto counted = body_words.letter_words(text);
    EXPECT_EQ(counted.has_value(), nodes[k].counted);
    if (counted) {
      EXPECT_EQ(*counted, count_keyword_words(text));
    }
    ++k;
  });
}

// Random texts from pieces the two scans treat differently: the counts the n-gram scan
// settles are always the keyword count's.
TEST(KeywordText, NgramScanCountsAgreeOnRandomTexts) {
  const char* const pieces[] = {"a", "Zq", "word", "Interlocking", "well-known9x", "7", "_", "-", " ", "\n", ".", ",", "'", "@", "http", "www.",
                                ".org", "://", "\xC3\xA9", "\xCC\x81", "\xC2\xB2", "\xE2\x80\xBF",
                                "\xE4\xB8\xAD", "\xC2\xA0", "\xFF", "&amp;"};
  test::Xorshift next(0x9E3779B97F4A7C15ull);
  semantic::TextProcessor processor;
  std::size_t settled = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const auto n = 1 + next() % 12;
    for (std::uint64_t i = 0; i < n; ++i) text += pieces[next() % std::size(pieces)];
    const std::string html = "<body><p>" + text + "</p><p>" + text + "<b>" + text + "</b></p></body>";
    SCOPED_TRACE(html);
    const auto doc = parse(html);
    semantic::PageWords body_words;
    (void)semantic::extract_sorted_page_ngrams(processor, doc, &body_words);
    auto alone = new_page_content_block(false, false);
    auto shared = new_page_content_block(false, false);
    ASSERT_TRUE(extract_keyword_text(alone, doc, AnalysisSettings{}).has_value());
    ASSERT_TRUE(extract_keyword_text(shared, doc, AnalysisSettings{}, &body_words).has_value());
    ASSERT_EQ(shared.total_word_count, alone.total_word_count);
    settled += body_words.size();
  }
  EXPECT_GT(settled, 0u);
}

// Nodes are known by where their text starts, whether the scan added them in the order
// they lie in memory or not, and whatever nodes the reader skips or asks about again.
TEST(KeywordText, PageWordsFindNodesByPlaceInAnyOrder) {
  const std::string buffer = "alpha beta gamma delta epsilon";
  const std::string_view all(buffer);
  const std::string_view alpha = all.substr(0, 5), beta = all.substr(6, 4), gamma = all.substr(11, 5),
                         delta = all.substr(17, 5), epsilon = all.substr(23);
  struct Case {
    const char* name;
    std::vector<std::string_view> added;  // each node's count is its place in `added`, gamma's none
    std::vector<std::string_view> asked;
  };
  const Case cases[] = {
      {"in place order, read in order", {alpha, beta, gamma, delta, epsilon}, {alpha, beta, gamma, delta, epsilon}},
      {"in place order, some skipped", {alpha, beta, gamma, delta, epsilon}, {beta, epsilon, alpha, delta}},
      {"out of place order", {delta, alpha, epsilon, beta, gamma}, {alpha, beta, gamma, delta, epsilon}},
      {"out of place order, read backwards", {epsilon, gamma, beta, delta, alpha}, {epsilon, delta, gamma, beta, alpha}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    semantic::PageWords words;
    for (std::size_t i = 0; i < c.added.size(); ++i)
      words.add(c.added[i], c.added[i] == gamma ? std::nullopt : std::optional<std::uint32_t>(100 + i));
    const auto count_of = [&](std::string_view text) {
      return static_cast<std::uint32_t>(100 + (std::find(c.added.begin(), c.added.end(), text) - c.added.begin()));
    };
    std::size_t used = 0;
    for (const std::string_view text : c.asked) {
      SCOPED_TRACE(text);
      const auto counted = words.letter_words(text);
      if (text == gamma) {
        EXPECT_FALSE(counted.has_value());
        continue;
      }
      ASSERT_TRUE(counted.has_value());
      EXPECT_EQ(*counted, count_of(text));
      ++used;
    }
    EXPECT_EQ(words.used(), used);
    // A text that starts where a node does but is not that node, and one no node starts.
    EXPECT_FALSE(words.letter_words(all.substr(0, 3)).has_value());
    EXPECT_FALSE(words.letter_words(all.substr(1, 4)).has_value());
    // A node added after a look-up is found too.
    const std::string later = "later";
    words.add(later, 7u);
    EXPECT_EQ(words.letter_words(later), std::optional<std::uint32_t>(7u));
    EXPECT_EQ(words.letter_words(epsilon), std::optional<std::uint32_t>(count_of(epsilon)));
  }
}

TEST(KeywordText, BadConfiguredSelectorFailsAndLeavesBlock) {
  AnalysisSettings settings;
  settings.exclude_selectors = std::vector<std::string>{"a:hover"};
  auto block = new_page_content_block(true, true);
  auto r = extract_keyword_text(block, parse("<h1>x</h1>"), settings);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), StartsWith("Failed to extract text for keyword analysis: Invalid selector 'a:hover'"));
  EXPECT_TRUE(block.headings->empty());
}

TEST(WhiteSpace, TrimAndCollapseUnicode) {
  EXPECT_EQ(trim_white_space("\t\xE2\x80\xA8 a b \xE3\x80\x80\n"), "a b");
  EXPECT_EQ(trim_white_space("\xC2\x85x\xC2\xA0"), "x");
  EXPECT_EQ(trim_white_space("\xFF x \xFF"), "\xFF x \xFF") << "malformed bytes are no white space";
  EXPECT_EQ(collapse_white_space("  a\n\n b\xE2\x80\x83" "c  "), "a b c");
  EXPECT_EQ(trim_white_space("   "), "");
}

// Texts with ASCII ends other than white space are kept as they are, and one white-space
// or non-ASCII byte at either end takes the character-wise trim.
TEST(WhiteSpace, TrimAtTheEdgesOfPlainText) {
  struct Case {
    const char* name;
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"one_byte", "a", "a"},
      {"plain_ends", "a \t b", "a \t b"},
      {"space_last", "ab ", "ab"},
      {"tab_first", "\tab", "ab"},
      {"vertical_tab_and_form_feed", "\x0b" "a\x0c", "a"},
      {"no_break_space_last", "ab\xC2\xA0", "ab"},
      {"ideographic_space_first", "\xE3\x80\x80" "ab", "ab"},
      {"letter_not_ascii_last", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"stray_byte_last", "ab\x80", "ab\x80"},
      {"only_a_space", " ", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim_white_space(c.text), c.trimmed);
  }
}

}  // namespace
}  // namespace corvane::seo_analyzer::page
