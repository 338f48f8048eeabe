/*
 * Feeds small pages to the JavaScript analyzer and checks the issues raised and the records left
 * in the analyzer. The tests go through run, which parses the page and can work on an analyzer
 * supplied by the caller, so that its scripts and domains can be examined afterwards. A table of
 * raising and near-miss pages covers the issue keys one by one, and further tests cover issue
 * order, snippet cutting, third-party domains and the JSON section. The analysis has to come
 * before finish_javascript_analysis, which turns the collected state into that section.
 */
#include <set>
#include <unordered_set>

#include <gtest/gtest.h>

#include "platform/json_writer.hpp"
#include "seo_analyzer/analyzers/analyzer_fixture_helpers.hpp"
#include "seo_analyzer/analyzers/javascript.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

using fixtures::KeyCase;
using fixtures::keys_of;

// Pass keep to look at the analyzer after the call; without it a local one is used and dropped.
// The url decides which scripts count as third-party.
std::vector<WarningOutput> run(std::string_view html, std::string_view url = "https://shop.example/",
                               JavaScriptAnalyzer* keep = nullptr) {
  JavaScriptAnalyzer local = new_javascript_analyzer();
  JavaScriptAnalyzer& analyzer = keep ? *keep : local;
  const auto document = fixtures::parse_page(html);
  return analyze_javascript(analyzer, document, fixtures::page_url(url));
}

std::string body(std::string_view inner) { return "<html><head></head><body>" + std::string(inner) + "</body></html>"; }
// Places the markup in the head, where a plain external script also counts as render blocking;
// body puts it where that issue is not raised.
std::string head(std::string_view inner) { return "<html><head>" + std::string(inner) + "</head><body></body></html>"; }

// A raising page may trigger other issues too: the check looks for the key with its exact message.
// The near miss must not raise that key at all, though it may raise others.
TEST(JavaScript, EveryKeyRaisedByOnePageAndSparedByItsNearMiss) {
  // One byte over the size limit. The near miss drops one character, and its 5000 bytes are still
  // accepted.
  const std::string big(5001, 'x');
  const std::vector<KeyCase> cases = {
      {"redundant", "js.redundant_attributes", {{"url", "/a.js"}}, body("<script src=\"/a.js\" async defer></script>"),
       body("<script src=\"/a.js\" async></script>")},
      {"blocking", "js.blocking_render", {{"url", "/a.js"}}, head("<script src=\"/a.js\"></script>"),
       body("<script src=\"/a.js\"></script>") + head("<script src=\"/b.js\" defer=\"false\"></script>")},
      {"module", "js.module_without_async", {{"url", "/m.js"}}, body("<script type=\"module\" src=\"/m.js\" defer></script>"),
       body("<script type=\"module\" src=\"/m.js\" async></script>")},
      {"unnecessary_type", "js.unnecessary_type", {{"url", "/a.js"}},
       body("<script type=\"text/javascript\" src=\"/a.js\"></script>"), body("<script src=\"/a.js\"></script>")},
      {"unknown_type", "js.unknown_script_type", {{"type", "text/javascript; charset=utf-8"}},
       body("<script type=\"text/javascript; charset=utf-8\" src=\"/a.js\"></script>"),
       body("<script type=\"application/javascript\" src=\"/a.js\"></script>")},
      {"unknown_type_caps", "js.unknown_script_type", {{"type", "Text/JavaScript"}},
       body("<script type=\"Text/JavaScript\" src=\"/a.js\"></script>"), body("<script src=\"/a.js\"></script>")},
      {"preload_hint", "js.missing_preload_hint", {{"url", "/a.js"}}, body("<script src=\"/a.js\"></script>"),
       head("<link rel=\"preload\" href=\"/a.js\" as=\"script\"><script src=\"/a.js\"></script>")},
      {"preload_hint_subtree", "js.missing_preload_hint", {{"url", "/a.js"}},
       "<html><head><link rel=\"preload\" href=\"/a.js\"></head><body><div><script src=\"/a.js\"></script></div>"
       "</body></html>",
       body("<link rel=\"preload\" href=\"/a.js\"><div><script src=\"/a.js\"></script></div>")},
      {"sync_head", "js.sync_script_in_head", {{"url", "/a.js"}}, head("<script src=\"/a.js\"></script>"),
       head("<script src=\"/a.js\" async defer></script>")},
      {"insecure", "js.insecure_http", {{"url", "http://shop.example/a.js"}},
       body("<script src=\"http://shop.example/a.js\"></script>"),
       body("<script src=\"https://shop.example/a.js\"></script><script src=\"Http://shop.example/b.js\"></script>")},
      {"integrity", "js.missing_integrity", {{"url", "https://code.jquery.com/jquery.js"}},
       body("<script src=\"https://code.jquery.com/jquery.js\" crossorigin></script>"),
       body("<script src=\"https://code.jquery.com/jquery.js\" integrity=\"\" crossorigin></script>"
            "<script src=\"//code.jquery.com/jquery.js\"></script>")},
      {"crossorigin", "js.missing_crossorigin", {{"url", "https://cdn.other.example/a.js"}},
       body("<script src=\"https://cdn.other.example/a.js\"></script>"),
       body("<script src=\"https://cdn.other.example/a.js\" crossorigin=\"anonymous\"></script>"
            "<script src=\"https://shop.example:8443/b.js\"></script><script src=\"/c.js\"></script>")},
      {"crossorigin_subdomain", "js.missing_crossorigin", {{"url", "https://static.shop.example/a.js"}},
       body("<script src=\"https://static.shop.example/a.js\"></script>"),
       body("<script src=\"https://10.0.0.2/a.js\"></script>"), "https://shop.example/", "https://10.0.0.1/"},
      {"large", "js.large_inline_script", {{"size", "5001"}, {"snippet", std::string(30, 'x') + "..."}},
       body("<script>" + big + "</script>"), body("<script>" + big.substr(1) + "</script>")},
      {"console", "js.console_log", {{"snippet", "console.log(1); console.log(2)"}},
       body("<script>console.log(1); console.log(2)</script>"), body("<script>console.table(rows)</script>")},
      {"document_write", "js.document_write", {{"snippet", "document.write('x')"}},
       body("<script>document.write('x')</script>"), body("<script>doc.write('x')</script>")},
      {"eval", "js.eval_usage", {{"snippet", "eval (code)"}}, body("<script>eval (code)</script>"),
       body("<script>evaluate(code)</script>")},
      {"deprecated", "js.deprecated_api", {{"api", "escape("}, {"suggestion", "Use encodeURIComponent() instead"}},
       body("<script>var s = escape(t)</script>"), body("<script>var s = encodeURIComponent(t)</script>")},
      {"handler", "js.inline_event_handler", {{"handler", "onclick"}, {"element", "button"}},
       body("<button onclick=\"go()\">Go</button>"), body("<button onkeyup=\"go()\">Go</button>")},
      {"third_party_async", "js.third_party_script_loaded", {{"domain", "cdn.other.example"}, {"timing", "async"}},
       body("<script src=\"https://cdn.other.example/a.js\" async=\"async\"></script>"),
       body("<script src=\"https://shop.example/a.js\" async=\"async\"></script>")},
      {"third_party_bare_defer", "js.third_party_script_loaded", {{"domain", "cdn.other.example"}, {"timing", ""}},
       body("<script src=\"https://cdn.other.example/a.js\" defer></script>"),
       body("<script src=\"//cdn.other.example/a.js\" defer></script>")},
      {"third_party_blocking", "js.third_party_script_blocking", {{"domain", "cdn.other.example"}},
       body("<script src=\"https://cdn.other.example/a.js\"></script>"),
       body("<script src=\"https://cdn.other.example/a.js\" async></script>")},
  };
  // The lambda leaves keep unset, so each page gets a new analyzer and no case can affect the
  // next.
  fixtures::check_key_cases(cases, [](const std::string& html, std::string_view url) { return run(html, url); });
}

// Issues come grouped by check, not by position in the page: external scripts first, then inline
// code, then event handlers, and third-party scripts at the end. The integrity attribute on the
// first script keeps js.missing_integrity out of the list.
TEST(JavaScript, HeadScriptIssueOrderAndScriptRecords) {
  JavaScriptAnalyzer analyzer = new_javascript_analyzer();
  const auto issues = run(
      "<html><head><script type=\"text/javascript\" src=\"http://cdn.other.example/a.js\" integrity=\"sha384-q\">"
      "</script><script>eval(x); unescape(y)</script></head><body onload=\"init()\" onkeyup=\"k()\"></body></html>",
      "https://shop.example/", &analyzer);
  EXPECT_EQ(keys_of(issues), (std::vector<std::string>{
                                 "js.blocking_render",
                                 "js.unnecessary_type",
                                 "js.missing_preload_hint",
                                 "js.sync_script_in_head",
                                 "js.insecure_http",
                                 "js.missing_crossorigin",
                                 "js.eval_usage",
                                 "js.deprecated_api",  // escape( inside unescape(
                                 "js.deprecated_api",  // unescape(
                                 "js.inline_event_handler",  // onload
                                 "js.inline_event_handler",  // onkeyup: selected through onload
                                 "js.third_party_script_blocking",
                             }));
  // Both the external and the inline script leave a record, including attributes that raised no
  // issue.
  ASSERT_EQ(analyzer.scripts.size(), 2u);
  EXPECT_EQ(analyzer.scripts[0].url, "http://cdn.other.example/a.js");
  EXPECT_EQ(analyzer.scripts[0].integrity_hash, "sha384-q");
  // An absent attribute is stored as no value, which keeps it apart from one that is present but
  // empty.
  EXPECT_FALSE(analyzer.scripts[0].crossorigin.has_value());
  EXPECT_FALSE(analyzer.scripts[1].url.has_value());  // inline entries come last
  EXPECT_EQ(analyzer.third_party_domains, std::unordered_set<std::string>{"cdn.other.example"});
  EXPECT_EQ(analyzer.page_url, "https://shop.example/");
}

// A snippet holds at most 30 bytes, and dots are added when something was cut. The first script is
// 15 + 1 + 14 = 30 bytes and stays whole; the second has 31 and loses its last bracket. In the
// third, a two-byte character fills bytes 30 and 31, so the cut moves back to 29 to avoid
// splitting it. Line feeds become spaces, but tabs remain.
TEST(JavaScript, SnippetCutsOnCharacterBoundaryAndReplacesLineFeeds) {
  struct Case {
    std::string_view name;
    std::string script;
    std::string snippet;
  };
  const Case cases[] = {
      {"thirty_bytes_whole", "console.log(1);\nconsole.log(2)", "console.log(1); console.log(2)"},
      {"thirty_one_bytes_cut", "console.log(1);\nconsole.log(22)", "console.log(1); console.log(22..."},
      {"multibyte_straddles", std::string(29, 'a') + "\xC3\xA9" + "console.log()",
       std::string(29, 'a') + "..."},
      {"tab_stays", "console.log(1);\n\tx", "console.log(1); \tx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const auto issues = run("<script>" + c.script + "</script>");
    // These scripts are far below the default size limit, so the console issue is the only one
    // expected.
    ASSERT_EQ(keys_of(issues), std::vector<std::string>{"js.console_log"});
    EXPECT_EQ(issues[0].key, "js.console_log");
    // The snippet is no placeholder of this message; check it through the large-script key.
    JavaScriptAnalyzer analyzer = new_javascript_analyzer();
    // With a limit of zero any script that is not empty counts as large, which brings the snippet
    // into a message.
    analyzer.max_inline_script_size = 0;
    const auto document = fixtures::parse_page("<script>" + c.script + "</script>");
    const auto large = analyze_javascript(analyzer, document, fixtures::page_url("https://a.example/"));
    // Stops the test here if nothing was raised, because the next check reads the first element.
    ASSERT_FALSE(large.empty());
    // The size is that of the full script in bytes, not of the snippet: the multibyte case has 29
    // + 2 + 13 = 44. The large-script issue is expected ahead of the console one.
    EXPECT_EQ(large[0].message,
              new_issue_with_params("js.large_inline_script",
                                    {{"size", std::to_string(c.script.size())}, {"snippet", c.snippet}}).message);
  }
}

// Two scripts from one domain raise two issues but leave one domain entry. The script on an IP
// host raises no third-party issue and adds no domain.
TEST(JavaScript, ThirdPartyDomainsOnceAndIpHostsSkipped) {
  JavaScriptAnalyzer analyzer = new_javascript_analyzer();
  const auto issues = run(body("<script src=\"https://cdn.other.example/a.js\"></script>"
                               "<script src=\"https://cdn.other.example/b.js\"></script>"
                               "<script src=\"https://192.0.2.7/c.js\"></script>"),
                          "https://shop.example/", &analyzer);
  EXPECT_EQ(fixtures::count_key(issues, "js.third_party_script_blocking"), 2u);
  EXPECT_EQ(analyzer.third_party_domains, std::unordered_set<std::string>{"cdn.other.example"});
  // The section lists the IP-hosted script as well, hence three scripts. Its domains are in a
  // sorted set, unlike the analyzer's unordered one, so they are written in a stable order.
  const JavaScriptAnalysis section = finish_javascript_analysis(analyzer);
  EXPECT_EQ(section.scripts.size(), 3u);
  EXPECT_EQ(section.third_party_domains, std::set<std::string>{"cdn.other.example"});
}

// Empty lists are written as empty arrays and not left out, so readers of the section can rely on
// both fields.
TEST(JavaScript, PageWithoutScriptsGivesEmptySection) {
  JavaScriptAnalyzer analyzer = new_javascript_analyzer();
  EXPECT_TRUE(run("<p>text</p>", "https://shop.example/", &analyzer).empty());
  platform::JsonWriter out;
  write_json(out, finish_javascript_analysis(analyzer));
  EXPECT_EQ(out.text(), R"({"scripts":[],"third_party_domains":[]})");
}

}  // namespace
}  // namespace corvane::seo_analyzer::analyzers
