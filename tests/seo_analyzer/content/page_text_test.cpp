// Keyword text of a page, the page JSON, CSV field quoting, segment rules and the
// stop-word set.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "content_helpers.hpp"
#include "seo_analyzer/page/analyzer.hpp"
#include "seo_analyzer/page/content.hpp"
#include "seo_analyzer/utils/csv_field.hpp"
#include "seo_analyzer/utils/segments.hpp"
#include "seo_analyzer/utils/stop_words.hpp"
#include "seo_analyzer/utils/unescape_quoted.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

using testing::doc;
using Selectors = std::optional<std::vector<std::string>>;

// The analysis settings' excluded selectors when none are configured.
const std::vector<std::string> kDefaultExcludeSelectors = AnalysisSettings{}.exclude_selectors.value();

// Both lists are assigned even when they are nullopt. That matters for exclude, because a default
// AnalysisSettings already carries selectors, and only overwriting them turns exclusion off.
AnalysisSettings selectors(Selectors content, Selectors exclude) {
  AnalysisSettings settings;
  settings.content_selectors = std::move(content);
  settings.exclude_selectors = std::move(exclude);
  return settings;
}

// The keyword text, and the word count the page step takes from the same roots and
// text nodes without building it.
TEST(PageText, Collect) {
  struct Case {
    const char* name;
    const char* html;
    Selectors content;
    Selectors exclude;
    const char* text;
  };
  // No content list means the whole body, while an empty list means no roots and therefore no
  // text. Roots are taken in the order of the selectors, so {"h2", "p"} gives "h p" although the p
  // comes first in the page. An element matched by two selectors is read twice, giving "p p". Text
  // nodes are joined with a space, so "word<b>bold</b>tail" becomes three words.
  const Case cases[] = {
      {"only_excluded_sections", "<body><nav>n</nav><footer>f</footer><aside>a</aside></body>", std::nullopt,
       kDefaultExcludeSelectors, ""},
      {"scripts_ads_comments",
       "<body><p>keep</p><script>no()</script><style>x{}</style><div class=\"ads\">ad <b>x</b></div>"
       "<section id=\"comments\">c</section><p>this</p></body>",
       std::nullopt, kDefaultExcludeSelectors, "keep this"},
      {"white_space_collapsed", "<body>\n  one\n\ntwo   <span> three </span>\n</body>", std::nullopt, std::nullopt,
       "one two three"},
      {"words_split_by_inline_element", "<body><p>word<b>bold</b>tail</p></body>", std::nullopt, std::nullopt,
       "word bold tail"},
      {"content_selectors_in_list_order", "<body><p>p</p><h2>h</h2></body>", Selectors({"h2", "p"}), std::nullopt,
       "h p"},
      {"root_matched_twice", "<body><p class=\"x\">p</p></body>", Selectors({"p", ".x"}), std::nullopt, "p p"},
      {"empty_content_list", "<body><p>p</p></body>", Selectors(std::vector<std::string>{}), std::nullopt, ""},
      {"no_exclusions", "<body><nav>n</nav><script>s</script></body>", std::nullopt, std::nullopt, "n s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AnalysisSettings settings = selectors(c.content, c.exclude);
    const auto document = doc(c.html);
    const auto text = page::select_content_root(document, settings);
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, c.text);
    auto block = page::new_page_content_block(false, false);
    ASSERT_TRUE(page::extract_keyword_text(block, document, settings).has_value());
    // The expected count is taken from the literal text of the table, so a count that treats
    // roots, exclusions or word borders differently from the text step fails here.
    EXPECT_EQ(block.total_word_count, page::count_keyword_words(c.text));
  }
}

TEST(PageText, InvalidSelector) {
  const auto document = doc("<p>x</p>");
  auto block = page::new_page_content_block(false, false);
  // The valid "p" comes first to show that one bad selector fails the whole call and that the
  // message names the bad one. The parser's own reason after the colon is not compared.
  const auto content = page::extract_keyword_text(block, document, selectors(Selectors({"p", "p["}), std::nullopt));
  ASSERT_FALSE(content.has_value());
  EXPECT_EQ(content.error().rfind("Failed to extract text for keyword analysis: Invalid selector 'p[': ", 0), 0u)
      << content.error();
  // An invalid selector among the exclusions is an error too, not one that is skipped.
  EXPECT_FALSE(
      page::extract_keyword_text(block, document, selectors(std::nullopt, Selectors({"a:hover"}))).has_value());
}

TEST(PageText, PageOutputJson) {
  PageOutput output;
  output.url = "https://example.com/";
  output.title = "T";
  output.link_analysis = std::vector<LinkInfo>{{"https://example.com/a", "a", true, false}};
  const std::string text = page::page_output_to_json(output);
  EXPECT_EQ(text.substr(0, 30), "{\n  \"url\": \"https://example.co");
  const auto value = nlohmann::json::parse(text);
  EXPECT_EQ(value.at("title"), "T");
  EXPECT_EQ(value.at("link_analysis").at(0).at("is_internal"), true);
  // An unset field is written as null and not left out; at() would throw if the member were
  // absent.
  EXPECT_TRUE(value.at("description").is_null());
}

TEST(CsvField, Quoting) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A comma, a double quote or a line feed causes quoting; a carriage return alone or outer spaces
  // do not. Quotes inside are doubled, so a single quote character becomes four: two around the
  // field and two for itself.
  const Case cases[] = {
      {"", ""},         {"plain", "plain"},       {"a,b", "\"a,b\""},     {"\"", "\"\"\"\""},
      {"x\ny", "\"x\ny\""}, {"x\ry", "x\ry"},     {"  spaced  ", "  spaced  "}, {"say \"hi\", ok", "\"say \"\"hi\"\", ok\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(utils::escape_csv_field(c.in), c.out);
  }
}

TEST(SegmentRules, FirstMatchWins) {
  // "posts" is narrower than "blog" but stands after it, so /blog/2024/post, which matches both,
  // gets "blog". Changing the order of the rules changes the result.
  const auto rules = utils::compile_segment_rules(std::vector<utils::SegmentRule>{
      {"blog", "/blog/"}, {"posts", "/blog/\\d{4}/"}, {"anchored", "^https://shop\\."}});
  ASSERT_TRUE(rules.has_value());
  struct Case {
    const char* url;
    std::optional<std::string> segment;
  };
  const Case cases[] = {
      {"https://example.com/blog/2024/post", "blog"},
      {"https://example.com/en/blog/x", "blog"},  // unanchored search
      {"https://shop.example.com/", "anchored"},
      {"https://example.com/about", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(utils::find_first_matching_rule(*rules, c.url), c.segment);
  }
  EXPECT_EQ(utils::find_first_matching_rule({}, "https://example.com/"), std::nullopt);
}

TEST(SegmentRules, InvalidPatternKeepsNothing) {
  // The bad pattern stands between two good ones, so returning the rules compiled before it would
  // be noticed. The error carries the pattern's text, not its name.
  const CrawlSegments config{{"ok", "/a/"}, {"bad", "(unclosed"}, {"later", "/b/"}};
  const auto rules = utils::compile_segment_rules(config);
  ASSERT_FALSE(rules.has_value());
  EXPECT_EQ(rules.error().pattern, "(unclosed");
  const auto fine = utils::compile_segment_rules(CrawlSegments{{"ok", "/a/"}});
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(fine->front().name, "ok");
}

TEST(UnescapeQuoted, BackslashesThenQuotes) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Backslashes go first, then the quotes at both ends. So "\"" turns into three quotes and then
  // into nothing. All outer quotes are removed, not just one pair, while the one inside a"b stays.
  const Case cases[] = {
      {R"(\"https:\/\/a.test\/x\")", "https://a.test/x"},
      {R"(""x"")", "x"},
      {R"(a"b)", "a\"b"},
      {R"("\"")", ""},
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(utils::unescape_quoted(c.in), c.out);
  }
}

TEST(StopWords, Membership) {
  EXPECT_EQ(utils::stop_words().size(), 153u);
  // Pieces such as "don", "t" and "ll" are in the set because contractions are looked up in parts;
  // the whole "don't" is not a member.
  for (const char* w : {"the", "don", "t", "ll", "ve", "yourselves", "a"}) EXPECT_TRUE(utils::is_stop_word(w)) << w;
  // Lookup is exact: "The" fails, so words must be in lower case before the call, and neither a
  // prefix nor an extension of a member matches.
  for (const char* w : {"The", "don't", "", "thee", "th"}) EXPECT_FALSE(utils::is_stop_word(w)) << w;
}

}  // namespace
}  // namespace corvane::seo_analyzer::analyzers
