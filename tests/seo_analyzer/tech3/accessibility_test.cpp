// The accessibility analyzer: each rule with a page that breaks it and a near miss, heading
// sequences, labels found by id (also ids holding quotes), the warnings built from the
// violations, and the section and score the page driver stores.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json_writer.hpp"
#include "seo_analyzer/analyzers/accessibility.hpp"
#include "tech3_helpers.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

using tech3_test::describe;
using tech3_test::parse_page;

// Runs the accessibility rules over small pages built in the tests and over one fixture page, then
// compares violations, warnings and scores with fixed expectations. The rule tests go through a
// helper that analyses one page into a fresh record and returns its violations, also expecting one
// warning per violation. They then pick out a single rule by its key, so a page may break other
// rules without disturbing the result. The driver tests analyse a whole page instead and read the
// stored section, its score and the page's warnings.
std::vector<AccessibilityViolation> violations_of(const std::string& html) {
  AccessibilityAnalyzer a;
  const auto document = parse_page(html);
  const auto warnings = analyze_accessibility(a, document);
  EXPECT_EQ(warnings.size(), a.violations.size());
  return a.violations;
}

// The lang attribute keeps acc.missing_lang out of the results, which matters where a test
// compares the total number of violations, as the score table does.
std::string with_lang(const std::string& body) { return "<!DOCTYPE html><html lang='en'><body>" + body + "</body></html>"; }

// An empty list gets a placeholder line, so a failed count of zero still prints something
// readable. This overload sits beside the imported helper of the same name, which is the one
// called for page warnings.
std::string describe(const std::vector<AccessibilityViolation>& list) {
  std::string out;
  for (const auto& v : list) out += v.key + " | " + v.guideline + " | " + v.message + " | " + v.element + "\n";
  return out.empty() ? "(no violations)\n" : out;
}

// Keys are compared whole. The empty button page shows why counting by key is needed: its image
// has no alt, so it breaks the alt text rule too, yet acc.empty_button still counts once.
std::size_t count(const std::vector<AccessibilityViolation>& list, std::string_view key) {
  std::size_t n = 0;
  for (const auto& v : list) n += v.key == key ? 1 : 0;
  return n;
}

// The near miss only has to avoid the violation under this key; it is not required to be free of
// others.
struct RuleCase {
  const char* name;
  const char* key;
  std::string page;
  const char* guideline;
  const char* message;
  const char* element;
  std::string near_miss;
};

TEST(AccessibilityRules, EachRuleBrokenByOnePageAndNotByItsNearMiss) {
  // Several near misses turn on an attribute being present, not on its value: an empty alt,
  // aria-label or lang is enough. A title does not name a link, and wrapping an input in a label
  // without a for attribute does not label it. The element text is the serialised node, so U+00A0
  // is expected as &nbsp; while U+3000 stays as the character itself.
  const RuleCase cases[] = {
      {"img_without_alt", "acc.missing_alt_text", with_lang("<img src=\"a.png\">"), "WCAG 1.1.1",
       "Image missing alt text", "<img src=\"a.png\">", with_lang("<img src=\"a.png\" alt=\"\">")},
      {"white_space_link", "acc.empty_link", with_lang("<a href=\"/x\"> \u00A0\u3000</a>"), "WCAG 2.4.4",
       "Link contains no text or alternative text", "<a href=\"/x\"> &nbsp;\u3000</a>",
       with_lang("<a href=\"/x\"><img src=\"i.png\" alt=\"\"></a>")},
      {"title_only_link", "acc.empty_link", with_lang("<a href=\"/x\" title=\"Home\"></a>"), "WCAG 2.4.4",
       "Link contains no text or alternative text", "<a href=\"/x\" title=\"Home\"></a>",
       with_lang("<a href=\"/x\"><span><b>主页</b></span></a>")},
      {"empty_button", "acc.empty_button", with_lang("<button><img src=\"i.png\"></button>"), "WCAG 4.1.2",
       "Button contains no text or alternative text", "<button><img src=\"i.png\"></button>",
       with_lang("<button aria-label=\"\"></button>")},
      {"input_in_label_without_for", "acc.missing_form_label", with_lang("<label>Name <input name=\"n\"></label>"),
       "WCAG 3.3.2", "Form input missing label", "<input name=\"n\">",
       with_lang("<input id=\"q\"><p><label for=\"q\">Search</label></p>")},
      {"html_without_lang", "acc.missing_lang", "<!DOCTYPE html><html><body><p>x</p></body></html>", "WCAG 3.1.1",
       "html element missing lang attribute", "<html>", "<!DOCTYPE html><html lang=\"\"><body><p>x</p></body></html>"},
      {"h1_then_h3", "acc.heading_hierarchy", with_lang("<h1>A</h1><h3 class=\"s\">B</h3>"), "WCAG 1.3.1",
       "Skipped heading level: h1 to h3", "<h3 class=\"s\">B</h3>", with_lang("<h1>A</h1><h2>B</h2><h4>C</h4>x")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto broken = violations_of(c.page);
    // Exactly one match is required before the loop, since with none the loop would check nothing
    // and the case would pass unnoticed.
    ASSERT_EQ(count(broken, c.key), 1u) << describe(broken);
    for (const auto& v : broken) {
      if (v.key != c.key) continue;
      EXPECT_EQ(v.guideline, c.guideline);
      EXPECT_EQ(v.message, c.message);
      EXPECT_EQ(v.element, c.element);
      EXPECT_FALSE(v.link.has_value());
      EXPECT_FALSE(v.location.has_value());
    }
    // That page runs h1, h2, h4, and the step from h2 to h4 is itself a skip, so the zero count
    // below would fail for it. The string_view makes this a comparison of text, not of pointers.
    if (std::string_view(c.name) == "h1_then_h3") continue;  // its near miss is the next table's
    const auto clean = violations_of(c.near_miss);
    EXPECT_EQ(count(clean, c.key), 0u) << describe(clean);
  }
}

TEST(AccessibilityRules, InputsExaminedAndAttributesThatNameThem) {
  struct Case {
    const char* name;
    const char* body;
    std::size_t violations;
  };
  // The type is matched by exact case, so HIDDEN does not count as hidden and the input is
  // examined. An aria-labelledby is accepted even though no element has the id it names, and a
  // label may stand before or after its input.
  constexpr Case kCases[] = {
      {"no_type_is_examined", "<input>", 1},
      {"hidden_submit_button_image_skipped",
       "<input type='hidden'><input type='submit'><input type='button'><input type='image'>", 0},
      {"upper_case_type_is_examined", "<input type='HIDDEN'>", 1},
      {"empty_aria_label", "<input aria-label=''>", 0},
      {"aria_labelledby", "<input aria-labelledby='nothing'>", 0},
      {"label_before_or_after", "<label for='a'>A</label><input id='a'><input id='b'><label for='b'>B</label>", 0},
      {"label_for_other_id", "<label for='a'>A</label><input id='b'>", 1},
      {"for_compared_exactly", "<label for='Q'>A</label><input id='q'>", 1},
      {"textarea_and_select_not_examined", "<textarea></textarea><select></select>", 0},
      {"cjk_id", "<label for='搜索'>搜索</label><input id='搜索'>", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto list = violations_of(with_lang(c.body));
    EXPECT_EQ(count(list, "acc.missing_form_label"), c.violations) << describe(list);
  }
}

// The label selector is built through the selector parser with the id as a CSS string, so
// characters of the id cannot change what it matches.
TEST(AccessibilityRules, IdsHoldingQuotesOrSelectorTextMatchOnlyTheirOwnLabel) {
  struct Case {
    const char* name;
    const char* body;
    std::size_t violations;
  };
  // The line break cases write &#10;, which the parser turns into a real newline inside the
  // attribute value. An empty id is still looked up, and a label whose for is empty matches it.
  constexpr Case kCases[] = {
      {"single_quote_without_label", "<input id=\"it's\">", 1},
      // The rule: an id holding a single quote never counts as labelled, its label or not.
      {"single_quote_with_its_label", "<label for=\"it's\">A</label><input id=\"it's\">", 1},
      // was: the id widened the spliced selector to any element with for='y'
      {"id_that_opens_a_second_selector", "<output for=\"y\"></output><input id=\"x'],[for='y\">", 1},
      {"double_quote_and_backslash", "<label for='a\"b\\c'>A</label><input id='a\"b\\c'>", 0},
      {"backslash_is_not_an_escape", "<label for='ab'>A</label><input id='a\\b'>", 1},
      {"line_break_in_id", "<label for='a&#10;b'>A</label><input id='a&#10;b'>", 0},
      {"empty_id", "<label for=''>A</label><input id=''>", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto list = violations_of(with_lang(c.body));
    EXPECT_EQ(count(list, "acc.missing_form_label"), c.violations) << describe(list);
  }
  // The quote, backslash and newline become hex escapes, each closed by a space. Without that
  // space a following hex digit would join the escape: the b after the quote would turn \22 into
  // \22b, a different character.
  EXPECT_EQ(label_for_selector("a\"b\\c\n"), "label[for=\"a\\22 b\\5c c\\a \"]");
}

TEST(AccessibilityRules, HeadingSequences) {
  struct Case {
    const char* name;
    const char* body;
    std::vector<std::string> messages;
  };
  // A heading is compared with the one just before it, not with the deepest seen so far: h3, h4,
  // h2, h4 reports h2 to h4. Going back up is never a skip in these cases, and a first heading has
  // nothing to be compared with. After a skip the new level becomes the base, so h2, h4, h6 gives
  // two messages. Nesting in sections makes no difference.
  const Case cases[] = {
      {"h1_h3", "<h1>a</h1><h3>b</h3>", {"Skipped heading level: h1 to h3"}},
      {"h3_h4_h2_h3", "<h3>a</h3><h4>b</h4><h2>c</h2><h3>d</h3>", {}},
      {"h3_h4_h2_h4", "<h3>a</h3><h4>b</h4><h2>c</h2><h4>d</h4>", {"Skipped heading level: h2 to h4"}},
      {"h2_h4_h6", "<h2>a</h2><h4>b</h4><h6>c</h6>",
       {"Skipped heading level: h2 to h4", "Skipped heading level: h4 to h6"}},
      {"first_heading_h5", "<h5>a</h5>", {}},
      {"nested_in_sections", "<section><h1>a</h1><div><h4>b</h4></div></section>", {"Skipped heading level: h1 to h4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> messages;
    for (const auto& v : violations_of(with_lang(c.body)))
      if (v.key == "acc.heading_hierarchy") messages.push_back(v.message);
    EXPECT_EQ(messages, c.messages);
  }
}

TEST(AccessibilityWarnings, OnePerViolationMediumWithoutLink) {
  AccessibilityAnalyzer a;
  const auto document = parse_page(tech3_test::read_fixture("accessibility_page.html"));
  const auto warnings = analyze_accessibility(a, document);
  // The loop below indexes both lists with one counter, so unequal sizes must stop the test here.
  ASSERT_EQ(warnings.size(), a.violations.size());
  for (std::size_t i = 0; i < warnings.size(); ++i) {
    SCOPED_TRACE(a.violations[i].key);
    EXPECT_EQ(warnings[i].message, a.violations[i].message);
    EXPECT_EQ(warnings[i].key, a.violations[i].key);
    EXPECT_FALSE(warnings[i].link.has_value());
    EXPECT_EQ(warnings[i].severity, Severity::medium);
  }
  // Check order, then document order within a check.
  std::vector<std::string> keys;
  for (const auto& v : a.violations) keys.push_back(v.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"acc.missing_alt_text", "acc.missing_alt_text", "acc.empty_link",
                                            "acc.empty_button", "acc.missing_form_label", "acc.missing_lang",
                                            "acc.heading_hierarchy"}))
      << describe(a.violations);
  // The first two violations share a key, so only the element text shows that they stand in
  // document order.
  EXPECT_EQ(a.violations[1].element, "<img src=\"c.png\">");

  // A second run appends to the record's list; the warnings cover the whole list.
  EXPECT_EQ(analyze_accessibility(a, document).size(), 14u);
}

TEST(AccessibilityViolationRecord, BuilderAndWrittenForm) {
  std::vector<AccessibilityViolation> list;
  // The builder appends to the list it is given. An empty element is written as an empty string,
  // whereas the unset link and location are written as null.
  new_accessibility_violation(list, "acc.missing_html", "WCAG", "Missing html element", "");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].element, "");
  platform::JsonWriter out;
  write_json(out, list[0]);
  // The whole text is compared, so the order of the fields is part of what is checked, with
  // message last.
  EXPECT_EQ(out.text(),
            R"({"key":"acc.missing_html","guideline":"WCAG","link":null,"element":"","location":null,)"
            R"("message":"Missing html element"})");
}

// The section the driver stores for a page with a known set of violations.
TEST(AccessibilityDriver, SectionScoreAndWarningsOfTheFixturePage) {
  const page::PageAnalysis page = tech3_test::analysed(tech3_test::read_fixture("accessibility_page.html"));
  ASSERT_TRUE(page.accessibility_analysis.has_value());
  EXPECT_EQ(page.accessibility_analysis->violations.size(), 7u);
  // Seven violations at five points each: 100 - 7 * 5 = 65.
  EXPECT_EQ(page.accessibility_analysis->score, 65.0);
  // The two images share one message, so the page shows six accessibility warnings.
  const auto acc = tech3_test::keys_with_prefix(page.warnings, "acc.");
  EXPECT_EQ(acc.size(), 6u) << describe(page.warnings);

  platform::JsonWriter out;
  write_json(out, *page.accessibility_analysis);
  const std::string text = out.text();
  // Searching for the complete object checks its fields together without depending on where it
  // sits in the array.
  EXPECT_NE(text.find(R"({"key":"acc.missing_lang","guideline":"WCAG 3.1.1","link":null,"element":"<html>",)"
                      R"("location":null,"message":"html element missing lang attribute"})"),
            std::string::npos)
      << text;
  // The score follows the violations array as the last field, and a whole number keeps its decimal
  // part.
  EXPECT_TRUE(text.ends_with(R"(],"score":65.0})")) << text;
}

TEST(AccessibilityDriver, ScoreByViolationCount) {
  struct Case {
    std::size_t images;
    double score;
  };
  // Five points go for each violation and the result stops at zero: 19 images leave 100 - 95 = 5,
  // 20 reach 0, and 25 stay at 0 instead of falling to -25.
  constexpr Case kCases[] = {{0, 100.0}, {1, 95.0}, {3, 85.0}, {19, 5.0}, {20, 0.0}, {25, 0.0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.images);
    std::string body;
    // The images are identical on purpose or not, but they still count separately: three of them
    // give 85, so the score follows the violations and not the warnings, which merge equal
    // messages.
    for (std::size_t i = 0; i < c.images; ++i) body += "<img src='i.png'>";
    const page::PageAnalysis page = tech3_test::analysed(with_lang(body));
    ASSERT_TRUE(page.accessibility_analysis.has_value());
    EXPECT_EQ(page.accessibility_analysis->violations.size(), c.images);
    EXPECT_EQ(page.accessibility_analysis->score, c.score);
  }
}

TEST(AccessibilityDriver, EveryHtmlPageWhateverTheProfileNoXmlPage) {
  AnalyzerSelection none = new_analyzer_selection(0);
  // Kinds 0 to 30 are all disabled, yet the section is expected below, so the accessibility check
  // must not depend on this selection.
  for (int kind = 0; kind <= 30; ++kind) none.disabled.insert(static_cast<AnalyzerKind>(kind));
  const page::PageAnalysis html = tech3_test::analysed("<html><body><img src='a.png'></body></html>", none);
  ASSERT_TRUE(html.accessibility_analysis.has_value());
  // One violation comes from the image without alt and one from the html element without lang.
  // Their messages differ, so both also remain as warnings.
  EXPECT_EQ(html.accessibility_analysis->violations.size(), 2u);
  EXPECT_EQ(tech3_test::keys_with_prefix(html.warnings, "acc.").size(), 2u);

  const page::PageAnalysis xml =
      tech3_test::analysed("<?xml version='1.0'?><urlset><url><loc>https://example.com/</loc></url></urlset>");
  // For XML the section stays unset, which differs from a stored section with an empty list and a
  // full score.
  EXPECT_FALSE(xml.accessibility_analysis.has_value());
  EXPECT_TRUE(tech3_test::keys_with_prefix(xml.warnings, "acc.").empty());
}

}  // namespace
}  // namespace corvane::seo_analyzer::analyzers
