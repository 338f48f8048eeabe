// Inputs built to make one page or one robots.txt expensive, against ordinary ones of the
// same size. Each must cost about as much as its control.
//   BM_MediaRules/<kb>/<hostile>  the mobile analyzer's media-query check over one <style>
//                                 of <kb> KB: 1 "@media " repeated without a "{", 0 the
//                                 same size of ordinary rules
//   BM_RobotsStarRules/<hostile>  ten URL decisions against a 500 KB robots.txt: 1 rules
//                                 "Disallow: *a{2000}b" and URLs with 4,000-byte queries of
//                                 "a", 0 the same rules starting with "/z"
//   BM_RobotsManyRules/<kind>     ten URL decisions with 32 KB queries of "a" against a
//                                 robots.txt under the 512,000-byte cap: 1 36,400 rules
//                                 "Disallow: *ab", 2 15,625 distinct "Disallow: *aXYZ",
//                                 0 (control) 36,400 rules "Disallow: /zb"
// Run with --benchmark_repetitions=N for medians.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/html.hpp"
#include "seo_analyzer/analyzers/mobile.hpp"
#include "seo_analyzer/crawler/robots.hpp"

namespace {

using namespace corvane::seo_analyzer;

void BM_MediaRules(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0)) * 1000;
  const char* unit = state.range(1) != 0 ? "@media " : "@media (min-width: 768px) { p { margin: 0 } } ";
  std::string css;
  while (css.size() < bytes) css += unit;
  const auto document = corvane::platform::HtmlDocument::parse("<html><head><style>" + css + "</style></head></html>");
  for (auto _ : state) {
    analyzers::MobileAnalyzer analyzer;
    benchmark::DoNotOptimize(analyzers::check_media_queries(analyzer, document));
  }
}
BENCHMARK(BM_MediaRules)
    ->ArgsProduct({{100, 200, 400}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_RobotsStarRules(benchmark::State& state) {
  const bool hostile = state.range(0) != 0;
  const std::string rule = std::string("Disallow: ") + (hostile ? "*" : "/z") + std::string(2000, 'a') + "b\n";
  std::string robots = "User-agent: *\n";
  while (robots.size() + rule.size() <= 500'000) robots += rule;
  const crawler::RobotsRules rules = crawler::parse_robots_txt(robots, "CorvaneBench/1.0");
  std::vector<std::string> paths;
  for (int i = 0; i < 10; ++i) paths.push_back("/page" + std::to_string(i) + "?q=" + std::string(4000, 'a'));
  for (auto _ : state) {
    for (const auto& path : paths) benchmark::DoNotOptimize(crawler::robots_path_allowed(rules, path));
  }
  state.counters["rules"] = static_cast<double>(rules.rules.size());
}
BENCHMARK(BM_RobotsStarRules)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RobotsManyRules(benchmark::State& state) {
  std::string robots = "User-agent: *\n";
  if (state.range(0) == 2) {
    const std::string letters = "bcdefghijklmnopqrstuvwxyz";
    for (const char x : letters)
      for (const char y : letters)
        for (const char z : letters) robots += std::string("Disallow: *a") + x + y + z + "\n";
  } else {
    const std::string rule = state.range(0) == 1 ? "Disallow: *ab\n" : "Disallow: /zb\n";
    for (int i = 0; i < 36'400; ++i) robots += rule;
  }
  const crawler::RobotsRules rules = crawler::parse_robots_txt(robots, "CorvaneBench/1.0");
  std::vector<std::string> paths;
  for (int i = 0; i < 10; ++i) paths.push_back("/page" + std::to_string(i) + "?q=" + std::string(32'768, 'a'));
  for (auto _ : state) {
    for (const auto& path : paths) benchmark::DoNotOptimize(crawler::robots_path_allowed(rules, path));
  }
  state.counters["rules"] = static_cast<double>(rules.rules.size());
  state.counters["bytes"] = static_cast<double>(robots.size());
}
BENCHMARK(BM_RobotsManyRules)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
