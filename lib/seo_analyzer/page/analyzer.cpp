#include "seo_analyzer/page/analyzer.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/digest.hpp"
#include "platform/html.hpp"
#include "platform/regex.hpp"
#include "seo_analyzer/analyzers/javascript.hpp"
#include "seo_analyzer/analyzers/web_vitals.hpp"
#include "seo_analyzer/log.hpp"
#include "seo_analyzer/utils/text_places.hpp"

namespace corvane::seo_analyzer::page {
namespace {

using analyzers::AnalyzerId;

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// The prefix of the element name is enough: "<sitemapindex" and "<feed ..." both match.
// Compiled once: the pattern is fixed and a compiled Regex is shared read-only.
const platform::Regex& xml_start_pattern() {
  static const platform::Regex re = platform::Regex::fixed(R"(^\s*<(\?xml-stylesheet|rss|feed|sitemap|urlset))");
  return re;
}

bool is_xml_page(std::string_view url, std::string_view body, const HeaderMap& headers) {
  // Only the lower-case key counts: the page task stores header names in lower case.
  if (auto it = headers.find("content-type"); it != headers.end()) {
    if (it->second.find("application/xml") != std::string::npos || it->second.find("text/xml") != std::string::npos)
      return true;
  }
  if (ends_with(ascii_lower(url), ".xml")) return true;
  const std::string_view trimmed = trim_white_space(body);
  if (trimmed.substr(0, 5) == "<?xml") return true;
  // The trimmed body starts with no white space, so the pattern's `\s*` is empty and
  // a match lies in the first 16 bytes: the engine need not read (and check) the rest.
  return xml_start_pattern().is_match(trimmed.substr(0, 64));
}

// A text body that is neither HTML nor XML by its Content-Type (text/plain, text/css,
// text/javascript, text/x-python, ...): stored as fetched, never audited as a page.
bool is_non_markup_text(const HeaderMap& headers) {
  const auto it = headers.find("content-type");
  if (it == headers.end()) return false;
  std::string type = ascii_lower(trim_white_space(std::string_view(it->second).substr(0, it->second.find(';'))));
  return type.starts_with("text/") && type.find("html") == std::string::npos && type.find("xml") == std::string::npos;
}

WarningOutput plain_issue(std::string message) {
  return WarningOutput{std::move(message), std::nullopt, std::nullopt, Severity::medium};
}

// Appends the issues whose message text the page does not carry yet; the first one wins.
// The issues are moved in, and the messages seen are the page's own, known by their place
// in its list (a message is looked up by its text): none is copied.
class IssueMerger {
 public:
  explicit IssueMerger(std::vector<WarningOutput>& warnings)
      : warnings_(warnings), seen_(MessageOf{&warnings}, 32) {
    for (std::size_t i = 0; i < warnings_.size(); ++i) seen_.insert(i);
  }
  void merge(std::vector<WarningOutput>&& issues) {
    // Room for all of them at once, growing as push_back would.
    const std::size_t room = warnings_.size() + issues.size();
    if (room > warnings_.capacity()) warnings_.reserve(std::max(room, 2 * warnings_.capacity()));
    for (auto& issue : issues) {
      const std::size_t hash = Seen::hash(issue.message);
      if (seen_.contains(issue.message, hash)) continue;
      warnings_.push_back(std::move(issue));
      seen_.add(warnings_.size() - 1, hash);
    }
  }

 private:
  struct MessageOf {
    const std::vector<WarningOutput>* warnings;
    std::string_view operator()(std::size_t at) const { return (*warnings)[at].message; }
  };
  using Seen = utils::TextPlaces<MessageOf>;

  std::vector<WarningOutput>& warnings_;
  Seen seen_;
};

double accessibility_score(std::size_t violations) {
  if (violations == 0) return 100.0;
  return std::max(0.0, 100.0 - 5.0 * static_cast<double>(violations));
}

void run_language_models(PageAnalysis& page, const platform::HtmlDocument& document,
                         const analyzers::PageSteps& steps) {
  struct Provider {
    bool on;
    const ProviderSettings& settings;
    const analyzers::LlmFactory& factory;
    std::optional<LlmAnalysis>& section;
  };
  const AnalysisSettings& s = *page.settings;
  Provider providers[] = {
      {page.use_anthropic_analyzer, s.anthropic, steps.anthropic, page.anthropic_analysis},
      {page.use_deepseek_analyzer, s.deepseek, steps.deepseek, page.deepseek_analysis},
      {page.use_openai_analyzer, s.openai, steps.openai, page.openai_analysis},
      {page.use_gemini_analyzer, s.gemini, steps.gemini, page.gemini_analysis},
  };
  for (Provider& p : providers) {
    if (!p.on) continue;
    const std::string_view name = llm_provider_name(p.settings.provider);
    auto analyzer = p.factory ? p.factory(p.settings, s.llm_services)
                              : tl::make_unexpected(std::string("language-model analysis is not available"));
    if (!analyzer) {
      log_dev_info(kAnalyzerLogTarget, fmt::format("Error creating {} analyzer: {}", name, analyzer.error()));
      page.warnings.push_back(plain_issue(fmt::format("{} analyzer error: {}", name, analyzer.error())));
      continue;
    }
    auto result = (*analyzer)->run(document, page.url);
    if (!result) {
      log_dev_info(kAnalyzerLogTarget, fmt::format("Error running {} analyzer: {}", name, result.error()));
      page.warnings.push_back(plain_issue(fmt::format("{} analyzer error: {}", name, result.error())));
      continue;
    }
    p.section = std::move(*result);
  }
}

}  // namespace

tl::expected<PageAnalysis, platform::UrlError> new_page_analysis(std::string url, std::string_view base_url_text,
                                                                 bool track_headings, bool track_additional_info,
                                                                 std::string encoding,
                                                                 SharedAnalysisSettings settings) {
  auto base = platform::Url::parse(base_url_text);
  if (!base) return tl::unexpected(base.error());
  PageAnalysis page{
      .ttfb_millis = std::nullopt,
      .total_load_time_millis = std::nullopt,
      .resources = new_page_resources(*base, [&]() -> std::optional<platform::Url> {
        if (auto own = platform::Url::parse(url)) return std::move(*own);
        return std::nullopt;
      }()),
      .web_vitals_recommendations = {},
      .web_vitals_metrics = {},
      .web_vitals_score = 0.0,
      .metadata = {},
      .content_block = new_page_content_block(track_headings, track_additional_info),
      .css_analysis = std::nullopt,
      .anthropic_analysis = std::nullopt,
      .deepseek_analysis = std::nullopt,
      .openai_analysis = std::nullopt,
      .gemini_analysis = std::nullopt,
      .accessibility_analysis = std::nullopt,
      .ngrams = std::nullopt,
      .base_url = std::move(*base),
      .url = std::move(url),
      .encoding = std::move(encoding),
      .warnings = {},
      .analyzers = {},
      .content = std::nullopt,
      .structured_data_analysis = std::nullopt,
      .javascript_analysis = std::nullopt,
      .link_analysis = std::nullopt,
      .raw_html = std::nullopt,
      .ssl_expiration_date = std::nullopt,
      .ssl_issuer_name = std::nullopt,
      .redirected_to = std::nullopt,
      .body_sha1 = std::nullopt,
      .settings = settings,
      .disable_external_links = settings->disable_external_links,
      .use_anthropic_analyzer = settings->use_anthropic_analyzer,
      .use_deepseek_analyzer = settings->use_deepseek_analyzer,
      .use_openai_analyzer = settings->use_openai_analyzer,
      .use_gemini_analyzer = settings->use_gemini_analyzer,
      .is_xml = false,
  };
  return page;
}

void set_content_hash(PageAnalysis& page, std::string value) { page.content_block.content_hash = std::move(value); }
void set_raw_html(PageAnalysis& page, std::string value) { page.raw_html = std::move(value); }
void set_redirected_to(PageAnalysis& page, std::string value) { page.redirected_to = std::move(value); }

namespace {

// The record keeps every href as written; only real http(s) addresses go to the queue, so
// a "javascript:" or "mailto:" href, or text that is no URL at all, is never fetched.
std::vector<std::string> fetchable_only(std::vector<std::string> links) {
  std::erase_if(links, [](const std::string& link) { return !is_fetchable_link(link); });
  return links;
}

}  // namespace

std::vector<std::string> page_links(const PageAnalysis& page) { return fetchable_only(all_page_links(page.resources)); }

std::vector<std::string> take_page_links(PageAnalysis& page) {
  std::vector<std::string> links = std::exchange(page.resources.internal_links, {});
  std::vector<std::string> external = std::exchange(page.resources.external_links, {});
  links.insert(links.end(), std::make_move_iterator(external.begin()), std::make_move_iterator(external.end()));
  return fetchable_only(std::move(links));
}

std::string page_url(const PageAnalysis& page) { return page.url; }
std::optional<std::string> page_redirected_to(const PageAnalysis& page) { return page.redirected_to; }
std::vector<WarningOutput> page_warnings(const PageAnalysis& page) { return page.warnings; }

namespace {

// The page's members in the record's order, as `Out` holds them: copied into a PageOutput,
// borrowed by a PageOutputRefs. The n-gram maps are the caller's.
template <class Out, class Ngrams>
Out page_members(const PageAnalysis& page, Ngrams&& ngrams_1, Ngrams&& ngrams_2, Ngrams&& ngrams_3) {
  const PageMetadata& m = page.metadata;
  return Out{
      .url = page.url,
      .base_domain = page.base_url.href(),
      .encoding = page.encoding,
      .title = m.title,
      .description = m.description,
      .author = m.author,
      .hostname = m.hostname,
      .sitename = m.sitename,
      .date = m.date,
      .og_title = m.og_title,
      .og_description = m.og_description,
      .og_image = m.og_image,
      .twitter_title = m.twitter_title,
      .twitter_description = m.twitter_description,
      .twitter_image = m.twitter_image,
      .warnings = page.warnings,
      .internal_links = page.resources.internal_links,
      .external_links = page.resources.external_links,
      .total_word_count = page.content_block.total_word_count,
      .content_hash = page.content_block.content_hash,
      .headings = page.content_block.headings,
      .additional_info = page.content_block.additional_info,
      .ttfb_millis = page.ttfb_millis,
      .total_load_time_millis = page.total_load_time_millis,
      .stylesheets = page.resources.stylesheets,
      .scripts = page.resources.scripts,
      .images = page.resources.images,
      .web_vitals_metrics = page.web_vitals_metrics,
      .web_vitals_score = page.web_vitals_score,
      .web_vitals_recommendations = page.web_vitals_recommendations,
      .css_analysis = page.css_analysis,
      .structured_data_analysis = page.structured_data_analysis,
      .javascript_analysis = page.javascript_analysis,
      .anthropic_analysis = page.anthropic_analysis,
      .deepseek_analysis = page.deepseek_analysis,
      .openai_analysis = page.openai_analysis,
      .gemini_analysis = page.gemini_analysis,
      .accessibility_analysis = page.accessibility_analysis,
      .link_analysis = page.link_analysis,
      .ssl_expiration_date = page.ssl_expiration_date,
      .ssl_issuer_name = page.ssl_issuer_name,
      .ngrams_1 = std::forward<Ngrams>(ngrams_1),
      .ngrams_2 = std::forward<Ngrams>(ngrams_2),
      .ngrams_3 = std::forward<Ngrams>(ngrams_3),
      .redirected_to = page.redirected_to,
  };
}

}  // namespace

PageOutput build_page_output(const PageAnalysis& page) {
  std::optional<NgramCounts> ngrams_1, ngrams_2, ngrams_3;
  if (page.ngrams) {
    ngrams_1 = page.ngrams->ngrams_1.to_map();
    ngrams_2 = page.ngrams->ngrams_2.to_map();
    ngrams_3 = page.ngrams->ngrams_3.to_map();
  }
  return page_members<PageOutput>(page, std::move(ngrams_1), std::move(ngrams_2), std::move(ngrams_3));
}

PageOutputRefs page_output_refs_without_ngrams(const PageAnalysis& page) {
  static const std::optional<NgramCounts> kNoNgrams;
  return page_members<PageOutputRefs>(page, kNoNgrams, kNoNgrams, kNoNgrams);
}

std::string page_output_to_json(const PageOutput& output) { return page_output_pretty_text(output); }

std::string analyze_and_wrap_page(const PageAnalysis& page) { return page_output_to_json(build_page_output(page)); }

void register_analyzers(PageAnalysis& page) { register_analyzers(page, analyzers::builtin_analyzer_factories()); }

void register_analyzers(PageAnalysis& page, const analyzers::AnalyzerFactories& factories) {
  page.analyzers.clear();
  const analyzers::AnalyzerBuildContext context{page.url, page.settings->user_agent, page.settings->network_guard,
                                                 page.settings->probe_lookups.get()};
  page.analyzers = analyzers::build_analyzer_list(page.settings->analyzer_selection, page.is_xml,
                                                  page.disable_external_links, context, factories);
}

WebVitalsSummary web_vitals_recommendations(const analyzers::WebVitalsAnalyzer& analyzer) {
  auto joined = [](const std::vector<WarningOutput>& issues) {
    std::string out;
    for (const auto& issue : issues) {
      if (!out.empty()) out += ", ";
      out += issue.message;
    }
    return out;
  };
  WebVitalsSummary summary;
  for (const auto& metric : analyzer.metrics) summary.metrics.insert_or_assign(metric.name, metric);
  double score = 100.0;
  for (const auto& [name, metric] : summary.metrics) {
    if (metric.rating == MetricRating::needs_improvement) score -= 10.0;
    if (metric.rating == MetricRating::poor) score -= 20.0;
  }
  summary.score = std::max(0.0, score);
  // "Improve" lines follow the map's order (by metric name), which keeps them reproducible.
  for (const auto& [name, metric] : summary.metrics)
    if (metric.rating != MetricRating::good)
      summary.recommendations.push_back(fmt::format("Improve {} metric: {}", name, joined(metric.issues)));
  for (const auto& resource : analyzer.resources)
    if (!resource.issues.empty())
      summary.recommendations.push_back(
          fmt::format("Optimize {} resource: {}", resource.resource_type, joined(resource.issues)));
  for (const auto& shift : analyzer.layout_shift_findings)
    summary.recommendations.push_back(fmt::format("Fix layout shift for {}: {}", shift.label, joined(shift.issues)));
  return summary;
}

tl::expected<void, PageAnalysisError> analyze_page(PageAnalysis& page, std::string_view body,
                                                   const HeaderMap& headers) {
  return analyze_page(page, body, headers, analyzers::builtin_page_steps(), analyzers::builtin_analyzer_factories());
}

tl::expected<void, PageAnalysisError> analyze_page(PageAnalysis& page, std::string_view body,
                                                   const HeaderMap& headers, const analyzers::PageSteps& steps,
                                                   const analyzers::AnalyzerFactories& factories) {
  using Kind = PageAnalysisError::Kind;
  const AnalysisSettings& settings = *page.settings;
  const AnalyzerSelection& selection = settings.analyzer_selection;

  // 1. XML or HTML.
  page.is_xml = is_xml_page(page.url, body, headers);
  log_dev_info(kAnalyzerLogTarget,
               page.is_xml ? fmt::format("Detected XML content for URL: {}. Keyword analysis will still be performed.",
                                         page.url)
                           : fmt::format("Detected HTML content for URL: {}. Keyword analysis enabled.", page.url));

  // 2. Content hash over the whole body, and a copy of the body.
  page.content_block.content_hash = page.body_sha1 ? std::move(*page.body_sha1) : platform::sha1_hex(body);
  page.body_sha1.reset();
  // The blocking job hands its body over as page.content itself: no second copy then.
  if (!page.content || page.content->data() != body.data()) page.content = std::string(body);
  if (!page.is_xml && is_non_markup_text(headers)) {
    log_dev_info(kAnalyzerLogTarget, fmt::format("Content of {} is neither HTML nor XML: stored unanalysed", page.url));
    return {};
  }

  // 3. The page URL every analyzer gets.
  auto page_url = platform::Url::parse(page.url);
  if (!page_url) return tl::unexpected(PageAnalysisError{Kind::page_url, std::string(platform::display(page_url.error()))});

  // 4. One parse of the body serves every step (XML bodies too, leniently). Where the page
  // holds the body itself (the blocking job's way), the document takes that buffer while the
  // steps run and gives it back however they end: the body is not copied once more. No step
  // reads page.content meanwhile.
  const bool borrowed = page.content && page.content->data() == body.data();
  platform::HtmlDocument document =
      platform::HtmlDocument::parse(borrowed ? std::move(*page.content) : std::string(body));
  struct GiveBack {
    PageAnalysis& page;
    platform::HtmlDocument& document;
    bool borrowed;
    ~GiveBack() {
      if (borrowed) page.content = std::move(document).release_source();
    }
  } give_back{page, document, borrowed};

  // 5.-8. Extraction steps; each error ends the page's analysis.
  if (auto r = extract_page_metadata(page.metadata, document, page.url); !r)
    return tl::unexpected(PageAnalysisError{Kind::metadata, r.error()});
  // The n-gram step's one scan of the body's text nodes also counts the keyword text's
  // words, so it runs first.
  semantic::PageWords body_words;
  std::optional<analyzers::NgramRecord> ngrams;
  if (steps.ngrams) ngrams = steps.ngrams(document, &body_words);
  if (auto r = extract_keyword_text(page.content_block, document, settings, &body_words); !r)
    return tl::unexpected(PageAnalysisError{Kind::keyword_text, r.error()});
  if (ngrams) page.ngrams = std::move(ngrams);
  if (auto r = extract_resources(page.resources, document); !r)
    return tl::unexpected(PageAnalysisError{Kind::resources, r.error()});

  // 9. Web vitals for every page, whatever the selection; the issues are reported by the
  // registered analyzer (kind 17) only, the summary stays with the page. When this run is
  // the registered analyzer's own analysis (the built-in step, a fresh record, the same
  // document and URL), the analyzer takes its record and issues instead of running it
  // again: about 4 % of a documentation page's analysis.
  std::optional<std::pair<analyzers::WebVitalsAnalyzer, std::vector<WarningOutput>>> vitals_run;
  {
    analyzers::WebVitalsAnalyzer vitals = analyzers::new_web_vitals_analyzer();
    std::vector<WarningOutput> vitals_issues;
    if (steps.web_vitals) {
      auto r = steps.web_vitals(vitals, document, *page_url);
      if (!r) return tl::unexpected(PageAnalysisError{Kind::web_vitals, r.error().display()});
      vitals_issues = std::move(*r);
    }
    WebVitalsSummary summary = web_vitals_recommendations(vitals);
    page.web_vitals_metrics = std::move(summary.metrics);
    page.web_vitals_score = summary.score;
    page.web_vitals_recommendations = std::move(summary.recommendations);
    using BuiltIn = analyzers::AnalyzerResult (*)(analyzers::WebVitalsAnalyzer&, const platform::HtmlDocument&,
                                                  const platform::Url&);
    const BuiltIn* step = steps.web_vitals.target<BuiltIn>();
    if (step && *step == &analyzers::analyze_web_vitals) vitals_run.emplace(std::move(vitals), std::move(vitals_issues));
  }

  // 10. Render gap: the unrendered HTML is consumed whatever happens.
  std::optional<std::string> raw_html = std::exchange(page.raw_html, std::nullopt);
  if (raw_html && is_analyzer_enabled(selection, 20) && steps.render_gap) {
    const platform::HtmlDocument unrendered = platform::HtmlDocument::parse(std::move(*raw_html));
    auto issues = steps.render_gap(unrendered, document);
    append_issues(page.warnings, std::move(issues));
  }

  // 11.-12. The analyzer list, and the seen set seeded with the render-gap issues.
  register_analyzers(page, factories);
  if (vitals_run) {
    for (auto& entry : page.analyzers) {
      if (auto* registered = dynamic_cast<analyzers::WebVitalsPageAnalyzer*>(entry.analyzer.get())) {
        registered->take_run(document, std::move(vitals_run->first), std::move(vitals_run->second));
        break;
      }
    }
  }
  IssueMerger merger(page.warnings);

  // 13. CSS (HTML only). A failing analyzer leaves its section absent and adds nothing.
  if (!page.is_xml && steps.css) {
    if (auto r = steps.css(analyzers::CssAnalyzerSettings{}, document, *page_url)) {
      merger.merge(std::move(r->issues));
      if (r->section) page.css_analysis = std::move(r->section);
    }
  }
  // 14. Structured data (kind 15, XML pages included).
  if (is_analyzer_enabled(selection, 15) && steps.structured_data) {
    if (auto r = steps.structured_data(document, *page_url)) {
      merger.merge(std::move(r->issues));
      page.structured_data_analysis = r->section ? std::move(r->section) : StructuredDataAnalysis{};
    }
  }
  // 15. JavaScript (HTML only, kind 11).
  if (!page.is_xml && is_analyzer_enabled(selection, 11) && steps.javascript) {
    analyzers::JavaScriptAnalyzer js = analyzers::new_javascript_analyzer();
    if (auto r = steps.javascript(js, document, *page_url)) {
      merger.merge(std::move(*r));
      page.javascript_analysis = analyzers::finish_javascript_analysis(js);
    }
  }
  // 16. Accessibility (HTML only, no kind test).
  if (!page.is_xml && steps.accessibility) {
    std::vector<AccessibilityViolation> violations;
    if (auto r = steps.accessibility(violations, document, *page_url)) {
      merger.merge(std::move(*r));
      const double score = accessibility_score(violations.size());
      page.accessibility_analysis = AccessibilityAnalysis{std::move(violations), score};
    }
  }
  // 17. Links (kind 0, 9 or 2; XML pages included).
  if (analyzers::is_link_analysis_enabled(selection) && steps.links) {
    if (auto r = steps.links(document, *page_url)) {
      merger.merge(std::move(r->issues));
      page.link_analysis = r->section ? std::move(r->section) : std::vector<LinkInfo>{};
    }
  }
  // 18. Registered analyzers in list order; an error drops that analyzer's result only.
  for (auto& entry : page.analyzers) {
    if (auto r = entry.analyzer->analyze(document, *page_url)) merger.merge(std::move(*r));
  }

  // 19. TLS certificate of the page's host (HTML only).
  if (!page.is_xml && steps.tls_probe) {
    auto info = steps.tls_probe(page.url, settings);
    page.ssl_expiration_date.reset();
    page.ssl_issuer_name.reset();
    if (!info) {
      log_dev_error(kAnalyzerLogTarget, fmt::format("Error extracting SSL info for {}: {}", page.url, info.error()));
      page.warnings.push_back(plain_issue(fmt::format("Failed to check SSL certificate: {}", info.error())));
    } else if (*info) {
      page.ssl_expiration_date = (*info)->expiration_date;
      page.ssl_issuer_name = (*info)->issuer_name;
    }
  }

  // 20. Language models, one provider after the other.
  run_language_models(page, document, steps);
  return {};
}

tl::expected<PageAnalysis, PageAnalysisError> run_page_analysis_blocking(PageAnalysisJob job) {
  // The body moves into the record's content and the analysis reads it there, so the
  // page is held once (plus the parsed document's own buffer while it is analysed).
  job.analysis.content = std::move(job.body);
  const std::string_view body = *job.analysis.content;
  tl::expected<void, PageAnalysisError> result =
      (job.semantic && job.semantic_step)
          ? job.semantic_step(job.analysis, body, job.headers, job.crawl_session_id)
          : analyze_page(job.analysis, body, job.headers);
  if (!result) return tl::unexpected(std::move(result.error()));
  return std::move(job.analysis);
}

}  // namespace corvane::seo_analyzer::page
