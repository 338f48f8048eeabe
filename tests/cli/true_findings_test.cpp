// The built program on a page with the parts of a real blog theme (menu, tag links, a
// featured-image link, version numbers, a versioned style sheet, a preloaded image, a
// search button sized by the theme): `check --json` and a crawl's `issues --json` report
// the same findings for the page, none of them false about it.
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/analyzer_test_support.hpp"
#include "support/http_test_server.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

namespace {

using Finding = std::pair<std::string, std::string>;  // key, message

std::set<Finding> findings_of(const std::string& json_text, const std::string& url) {
  std::set<Finding> out;
  for (const auto& issue : nlohmann::json::parse(json_text)) {
    if (issue["url"] == url) out.emplace(issue["key"], issue["message"]);
  }
  return out;
}

TEST(TrueFindingsProgram, CheckAndCrawlAgreeAndSayNothingFalse) {
  corvane::test::HttpTestServer server;
  const std::string page = corvane::test::read_fixture("cli/true_findings_page.html");
  server.server().Get("/", [&](const httplib::Request&, httplib::Response& r) { r.set_content(page, "text/html"); });
  ASSERT_TRUE(server.start());
  corvane::test::TempDir dir;
  const std::string db = dir.file("crawl.db").string();
  const auto run = [&](const std::string& args) { return corvane::test::run_program_in(dir.path(), "", args); };

  const auto check = run("check '" + server.url("/") + "' --json --db-path '" + dir.file("check.db").string() + "'");
  ASSERT_EQ(check.code, 0) << check.err;
  const auto crawl = run("crawl '" + server.url("/") + "' --rate-limit 0 --max-pages 1 --disable-external-links --db-path '" +
                         db + "'");
  ASSERT_EQ(crawl.code, 0) << crawl.err;
  const auto issues = run("issues --json --db-path '" + db + "'");
  ASSERT_EQ(issues.code, 0) << issues.err;

  const std::set<Finding> checked = findings_of(check.out, server.url("/"));
  std::set<Finding> crawled = findings_of(issues.out, server.url("/"));
  // A crawl records the missing /llms.txt under that address, not the page's.
  for (const auto& f : checked)
    if (f.first == "ai_readiness.llms_txt_missing") crawled.insert(f);
  EXPECT_EQ(checked, crawled);

  const auto has = [&](const std::string& key, const std::string& message) { return checked.contains({key, message}); };
  const auto has_key = [&](const std::string& key) {
    for (const auto& f : checked)
      if (f.first == key) return true;
    return false;
  };
  // True of the page, as ever.
  EXPECT_TRUE(has("content.short_sentence", "Found very short sentence: 'The cat sat down.' (4 words)"));
  EXPECT_TRUE(has("i18n.multiple_date_formats", "Multiple date formats detected: 01/16/2024, 2024-01-15"));
  EXPECT_TRUE(has("mobile.touch_target_size", "Touch target size (20 x 20) smaller than recommended (44 x 44)"));
  EXPECT_TRUE(has("perf.missing_cache_busting", "Resource missing cache busting: /wp-content/themes/site/plain.css"));
  EXPECT_TRUE(has_key("link.url_as_anchor"));
  EXPECT_TRUE(has_key("link.empty_anchor"));
  EXPECT_TRUE(has_key("security.resource_insecure_http"));
  EXPECT_TRUE(has("web_vitals.potential_long_task", "Found potentially long task: loop/timer for"));
  EXPECT_TRUE(has("perf.missing_preconnect",
                  "Missing preconnect hints for critical domains: 127.0.0.2 - Add <link rel=\"preconnect\" "
                  "href=\"https://127.0.0.2\" crossorigin>"));
  // False of it: no longer said.
  const auto contains = [](const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  };
  for (const auto& [key, message] : checked) {
    SCOPED_TRACE(message);
    EXPECT_FALSE(contains(message, "version 3.") || contains(message, "http://127.'"));  // sentences cut in tokens
    EXPECT_FALSE(contains(message, "(0 x 0)"));                                          // sizes never read
    EXPECT_FALSE(key == "perf.missing_cache_busting" && contains(message, "?ver=6.1.9"));
    EXPECT_FALSE(key == "perf.missing_preconnect" && contains(message, ": 127.0.0.1 "));  // the page's own origin
    EXPECT_NE(key, "web_vitals.lcp_missing_preload");                                     // preloaded in the head
    EXPECT_NE(message, "Found potentially long task: loop/timer while");
  }
}

}  // namespace
