// Snippet run benchmark: 1,000 URLs of a site served on 127.0.0.1 by a child process,
// previewed at concurrency 20 with no rate-limit pause (GET, lossy decoding, parse and
// preview of every page, results kept in memory as the crawl command keeps them).
//
// Counters: results (pages previewed), pages_per_s, peak_rss_kib (the process's peak
// resident set during the run), peak_rss_growth_kib (that peak minus the resident set
// before the run), growth_per_url_b (the growth over the URLs).
//   scripts/dev bench serp
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/local_site.hpp"
#include "seo_analyzer/serp_analyzer.hpp"

namespace {

using namespace corvane::seo_analyzer;
using Clock = std::chrono::steady_clock;

constexpr int kUrls = 1000;

// About 6 KB: a full head with the six read elements, and some body text.
std::string page_body(int i) {
  const std::string n = std::to_string(i);
  std::string out = "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Snippet bench page " + n +
                    " with a title of ordinary length</title><meta name=\"description\" content=\"Bench page " + n +
                    " has a description long enough to be measured and sometimes truncated by the layout.\">"
                    "<meta property=\"og:title\" content=\"OG " + n + "\"><meta property=\"og:description\" "
                    "content=\"OG description\"><meta name=\"twitter:title\" content=\"TW " + n + "\">"
                    "<meta name=\"twitter:description\" content=\"TW description\"></head><body>";
  while (out.size() < 6000) out += "<p>Words of a paragraph that the parser reads through on its way to the end.</p>";
  return out + "</body></html>";
}

void BM_SnippetRunLocalSite(benchmark::State& state) {
  static corvane::bench::LocalSiteProcess site;
  if (!site.started()) {
    site.start([](httplib::Server& server) {
      static std::vector<std::string> bodies;
      for (int i = 0; i < kUrls; ++i) bodies.push_back(page_body(i));
      server.Get(R"(/p/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        const int i = std::stoi(req.matches[1]);
        if (i >= kUrls) return void(res.status = 404);
        res.set_content(bodies[static_cast<std::size_t>(i)], "text/html; charset=utf-8");
      });
    });
  }
  std::vector<std::string> urls;
  for (int i = 0; i < kUrls; ++i) urls.push_back(site.url("/p/" + std::to_string(i)));
  CrawlConfig config = new_crawl_config(urls[0]);
  config.rate_limit_ms = 0;  // concurrent_requests keeps its default of 20

  double results = 0, seconds = 0, before_kib = 0, peak_kib = 0;
  for (auto _ : state) {
    before_kib = static_cast<double>(corvane::bench::status_kib("VmRSS:"));
    corvane::bench::reset_peak_rss();
    const auto started = Clock::now();
    const auto out = analyze_serp_urls(urls, config);
    seconds = std::chrono::duration<double>(Clock::now() - started).count();
    peak_kib = static_cast<double>(corvane::bench::status_kib("VmHWM:"));
    results = static_cast<double>(out.size());
  }
  if (results != kUrls) state.SkipWithError("some URLs failed");
  state.counters["results"] = results;
  state.counters["pages_per_s"] = results / seconds;
  state.counters["peak_rss_kib"] = peak_kib;
  state.counters["peak_rss_growth_kib"] = peak_kib - before_kib;
  state.counters["growth_per_url_b"] = (peak_kib - before_kib) * 1024.0 / kUrls;
}
BENCHMARK(BM_SnippetRunLocalSite)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
