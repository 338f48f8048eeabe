// The pattern checks run on page-sized input through the regex layer; these pages
// are built so that a naive backtracking engine would take very long or overflow.
#include <gtest/gtest.h>

#include "seo_analyzer/ai_readiness/llms_txt.hpp"
#include "seo_analyzer/analyzers/analyzer_fixture_helpers.hpp"
#include "seo_analyzer/analyzers/javascript.hpp"
#include "seo_analyzer/analyzers/performance.hpp"
#include "seo_analyzer/analyzers/security.hpp"
#include "seo_analyzer/analyzers/structured_data.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

constexpr std::size_t kMiB = 1u << 20;

std::string repeat_to(std::string_view unit, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out += unit;
  return out;
}

TEST(LargeInput, InlineScriptPatternsOnOneMebibyte) {
  // Near-matches everywhere: "eval" then blanks but no parenthesis, "console." without
  // a method, "document.writ" cut short; the real matches sit at the very end.
  const std::string script = repeat_to("eval    \t consolex.log document.writ escape ", kMiB) +
                             "console.error(1); document.write(2); eval  (3)";
  const auto document = fixtures::parse_page("<html><body><script>" + script + "</script></body></html>");
  JavaScriptAnalyzer analyzer = new_javascript_analyzer();
  const auto issues = analyze_javascript(analyzer, document, fixtures::page_url("https://a.example/"));
  EXPECT_EQ(fixtures::keys_of(issues), (std::vector<std::string>{
                                           "js.large_inline_script",
                                           "js.console_log",
                                           "js.document_write",
                                           "js.eval_usage",
                                           "js.deprecated_api",  // document.write
                                       }));
  EXPECT_EQ(issues[0].message, new_issue_with_params("js.large_inline_script",
                                                     {{"size", std::to_string(script.size())}}).message);
}

TEST(LargeInput, CacheBustingOnOneMebibyteUrls) {
  // One hash-like run a mebibyte long with no closing dot, and a URL of many short
  // near-misses (".js." followed by seven hex digits).
  const std::string long_hash = "/app.js." + std::string(kMiB, 'a') + "js";
  const std::string many = repeat_to(".js.abcdef0", kMiB) + ".png?v=1";
  const auto document = fixtures::parse_page("<html><head><script src=\"" + long_hash + "\" async></script>"
                                             "<link rel=\"stylesheet\" href=\"" + many + ".css\" media=\"all\">"
                                             "</head></html>");
  PerformanceAnalyzer analyzer;
  const auto issues = analyze_performance(analyzer, document, fixtures::page_url("https://a.example/"));
  ASSERT_EQ(fixtures::count_key(issues, "perf.missing_cache_busting"), 1u);
  for (const auto& issue : issues) {
    if (issue.key == "perf.missing_cache_busting") {
      EXPECT_EQ(issue.message, new_issue_with_params("perf.missing_cache_busting", {{"url", long_hash}}).message);
    }
  }
}

// was: the regular expression retried from every "[" of an unclosed run and scanned
// to the end each time, a minute per mebibyte.
TEST(LargeInput, LinkScanOnOneMebibyteIsLinear) {
  using ai_readiness::markdown_link_targets;
  EXPECT_TRUE(markdown_link_targets(std::string(kMiB, '[')).empty());
  EXPECT_TRUE(markdown_link_targets("[a](" + std::string(kMiB, 'x')).empty());
  EXPECT_TRUE(markdown_link_targets(repeat_to("[a](x ", kMiB)).empty());
  const std::string links = repeat_to("[t](/u) ", kMiB);
  EXPECT_EQ(markdown_link_targets(links).size(), links.size() / 8);
}

// was: each heavy-library script searched its parent's whole subtree for a preload
// link, so twenty thousand of them in body took quadratic time.
TEST(LargeInput, ManyHeavyLibraryScriptsInOneParent) {
  std::string page = "<html><head></head><body>";
  for (int i = 0; i < 20000; ++i) {
    page += "<link rel=\"preload\" href=\"/js/jquery." + std::to_string(i) + ".js\"><script src=\"/js/jquery." +
            std::to_string(i + 1) + ".js\" async></script>";
  }
  page += "</body></html>";
  const auto document = fixtures::parse_page(page);
  PerformanceAnalyzer performance;
  const auto perf = analyze_performance(performance, document, fixtures::page_url("https://a.example/"));
  EXPECT_EQ(fixtures::count_key(perf, "perf.critical_script_preload"), 1u);  // only the last has no link
  JavaScriptAnalyzer javascript = new_javascript_analyzer();
  const auto js = analyze_javascript(javascript, document, fixtures::page_url("https://a.example/"));
  EXPECT_EQ(fixtures::count_key(js, "js.missing_preload_hint"), 1u);
}

TEST(LargeInput, SecurityAndStructuredDataOnLargePages) {
  std::string page = "<html><head>";
  for (int i = 0; i < 2000; ++i) {
    page += "<script src=\"https://cdn.jsdelivr.net/npm/p" + std::to_string(i) + ".js\" integrity=\"sha384-x\"></script>";
  }
  page += "<script type=\"application/ld+json\">[" + repeat_to(R"({"@type":"Product","name":"n"},)", kMiB) +
          R"({"@type":"Thing"}])" + "</script></head><body>";
  for (int i = 0; i < 2000; ++i) page += "<form method=\"post\"><input name=\"password\"></form>";
  page += "</body></html>";
  const auto document = fixtures::parse_page(page);
  SecurityAnalyzer security;
  const auto issues = analyze_security(security, document, fixtures::page_url("https://a.example/"));
  EXPECT_EQ(fixtures::count_key(issues, "security.missing_crossorigin"), 2000u);
  EXPECT_EQ(fixtures::count_key(issues, "security.form_missing_csrf"), 2000u);
  StructuredDataAnalyzer structured = new_structured_data_analyzer();
  analyze_structured_data(structured, document);
  EXPECT_GT(structured.json_ld_items.size(), 30000u);
}

}  // namespace
}  // namespace corvane::seo_analyzer::analyzers
