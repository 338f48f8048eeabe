// Page analysis of a generated ~200 KB page (head metadata, stylesheets and scripts,
// navigation with links, an article with headings, emphasis and images, a footer).
//   BM_AnalyzePage         new_page_analysis + analyze_page with the analyzers and steps
//                          built into the program (goal: under 30 ms a page on one core
//                          once every analyzer is registered); the two network probes
//                          stay off (external links disabled, TLS lookups answer no
//                          address), so the figure is the analysis alone
//   BM_AnalyzeAndWrapPage  the same plus the page's PageOutput JSON text
//   BM_Step/<n>            one step over the parsed page: 0 metadata, 1 keyword text,
//                          2 resources, 3 the HTML parse itself
//   BM_MobileSiblingLinks/<n>  the mobile analyzer over one list of n sibling links
//                          (touch-target spacing must stay linear in n)
//   BM_NgramsAndAiReadiness/<n>  over the parsed page: 0 extract_page_ngrams and the
//                          AI-readiness analyzer together (goal: under 5 ms), 1 the
//                          n-grams alone, 2 the analyzer alone, 3 the n-grams in text
//                          order as the driver's step makes them (extract_sorted_page_ngrams),
//                          4 the same over the crawl benchmark's generated 30 KB page
//   BM_SerpPreview         analyze_serp_preview of the same page (parse included)
//   BM_AnalyzeSitePage/<n> what the crawl does to one page after its fetch, on one core:
//                          analysis, output record and stored forms (no database);
//                          0 the crawl benchmark's generated 30 KB page, 1 a page of a real
//                          documentation tree (CORVANE_BENCH_DOCS_PAGE, else the Debian
//                          postgresql-doc-15 "sql-select.html"; skipped when absent)
//   BM_StoredRecord/<n>    the stored "complete_analysis" text of the generated page once
//                          analysed: 0 the whole record written and re-sorted, 1 as the page
//                          task writes it (stored_record_text: the n-gram maps in one pass)
// Run with --benchmark_repetitions=N for medians; repetitions are on by default.
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/offline_settings.hpp"
#include "bench/site_page.hpp"
#include "platform/allocator.hpp"
#include "platform/json.hpp"
#include "platform/json_writer.hpp"
#include "seo_analyzer/issue.hpp"
#include "seo_analyzer/page_output.hpp"
#include "seo_analyzer/record_json.hpp"

#include "seo_analyzer/ai_readiness/analyzer.hpp"
#include "seo_analyzer/crawler/crawler_state/storage.hpp"
#include "seo_analyzer/analyzers/mobile.hpp"
#include "seo_analyzer/net_guard.hpp"
#include "seo_analyzer/page/analyzer.hpp"
#include "seo_analyzer/semantic/text_processor.hpp"
#include "seo_analyzer/serp_analyzer.hpp"

namespace {

using namespace corvane::seo_analyzer;

// As the program does at start (cli/main.cpp): the figures are the program's.
const bool kAllocatorTuned = (corvane::platform::tune_allocator(), true);

std::string make_page() {
  std::string p = "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">\n";
  p += "<title>Example article about crawling and site audits</title>\n";
  p += "<meta name=\"description\" content=\"A long description of the page for search results.\">\n";
  for (const char* og : {"title", "description", "image", "site_name"})
    p += std::string("<meta property=\"og:") + og + "\" content=\"value of " + og + "\">\n";
  for (const char* tw : {"card", "title", "description", "image"})
    p += std::string("<meta name=\"twitter:") + tw + "\" content=\"value of " + tw + "\">\n";
  for (int i = 0; i < 6; ++i) p += "<link rel=\"stylesheet\" href=\"/static/css/site-" + std::to_string(i) + ".css\">\n";
  for (int i = 0; i < 8; ++i)
    p += "<script src=\"https://cdn.example.test/lib-" + std::to_string(i) + ".js\" defer></script>\n";
  p += "<script>window.dataLayer = window.dataLayer || []; function gtag(){dataLayer.push(arguments);}</script>\n";
  p += "</head><body><header><nav><ul>\n";
  for (int i = 0; i < 60; ++i)
    p += "<li><a href=\"/section/" + std::to_string(i) + "/\">Section " + std::to_string(i) + "</a></li>\n";
  p += "</ul></nav></header><main><article>\n";
  int n = 0;
  while (p.size() < 190 * 1024) {
    p += "<h2>Heading number " + std::to_string(n) + " about audits</h2>\n";
    for (int k = 0; k < 4; ++k) {
      p += "<p>Crawlers visit <strong>many pages</strong> and it's their job to read <em>every link</em> on them; "
           "this paragraph links to <a href=\"/articles/" + std::to_string(n * 4 + k) + "\">article " +
           std::to_string(n * 4 + k) + "</a> and to <a href=\"https://partner.example.org/p/" + std::to_string(n) +
           "?ref=x\">a partner</a>, with caf\xC3\xA9 words and numbers 2026 too.</p>\n";
    }
    p += "<img src=\"/img/figure-" + std::to_string(n) + ".jpg\" alt=\"Figure " + std::to_string(n) + "\">\n";
    p += "<blockquote>Quoted text " + std::to_string(n) + "</blockquote><pre><code>code(" + std::to_string(n) +
         ")</code></pre>\n";
    ++n;
  }
  p += "</article></main><aside>Related</aside><footer><a href=\"/privacy\">Privacy</a> "
       "<a href=\"mailto:team@example.test\">Mail</a> <a href=\"javascript:void(0)\">Top</a></footer>";
  p += "</body></html>\n";
  return p;
}

const std::string& page_html() {
  static const std::string html = make_page();
  return html;
}

SharedAnalysisSettings settings() { return corvane::bench::offline_analysis_settings(); }

page::PageAnalysis analyze_once() {
  auto p = page::new_page_analysis("https://example.test/articles/crawling", "https://example.test", true, true,
                                   "utf-8", settings());
  const page::HeaderMap headers{{"content-type", "text/html; charset=utf-8"}};
  if (!p || !page::analyze_page(*p, page_html(), headers)) std::abort();
  return std::move(*p);
}

void BM_AnalyzePage(benchmark::State& state) {
  for (auto _ : state) {
    page::PageAnalysis p = analyze_once();
    benchmark::DoNotOptimize(p.resources.internal_links.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page_html().size()));
  state.counters["page_bytes"] = static_cast<double>(page_html().size());
}
BENCHMARK(BM_AnalyzePage)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_AnalyzeAndWrapPage(benchmark::State& state) {
  for (auto _ : state) {
    page::PageAnalysis p = analyze_once();
    std::string json = page::analyze_and_wrap_page(p);
    benchmark::DoNotOptimize(json.data());
  }
}
BENCHMARK(BM_AnalyzeAndWrapPage)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

// The extraction steps one by one over one parsed document.
void BM_Step(benchmark::State& state) {
  const auto document = corvane::platform::HtmlDocument::parse(page_html());
  const AnalysisSettings& s = *settings();
  auto base = *corvane::platform::Url::parse("https://example.test");
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0: {
        page::PageMetadata m;
        benchmark::DoNotOptimize(page::extract_page_metadata(m, document, "https://example.test/a"));
        break;
      }
      case 1: {
        auto block = page::new_page_content_block(true, true);
        benchmark::DoNotOptimize(page::extract_keyword_text(block, document, s));
        break;
      }
      case 2: {
        auto r = page::new_page_resources(base);
        benchmark::DoNotOptimize(page::extract_resources(r, document));
        break;
      }
      default:
        benchmark::DoNotOptimize(corvane::platform::HtmlDocument::parse(page_html()));
    }
  }
  state.SetLabel(state.range(0) == 0 ? "metadata" : state.range(0) == 1 ? "keyword_text" : state.range(0) == 2 ? "resources" : "parse");
}
BENCHMARK(BM_Step)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_NgramsAndAiReadiness(benchmark::State& state) {
  const std::string site_page = corvane::bench::site_page_body(7, 2000);
  const auto document = corvane::platform::HtmlDocument::parse(state.range(0) == 4 ? site_page : page_html());
  const auto page_url = *corvane::platform::Url::parse("https://example.test/articles/crawling");
  for (auto _ : state) {
    if (state.range(0) >= 3) {
      semantic::TextProcessor processor;
      benchmark::DoNotOptimize(semantic::extract_sorted_page_ngrams(processor, document));
      continue;
    }
    if (state.range(0) != 2) {
      semantic::TextProcessor processor;
      benchmark::DoNotOptimize(semantic::extract_page_ngrams(processor, document));
    }
    if (state.range(0) != 1) {
      ai_readiness::AiReadinessAnalyzer analyzer;
      benchmark::DoNotOptimize(analyzer.analyze(document, page_url));
    }
  }
  state.SetLabel(state.range(0) == 0   ? "both"
                 : state.range(0) == 1 ? "ngrams"
                 : state.range(0) == 2 ? "ai_readiness"
                 : state.range(0) == 3 ? "sorted_ngrams"
                                       : "sorted_ngrams_site");
}
BENCHMARK(BM_NgramsAndAiReadiness)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_SerpPreview(benchmark::State& state) {
  const CrawlConfig config = new_crawl_config("https://example.test/articles/crawling");
  for (auto _ : state) {
    SerpAnalysisResult r = analyze_serp_preview(config, config.url, page_html());
    benchmark::DoNotOptimize(r.title_pixel_width);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page_html().size()));
}
BENCHMARK(BM_SerpPreview)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_MobileSiblingLinks(benchmark::State& state) {
  std::string html = "<html><body><ul>";
  for (std::int64_t i = 0; i < state.range(0); ++i) html += "<a href=\"/p" + std::to_string(i) + "\">p</a>";
  html += "</ul></body></html>";
  const auto document = corvane::platform::HtmlDocument::parse(html);
  const auto url = *corvane::platform::Url::parse("https://example.test/");
  for (auto _ : state) {
    analyzers::MobileAnalyzer analyzer;
    benchmark::DoNotOptimize(analyzers::analyze_mobile(analyzer, document, url));
  }
}
BENCHMARK(BM_MobileSiblingLinks)->Arg(25000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(3);

std::string docs_page() {
  const char* env = std::getenv("CORVANE_BENCH_DOCS_PAGE");
  std::ifstream in(env ? env : "/usr/share/doc/postgresql-doc-15/html/sql-select.html", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void BM_AnalyzeSitePage(benchmark::State& state) {
  const std::string html = state.range(0) == 0 ? corvane::bench::site_page_body(7, 2000) : docs_page();
  if (html.empty()) return state.SkipWithError("no documentation page: install postgresql-doc-15");
  for (auto _ : state) {
    auto p = page::new_page_analysis("https://example.test/p/7.html", "https://example.test", true, true, "utf-8",
                                     settings());
    const page::HeaderMap headers{{"content-type", "text/html; charset=utf-8"}};
    if (!p || !page::analyze_page(*p, html, headers)) std::abort();
    auto sorted = crawler::stored_record_text(*p);
    std::string warnings = corvane::platform::to_compact(to_json_value(p->warnings));
    benchmark::DoNotOptimize(sorted);
    benchmark::DoNotOptimize(warnings);
  }
  state.SetLabel(state.range(0) == 0 ? "generated" : "docs");
  state.counters["page_bytes"] = static_cast<double>(html.size());
}
BENCHMARK(BM_AnalyzeSitePage)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_StoredRecord(benchmark::State& state) {
  const std::string html = corvane::bench::site_page_body(7, 2000);
  auto p = page::new_page_analysis("https://example.test/p/7.html", "https://example.test", true, true, "utf-8",
                                   settings());
  const page::HeaderMap headers{{"content-type", "text/html; charset=utf-8"}};
  if (!p || !page::analyze_page(*p, html, headers)) std::abort();
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (state.range(0) == 0) {
      corvane::platform::JsonWriter writer(corvane::platform::JsonLayout::compact, 0, 4096);
      serialize_page_output(page::build_page_output(*p), writer);
      auto sorted = corvane::platform::to_sorted_compact(writer.text());
      bytes = sorted->size();
      benchmark::DoNotOptimize(sorted);
    } else {
      auto sorted = crawler::stored_record_text(*p);
      bytes = sorted->size();
      benchmark::DoNotOptimize(sorted);
    }
  }
  state.SetLabel(state.range(0) == 0 ? "whole record re-sorted" : "n-grams in one pass");
  state.counters["record_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StoredRecord)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
