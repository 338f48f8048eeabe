// Hand-made page records behind the golden files in tests/fixtures/records/.
#include <limits>

#include "records_helpers.hpp"

namespace corvane::seo_analyzer::testing {

// Members not assigned here keep their PageOutput defaults, and the value tests build on that:
// they expect null for the unset load time and [] for the warnings.
PageOutput bare_page_output() {
  PageOutput p;
  p.url = "https://example.com/";
  p.base_domain = "https://example.com/";
  p.encoding = "utf-8";
  // An empty map is not the same as an unset one: it is written as {}, where unset headings are
  // written as null.
  p.headings = TextListMap{};
  p.additional_info = TextListMap{};
  // JSON has no NaN, so this covers a score for which no number can be written.
  p.web_vitals_score = std::numeric_limits<double>::quiet_NaN();
  return p;
}

PageOutput full_page_output() {
  // The three warnings differ in their optional parts: h1 has a key but no link, keyless has
  // neither, and linked has both.
  const WarningOutput h1{"Page has no h1 heading", "content.missing_h1", std::nullopt, Severity::medium};
  const WarningOutput keyless{"Certificate check failed", std::nullopt, std::nullopt, Severity::high};
  const WarningOutput linked{"Title is too long", "meta.title_too_long", "https://docs.example/t",
                             Severity::medium};

  PageOutput p;
  p.url = "https://example.com/blog/post?id=7";
  p.base_domain = "https://example.com/";
  p.encoding = "iso-8859-1";
  // Holds a quote, a line break and a control byte, each of which JSON must escape. The hex escape
  // comes last, so no following letter can be read as part of it.
  p.title = "Say \"hi\"\nnow\x01";
  p.description = "描述";
  p.author = "A. Writer";
  p.hostname = "example.com";
  p.sitename = "Example";
  p.date = "2026-01-02T03:04:05+00:00";
  p.og_title = "OG title";
  p.og_description = "OG description";
  p.og_image = "https://example.com/og.png";
  p.twitter_title = "Tw title";
  p.twitter_description = "Tw description";
  p.twitter_image = "https://example.com/tw.png";
  // The third warning, linked, appears further down instead, inside a metric and among the CSS
  // performance issues, so nested warnings are covered too.
  p.warnings = {h1, keyless};
  p.internal_links = {"https://example.com/a", "https://example.com/b"};
  p.external_links = {"https://other.example/"};
  p.total_word_count = 85;
  p.content_hash = "0123456789abcdef0123456789abcdef01234567";
  p.headings = TextListMap{{"h2", {"First", "Second"}}, {"h1", {"Main"}}};
  p.additional_info = TextListMap{{"strong", {"bold"}}, {"code", {"x = 1"}}};
  // Zero is a measured time and must be written as 0, not as null.
  p.ttfb_millis = 0;
  p.total_load_time_millis = 1234;
  p.stylesheets = {"https://example.com/s.css"};
  p.scripts = {"https://cdn.example/app.js"};
  p.images = {"https://example.com/i.webp"};
  // The map key repeats the metric's own name. One metric has a value and an issue, the other a
  // NaN value and no issues.
  p.web_vitals_metrics = {
      {"Largest Contentful Paint", {"Largest Contentful Paint", 2500.0, MetricRating::needs_improvement, {linked}}},
      {"Cumulative Layout Shift",
       {"Cumulative Layout Shift", std::numeric_limits<double>::quiet_NaN(), MetricRating::good, {}}},
  };
  p.web_vitals_score = 85.0;
  p.web_vitals_recommendations = {"Preload the hero image"};

  CssAnalysis css;
  // One linked sheet with a known size and one inline sheet whose URL, media query and size are
  // unset but which carries an issue.
  css.stylesheets = {{"https://example.com/s.css", "screen", false, 2048, {}},
                     {std::nullopt, std::nullopt, true, std::nullopt, {h1}}};
  css.inline_styles_count = 3;
  css.unique_colors = {"#fff", "#000"};
  css.used_units = {"px", "rem"};
  css.vendor_prefixes = {};
  css.media_queries = {"(max-width: 600px)"};
  css.performance_issues = {linked};
  p.css_analysis = css;

  StructuredDataAnalysis sd;
  JsonLdItem article;
  article.schema_type = "Article";
  // The values cover a plain string, an object and an array of mixed types. nlohmann::json sorts
  // the object's keys, so "@type" comes before "name" although it is given second.
  article.properties = {
      {"headline", "Post"},
      {"author", nlohmann::json::parse(R"({"name":"A. Writer","@type":"Person"})")},
      {"keywords", nlohmann::json::parse(R"(["a",1,2.5,true,null])")},
  };
  sd.json_ld_items = {article};
  MicrodataItem inner;
  inner.properties = {{"name", "Inner"}};
  MicrodataItem outer;
  outer.properties = {{"url", "https://example.com/"}, {"name", "Outer"}};
  // The brace list copies inner, so inner has to be complete by now; the same goes for outer when
  // it is put into sd.
  outer.nested_items = {inner};
  outer.issues = {keyless};
  sd.microdata_items = {outer};
  sd.rdfa_items = {{{{"typeof", "Person"}}, {}}};
  p.structured_data_analysis = sd;

  JavaScriptAnalysis js;
  js.scripts = {{"https://cdn.example/app.js", true, false, "sha384-abc", "anonymous"},
                {std::nullopt, false, false, std::nullopt, std::nullopt}};
  js.third_party_domains = {"cdn.example"};
  p.javascript_analysis = js;

  // Two of the four providers have an answer; deepseek and gemini stay unset, so the full page
  // covers both states. The OpenAI answer has raw text but no recommendations.
  p.anthropic_analysis = LlmAnalysis{{"Add an h1", "Shorten the title"}, "1. Add an h1\n2. Shorten the title"};
  p.openai_analysis = LlmAnalysis{{}, "No recommendations."};

  AccessibilityAnalysis acc;
  // The first violation has no location and the second has one, which covers both forms of that
  // member.
  acc.violations = {{"acc.missing_alt_text", "WCAG 1.1.1", std::nullopt, "<img src=\"i.webp\">", std::nullopt,
                     "Image missing alt text"},
                    {"acc.missing_lang", "WCAG 3.1.1", std::nullopt, "<html>", ElementLocation{1, 1, "/html"},
                     "Missing language attribute"}};
  acc.score = 92.5;
  p.accessibility_analysis = acc;

  p.link_analysis = std::vector<LinkInfo>{{"https://example.com/a", "A page", true, false},
                                          {"https://example.com/f.pdf", "Report", true, true}};
  p.ssl_expiration_date = "2027-03-01";
  p.ssl_issuer_name = "Example CA";
  p.ngrams_1 = NgramCounts{{"post", 3}, {"blog", 2}};
  p.ngrams_2 = NgramCounts{{"blog post", 2}};
  p.ngrams_3 = NgramCounts{};
  // Unset even in the full page, so it is written as null.
  p.redirected_to = std::nullopt;
  return p;
}

}  // namespace corvane::seo_analyzer::testing
