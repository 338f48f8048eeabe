// The content, link and metadata analyzers over one ~200 KB page (the article fixture
// with its main section repeated), each analyzer built fresh per page as the page
// driver does.
//   BM_AllAnalyzers   metadata, content, URL and link analyzers and the keyword text
//   BM_<Analyzer>     each alone
//   BM_SitePage/<n>   over the crawl benchmark's generated 30 KB page: 0 the content
//                     analyzer, 1 the keyword text as the driver calls it (with the word
//                     counts of the n-gram step, which runs once outside the timing)
// The page is parsed once outside the timing. Run with --benchmark_repetitions=N.
#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/site_page.hpp"
#include "platform/html.hpp"
#include "platform/url.hpp"
#include "seo_analyzer/analyzers/content.hpp"
#include "seo_analyzer/analyzers/links.hpp"
#include "seo_analyzer/analyzers/metadata.hpp"
#include "seo_analyzer/analyzers/url.hpp"
#include "seo_analyzer/i18n.hpp"
#include "seo_analyzer/page/content.hpp"
#include "seo_analyzer/semantic/page_words.hpp"
#include "seo_analyzer/semantic/text_processor.hpp"

namespace {

namespace a = corvane::seo_analyzer::analyzers;
using corvane::platform::HtmlDocument;
using corvane::platform::Url;

std::string make_page() {
  std::ifstream in(std::string(CORVANE_FIXTURES_DIR) + "/content/article.html", std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  const std::string fixture = s.str();
  const auto begin = fixture.find("<main>");
  const auto end = fixture.find("</main>") + 7;
  const std::string main = fixture.substr(begin, end - begin);
  std::string page = fixture.substr(0, end);
  while (page.size() < 200 * 1024) page += main;
  page += fixture.substr(end);
  return page;
}

struct Fixture {
  HtmlDocument doc = HtmlDocument::parse(make_page());
  Url url = *Url::parse("https://shop.example.com/notes/field-notes");
};

const Fixture& fixture() {
  static const Fixture f;
  (void)corvane::seo_analyzer::translate("meta.missing_title");  // catalogue loaded outside the timing
  return f;
}

void run_metadata(const Fixture& f) {
  a::MetadataAnalyzer m;
  benchmark::DoNotOptimize(m.analyze(f.doc, f.url));
}
void run_content(const Fixture& f) {
  a::ContentAnalyzer c;
  benchmark::DoNotOptimize(c.analyze(f.doc, f.url));
}
void run_url(const Fixture& f) {
  a::UrlAnalyzer u = a::new_url_analyzer();
  benchmark::DoNotOptimize(u.analyze(f.doc, f.url));
}
void run_links(const Fixture& f) {
  a::LinkAnalyzer l = a::new_link_analyzer();
  benchmark::DoNotOptimize(a::analyze_links(l, f.doc, f.url));
}
void run_page_text(const Fixture& f) {
  auto block = corvane::seo_analyzer::page::new_page_content_block(true, true);
  benchmark::DoNotOptimize(
      corvane::seo_analyzer::page::extract_keyword_text(block, f.doc, corvane::seo_analyzer::AnalysisSettings{}));
}

void BM_AllAnalyzers(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    run_links(f);
    run_content(f);
    run_url(f);
    run_metadata(f);
    run_page_text(f);
  }
  state.SetLabel(std::to_string(f.doc.source().size()) + " bytes");
}
BENCHMARK(BM_AllAnalyzers)->Unit(benchmark::kMillisecond);

void BM_Metadata(benchmark::State& state) { for (auto _ : state) run_metadata(fixture()); }
void BM_Content(benchmark::State& state) { for (auto _ : state) run_content(fixture()); }
void BM_Url(benchmark::State& state) { for (auto _ : state) run_url(fixture()); }
void BM_Links(benchmark::State& state) { for (auto _ : state) run_links(fixture()); }
void BM_PageText(benchmark::State& state) { for (auto _ : state) run_page_text(fixture()); }
BENCHMARK(BM_Metadata)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Content)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Url)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Links)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageText)->Unit(benchmark::kMillisecond);

void BM_SitePage(benchmark::State& state) {
  static const HtmlDocument doc = HtmlDocument::parse(corvane::bench::site_page_body(7, 2000));
  const Fixture& f = fixture();
  const corvane::seo_analyzer::AnalysisSettings settings;
  corvane::seo_analyzer::semantic::PageWords counted;
  corvane::seo_analyzer::semantic::TextProcessor processor;
  benchmark::DoNotOptimize(corvane::seo_analyzer::semantic::extract_sorted_page_ngrams(processor, doc, &counted));
  for (auto _ : state) {
    if (state.range(0) == 0) {
      a::ContentAnalyzer c;
      benchmark::DoNotOptimize(c.analyze(doc, f.url));
    } else {
      corvane::seo_analyzer::semantic::PageWords words = counted;
      auto block = corvane::seo_analyzer::page::new_page_content_block(true, true);
      benchmark::DoNotOptimize(corvane::seo_analyzer::page::extract_keyword_text(block, doc, settings, &words));
    }
  }
}
BENCHMARK(BM_SitePage)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);

}  // namespace
