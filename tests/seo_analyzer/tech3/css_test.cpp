// The CSS analyzer: each key with a page that raises it and a near miss, the limits at
// their boundaries, colour, unit and duplicate-selector rules, and the css_analysis section
// of a fixture page with inline, linked and media-scoped styles.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json_writer.hpp"
#include "seo_analyzer/analyzers/css.hpp"
#include "tech3_helpers.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

using tech3_test::count_key;
using tech3_test::describe;
using tech3_test::has_issue;
using tech3_test::has_key;
using tech3_test::keys_of;
using tech3_test::parse_page;

// What one pass gives back: the flat issue list that analyze_css returns and the analysis the
// analyzer holds afterwards. Keeping both lets a test check that an issue in the list also sits in
// the record it belongs to.
struct Run {
  std::vector<WarningOutput> issues;
  CssAnalysis analysis;
};

Run run(const std::string& html, CssAnalyzer analyzer = {}) {
  const auto document = parse_page(html);
  Run r;
  r.issues = analyze_css(analyzer, document);
  EXPECT_TRUE(analyzer.analysis.has_value());
  if (analyzer.analysis) r.analysis = *analyzer.analysis;
  return r;
}

// A page with the given head and body; a print stylesheet keeps css.no_responsive_design
// away unless a case asks for it.
std::string page(const std::string& head, const std::string& body = "") {
  return "<!DOCTYPE html><html lang='en'><head>" + head + "</head><body>" + body + "</body></html>";
}
std::string style(const std::string& css) { return "<style>" + css + "</style>"; }
std::string repeat(const std::string& part, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += part;
  return out;
}
// Gives n rules with n different colours, counted up from offset in hex: colors(2, 100) holds
// #000064 and #000065. Two calls share no colour while their ranges do not overlap. Each rule
// opens the same selector on its own line, so two or more rules raise css.duplicate_selector too,
// and callers look only at the colour results.
std::string colors(std::size_t n, std::size_t offset = 0) {
  std::string css;
  for (std::size_t i = 0; i < n; ++i) {
    // Room for the hash sign, six digits and the closing null. A value above 0xffffff would need a
    // seventh digit, which snprintf would cut off, and colours would then repeat.
    char hex[8];
    std::snprintf(hex, sizeof hex, "#%06zx", i + offset);
    css += std::string("a{color:") + hex + "}\n";
  }
  return css;
}

// The page must raise the key with exactly this message. The near miss only has to stay free of
// that one key; it may raise others.
struct KeyCase {
  const char* name;
  const char* key;
  std::string page;
  const char* message;
  std::string near_miss;
};

TEST(CssKeys, EachKeyRaisedByOnePageAndNotByItsNearMiss) {
  const std::string print = "<link rel='stylesheet' href='/p.css' media='print'>";
  // Limits are tried on both sides: 500000 bytes, 20 colours and 10 style attributes pass, and one
  // more raises. In the render-blocking near miss only two links count, because the one with an
  // empty media attribute and the one in the body are left out. In the duplicate near miss "a, b"
  // and "b, a" are different selector texts, and lines with nothing before the brace are not
  // compared.
  const KeyCase cases[] = {
      {"link_without_preload", "css.missing_preload_hint", page("<link rel='stylesheet' href='/a.css'>"),
       "Consider adding preload hint for render-blocking stylesheet",
       page("<link rel='preload' href='/a.css' as='style'><link rel='stylesheet' href='/a.css'>")},
      {"style_500001_bytes", "css.large_inline_stylesheet", page(print + style(std::string(500001, ' '))),
       "Inline stylesheet exceeds recommended size: 500001 bytes", page(print + style(std::string(500000, ' ')))},
      {"important_twice", "css.important_usage", page(print + style("a{color:red!important}b{x:1 !important}")),
       "Found 2 use(s) of !important which may indicate specificity issues",
       page(print + style("a{color:red!IMPORTANT}b{x:1 ! important}"))},
      {"webkit_prefix", "css.vendor_prefixes", page(print + style("a{-webkit-transition:none}")),
       "Using vendor prefixes: -webkit-. Consider using autoprefixer", page(print + style("a{transition:none}"))},
      {"21_colors", "css.color_variations", page(print + style(colors(21))),
       "Large number of color variations: 21. Consider using a color system", page(print + style(colors(20)))},
      {"px_and_rem", "css.unit_consistency", page(print + style("a{margin: 1.5rem 10px}")),
       "Unit consistency issues: mixing px and rem units", page(print + style("a{margin: 1.5rem 10%;}"))},
      {"11_style_attributes", "css.excessive_style_attrs", page(print, repeat("<p style='x'>t</p>", 11)),
       "Excessive use of style attributes: 11 found (max recommended: 10)",
       page(print, repeat("<p style='x'>t</p>", 10))},
      {"no_media_anywhere", "css.no_responsive_design", page(style("a{}")), "No responsive design media queries found",
       page("<style media=''>a{}</style>")},
      {"color_without_background", "css.text_color_no_background", page(print, "<p style='border-color:red'>t</p>"),
       "Element defines text color without background color",
       page(print, "<p style='color:red;background-color:#fff'>t</p>")},
      {"font_size_9px", "css.small_font_size", page(print, "<p style='font-size: 9px'>t</p>"),
       "Found very small font sizes that may be hard to read", page(print, "<p style='font-size:10px'>t</p>")},
      {"three_blocking_links", "css.render_blocking",
       page(print + repeat("<link rel='preload' href='/a.css'><link rel='stylesheet' href='/a.css'>", 3)),
       "Found 3 render-blocking stylesheets. Consider deferring non-critical CSS",
       page(print + repeat("<link rel='stylesheet' href='/a.css'>", 2) + "<link rel='stylesheet' href='/b.css' media=''>",
            "<link rel='stylesheet' href='/c.css'>")},
      {"two_print_links", "css.multiple_print_stylesheets", page(print + print),
       "Multiple print stylesheets found. Consider combining them.",
       page(print + "<link rel='stylesheet' href='/q.css' media='PRINT'>")},
      {"selector_opened_twice", "css.duplicate_selector", page(print + style("a { x: 1 }\na { y: 2 }")),
       "Duplicate CSS selector 'a' found. First occurrence: style tag 1",
       page(print + style("a, b { x: 1 }\nb, a { y: 2 }\n  { z: 3 }\n  { z: 3 }"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto raised = run(c.page);
    EXPECT_TRUE(has_issue(raised.issues, c.key, c.message)) << describe(raised.issues);
    const auto missed = run(c.near_miss);
    EXPECT_FALSE(has_key(missed.issues, c.key)) << describe(missed.issues);
    // Covers the whole issue list of the raising page, so issues that come along beside the tested
    // key must be of low severity as well.
    for (const auto& w : raised.issues) EXPECT_EQ(w.severity, Severity::low) << w.message;
  }
}

TEST(CssLinks, CleanedUrlAndPreloadComparison) {
  struct Case {
    const char* name;
    const char* head;
    std::vector<std::string> hint_urls;  // the url parameter of each missing-preload issue
  };
  // The first href is a raw string, so its backslashes reach the page; the url loses them and the
  // quotes and becomes /ab.css. A link without an href compares as an empty string, which is why a
  // preload with an empty href satisfies it. The comparison is case-sensitive, so /A.css does not
  // serve /a.css, and a media attribute that is merely present keeps the hint away.
  const Case cases[] = {
      {"quotes_and_backslashes", R"(<link rel='stylesheet' href='\"/a\\b.css\"'>)", {"/ab.css"}},
      {"no_href_matches_empty_preload", "<link rel='preload' href=''><link rel='stylesheet'>", {}},
      {"no_href_without_preload", "<link rel='stylesheet'>", {""}},
      {"quote_in_href", "<link rel='preload' href=\"/it's.css\"><link rel='stylesheet' href=\"/it's.css\">", {}},
      {"preload_compared_exactly", "<link rel='preload' href='/A.css'><link rel='stylesheet' href='/a.css'>",
       {"/a.css"}},
      {"empty_media_counts", "<link rel='stylesheet' href='/a.css' media=''>", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run(page(c.head));
    std::vector<std::string> urls;
    for (const auto& s : r.analysis.stylesheets)
      for (const auto& w : s.issues)
        if (w.key == "css.missing_preload_hint") urls.push_back(s.url.value_or("<none>"));
    EXPECT_EQ(urls, c.hint_urls) << describe(r.issues);
    // The flat list must hold as many of these issues as the records do, so an issue stored in
    // only one of the two places fails here.
    EXPECT_EQ(count_key(r.issues, "css.missing_preload_hint"), c.hint_urls.size());
  }
}

TEST(CssStyleElements, CountsSetsAndNotesPerElement) {
  const std::string print = "<link rel='stylesheet' href='/p.css' media='print'>";
  // Two elements with 15 colours each: no issue, 30 colours on the page.
  const auto fifteen = run(page(print + style(colors(15)) + style(colors(15, 100))));
  // The colour limit applies to one style element at a time: 15 and 15 both stay under it. The
  // page-wide set still joins them, and as the second call starts at 100 (#000064) nothing
  // overlaps, which gives 30.
  EXPECT_FALSE(has_key(fifteen.issues, "css.color_variations"));
  EXPECT_EQ(fifteen.analysis.unique_colors.size(), 30u);

  // Case matters; eight-digit colours give their first seven characters.
  const auto hex = run(page(print + style("a{color:#FFF;b:#fff;c:#11223344;d:rgb( 1 ,2, 3 );e:rgba(1,2,3,.5)}")));
  // Functional colours are stored as written, blanks included, so two spellings of one colour
  // would be two entries.
  EXPECT_EQ(hex.analysis.unique_colors,
            (std::set<std::string>{"#FFF", "#fff", "#112233", "rgb( 1 ,2, 3 )", "rgba(1,2,3,.5)"}));

  struct UnitCase {
    const char* name;
    const char* css;
    std::set<std::string> units;
    const char* notes;  // nullptr: no unit issue
  };
  // A percentage enters the set when a letter follows it but not when a semicolon does. The note
  // on em values counts rem as well: three em and three rem make six and raise it, while five em
  // values do not. That same case also mixes px and rem, so both notes share one message, joined
  // by a comma.
  const UnitCase units[] = {
      {"percent_then_semicolon", "a{width:50%;}", {}, nullptr},
      {"percent_then_letter", "a{width:50%b}", {"50%"}, nullptr},
      {"rem_and_px", "a{margin: 1.5rem 10px}", {"1.5rem", "10px"}, "mixing px and rem units"},
      {"six_em_values_and_px", "a{a:1em;b:2em;c:3em;d:1rem;e:2rem;f:3rem;g:4px}",
       {"1em", "2em", "3em", "1rem", "2rem", "3rem", "4px"},
       "mixing px and rem units, heavy use of em units may cause compounding issues"},
      {"five_em_values", "a{a:1em;b:2em;c:3em;d:4em;e:5em}", {"1em", "2em", "3em", "4em", "5em"}, nullptr},
      {"arabic_indic_digits", "a{width:١٠px}", {"١٠px"}, nullptr},
  };
  for (const auto& u : units) {
    SCOPED_TRACE(u.name);
    const auto r = run(page(print + style(u.css)));
    EXPECT_EQ(r.analysis.used_units, u.units);
    // A case with notes needs the exact full message, so a missing or additional note fails; a
    // null pointer needs the key to be absent.
    if (u.notes) {
      EXPECT_TRUE(has_issue(r.issues, "css.unit_consistency", std::string("Unit consistency issues: ") + u.notes))
          << describe(r.issues);
    } else {
      EXPECT_FALSE(has_key(r.issues, "css.unit_consistency")) << describe(r.issues);
    }
  }

  // Both elements' !important issues stay in important_declarations; the driver shows
  // the equal message once.
  const std::string twice = page(print + style("a{x:1!important}") + style("b{y:2!important}"));
  const auto both = run(twice);
  EXPECT_EQ(both.analysis.important_declarations.size(), 2u);
  EXPECT_EQ(count_key(both.issues, "css.important_usage"), 2u);
  const auto driven = tech3_test::analysed(twice);
  EXPECT_EQ(count_key(driven.warnings, "css.important_usage"), 1u) << describe(driven.warnings);
  // Must stop the test on failure, because the next line reads through the optional.
  ASSERT_TRUE(driven.css_analysis.has_value());
  EXPECT_EQ(driven.css_analysis->important_declarations.size(), 2u);

  // Several prefixes in one message, each distinct once.
  const auto prefixes = run(page(print + style("a{-moz-x:1;-ms-y:2;-moz-z:3;-o-w:4}")));
  // -moz- occurs twice in the css but once in the set. The single issue checked below shows that
  // an element reports its prefixes together, not one by one.
  EXPECT_EQ(prefixes.analysis.vendor_prefixes, (std::set<std::string>{"-moz-", "-ms-", "-o-"}));
  EXPECT_EQ(count_key(prefixes.issues, "css.vendor_prefixes"), 1u);
}

TEST(CssStyleAttributes, CountRecordAndChecks) {
  const std::string print = "<link rel='stylesheet' href='/p.css' media='print'>";
  // Ten attributes are at the limit, so the only stylesheet record is the print link. The
  // accessibility check runs per element, hence ten issues for ten paragraphs with a colour and no
  // background.
  const auto ten = run(page(print, repeat("<p style='color:red'>t</p>", 10)));
  EXPECT_EQ(ten.analysis.inline_styles_count, 10u);
  EXPECT_EQ(ten.analysis.stylesheets.size(), 1u);
  EXPECT_EQ(ten.analysis.accessibility_issues.size(), 10u);

  // An empty style attribute counts like a filled one, so eleven of them pass the limit without
  // causing accessibility issues.
  const auto eleven = run(page(print, repeat("<p style=''>t</p>", 11)));
  EXPECT_EQ(eleven.analysis.inline_styles_count, 11u);
  ASSERT_EQ(eleven.analysis.stylesheets.size(), 2u);
  // Going over the limit appends one extra record after the print link. It stands for the
  // attributes as a whole, so it is marked inline and has no url, media query or size. The size
  // check above must hold before back() is read.
  const StylesheetInfo& record = eleven.analysis.stylesheets.back();
  EXPECT_FALSE(record.url.has_value());
  EXPECT_FALSE(record.media_query.has_value());
  EXPECT_FALSE(record.size.has_value());
  EXPECT_TRUE(record.inline_);
  EXPECT_EQ(keys_of(record.issues), (std::vector<std::string>{"css.excessive_style_attrs"}));

  // Switches off: no accessibility or performance pass.
  CssAnalyzer quiet;
  quiet.check_accessibility = false;
  quiet.check_performance = false;
  // The page breaks both an accessibility and a performance rule, so the empty lists come from the
  // switches. The default analyzer runs on the same page below to show that the accessibility
  // issues do appear.
  const auto off = run(page(print + print, "<p style='color:red; font-size: 10px'>t</p>"), quiet);
  EXPECT_TRUE(off.analysis.accessibility_issues.empty());
  EXPECT_TRUE(off.analysis.performance_issues.empty());
  EXPECT_FALSE(has_key(off.issues, "css.multiple_print_stylesheets"));
  const auto on = run(page(print + print, "<p style='color:red; font-size: 10px'>t</p>"));
  // Here "font-size: 10px" with a blank raises the key, while the near miss in the key table,
  // "font-size:10px", does not. The blank matters to this expectation.
  EXPECT_EQ(keys_of(on.analysis.accessibility_issues),
            (std::vector<std::string>{"css.text_color_no_background", "css.small_font_size"}));
}

TEST(CssDuplicates, LineRulesAndOccurrenceLabels) {
  const std::string print = "<link rel='stylesheet' href='/p.css' media='print'>";
  struct Case {
    const char* name;
    std::string styles;
    std::vector<std::string> messages;
  };
  // Each opening after the first gives an issue, so three rules for a give two, both naming the
  // first style element; links are not counted in that number. Only the first selector on a line
  // is seen, so "a{} a{}" is silent. For a selector spread over lines only the last line counts,
  // so "a,\nb" is reported as b. An @media head is compared like a selector.
  const Case cases[] = {
      {"three_rules_across_elements", style("a { x: 1 }\r\nb { }") + style("a{}") + style("\ta {}"),
       {"Duplicate CSS selector 'a' found. First occurrence: style tag 1",
        "Duplicate CSS selector 'a' found. First occurrence: style tag 1"}},
      {"label_names_the_first_element", style("p{}") + style("h1{}\nh1{}"),
       {"Duplicate CSS selector 'h1' found. First occurrence: style tag 2"}},
      {"media_head_twice", style("@media (max-width: 600px) {\na{}\n}\n@media (max-width: 600px) {\nb{}\n}"),
       {"Duplicate CSS selector '@media (max-width: 600px)' found. First occurrence: style tag 1"}},
      {"second_rule_on_a_line_not_seen", style("a{} a{}"), {}},
      {"multi_line_selector_not_seen", style("a,\nb {}\na,\nb {}"),
       {"Duplicate CSS selector 'b' found. First occurrence: style tag 1"}},
      {"cjk_class_names", style(".标题 {}\n.标题 {}"), {"Duplicate CSS selector '.标题' found. First occurrence: style tag 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run(page(print + c.styles));
    std::vector<std::string> messages;
    for (const auto& w : r.analysis.potential_duplicates) messages.push_back(w.message);
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(count_key(r.issues, "css.duplicate_selector"), c.messages.size());
  }
}

// With no css at all the analyzer still stores an analysis, which run checks, and the page-wide
// media query rule still fires.
TEST(CssPage, EmptyDocumentGivesOnlyNoResponsiveDesign) {
  const auto r = run("<!DOCTYPE html><html><body><p>x</p></body></html>");
  EXPECT_EQ(keys_of(r.issues), (std::vector<std::string>{"css.no_responsive_design"}));
  EXPECT_TRUE(r.analysis.stylesheets.empty());
  EXPECT_EQ(r.analysis.inline_styles_count, 0u);
}

// The fixture has a preloaded link, an escaped href, print and min-width links, a plain and
// a media-scoped style element with an @media block, and three style attributes.
TEST(CssPage, SectionOfAPageWithInlineLinkedAndMediaScopedStyles) {
  const std::string html = tech3_test::read_fixture("css_page.html");
  const auto r = run(html);
  // Compared by position, so changing the order of the passes fails here even if the same issues
  // come out. css.vendor_prefixes appears twice because an element reports its prefixes once.
  // Issues from style attributes follow those from style elements, and duplicates come last.
  EXPECT_EQ(keys_of(r.issues), (std::vector<std::string>{
                                   "css.missing_preload_hint", "css.important_usage", "css.vendor_prefixes",
                                   "css.unit_consistency", "css.vendor_prefixes", "css.text_color_no_background",
                                   "css.small_font_size", "css.duplicate_selector", "css.duplicate_selector"}))
      << describe(r.issues);

  // The driver stores the same section.
  const auto driven = tech3_test::analysed(html);
  ASSERT_TRUE(driven.css_analysis.has_value());
  // Both sections are written with the same layout and compared as text, which covers the written
  // fields at once and shows any difference in readable form.
  platform::JsonWriter stored(platform::JsonLayout::pretty);
  write_json(stored, *driven.css_analysis);
  platform::JsonWriter direct(platform::JsonLayout::pretty);
  write_json(direct, r.analysis);
  EXPECT_EQ(stored.text(), direct.text());
  // Rewritten with CORVANE_UPDATE_GOLDEN=1; review the diff.
  const std::string golden = "css_page.css_analysis.json";
  // Only the presence of the variable matters, not its value. The stream is a temporary that is
  // flushed and closed at the end of the statement, so the read below already sees the new file
  // and the comparison then holds. Binary mode keeps line ends as written.
  if (std::getenv("CORVANE_UPDATE_GOLDEN") != nullptr)
    std::ofstream(std::string(CORVANE_FIXTURES_DIR) + "/tech3/" + golden, std::ios::binary) << stored.text() << "\n";
  EXPECT_EQ(stored.text() + "\n", tech3_test::read_fixture(golden));
}

TEST(CssDriver, XmlPagesGetNoSection) {
  const auto xml = tech3_test::analysed("<?xml version='1.0'?><urlset><url><loc>https://example.com/</loc></url></urlset>");
  EXPECT_FALSE(xml.css_analysis.has_value());
  EXPECT_TRUE(tech3_test::keys_with_prefix(xml.warnings, "css.").empty());
  AnalyzerSelection none = new_analyzer_selection(0);
  // Switches off kinds 0 to 30, yet the page below still gets its section and its css issue: the
  // driver runs this analysis independently of those kinds.
  for (int kind = 0; kind <= 30; ++kind) none.disabled.insert(static_cast<AnalyzerKind>(kind));
  const auto html = tech3_test::analysed("<html><body></body></html>", none);
  ASSERT_TRUE(html.css_analysis.has_value());
  EXPECT_TRUE(has_key(html.warnings, "css.no_responsive_design"));
}

}  // namespace
}  // namespace corvane::seo_analyzer::analyzers
