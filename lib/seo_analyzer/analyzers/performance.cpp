/*
 * Walks one page's markup and reports loading problems as perf issues. Four passes, over scripts,
 * stylesheets, images and preloaded fonts, turn each match into a PerfResource, raise the issues
 * the element itself reveals and append the record to analyzer.resources. The switchable steps
 * come after: the hint and compression steps read that list, so running them before the passes
 * would miss the page's records, while the critical-path and caching steps query the document
 * again. The list is not cleared here, so records left from an earlier page would be tested again.
 */
#include "seo_analyzer/analyzers/performance.hpp"

#include <optional>
#include <unordered_set>
#include <utility>

#include "platform/regex.hpp"
#include "seo_analyzer/utils/unescape_quoted.hpp"
#include "seo_analyzer/analyzers/fixed_selector.hpp"
#include "seo_analyzer/analyzers/lookup_sets.hpp"
#include "seo_analyzer/analyzers/preload_links.hpp"
#include "seo_analyzer/utils/url_path.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

using platform::ElementRef;
using platform::HtmlDocument;
using platform::Regex;
using platform::Selector;
using platform::Url;

// More than this many render-blocking resources in head make a long critical path.
constexpr std::size_t kMaxBlockingResources = 3;

// Parsed once and shared by all calls through constants(), since the selectors and the pattern do
// not depend on the page.
struct Constants {
  Selector script = fixed_selector("script[src]");
  Selector stylesheet = fixed_selector("link[rel='stylesheet']");
  Selector image = fixed_selector("img[src]");
  Selector font = fixed_selector("link[rel='preload'][as='font']");
  Selector preload = fixed_selector("link[rel='preload']");
  Selector style = fixed_selector("style");
  // The script part matches inline scripts too; the counting step drops them by asking for href or
  // src.
  Selector blocking = fixed_selector("head > link[rel='stylesheet'], head > script:not([async]):not([defer])");
  Selector hinted = fixed_selector("link[rel='preload'], link[rel='prefetch']");
  Selector dns_prefetch = fixed_selector("link[rel='dns-prefetch']");
  // The extension tests look anywhere in the URL, so app.css?v=2 matches, and so does a preload
  // link to a stylesheet.
  Selector cacheable = fixed_selector("link[href*='.css'], script[src*='.js'], img[src]");
  // A version query right after the extension, the version being any pair of the query
  // named v, ver or version (app.js?v=3, style.min.css?ver=6.1.9, a.css?x=1&version=2),
  // or a content hash of at least eight hex digits between two dots (app.css.0f3a9c2d.css).
  Regex cache_busting = Regex::fixed(
      R"(\.(js|css|png|jpg|gif)\?(?:[^#]*&)?(?:v|ver|version)=|\.(js|css|png|jpg|gif)\.[a-f0-9]{8,}\.)");
};

const Constants& constants() {
  static const Constants kConstants;
  return kConstants;
}

// src, else href, else the empty text, cleaned.
std::string resource_url(const ElementRef& e) {
  if (const auto src = e.attr("src")) return utils::unescape_quoted(*src);
  return utils::unescape_quoted(e.attr("href").value_or(""));
}

// No host comes back for text that does not parse as a URL by itself, or whose host is absent or
// empty. The result is a string of its own because the parsed Url ends with the call.
std::optional<std::string> host_of(std::string_view url_text) {
  const auto url = Url::parse(url_text);
  if (!url) return std::nullopt;
  const auto host = url->host();
  if (!host || host->empty()) return std::nullopt;
  return std::string(*host);
}

// Takes the URL by value: callers passing r.url hand over a copy and can go on using the record.
WarningOutput url_issue(std::string_view key, std::string url) {
  return new_issue_with_params(key, {{"url", std::move(url)}});
}

}  // namespace

PerfResource new_perf_resource(const ElementRef& element, std::string_view kind) {
  PerfResource r;
  r.url = resource_url(element);
  r.kind = std::string(kind);
  r.loading = std::string(element.attr("loading").value_or("eager"));
  r.is_async = element.has_attr("async");
  r.is_defer = element.has_attr("defer");
  // Tested on the cleaned URL, so url must be filled in before this.
  r.is_critical = contains_any_of(kHeavyLibraries, r.url);
  return r;
}

// Searches the whole subtree of the parent, so a preload link nested in a sibling counts too.
bool has_preload_link(const ElementRef& element, std::string_view url) {
  const auto parent = element.parent();
  if (!parent) return false;
  for (const auto& link : parent->select(constants().preload)) {
    // Comparing optionals keeps a link without href from matching even an empty url.
    if (link.attr("href") == std::optional<std::string_view>(url)) return true;
  }
  return false;
}

std::vector<WarningOutput> analyze_performance(PerformanceAnalyzer& analyzer, const HtmlDocument& document,
                                               const Url& page_url) {
  const auto& k = constants();
  auto& resources = analyzer.resources;
  // has_preload_link through one index, so many heavy-library resources under one
  // large parent cost no subtree search each.
  const PreloadLinks preloads(document);
  // The scope itself is excluded (false) because has_preload_link looks at descendants of the
  // parent alone. Without a parent the answer is false, so a critical resource is then reported.
  const auto preloaded_near = [&](const ElementRef& e, const std::string& url) {
    const auto parent = e.parent();
    return parent && preloads.within(*parent, url, false);
  };
  std::vector<WarningOutput> out;

  for (const auto& script : document.select(k.script)) {
    PerfResource r = new_perf_resource(script, "js");
    const auto parent = script.parent();
    // Only a direct child of head counts. A plain script there raises both issues; async or defer
    // on it prevents both.
    if (!r.is_async && !r.is_defer && parent && parent->tag_name() == "head") {
      out.push_back(url_issue("perf.script_preload_hint", r.url));
      out.push_back(url_issue("perf.script_blocking", r.url));
    }
    if (script.attr("type") == std::optional<std::string_view>("module") && !r.is_async) {
      out.push_back(url_issue("perf.module_async", r.url));
    }
    // Nearness matters here: for a heavy script directly in body, a preload link in head is
    // outside the parent's subtree and does not count, although the page-wide hint step below
    // accepts it.
    if (r.is_critical && !preloaded_near(script, r.url)) {
      out.push_back(url_issue("perf.critical_script_preload", r.url));
    }
    // The record is moved from here, so this must stay the last use of r in the pass.
    resources.push_back(std::move(r));
  }

  for (const auto& link : document.select(k.stylesheet)) {
    PerfResource r = new_perf_resource(link, "css");
    const auto media = link.attr("media");
    // An absent media attribute and the exact value "print" are reported; any other value, even an
    // empty one, raises neither issue.
    if (!media) out.push_back(url_issue("perf.stylesheet_media", r.url));
    if (r.is_critical && !preloaded_near(link, r.url)) out.push_back(url_issue("perf.critical_css_preload", r.url));
    if (media == std::optional<std::string_view>("print")) out.push_back(url_issue("perf.print_stylesheet", r.url));
    resources.push_back(std::move(r));
  }

  for (const auto& image : document.select(k.image)) {
    PerfResource r = new_perf_resource(image, "img");
    if (r.loading == "eager") {
      // A hero or header image is above the fold; only the parent's class tells.
      const auto parent = image.parent();
      const auto parent_class = parent ? parent->attr("class") : std::nullopt;
      // A case-sensitive substring test: class "hero-banner" or "page-header" suppresses the
      // lazy-loading issue, "card" does not.
      const bool above_fold = parent_class && (parent_class->find("hero") != std::string_view::npos ||
                                               parent_class->find("header") != std::string_view::npos);
      if (!above_fold) out.push_back(url_issue("perf.lazy_load_image", r.url));
    }
    // A vector image scales by itself: the raster checks do not apply.
    const bool vector = utils::is_vector_image_source(image.attr("src").value_or(""));
    if (!image.has_attr("srcset") && !image.has_attr("sizes") && !vector)
      out.push_back(url_issue("perf.responsive_image", r.url));
    // Applies to vector images as well; one missing attribute is enough, and missing both still
    // gives one issue.
    if (!image.has_attr("width") || !image.has_attr("height")) out.push_back(url_issue("perf.image_dimensions", r.url));
    resources.push_back(std::move(r));
  }

  for (const auto& font : document.select(k.font)) {
    PerfResource r = new_perf_resource(font, "font");
    // Browsers fetch fonts in anonymous CORS mode, so a preload without crossorigin does not match
    // the later font request and the file is fetched twice.
    if (!font.has_attr("crossorigin")) out.push_back(url_issue("perf.font_crossorigin", r.url));
    if (!utils::url_path_ends_with(r.url, ".woff2")) out.push_back(url_issue("perf.font_format", r.url));
    if (const auto parent = font.parent()) {
      // Only the first style element under the link's parent is read; with none there, nothing is
      // reported.
      if (const auto style = parent->select_first(k.style);
          style && style->inner_html().find("font-display") == std::string::npos) {
        out.push_back(url_issue("perf.font_display", r.url));
      }
    }
    resources.push_back(std::move(r));
  }

  if (analyzer.check_critical_path) {
    std::size_t blocking = 0;
    for (const auto& e : document.select(k.blocking)) {
      if (e.has_attr("href") || e.has_attr("src")) ++blocking;
    }
    // Two stylesheets and two external scripts give 4, above the limit of 3, and raise one issue
    // with count "4"; three resources raise none.
    if (blocking > kMaxBlockingResources) {
      out.push_back(new_issue_with_params("perf.critical_path", {{"count", std::to_string(blocking)}}));
    }
  }

  if (analyzer.check_resource_hints) {
    std::unordered_set<std::string> hinted;
    for (const auto& link : document.select(k.hinted)) {
      // Cleaned the same way as r.url, so that the lookup below compares like with like.
      if (const auto href = link.attr("href")) hinted.insert(utils::unescape_quoted(*href));
    }
    for (const auto& r : resources) {
      if (r.is_critical && !hinted.contains(r.url)) out.push_back(url_issue("perf.missing_preload", r.url));
    }
    // The raw href, not cleaned: a protocol-relative or relative hint names no host.
    std::unordered_set<std::string> prefetched;
    for (const auto& link : document.select(k.dns_prefetch)) {
      if (const auto href = link.attr("href")) {
        if (auto host = host_of(*href)) prefetched.insert(std::move(*host));
      }
    }
    // One issue per host, in the order the hosts first appear among the resources. The
    // page's own origin needs no preconnect: its connection is open already.
    std::unordered_set<std::string> reported;
    const platform::Origin page_origin = page_url.origin();
    for (const auto& r : resources) {
      // Resource URLs are unresolved, so a relative one does not parse and is skipped.
      const auto url = Url::parse(r.url);
      if (!url || url->origin() == page_origin) continue;
      const auto host = url->host();
      // The emplace both tests and records the host: three images from one foreign host raise a
      // single issue. The check for a missing host must come first, as the later tests read it.
      if (!host || host->empty() || prefetched.contains(std::string(*host)) || !reported.emplace(*host).second)
        continue;
      out.push_back(new_issue_with_params("perf.missing_preconnect", {{"domain", std::string(*host)}}));
    }
  }

  if (analyzer.check_caching) {
    // Queries the document rather than the records, because some matches, such as a preload link
    // to a stylesheet, are never recorded.
    for (const auto& e : document.select(k.cacheable)) {
      // href before src here, unlike resource records.
      const auto raw = e.has_attr("href") ? e.attr("href") : e.attr("src");
      std::string url = utils::unescape_quoted(raw.value_or(""));
      if (!k.cache_busting.is_match(url)) out.push_back(url_issue("perf.missing_cache_busting", std::move(url)));
    }
  }

  if (analyzer.check_compression) {
    for (const auto& r : resources) {
      if (r.kind == "font" && !utils::url_path_ends_with(r.url, ".woff2")) {
        out.push_back(url_issue("perf.font_not_woff2", r.url));
      }
    }
    for (const auto& image : document.select(k.image)) {
      std::string url = utils::unescape_quoted(image.attr("src").value_or(""));
      // This view points into url, so it must not be read after the move below.
      const std::string_view u = url;
      const bool optimal = (u.size() >= 5 && u.starts_with("data:")) || u.ends_with(".webp") || u.ends_with(".avif") ||
                           utils::is_vector_image_source(u);
      if (!optimal) out.push_back(url_issue("perf.image_not_optimized", std::move(url)));
    }
  }
  return out;
}

AnalyzerResult PerformanceAnalyzer::analyze(const HtmlDocument& document, const Url& page_url) {
  return analyze_performance(*this, document, page_url);
}

}  // namespace corvane::seo_analyzer::analyzers
