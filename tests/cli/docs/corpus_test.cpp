// The documentation file parser, the tokenizer and the BM25 ranking.
#include "cli/docs/corpus.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::cli::docs {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> titles(const DocsCorpus& corpus) {
  std::vector<std::string> out;
  for (const DocSection& s : corpus.sections) out.push_back(s.title);
  return out;
}

// `n` counts copies of `unit`, not bytes: a two-byte unit repeated 2500 times gives 5000 bytes but
// 2500 characters, which the split test relies on.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Ends in a newline, so appending "\n---\n" puts an empty line before the rule. The
// malformed-header test searches for exactly that join.
constexpr std::string_view kFirstPage = "# First\n\nSource: http://127.0.0.1/first\n\nFirst text.\n";

TEST(DocsCorpus, MalformedHeaderJoinsThePageBefore) {
  struct Case {
    std::string_view name, block;
  };
  // Each block spoils one part of the header form "# Title", blank line, "Source: http...", and
  // leaves the rest intact, so a failing case points to one condition of the parser.
  constexpr Case kCases[] = {
      {"no_blank_line", "# Second\nSource: http://127.0.0.1/second\n\nSecond text."},
      {"blank_line_not_blank", "# Second\nx\nSource: http://127.0.0.1/second\n\nSecond text."},
      {"url_not_http", "# Second\n\nSource: ftp://127.0.0.1/second\n\nSecond text."},
      {"empty_title", "# \n\nSource: http://127.0.0.1/second\n\nSecond text."},
      {"title_without_space", "#Second\n\nSource: http://127.0.0.1/second\n\nSecond text."},
      {"source_lower_case", "# Second\n\nsource: http://127.0.0.1/second\n\nSecond text."},
      {"url_too_short", "# Second\n\nSource: htt\n\nSecond text."},
      {"no_source_line", "# Second\n\nSecond text."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const DocsCorpus corpus = build_docs_corpus(std::string(kFirstPage) + "\n---\n" + std::string(c.block));
    // Still one page, because a "---" rule alone does not start a new one: the block after it must
    // open with a complete header.
    ASSERT_EQ(corpus.pages.size(), 1u);
    // The rule and the rejected header lines become text of the first page.
    std::string all;
    // Titles are gathered along with texts, because a rejected "# Second" line follows text of the
    // first page and can therefore open a heading there instead of staying in the body.
    for (const DocSection& s : corpus.sections) {
      EXPECT_EQ(s.page, "First");
      all += s.title + "\n" + s.text + "\n";
    }
    EXPECT_NE(all.find("First text.\n\n---"), std::string::npos) << all;
    EXPECT_NE(all.find("Second"), std::string::npos) << all;
  }
  // A blank second line may hold white space, and "Source:" may stand at the block's end.
  const DocsCorpus good = build_docs_corpus(std::string(kFirstPage) + "\n---\n# Second\n \t\nSource: http://x");
  ASSERT_EQ(good.pages.size(), 2u);
  EXPECT_EQ(good.pages[1].url, "http://x");
  // A page with a header but no body counts in `pages` and adds nothing to `sections`, so the two
  // sizes need not agree.
  EXPECT_EQ(good.sections.size(), 1u);  // the second page has no body
}

TEST(DocsCorpus, EmptyAndPagelessTexts) {
  // The third text is a preamble with a version bullet but no "Source:" line. A file can thus hold
  // a title and a version and still have no pages.
  for (const std::string_view text : {"", "\n\n", "# pelto\n\n- Latest version: 2\n", "just words"}) {
    SCOPED_TRACE(text);
    const DocsCorpus corpus = build_docs_corpus(text);
    EXPECT_TRUE(corpus.pages.empty());
    EXPECT_TRUE(corpus.sections.empty());
    // With no sections the average length is 1 and not 0, so the length ratio dl / avgdl used in
    // ranking never divides by zero.
    EXPECT_FLOAT_EQ(corpus.avg_length, 1.0f);
    EXPECT_EQ(check_docs_file(corpus), "no pages in the documentation file");
  }
  EXPECT_EQ(build_docs_corpus("").docs_version, std::nullopt);
  // `check_docs_file` answers with a message when the file is unusable and with nullopt when it
  // has pages.
  EXPECT_EQ(check_docs_file(build_docs_corpus(kFirstPage)), std::nullopt);
}

// The sample covers each place where a stray "\r" could change the result: the version bullet, the
// rule, the page header, a heading, and a fence whose closing line must still be recognised so
// that "## code" stays text.
TEST(DocsCorpus, CrLfGivesTheSameCorpusAsLf) {
  const std::string lf =
      "# pelto\n\n- Latest version: 1\n\n---\n# A\n\nSource: http://a\n\n## H\ntext one\n```\n## code\n```\n";
  std::string crlf;
  for (char ch : lf) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  const DocsCorpus a = build_docs_corpus(lf), b = build_docs_corpus(crlf);
  EXPECT_EQ(titles(a), titles(b));
  // Fatal on purpose: the loop below indexes both corpora with the same `i`.
  ASSERT_EQ(a.sections.size(), b.sections.size());
  for (std::size_t i = 0; i < a.sections.size(); ++i) EXPECT_EQ(a.sections[i].text, b.sections[i].text);
  EXPECT_EQ(a.docs_version, b.docs_version);
  EXPECT_EQ(a.lengths, b.lengths);
}

TEST(DocsCorpus, PreambleVersion) {
  struct Case {
    std::string_view name, text;
    std::optional<std::string> version;
  };
  // The first matching bullet wins, with its bullet marks and trailing spaces removed and its
  // inner punctuation kept, so "26.11 (stable)." survives whole and the later "9" is ignored. The
  // last text opens with a page header and so has no preamble; the same bullet there is ordinary
  // page text.
  const Case kCases[] = {
      {"bullet", "# pelto\n\n- Latest version: 26.11 (stable).  \n- Latest version: 9\n", "Latest version: 26.11 (stable)."},
      {"nested_bullet", "# pelto\n- - Latest version 3\n", "Latest version 3"},
      {"case_matters", "# pelto\n- latest version 3\n", std::nullopt},
      {"only_in_body", "# A\n\nSource: http://a\n\n- Latest version: 1\n", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_docs_corpus(c.text).docs_version, c.version);
  }
}

TEST(DocsCorpus, HeadingsOpenSections) {
  const DocsCorpus corpus = build_docs_corpus(
      "# Page\n\nSource: http://p\n"
      "\n# Page\nintro\n"                         // a leading "# " line repeats the title
      "## A\na text\n"
      "### B\nb text\n```\n## not a heading\n```\n#### deep\n ## indented\n"
      "## C\n   \n"                              // white space only: no section
      "## D\nd text\n# E\ne text\n## \nempty heading\n");
  // "## D" replaces "A > B" in the path instead of nesting under it. "# E" after text ranks with
  // the "## " headings, which is why the empty heading that follows gives "Page > " and not "Page
  // > E > ".
  EXPECT_THAT(titles(corpus), ElementsAre("Page", "Page > A", "Page > A > B", "Page > D", "Page > E", "Page > "));
  EXPECT_EQ(corpus.sections[0].text, "intro");
  // Only one to three "#" at the very start of a line and outside a fence open a section. The
  // fenced line, the four-mark line and the indented line therefore all remain in B's text.
  EXPECT_EQ(corpus.sections[2].text, "b text\n```\n## not a heading\n```\n#### deep\n ## indented");
  // A "# " line after text closes that text and opens a heading of its own.
  const DocsCorpus late = build_docs_corpus("# P\n\nSource: http://p\n\nfirst\n# Later\nsecond\n");
  // The first text keeps the bare page title; only what follows "# Later" gets the longer path.
  EXPECT_THAT(titles(late), ElementsAre("P", "P > Later"));
  for (const DocSection& s : corpus.sections) {
    EXPECT_EQ(s.page, "Page");
    EXPECT_EQ(s.url, "http://p");
  }
}

TEST(DocsCorpus, LongSectionsSplitAtTheCharacterLimit) {
  const std::string head = "# P\n\nSource: http://p\n\n";
  struct Case {
    std::string_view name;
    std::string body;
    std::vector<std::size_t> part_chars;  // characters of each part
  };
  const std::string e2500 = repeat("\xC3\xA9", 2500);  // "é": two bytes, one character
  // The limit is 2500 characters. Packed paragraphs: 1200 + 2 for the blank line + 1200 = 2402,
  // and adding the third would make 3604, so it starts a new part. Gathered lines: "short\nline"
  // is 5 + 1 + 4 = 10 and is closed before the 2600-character line, which is then cut into 2500
  // and 100.
  const Case kCases[] = {
      {"exactly_limit_multibyte", e2500, {2500}},
      {"one_over_limit", e2500 + "x", {2500, 1}},
      {"one_long_line", repeat("y", 6000), {2500, 2500, 1000}},
      {"paragraphs_packed", repeat("a", 1200) + "\n\n" + repeat("b", 1200) + "\n\n" + repeat("c", 1200),
       {2402, 1200}},
      {"gathered_lines_before_long_line", "short\nline\n" + repeat("z", 2600), {10, 2500, 100}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const DocsCorpus corpus = build_docs_corpus(head + c.body);
    ASSERT_EQ(corpus.sections.size(), c.part_chars.size());
    const std::size_t n = c.part_chars.size();
    for (std::size_t i = 0; i < n; ++i) {
      const DocSection& s = corpus.sections[i];
      std::size_t chars = 0;
      // Counts UTF-8 characters by skipping continuation bytes, whose top two bits are 10. For C3
      // A9, C3 counts and A9 does not, giving one character.
      for (unsigned char ch : s.text) chars += (ch & 0xC0) != 0x80;
      EXPECT_EQ(chars, c.part_chars[i]) << i;
      // The suffix appears only when a section was really split, and part numbers start at 1: two
      // parts give "P (part 1 of 2)" and "P (part 2 of 2)".
      EXPECT_EQ(s.title, n == 1 ? std::string("P")
                                : "P (part " + std::to_string(i + 1) + " of " + std::to_string(n) + ")");
    }
  }
}

TEST(DocsTokenizer, Rules) {
  struct Case {
    std::string_view name, text;
    std::vector<std::string> tokens;
  };
  // Text is lower-cased, then a plural "s" is dropped unless the word ends in "ss" or "us" or is
  // too short. "thens" gives nothing because the shortened "then" is a stop word, so stop words
  // must also be tested after the plural is removed. A lone ASCII letter is dropped, while a lone
  // digit or accented letter is kept. Lower-casing reaches beyond ASCII, as the last two cases
  // show.
  const Case kCases[] = {
      {"plural_removed", "APIs crawlers", {"api", "crawler"}},
      {"ss_us_short_stay", "class status bus", {"class", "status", "bus"}},
      {"stop_words", "Does it's how do I", {}},
      {"single_letters_and_digits", "x 7 \xC3\xA9", {"7", "\xC3\xA9"}},
      {"separators", "snake_case re-crawl a/b.c", {"snake", "case", "re", "crawl"}},
      {"plural_of_stop_word", "thens", {}},
      {"final_sigma", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"}},
      {"numbers_of_other_scripts", "\xD9\xA3\xD9\xA4 \xE2\x85\xA2", {"\xD9\xA3\xD9\xA4", "\xE2\x85\xB2"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tokenize_docs_text(c.text), c.tokens);
  }
}

// Three pages whose BM25 scores were worked out by hand:
//   section 0 "Crawling":  crawling 3, crawl 1, site 1, start 1, page 1   dl 7
//   section 1 "Sitemaps > Crawl from a sitemap": sitemap 7, crawl 4, give 1, address 1, start 1   dl 14
//   section 2 "Reports":   report 4, export 1, after 1, crawl 1            dl 7
//   N 3, avgdl 28/3; norm = ((dl * 0.75) / avgdl + 0.25) * 1.2 (0.975 for dl 7, 1.65 for dl 14)
//   "crawl" (df 3): idf = ln(0.5 / 3.5 + 1) = 0.133531; section 1: 0.133531 * 4 * 2.2 / 5.65 = 0.207978
constexpr std::string_view kThreePages =
    "# Crawling\n\nSource: http://127.0.0.1/crawl\n\nCrawl a site from its start page.\n"
    "---\n"
    "# Sitemaps\n\nSource: http://127.0.0.1/sitemaps\n\n## Crawl from a sitemap\n"
    "Give the sitemap address to start the crawl.\n"
    "---\n"
    "# Reports\n\nSource: http://127.0.0.1/reports\n\nExport reports after the crawl.\n";

TEST(DocsSearch, Bm25ScoresMatchHandComputedValues) {
  const DocsCorpus corpus = build_docs_corpus(kThreePages);
  ASSERT_EQ(corpus.sections.size(), 3u);
  // A word in a section title counts three times and a word in its text once: "Crawling" gives 3,
  // and the text adds crawl, site, start and page, making 7.
  EXPECT_EQ(corpus.lengths, (std::vector<float>{7.0f, 14.0f, 7.0f}));
  EXPECT_FLOAT_EQ(corpus.avg_length, 28.0f / 3.0f);
  // "Sitemaps" and "sitemap" both stand in the title and reduce to one term: 2 * 3, plus 1 from
  // the text, is 7.
  EXPECT_FLOAT_EQ(corpus.term_freqs[1].at("sitemap"), 7.0f);

  struct Expected {
    std::size_t index;
    float score;
  };
  struct Case {
    std::string_view question;
    std::vector<Expected> hits;
  };
  // Second question, section 1: "sitemap" is in one section of three, so idf = ln(2.5 / 1.5 + 1) =
  // 0.980829, and 0.980829 * 7 * 2.2 / 8.65 = 1.746216. Half of the "crawl" score, 0.103989, is
  // added to give 1.850205. Section 2 has only that half: 0.148744 / 2 = 0.074372.
  const Case kCases[] = {
      // Sections 0 and 2 tie and keep section order.
      {"crawl", {{1, 0.207978174f}, {0, 0.148743883f}, {2, 0.148743883f}}},
      // "crawling" widens to "crawl" (0.5), which alone brings in the reports page;
      // "sitemaps" widens to "xml", which no section holds.
      {"Crawling sitemaps?", {{1, 1.8502053f}, {0, 1.70291853f}, {2, 0.0743719414f}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.question);
    const std::vector<DocsHit> hits = search_docs_corpus(corpus, c.question, 10);
    ASSERT_EQ(hits.size(), c.hits.size());
    for (std::size_t i = 0; i < hits.size(); ++i) {
      EXPECT_EQ(hits[i].index, c.hits[i].index) << i;
      EXPECT_FLOAT_EQ(hits[i].score, c.hits[i].score) << i;
    }
  }
  // The limit cuts the ranked list after scoring. A question made only of stop words and
  // punctuation leaves no terms and so finds nothing, as does any question put to an empty corpus.
  EXPECT_EQ(search_docs_corpus(corpus, "crawl", 2).size(), 2u);
  EXPECT_TRUE(search_docs_corpus(corpus, "crawl", 0).empty());
  EXPECT_TRUE(search_docs_corpus(corpus, "how do I ... ?", 5).empty());
  EXPECT_TRUE(search_docs_corpus(corpus, "nothing matches", 5).empty());
  EXPECT_TRUE(search_docs_corpus(build_docs_corpus(""), "crawl", 5).empty());
  // The scoring step takes prepared terms and no limit, and leaves out sections without a matching
  // term: "export" occurs only in section 2.
  EXPECT_THAT(score_docs_sections(corpus, prepare_docs_query("export")), ElementsAre(::testing::Field(&DocsHit::index, 2u)));
}

TEST(DocsSearch, QueryPreparationWithSynonyms) {
  struct Case {
    std::string_view question;
    std::vector<std::pair<std::string, float>> terms;
  };
  // Each asked word is followed by its synonyms at half weight, and no term appears twice. A word
  // that was asked keeps 1.0 even when another word also brings it in: "js" alone adds
  // "javascript" at 0.5, but in "javascript js" it stays at 1.0.
  const Case kCases[] = {
      {"crawlers", {{"crawler", 1.0f}, {"crawl", 0.5f}}},
      {"js JS", {{"js", 1.0f}, {"javascript", 0.5f}, {"spa", 0.5f}}},
      {"javascript js", {{"javascript", 1.0f}, {"spa", 0.5f}, {"render", 0.5f}, {"js", 1.0f}}},
      {"spa javascript", {{"spa", 1.0f}, {"javascript", 1.0f}, {"render", 0.5f}}},
      {"how do i", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.question);
    std::vector<std::pair<std::string, float>> got;
    // Turned into pairs so that the whole list, order included, compares with one `==`. The
    // weights 1.0 and 0.5 are exact in binary, so no tolerance is needed.
    for (const QueryTerm& t : prepare_docs_query(c.question)) got.emplace_back(t.term, t.weight);
    EXPECT_EQ(got, c.terms);
  }
}

}  // namespace
}  // namespace corvane::cli::docs
