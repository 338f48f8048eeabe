/*
 * Turns the CSS found in one page's markup into a list of issues and a CssAnalysis. run_css_step
 * copies the settings into a fresh CssAnalyzer and calls analyze_css, which resets the analysis
 * and drives the helpers in a fixed order, the order in which the issues come out. link_records
 * and style_record build one record per element; style_record also adds to page-wide sets in the
 * shared CssAnalysis, and duplicate_selectors reads the same style elements again. Apart from
 * css.no_responsive_design, an issue lands both in the analysis and in the returned list. Style
 * text is only searched by regex, substring or line, with no CSS parser behind it.
 */
#include "seo_analyzer/analyzers/css.hpp"

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "platform/css_selector.hpp"
#include "seo_analyzer/analyzers/element_text.hpp"
#include "seo_analyzer/analyzers/fixed_selector.hpp"
#include "platform/regex.hpp"
#include "seo_analyzer/page/content.hpp"
#include "seo_analyzer/page/resources.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

using platform::ElementRef;
using platform::HtmlDocument;
using platform::Regex;
using platform::Selector;

// Built once on first use from any page task (function-local statics are initialised
// under the compiler's one-time guard), then only read.
struct Fixed {
  Selector stylesheet_links = fixed_selector("link[rel='stylesheet']");
  Selector preload_links = fixed_selector("link[rel='preload']");
  Selector style = fixed_selector("style");
  Selector style_attrs = fixed_selector("[style]");
  Selector media = fixed_selector("link[rel='stylesheet'][media], style[media]");
  Selector colored = fixed_selector("[style*='color'], [style*='background']");
  Selector font_size = fixed_selector("[style*='font-size']");
  // Any media attribute, even an empty one, takes a link out of this set, and only direct children
  // of the head are in it.
  Selector head_blocking = fixed_selector("head > link[rel='stylesheet']:not([media])");
  Selector print_links = fixed_selector("link[rel='stylesheet'][media='print']");

  Regex important = Regex::fixed("!important");
  // The six-digit form stands before the three-digit one because alternatives are tried from the
  // left: "#336699" matches whole, where the other order would stop at "#336". Matches are
  // compared as text later, so "#FFF" and "#fff" are two colours.
  Regex color = Regex::fixed(
      R"(#[0-9a-fA-F]{6}|#[0-9a-fA-F]{3}|rgb\(\s*\d+\s*,\s*\d+\s*,\s*\d+\s*\)|rgba\(\s*\d+\s*,\s*\d+\s*,\s*\d+\s*,\s*[\d.]+\s*\))");
  Regex vendor_prefix = Regex::fixed(R"((-webkit-|-moz-|-ms-|-o-))");
  // The number is part of the match, so "10px" and "12px" are two entries and used_units holds
  // values such as "1.5rem", not bare unit names.
  Regex unit = Regex::fixed(R"(\b\d+(\.\d+)?(px|em|rem|vh|vw|%|pt|pc|in|cm|mm|ex|ch)\b)");
};

const Fixed& fixed() {
  static const Fixed f;
  return f;
}

// Keeps each match once, by exact text. The set also sorts, so a message made with joined() does
// not depend on the order in the sheet: "-webkit-" found before "-moz-" still reads "-moz-,
// -webkit-".
std::set<std::string> distinct_matches(const Regex& re, std::string_view text) {
  std::set<std::string> out;
  for (const auto& m : re.find_all(text)) out.emplace(m.text);
  return out;
}

std::string joined(const std::set<std::string>& values) {
  std::string out;
  for (const std::string& v : values) {
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

// Copies instead of moving, because the records keep their own issues and go into the analysis
// afterwards.
void append(std::vector<WarningOutput>& out, const std::vector<WarningOutput>& more) {
  out.insert(out.end(), more.begin(), more.end());
}

// Step 2: one record per stylesheet link.
std::vector<StylesheetInfo> link_records(const HtmlDocument& doc) {
  std::vector<StylesheetInfo> records;
  const auto preloads = doc.select(fixed().preload_links);
  for (const auto& link : doc.select(fixed().stylesheet_links)) {
    // A link without href still gets a record, with an empty url.
    const std::string url = page::unescape_quoted(link.attr("href").value_or(""));
    StylesheetInfo record{url, attr_text(link, "media"), false, std::nullopt, {}};
    // An empty media attribute counts as present. The preload test compares href values
    // as strings; no selector is built from page text.
    if (!link.has_attr("media")) {
      bool preloaded = false;
      for (const auto& p : preloads) {
        const auto href = p.attr("href");
        if (href && *href == url) {
          preloaded = true;
          break;
        }
      }
      if (!preloaded) record.issues.push_back(new_issue_with_params("css.missing_preload_hint", {{"url", url}}));
    }
    records.push_back(std::move(record));
  }
  return records;
}

// Step 3, one style element: its record, with the page-wide sets updated.
StylesheetInfo style_record(const CssAnalyzer& a, const ElementRef& style, CssAnalysis& analysis) {
  const std::string text = style.text();
  const std::uint64_t size = text.size();
  StylesheetInfo record{std::nullopt, attr_text(style, "media"), true, size, {}};
  const Fixed& f = fixed();

  if (size > a.max_inline_stylesheet_size)
    record.issues.push_back(new_issue_with_params("css.large_inline_stylesheet", {{"size", std::to_string(size)}}));

  if (const std::size_t n = f.important.count(text); n > 0) {
    auto issue = new_issue_with_params("css.important_usage", {{"count", std::to_string(n)}});
    // The copy for the page-wide list has to come before the move into the record; the other way
    // round the list would receive a moved-from issue.
    analysis.important_declarations.push_back(issue);
    record.issues.push_back(std::move(issue));
  }

  const auto prefixes = distinct_matches(f.vendor_prefix, text);
  if (!prefixes.empty()) {
    record.issues.push_back(new_issue_with_params("css.vendor_prefixes", {{"prefixes", joined(prefixes)}}));
    analysis.vendor_prefixes.insert(prefixes.begin(), prefixes.end());
  }

  const auto colors = distinct_matches(f.color, text);
  // The limit looks at this element alone, while the insert below merges into the page-wide set:
  // two style elements with 15 different colours each raise nothing at a limit of 20, though
  // unique_colors then holds 30.
  if (colors.size() > a.max_color_variations)
    record.issues.push_back(new_issue_with_params("css.color_variations", {{"count", std::to_string(colors.size())}}));
  analysis.unique_colors.insert(colors.begin(), colors.end());

  const auto units = distinct_matches(f.unit, text);
  analysis.used_units.insert(units.begin(), units.end());
  bool has_px = false, has_rem = false;
  std::size_t em_values = 0;  // "rem" contains "em", so rem values count too
  for (const std::string& u : units) {
    has_px = has_px || contains(u, "px");
    has_rem = has_rem || contains(u, "rem");
    if (contains(u, "em")) ++em_values;
  }
  std::string notes;
  if (has_px && has_rem) notes = "mixing px and rem units";
  // Distinct values count, not occurrences: 1em, 2em, 3em, 1rem, 2rem and 3rem make six. Add 10px
  // and the px/rem note applies too; both notes then share one issue, separated by a comma.
  if (em_values >= 6) {
    if (!notes.empty()) notes += ", ";
    notes += "heavy use of em units may cause compounding issues";
  }
  if (!notes.empty()) record.issues.push_back(new_issue_with_params("css.unit_consistency", {{"issues", notes}}));
  return record;
}

std::vector<WarningOutput> accessibility_checks(const HtmlDocument& doc) {
  std::vector<WarningOutput> found;
  for (const auto& e : doc.select(fixed().colored)) {
    const std::string_view style = e.attr("style").value_or("");
    // "background-color" contains both words, so it raises nothing by itself; "color: red" alone
    // does.
    if (contains(style, "color") && !contains(style, "background"))
      found.push_back(new_issue("css.text_color_no_background"));
  }
  for (const auto& e : doc.select(fixed().font_size)) {
    const std::string_view style = e.attr("style").value_or("");
    if (contains(style, "font-size: 10px") || contains(style, "font-size: 9px"))
      found.push_back(new_issue("css.small_font_size"));
  }
  return found;
}

std::vector<WarningOutput> performance_checks(const HtmlDocument& doc) {
  std::vector<WarningOutput> found;
  // Two such links pass; from the third on, a single issue carries the count.
  if (const std::size_t n = doc.select(fixed().head_blocking).size(); n > 2)
    found.push_back(new_issue_with_params("css.render_blocking", {{"count", std::to_string(n)}}));
  if (doc.select(fixed().print_links).size() > 1) found.push_back(new_issue("css.multiple_print_stylesheets"));
  return found;
}

// Step 8. Only the text before a line's first "{" is compared, so selectors spanning
// lines or second rules on a line are never seen; at-rule heads count like selectors.
// The occurrence label is "style tag N" with N the 1-based position of the style element
// where the selector was first seen, which is what the message reader needs.
std::vector<WarningOutput> duplicate_selectors(const std::vector<ElementRef>& styles) {
  std::vector<WarningOutput> found;
  // Lives across all style elements, so repeats are found within one element as well as between
  // them. Keys are owned strings because the views point into `text`, which ends with each pass of
  // the loop; std::less<> lets find take a view directly.
  std::map<std::string, std::string, std::less<>> first_seen;
  for (std::size_t i = 0; i < styles.size(); ++i) {
    const std::string text = styles[i].text();
    std::string_view rest = text;
    while (true) {
      const std::size_t nl = rest.find('\n');
      // Without a further newline `nl` is npos and substr takes all that is left, so the last line
      // is examined before the break below.
      std::string_view line = rest.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      const std::size_t brace = line.find('{');
      if (brace != std::string_view::npos) {
        const std::string_view selector = page::trim_white_space(line.substr(0, brace));
        if (!selector.empty()) {
          if (const auto it = first_seen.find(selector); it != first_seen.end()) {
            // The first entry is never replaced: "h1 {" once in each of tags 1, 2 and 3 gives two
            // issues, both naming style tag 1.
            found.push_back(new_issue_with_params("css.duplicate_selector",
                                                  {{"selector", std::string(selector)}, {"occurrence", it->second}}));
          } else {
            first_seen.emplace(std::string(selector), "style tag " + std::to_string(i + 1));
          }
        }
      }
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  return found;
}

}  // namespace

std::vector<WarningOutput> analyze_css(CssAnalyzer& a, const HtmlDocument& document) {
  // Clears what an earlier run left. `analysis` refers to the value inside the optional, so
  // a.analysis must not be reset while this function runs.
  a.analysis = CssAnalysis{};
  CssAnalysis& analysis = *a.analysis;
  std::vector<WarningOutput> result;

  std::vector<StylesheetInfo> links = link_records(document);
  // `links` is moved into the analysis further down, so its issues have to be copied out before
  // that.
  for (const auto& record : links) append(result, record.issues);

  const auto styles = document.select(fixed().style);
  std::vector<StylesheetInfo> style_list;
  for (const auto& style : styles) style_list.push_back(style_record(a, style, analysis));

  const std::uint64_t style_attrs = document.select(fixed().style_attrs).size();
  if (style_attrs > a.max_style_attrs) {
    // The page-wide count travels in an extra record behind those of the style elements, so
    // analysis.stylesheets can have one entry more than the page has stylesheets.
    style_list.push_back(StylesheetInfo{
        std::nullopt, std::nullopt, true, std::nullopt,
        {new_issue_with_params("css.excessive_style_attrs",
                               {{"count", std::to_string(style_attrs)}, {"max", std::to_string(a.max_style_attrs)}})}});
  }
  analysis.stylesheets = std::move(links);
  for (auto& record : style_list) {
    append(result, record.issues);
    analysis.stylesheets.push_back(std::move(record));
  }
  analysis.inline_styles_count = style_attrs;

  // An empty media attribute adds an empty text, which is enough to keep css.no_responsive_design
  // from being raised.
  for (const auto& e : document.select(fixed().media)) analysis.media_queries.emplace(e.attr("media").value_or(""));
  if (analysis.media_queries.empty()) result.push_back(new_issue("css.no_responsive_design"));

  // With a check switched off, its list in the analysis stays empty from the reset above.
  if (a.check_accessibility) {
    analysis.accessibility_issues = accessibility_checks(document);
    append(result, analysis.accessibility_issues);
  }
  if (a.check_performance) {
    analysis.performance_issues = performance_checks(document);
    append(result, analysis.performance_issues);
  }

  // Takes the list selected above, as positions in it become the tag numbers in the messages.
  analysis.potential_duplicates = duplicate_selectors(styles);
  append(result, analysis.potential_duplicates);
  return result;
}

CssAnalysis finish_css_analysis(const CssAnalysis& analysis) { return analysis; }

tl::expected<SectionRun<CssAnalysis>, AnalyzerError> run_css_step(const CssAnalyzerSettings& settings,
                                                                  const HtmlDocument& document, const platform::Url&) {
  CssAnalyzer analyzer;
  analyzer.max_inline_stylesheet_size = settings.max_inline_stylesheet_bytes;
  analyzer.max_style_attrs = settings.max_style_attributes;
  analyzer.max_color_variations = settings.max_color_variations;
  // This setting switches the small font-size check as well, and check_render_blocking below also
  // governs the print stylesheet check.
  analyzer.check_accessibility = settings.check_text_color_without_background;
  analyzer.check_performance = settings.check_render_blocking;
  SectionRun<CssAnalysis> run;
  // Has to run before the next line, which dereferences the analysis that only analyze_css sets.
  run.issues = analyze_css(analyzer, document);
  run.section = finish_css_analysis(*analyzer.analysis);
  return run;
}

}  // namespace corvane::seo_analyzer::analyzers
