/*
 * Judges a page's loading behaviour from its HTML alone: CSS selectors pick elements, and their
 * attributes, counts and text lengths become issues and ratings. analyze_web_vitals first stores
 * the page URL in the record, where the host checks read it, then runs the metric steps and after
 * them the resource pass. Both append to the same record, so the closing page-size sum covers what
 * either one gathered. A metric step reports through finish_metric, which copies its issues to the
 * returned list and keeps them beside the rating. WebVitalsPageAnalyzer sits on top and hands out
 * a run stored by take_run or makes a new one.
 */
#include "seo_analyzer/analyzers/web_vitals.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <set>
#include <utility>

#include "platform/css_selector.hpp"
#include "platform/unicode.hpp"
#include "seo_analyzer/analyzers/element_text.hpp"
#include "seo_analyzer/analyzers/fixed_selector.hpp"
#include "seo_analyzer/page/resources.hpp"
#include "seo_analyzer/utils/url_path.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

using platform::ElementRef;
using platform::HtmlDocument;
using platform::Selector;

// Built once, on first use from any page task (a function-local static is initialised
// under the compiler's one-time guard), then only read.
struct Selectors {
  // metric pass
  Selector lcp_candidates =
      fixed_selector("img, video, h1, h2, .hero img, .banner img, [class*='hero'], [class*='banner']");
  // The quoted attribute tests compare the whole value, so a link with rel="preload prefetch" does
  // not match.
  Selector preload = fixed_selector("link[rel='preload']");
  // Inline scripts match too, since nothing here asks for a src.
  Selector blocking_scripts = fixed_selector("script:not([async]):not([defer])");
  // An element with two of these handlers is matched once, so the count is of elements, not of
  // handlers.
  Selector inline_handlers = fixed_selector("[onclick], [onload], [onscroll]");
  Selector inline_scripts = fixed_selector("script:not([src])");
  Selector img = fixed_selector("img");
  Selector dynamic = fixed_selector("[data-dynamic], [id*='dynamic']");
  Selector style = fixed_selector("style");
  Selector deferred_sources = fixed_selector("[data-src], [data-srcset]");
  // Inline scripts match here as well, but first_contentful_paint lists just the elements that
  // have an href or src.
  Selector fcp_blocking =
      fixed_selector("link[rel='stylesheet']:not([media='print']), script:not([async]):not([defer])");
  Selector preconnect = fixed_selector("link[rel='preconnect']");
  Selector script_src = fixed_selector("script[src]");
  Selector network = fixed_selector("img[src], script[src], link[rel='stylesheet'][href], link[rel='preload'][href]");
  Selector every_element = fixed_selector("*");
  Selector late_candidates = fixed_selector("script[src], link[rel='stylesheet'][href]");
  // resource pass
  Selector stylesheet = fixed_selector("link[rel='stylesheet']");
  Selector img_src = fixed_selector("img[src]");
  Selector font = fixed_selector("link[rel='preload'][as='font']");
};

const Selectors& selectors() {
  static const Selectors s;
  return s;
}

// at() throws std::out_of_range for an unknown kind, so a new kind needs its entry in
// web_vitals_budgets first.
std::uint64_t budget(std::string_view kind) { return web_vitals_budgets().at(kind); }

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
// The size test comes first because the subtraction is unsigned and would wrap for a text shorter
// than the suffix.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A missing attribute and an empty one look the same here; callers that must tell them apart ask
// has_attr or attr.
std::string_view attr_or_empty(const ElementRef& e, std::string_view name) { return e.attr(name).value_or(""); }

// src, else href, else empty, as written.
std::string_view src_or_href(const ElementRef& e) {
  // Presence decides, not content: an empty src still wins over a filled href.
  if (auto src = e.attr("src")) return *src;
  if (auto href = e.attr("href")) return *href;
  return {};
}

WarningOutput issue_with(std::string_view key, std::string_view name, std::string value) {
  return new_issue_with_params(key, {{std::string(name), std::move(value)}});
}

// An optional "+" then digits only; anything else (also an overflow) reads as 0.
std::uint64_t read_dimension(std::optional<std::string_view> text) {
  if (!text) return 0;
  std::string_view t = *text;
  // "+300" reads as 300, while "300px", "50%" and "-5" hit the non-digit test below and read as 0.
  if (starts_with(t, "+")) t.remove_prefix(1);
  if (t.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. The maximum is 18446744073709551615: after
    // 1844674407370955161 a final 5 still fits the limit, while a final 6 lowers the limit to
    // 1844674407370955160 and the text reads as 0.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

// Saturates instead of wrapping, so two huge attributes cannot make a tiny area.
std::uint64_t area_of(const ElementRef& e) {
  const std::uint64_t w = read_dimension(e.attr("width"));
  const std::uint64_t h = read_dimension(e.attr("height"));
  // The product overflows exactly when h exceeds max / w, and w != 0 guards that division. A
  // missing or unreadable width or height makes the area 0.
  if (w != 0 && h > std::numeric_limits<std::uint64_t>::max() / w) return std::numeric_limits<std::uint64_t>::max();
  return w * h;
}

// Rates by the number of issues, not by a time: 0 is good, 1 to 4 need improvement, 5 or more are
// poor.
MetricRating rating_by_count(std::size_t issues) {
  if (issues == 0) return MetricRating::good;
  if (issues <= 4) return MetricRating::needs_improvement;
  return MetricRating::poor;
}

std::string join(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    // The separator depends on the text so far, not on the position: {"a", "", "b"} gives "a, ,
    // b", but {"", "a"} gives just "a".
    if (!out.empty()) out += ", ";
    out += t;
  }
  return out;
}

// Common ending of a metric step.
void finish_metric(WebVitalsAnalyzer& a, std::string_view name, MetricRating rating,
                   std::vector<WarningOutput> issues, std::vector<WarningOutput>& out) {
  // The copy must come before the move below; the other way round the returned list could miss
  // this step's issues.
  out.insert(out.end(), issues.begin(), issues.end());
  a.metrics.push_back(WebVitalsMetric{std::string(name), 0.0, rating, std::move(issues)});
}

// Picks the candidate with the largest area by its width and height attributes, not by CSS. An
// image of 1200 by 600 scores 720000 and beats a video of 640 by 360 with 230400; a heading
// without these attributes scores 0.
void largest_contentful_paint(WebVitalsAnalyzer& a, const HtmlDocument& doc, std::vector<WarningOutput>& out) {
  std::optional<ElementRef> candidate;
  std::uint64_t best = 0;
  for (const ElementRef& e : doc.select(selectors().lcp_candidates)) {
    const std::uint64_t area = area_of(e);
    if (area > best) {  // ties keep the earlier element; area 0 never wins
      best = area;
      candidate = e;
    }
  }
  // Leaving here skips finish_metric, so a page where no candidate has a readable size gets no
  // entry for this metric at all.
  if (!candidate) return;
  std::vector<WarningOutput> issues;
  const std::string_view tag = candidate->tag_name();
  if (tag == "video") {
    if (!candidate->has_attr("preload")) issues.push_back(new_issue("web_vitals.lcp_video_missing_preload"));
  } else if (tag == "img") {
    // Presence is enough: loading="eager" passes as well as loading="lazy".
    if (!candidate->has_attr("loading")) issues.push_back(new_issue("web_vitals.lcp_image_missing_loading"));
    if (!candidate->has_attr("srcset") && !utils::is_vector_image_source(attr_or_empty(*candidate, "src")))
      issues.push_back(new_issue("web_vitals.lcp_image_missing_srcset"));
  } else if (!candidate->has_attr("font-display")) {
    issues.push_back(new_issue("web_vitals.lcp_text_missing_font_display"));
  }
  if (!has_preload_hint(doc, *candidate)) issues.push_back(new_issue("web_vitals.lcp_missing_preload"));
  // The rating is taken in its own statement because the order in which call arguments are
  // evaluated is unspecified: inside the call below, size() could run after the list was moved out
  // and give 0, which rates as good. The other steps do the same.
  const MetricRating rating = rating_by_count(issues.size());
  finish_metric(a, "Largest Contentful Paint", rating, std::move(issues), out);
}

// Blocking scripts and inline handlers add one issue per group, whatever their number, while each
// inline script with a loop adds its own. Twelve blocking scripts, three handlers and two looping
// scripts make 4 issues, so needs improvement; one more looping script makes it poor.
void first_input_delay(WebVitalsAnalyzer& a, const HtmlDocument& doc, std::vector<WarningOutput>& out) {
  const Selectors& s = selectors();
  std::vector<WarningOutput> issues;
  if (std::size_t n = doc.select(s.blocking_scripts).size(); n > 0)
    issues.push_back(issue_with("web_vitals.found_blocking_scripts", "count", std::to_string(n)));
  if (std::size_t n = doc.select(s.inline_handlers).size(); n > 0)
    issues.push_back(issue_with("web_vitals.found_inline_handlers", "count", std::to_string(n)));
  for (const ElementRef& script : doc.select(s.inline_scripts)) {
    const ScriptLoops loops = find_script_loops(script.inner_html());
    // A script with both kinds of loop still adds a single issue; time_to_interactive reports the
    // kinds separately.
    if (loops.while_loop || loops.for_loop) issues.push_back(new_issue("web_vitals.heavy_computation"));
  }
  const MetricRating rating = rating_by_count(issues.size());
  finish_metric(a, "First Input Delay", rating, std::move(issues), out);
}

// Issues here are per element, so five images without dimensions are enough for a poor rating.
void cumulative_layout_shift(WebVitalsAnalyzer& a, const HtmlDocument& doc, std::vector<WarningOutput>& out) {
  const Selectors& s = selectors();
  std::vector<WarningOutput> issues;
  for (const ElementRef& img : doc.select(s.img))
    if (!(img.has_attr("width") && img.has_attr("height")))
      issues.push_back(issue_with("web_vitals.image_missing_dimensions", "url",
                                  page::unescape_quoted(attr_or_empty(img, "src"))));
  // Looks at the element's own style attribute; a min-height set in a stylesheet or style element
  // is not seen.
  for (const ElementRef& e : doc.select(s.dynamic))
    if (!contains(attr_or_empty(e, "style"), "min-height"))
      issues.push_back(new_issue("web_vitals.dynamic_content_missing_dimensions"));
  for (const ElementRef& style : doc.select(s.style)) {
    const std::string css = style.inner_html();
    // The test covers the whole style element: one "font-display:" anywhere in it satisfies all of
    // its @font-face rules.
    if (contains(css, "@font-face") && !contains(css, "font-display:"))
      issues.push_back(new_issue("web_vitals.font_missing_display"));
  }
  // A missing loading attribute compares unequal to "lazy", so it is reported like any other
  // value.
  for (const ElementRef& e : doc.select(s.deferred_sources))
    if (e.attr("loading") != std::optional<std::string_view>("lazy"))
      issues.push_back(new_issue("web_vitals.async_resource_missing_lazy"));
  const MetricRating rating = rating_by_count(issues.size());
  finish_metric(a, "Cumulative Layout Shift", rating, std::move(issues), out);
}

// Our rule for "preconnect hints for the critical domains": the critical domains are the
// hosts of the render-blocking resources served from other hosts than the page's; each
// needs a link[rel='preconnect'] whose href (resolved against the page, so "//cdn.x"
// works) names the same host. A page whose blocking resources are all its own needs none.
bool preconnects_cover_critical_domains(const WebVitalsAnalyzer& a, const HtmlDocument& doc,
                                        const std::vector<std::string>& blocking) {
  // The set holds each host once, so three stylesheets from one host need one hint, and two hosts
  // need two.
  std::set<std::string> critical;
  for (const std::string& text : blocking) {
    const std::string cleaned = page::unescape_quoted(text);
    if (!is_external_url(a, cleaned)) continue;
    // The URL is parsed again and checked because is_external_url also answers true for text that
    // does not parse; such text names no host and asks for no hint.
    auto url = platform::Url::parse(cleaned);
    if (url && url->host() && !url->host()->empty()) critical.emplace(*url->host());
  }
  if (critical.empty()) return true;
  std::optional<platform::Url> page_url;
  if (a.page_url_text)
    if (auto parsed = platform::Url::parse(*a.page_url_text)) page_url = *std::move(parsed);
  std::set<std::string> covered;
  for (const ElementRef& link : doc.select(selectors().preconnect)) {
    auto href = link.attr("href");
    if (!href) continue;
    // Without a parsed page URL the base is null, so an href that is relative has nothing to
    // resolve against.
    auto url = platform::Url::parse(page::unescape_quoted(*href), page_url ? &*page_url : nullptr);
    if (url && url->host()) covered.emplace(*url->host());
  }
  for (const std::string& host : critical)
    if (!covered.contains(host)) return false;
  return true;
}

// Adds at most three issues, one for each check, so this metric can reach needs improvement but
// not poor.
void first_contentful_paint(WebVitalsAnalyzer& a, const HtmlDocument& doc, std::vector<WarningOutput>& out) {
  const Selectors& s = selectors();
  std::vector<WarningOutput> issues;
  std::vector<std::string> blocking;
  for (const ElementRef& e : doc.select(s.fcp_blocking)) {
    // An inline script has neither attribute as a rule and adds nothing, so this count can be
    // lower than the blocking-script count of first_input_delay.
    if (auto href = e.attr("href")) blocking.emplace_back(*href);
    else if (auto src = e.attr("src")) blocking.emplace_back(*src);
  }
  if (!blocking.empty())
    issues.push_back(new_issue_with_params("web_vitals.found_blocking_resources",
                                           {{"count", std::to_string(blocking.size())}, {"resources", join(blocking)}}));
  // One style element that contains a hint text is enough, and the match is on plain text: a
  // ".page-header" rule counts through "header".
  bool critical_css = false;
  for (const ElementRef& style : doc.select(s.style))
    if (contains_above_the_fold_hint(style.inner_html())) {
      critical_css = true;
      break;
    }
  if (!critical_css) issues.push_back(new_issue("web_vitals.no_critical_css"));
  if (!preconnects_cover_critical_domains(a, doc, blocking)) issues.push_back(new_issue("web_vitals.missing_preconnect"));
  const MetricRating rating = rating_by_count(issues.size());
  finish_metric(a, "First Contentful Paint", rating, std::move(issues), out);
}

void time_to_interactive(WebVitalsAnalyzer& a, const HtmlDocument& doc, std::vector<WarningOutput>& out) {
  const Selectors& s = selectors();
  std::vector<WarningOutput> issues;
  // This step's own estimate: the src length itself (the resource pass uses ten times it).
  std::uint64_t total = 0;
  for (const ElementRef& script : doc.select(s.script_src)) {
    const std::uint64_t size = attr_or_empty(script, "src").size();
    // The record carries no issues, but it stays in the shared list and is part of the total that
    // analyze_web_vitals adds up later.
    a.resources.push_back(WebVitalsResource{"script", {}, size});
    total += size;
  }
  if (total > budget("total_page"))
    issues.push_back(issue_with("web_vitals.total_js_size_exceeds", "size", std::to_string(total)));
  for (const ElementRef& script : doc.select(s.inline_scripts)) {
    const std::string body = script.inner_html();
    const ScriptLoops loops = find_script_loops(body);
    // Runs parallel to patterns below, so both need the same length and order. The loop flags come
    // from a scan that skips comments and strings, while the two timer names match anywhere in the
    // body, even in a comment. One script can add up to four issues.
    const bool found[] = {loops.while_loop, loops.for_loop, contains(body, "setTimeout"), contains(body, "setInterval")};
    const std::string_view patterns[] = {"while", "for", "setTimeout", "setInterval"};
    for (std::size_t k = 0; k < std::size(patterns); ++k)
      if (found[k]) issues.push_back(issue_with("web_vitals.potential_long_task", "type", std::string(patterns[k])));
  }
  // Exactly 50 matching elements pass; 51 are reported.
  if (std::size_t n = doc.select(s.network).size(); n > 50)
    issues.push_back(issue_with("web_vitals.high_network_requests", "count", std::to_string(n)));
  const MetricRating rating = rating_by_count(issues.size());
  finish_metric(a, "Time to Interactive", rating, std::move(issues), out);
}

// Whether `src` resolves against the page URL to a URL on another host. A reference that
// does not resolve names no host and is not counted.
bool is_other_host(const std::optional<platform::Url>& page, std::string_view src) {
  // Without a page URL nothing counts as another host, the opposite of is_external_url, which then
  // treats an absolute http or https URL as external.
  if (!page) return false;
  auto target = platform::Url::parse(src, &*page);
  if (!target) return false;
  return target->host() != page->host();
}

void total_blocking_time(WebVitalsAnalyzer& a, const HtmlDocument& doc, std::vector<WarningOutput>& out) {
  const Selectors& s = selectors();
  const auto& thresholds = web_vitals_thresholds();
  constexpr double kValue = 0.0;  // nothing is measured
  // With 0.0 against a limit of 200 the first branch is taken, so the rating starts as good; once
  // there are issues, their count replaces it at the end of the step.
  MetricRating rating = kValue <= thresholds.at("TBT_GOOD")   ? MetricRating::good
                        : kValue <= thresholds.at("TBT_POOR") ? MetricRating::needs_improvement
                                                              : MetricRating::poor;
  std::vector<WarningOutput> issues;
  for (const ElementRef& script : doc.select(s.inline_scripts))
    if (contains(script.inner_html(), "document.write"))
      issues.push_back(new_issue("web_vitals.document_write_blocks_parsing"));
  // Counts the elements of the whole document, the head included; 1500 pass and 1501 are reported.
  if (std::size_t n = doc.select(s.every_element).size(); n > 1500)
    issues.push_back(issue_with("web_vitals.large_dom_size", "count", std::to_string(n)));
  // Only a script served by another host is third-party: the src is resolved against the
  // page URL, so "js/app.js", "/x.js" and "https://<this host>/x.js" are the site's own,
  // and "//cdn.other/x.js" is not.
  std::vector<std::string> other_sites;
  std::optional<platform::Url> page;
  if (a.page_url_text)
    if (auto parsed = platform::Url::parse(*a.page_url_text)) page = std::move(*parsed);
  for (const ElementRef& script : doc.select(s.script_src)) {
    const std::string_view src = attr_or_empty(script, "src");
    if (is_other_host(page, src)) other_sites.emplace_back(src);
  }
  if (!other_sites.empty())
    issues.push_back(new_issue_with_params("web_vitals.found_third_party_scripts",
                                           {{"count", std::to_string(other_sites.size())}, {"scripts", join(other_sites)}}));
  std::size_t critical = 0;
  for (const ElementRef& e : doc.select(s.late_candidates)) {
    const std::string_view url = src_or_href(e);
    if (!contains_above_the_fold_hint(url)) continue;
    // The increment comes before the test, so the first three hinted URLs in selection order pass
    // and each later one is reported: five such URLs give two issues.
    if (++critical > 3) issues.push_back(issue_with("web_vitals.critical_resource_late", "url", std::string(url)));
  }
  if (!issues.empty()) rating = rating_by_count(issues.size());
  finish_metric(a, "Total Blocking Time", rating, std::move(issues), out);
}

// One resource group of the resource pass: each matching element becomes a record whose
// issues also go to the pass list.
template <class Checks>
void resource_group(WebVitalsAnalyzer& a, const HtmlDocument& doc, const Selector& selector, std::string_view kind,
                    Checks checks, std::vector<WarningOutput>& out) {
  // The record does not keep the URL, so the checks get the element as well and read the
  // attributes from it.
  for (const ElementRef& e : doc.select(selector)) {
    WebVitalsResource r = new_web_vitals_resource(e, kind);
    checks(e, r);
    // Copies after checks has filled r.issues and before r is moved into the record; both orders
    // matter, or the pass list would miss issues.
    out.insert(out.end(), r.issues.begin(), r.issues.end());
    a.resources.push_back(std::move(r));
  }
}

// Scripts, stylesheets, images and fonts run in this order, which is also the order of their
// issues and records.
void resource_pass(WebVitalsAnalyzer& a, const HtmlDocument& doc, std::vector<WarningOutput>& out) {
  const Selectors& s = selectors();
  // Only the site's own files are asked for ".min.", which may stand anywhere in the URL:
  // "app.min.js" passes, "app-min.js" does not. The host test reads the page URL from the record,
  // so it must be set before this pass.
  auto not_minified = [&a](std::string_view cleaned) {
    return !is_external_url(a, cleaned) && !contains(cleaned, ".min.");
  };
  resource_group(a, doc, s.script_src, "script", [&](const ElementRef& e, WebVitalsResource& r) {
    const std::string src = page::unescape_quoted(attr_or_empty(e, "src"));
    // The estimate is ten times the URL length, so the budget of 150000 is exceeded from a URL of
    // 15001 bytes on. The same sum gives 10001 for stylesheets, 20001 for images and 5001 for
    // fonts.
    if (r.estimated_size > budget("script")) r.issues.push_back(issue_with("web_vitals.script_size_exceeds", "url", src));
    if (!e.has_attr("async") && !e.has_attr("defer"))
      r.issues.push_back(issue_with("web_vitals.script_missing_async_defer", "url", src));
    if (e.has_attr("src") && not_minified(src))
      r.issues.push_back(issue_with("web_vitals.script_not_minified", "url", src));
  }, out);
  resource_group(a, doc, s.stylesheet, "stylesheet", [&](const ElementRef& e, WebVitalsResource& r) {
    const std::string href = page::unescape_quoted(attr_or_empty(e, "href"));
    if (r.estimated_size > budget("stylesheet"))
      r.issues.push_back(issue_with("web_vitals.stylesheet_size_exceeds", "url", href));
    if (!e.has_attr("media")) r.issues.push_back(issue_with("web_vitals.stylesheet_missing_media", "url", href));
    // The selector does not ask for an href, so this guard is needed: without it, a link lacking
    // one would be reported as not minified with an empty URL.
    if (e.has_attr("href") && not_minified(href))
      r.issues.push_back(issue_with("web_vitals.stylesheet_not_minified", "url", href));
  }, out);
  resource_group(a, doc, s.img_src, "image", [&](const ElementRef& e, WebVitalsResource& r) {
    const std::string src = page::unescape_quoted(attr_or_empty(e, "src"));
    if (r.estimated_size > budget("image")) r.issues.push_back(issue_with("web_vitals.image_size_exceeds", "url", src));
    if (e.attr("loading") != std::optional<std::string_view>("lazy"))
      r.issues.push_back(issue_with("web_vitals.image_missing_lazy_loading", "url", src));
    // A vector image scales by itself and has no raster format to modernise.
    const bool vector = utils::is_vector_image_source(attr_or_empty(e, "src"));
    if (!e.has_attr("srcset") && !vector)
      r.issues.push_back(issue_with("web_vitals.image_missing_srcset", "url", src));
    // The value as written, query string included: "photo.webp?v=2" is not modern.
    if (auto raw = e.attr("src");
        raw && !vector && (raw->size() < 5 || (!ends_with(*raw, ".webp") && !ends_with(*raw, ".avif"))))
      r.issues.push_back(issue_with("web_vitals.image_modern_format", "url", src));
  }, out);
  resource_group(a, doc, s.font, "font", [&](const ElementRef& e, WebVitalsResource& r) {
    if (r.estimated_size > budget("font"))
      r.issues.push_back(issue_with("web_vitals.font_size_exceeds", "url", page::unescape_quoted(attr_or_empty(e, "href"))));
    // Browsers fetch fonts in anonymous CORS mode, so a preload without crossorigin does not match
    // the later font request and the font is loaded twice.
    if (!e.has_attr("crossorigin")) r.issues.push_back(new_issue("web_vitals.font_missing_crossorigin"));
    // A link without an href skips this check; it has no format to judge.
    if (auto href = e.attr("href"); href && !utils::url_path_ends_with(*href, ".woff2"))
      r.issues.push_back(new_issue("web_vitals.font_not_woff2"));
  }, out);
}

}  // namespace

WebVitalsAnalyzer new_web_vitals_analyzer() { return WebVitalsAnalyzer{}; }

// The table lives until the program ends and its keys view string literals, so callers may keep
// the reference.
const std::unordered_map<std::string_view, std::uint64_t>& web_vitals_budgets() {
  static const std::unordered_map<std::string_view, std::uint64_t> budgets = {
      {"total_page", 1600000}, {"image", 200000}, {"script", 150000}, {"stylesheet", 100000}, {"font", 50000}};
  return budgets;
}

// The values are milliseconds, except the CLS pair, which is a score without a unit.
const std::unordered_map<std::string_view, double>& web_vitals_thresholds() {
  static const std::unordered_map<std::string_view, double> thresholds = {
      {"LCP_GOOD", 2500}, {"LCP_POOR", 4000}, {"FID_GOOD", 100},  {"FID_POOR", 300},
      {"CLS_GOOD", 0.1},  {"CLS_POOR", 0.25}, {"FCP_GOOD", 1800}, {"FCP_POOR", 3000},
      {"TTI_GOOD", 3800}, {"TTI_POOR", 7300}, {"TBT_GOOD", 200},  {"TBT_POOR", 600}};
  return thresholds;
}

const std::vector<std::string_view>& above_the_fold_hints() {
  static const std::vector<std::string_view> hints = {"header",       "hero",       "banner",  "navigation",
                                                      "main-content", "above-fold", "critical"};
  return hints;
}

// A plain substring match, so a hint inside a longer word counts: "superhero.png" matches through
// "hero".
bool contains_above_the_fold_hint(std::string_view text) {
  for (std::string_view hint : above_the_fold_hints())
    if (contains(text, hint)) return true;
  return false;
}

WebVitalsResource new_web_vitals_resource(const ElementRef& element, std::string_view kind) {
  const std::string url = page::unescape_quoted(src_or_href(element));
  return WebVitalsResource{std::string(kind), {}, 10 * static_cast<std::uint64_t>(url.size())};
}

// The scheme test comes before any look at the page URL, so a relative URL is not external even
// when the page URL is missing.
bool is_external_url(const WebVitalsAnalyzer& analyzer, std::string_view url) {
  if (url.size() < 7) return false;
  if (!starts_with(url, "http://") && !starts_with(url, "https://")) return false;
  if (!analyzer.page_url_text) return true;
  auto page = platform::Url::parse(*analyzer.page_url_text);
  auto other = platform::Url::parse(url);
  // In doubt the answer is external, which exempts the URL from the minified check in
  // resource_pass.
  if (!page || !other) return true;
  return page->host() != other->host();  // two absent hosts compare equal
}

bool has_preload_hint(const HtmlDocument& document, const ElementRef& element) {
  const std::string_view url = src_or_href(element);
  // Both sides are compared as written, without resolving: a preload of "/a.png" does not match an
  // src that spells out scheme and host. A preload link without an href matches nothing, not even
  // an empty URL.
  for (const ElementRef& link : document.select(selectors().preload))
    if (link.attr("href") == std::optional<std::string_view>(url)) return true;
  return false;
}

namespace {

// Bytes from 0x80 up belong to multi-byte UTF-8 characters and count as identifier parts, so
// "éfor" stays one word and is not taken for "for". The cast matters because char may be signed
// and such bytes would then be negative.
bool is_identifier_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_' || b == '$' ||
         b >= 0x80;
}

// Past the comment or string literal that starts at `i`, or `i` itself when none does.
// Line comments ("//", and "<!--" as browsers read it) end at a line break; quoted strings
// end at their quote or, unterminated, at a line break; template literals are taken whole.
std::size_t skip_comment_or_string(std::string_view s, std::size_t i) {
  // Needs i to be inside the text. When a comment or literal starts at i, the result is greater
  // than i, and find_script_loops relies on that both to notice the skip and to move forward.
  const std::size_t n = s.size();
  const char c = s[i];
  if ((c == '/' && i + 1 < n && s[i + 1] == '/') || s.substr(i, 4) == "<!--") {
    const std::size_t end = s.find('\n', i);
    return end == std::string_view::npos ? n : end;
  }
  if (c == '/' && i + 1 < n && s[i + 1] == '*') {
    const std::size_t end = s.find("*/", i + 2);
    return end == std::string_view::npos ? n : end + 2;
  }
  if (c != '"' && c != '\'' && c != '`') return i;
  for (++i; i < n && s[i] != c; ++i) {
    // Steps over the escaped byte, so \" does not end the string and a backslash before a line
    // break carries the string on to the next line.
    if (s[i] == '\\') {
      ++i;
    } else if (c != '`' && s[i] == '\n') {
      return i;
    }
  }
  // The clamp covers text that runs out before the closing quote: i is then n, or n + 1 after a
  // backslash as the last byte.
  return std::min(i + 1, n);
}

}  // namespace

// Walks the script once, taking whole words, so "format" is not mistaken for "for". In "x.for(1);
// while (y) {}" the first word is dropped for the dot before it, and "while" sets its flag because
// "(" follows the space.
ScriptLoops find_script_loops(std::string_view script) {
  ScriptLoops loops;
  const std::size_t n = script.size();
  std::size_t i = 0;
  while (i < n) {
    if (const std::size_t past = skip_comment_or_string(script, i); past != i) {
      i = past;
      continue;
    }
    if (!is_identifier_byte(script[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < n && is_identifier_byte(script[i])) ++i;
    const std::string_view word = script.substr(start, i - start);
    if (word != "for" && word != "while") continue;
    if (start > 0 && script[start - 1] == '.') continue;  // a property: x.for(...)
    // Looks ahead with its own index; i stays right after the word, so the main loop still scans
    // what follows.
    std::size_t next = i;
    while (next < n && platform::is_ascii_space(static_cast<unsigned char>(script[next]))) ++next;
    // The conditional picks which flag to set. Flags are not cleared again, so one loop of a kind
    // is enough.
    if (next < n && script[next] == '(') (word == "for" ? loops.for_loop : loops.while_loop) = true;
  }
  return loops;
}

// The first two steps have no switch. The steps read page_url_text but do not set it: a caller
// that leaves it empty gets no third-party script issue, and every absolute http or https blocking
// resource counts as external.
std::vector<WarningOutput> check_lcp_and_blocking(WebVitalsAnalyzer& analyzer, const HtmlDocument& document) {
  std::vector<WarningOutput> out;
  largest_contentful_paint(analyzer, document, out);
  first_input_delay(analyzer, document, out);
  if (analyzer.check_cls) cumulative_layout_shift(analyzer, document, out);
  if (analyzer.check_fcp_tti_tbt) {
    first_contentful_paint(analyzer, document, out);
    time_to_interactive(analyzer, document, out);
    total_blocking_time(analyzer, document, out);
  }
  return out;
}

AnalyzerResult analyze_web_vitals(WebVitalsAnalyzer& analyzer, const HtmlDocument& document,
                                  const platform::Url& page_url) {
  // Must come before the passes, which compare hosts against this text.
  analyzer.page_url_text = page_url.href();
  std::vector<WarningOutput> result = check_lcp_and_blocking(analyzer, document);
  // With the switch off, the total page size check is skipped along with the resource pass.
  if (!analyzer.check_resources) return result;
  std::vector<WarningOutput> pass;
  resource_pass(analyzer, document, pass);
  // Every record counts, the Time to Interactive step's script records included, so a
  // script with a src is counted once with each estimate.
  std::uint64_t total = 0;
  // A script whose src has 40 plain bytes adds 40 from its Time to Interactive record and 400 from
  // the resource pass, 440 in all. The sum covers the whole list, so a record reused for a second
  // page would bring the first page's sizes along.
  for (const WebVitalsResource& r : analyzer.resources) total += r.estimated_size;
  if (total > budget("total_page"))
    pass.push_back(issue_with("web_vitals.total_page_size_exceeds", "size", std::to_string(total)));
  append_issues(result, std::move(pass));
  return result;
}

AnalyzerResult WebVitalsPageAnalyzer::analyze(const HtmlDocument& document, const platform::Url& page_url) {
  // The stored run fits when the document is the same object, by address, and the URL text is
  // equal. If either differs, the run stays stored and the page is analysed afresh.
  if (run_record_ && run_document_ == &document && run_record_->page_url_text == page_url.href()) {
    // Moving out of an optional leaves it engaged, so the exchange with nullopt is what makes the
    // stored run usable once; a second call for the same page runs the analysis.
    record_ = *std::exchange(run_record_, std::nullopt);
    run_document_ = nullptr;
    return std::exchange(run_issues_, {});
  }
  // Appends to record_ as it stands, which is why one object serves one page.
  return analyze_web_vitals(record_, document, page_url);
}

// The record must come from analyze_web_vitals, which sets its page URL text; without that text
// the match in analyze fails. A second call replaces a run not yet taken.
void WebVitalsPageAnalyzer::take_run(const HtmlDocument& document, WebVitalsAnalyzer record,
                                     std::vector<WarningOutput> issues) {
  run_document_ = &document;
  run_record_ = std::move(record);
  run_issues_ = std::move(issues);
}

}  // namespace corvane::seo_analyzer::analyzers
