/*
 * Checks the security analysis on small pages, from single keys with their near misses up to the
 * complete issue order of a mixed page. Each page is parsed and analysed against a page URL whose
 * scheme matters as much as the markup: mixed content is reported on https pages, and a form
 * without an action inherits the page's own scheme. Most tests use the analysis function directly
 * with a new analyzer. The last one goes through the common analyzer interface, which also records
 * the page URL on the object.
 */
#include <gtest/gtest.h>

#include "seo_analyzer/analyzers/analyzer_fixture_helpers.hpp"
#include "seo_analyzer/analyzers/security.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

using fixtures::KeyCase;
using fixtures::keys_of;

// The default https page turns http subresources into mixed content. Tests about plain HTTP pass
// their own URL.
std::vector<WarningOutput> run(std::string_view html, std::string_view url = "https://shop.example/") {
  SecurityAnalyzer analyzer;
  const auto document = fixtures::parse_page(html);
  return analyze_security(analyzer, document, fixtures::page_url(url));
}

// A near miss differs from its raising page in the detail that decides the check, so a loosened or
// tightened comparison shows up in the row that covers it.
TEST(Security, EveryKeyRaisedByOnePageAndSparedByItsNearMiss) {
  const std::vector<KeyCase> cases = {
      {"inline_script", "security.inline_script_no_nonce", {}, "<script>var a = 1;</script>",
       "<script nonce=\"\">var a = 1;</script><script>sha256-abc</script>"},
      {"csrf", "security.form_missing_csrf", {}, "<form method=\"POST\" action=\"/s\"></form>",
       "<form method=\"post\" action=\"/s\"><input name=\"csrf_token\"></form><form action=\"/g\"></form>"},
      {"autocomplete", "security.sensitive_field_autocomplete", {}, "<form><input name=\"cvv\"></form>",
       "<form><input name=\"cvv\" autocomplete=\"off\"></form><input name=\"token\"><form><input "
       "name=\"Token\"></form>"},
      {"password_type", "security.password_field_type", {},
       "<form><input name=\"password\" type=\"text\" autocomplete=\"off\"></form>",
       "<form><input name=\"password\" type=\"password\"><input name=\"Password\" type=\"text\"></form>"},
      {"card_pattern", "security.credit_card_pattern", {}, "<form><input name=\"card_number\"></form>",
       "<form><input name=\"card_number\" pattern=\"\"><input name=\"cvv\"></form>"},
      {"form_http", "security.form_insecure_http", {}, "<form></form>", "<form action=\"javascript:void(0)\"></form>",
       "http://shop.example/", "http://shop.example/"},
      {"form_http_absolute", "security.form_insecure_http", {}, "<form action=\"http://shop.example/s\"></form>",
       "<form></form>"},
      {"resource_http", "security.resource_insecure_http", {}, "<script src=\"http://a.example/x.js\"></script>",
       "<script src=\"HTTP://a.example/x.js\"></script><script src=\"https:/x.js\"></script>"},
      {"cdn_integrity", "security.cdn_missing_integrity", {},
       "<link rel=\"stylesheet\" href=\"https://cdnjs.cloudflare.com/ajax/libs/a.css\">",
       "<script src=\"//cdn.jsdelivr.net/npm/x.js\"></script>"
       "<script src=\"https://cdn.jsdelivr.net/npm/x.js\" integrity=\"\" crossorigin></script>"},
      {"crossorigin_port", "security.missing_crossorigin", {{"url", "https://shop.example:8443/x.js"}},
       "<script src=\"https://shop.example:8443/x.js\" integrity=\"sha384-x\"></script>",
       "<script src=\"/x.js\" integrity=\"sha384-x\"></script>"
       "<script src=\"https://shop.example:443/y.js\" integrity=\"sha384-y\"></script>"
       "<script src=\"https://other.example/z.js\" integrity=\"sha384-z\" crossorigin=\"\"></script>"},
      {"crossorigin_host", "security.missing_crossorigin", {{"url", "https://cdn.other.example/a.css"}},
       "<link rel=\"stylesheet\" href='\"https://cdn.other.example/a.css\"' integrity=\"sha384-x\">",
       "<link rel=\"stylesheet\" integrity=\"sha384-x\">"},
      {"mixed_image", "security.mixed_content", {{"resource_type", "image"}}, "<img src=\"http://a.example/i.png\">",
       "<img src=\"http://a.example/i.png\">", "https://shop.example/", "http://shop.example/"},
      {"mixed_stylesheet", "security.mixed_content", {{"resource_type", "stylesheet"}},
       "<link rel=\"icon\" href=\"http://a.example/f.ico\">", "<link rel=\"icon\" href=\"HTTP://a.example/f.ico\">"},
  };
  fixtures::check_key_cases(cases, [](const std::string& html, std::string_view url) { return run(html, url); });
}

// The stored url of a missing-crossorigin issue is the cleaned attribute text, but
// the check itself resolves it; an opaque origin never equals the page's.
TEST(Security, CrossOriginUsesResolvedOriginAndReportsStoredText) {
  // Integrity is set and crossorigin is missing, so the origin comparison alone decides whether
  // the issue is raised.
  const auto issues = run("<script src=\"data:text/javascript,1\" integrity=\"sha256-x\"></script>");
  // Must hold before the first issue is indexed below.
  ASSERT_EQ(keys_of(issues), std::vector<std::string>{"security.missing_crossorigin"});
  EXPECT_EQ(issues[0].message, new_issue_with_params("security.missing_crossorigin",
                                                     {{"url", "data:text/javascript,1"}}).message);
}

// Issues are grouped by check, not by position in the page. The markup is arranged against that
// order: the iframe precedes the image, and the inline scripts come last although their issues
// come first.
TEST(Security, IssuesComeInGroupOrder) {
  const std::string page =
      "<html><head><link rel=\"stylesheet\" href=\"http://a.example/s.css\">"
      "<script src=\"https://unpkg.com/x.js\"></script></head><body>"
      "<iframe src=\"http://a.example/f\"></iframe><img src=\"http://a.example/i.png\">"
      "<form method=\"post\"><input name=\"card_number\"></form><script>one()</script><script>two()</script>"
      "</body></html>";
  // One element can appear in several groups: the http stylesheet raises both the
  // insecure-resource and the mixed-content key, and the card_number input raises the autocomplete
  // and the pattern key. The script from unpkg.com has a src, so it is not counted among the
  // inline scripts.
  EXPECT_EQ(keys_of(run(page)), (std::vector<std::string>{
                                    "security.inline_script_no_nonce",
                                    "security.inline_script_no_nonce",
                                    "security.form_missing_csrf",
                                    "security.sensitive_field_autocomplete",
                                    "security.credit_card_pattern",
                                    "security.cdn_missing_integrity",  // scripts before stylesheets
                                    "security.resource_insecure_http",
                                    "security.mixed_content",  // stylesheet
                                    "security.mixed_content",  // image
                                    "security.mixed_content",  // iframe
                                }));
  // On an http page the mixed-content group is silent and the post form goes over HTTP.
  const auto plain = run(page, "http://shop.example/");
  EXPECT_EQ(fixtures::count_key(plain, "security.mixed_content"), 0u);
  // The form has no action and therefore submits to the page's own address, which is http here. On
  // the https page the same form did not raise this key.
  EXPECT_EQ(fixtures::count_key(plain, "security.form_insecure_http"), 1u);
}

// Covers names that resemble sensitive ones without matching them.
TEST(Security, InputsOutsideFormsAndOddNamesRaiseNothing) {
  // The bare password input is skipped because it belongs to no form. Inside the form, "Password"
  // differs in case and "user_password" merely contains the word, so names are compared whole and
  // case-sensitively. The form has no method, so the token check does not apply.
  EXPECT_TRUE(run("<input name=\"password\"><form><input name=\"Password\"><input name=\"user_password\">"
                  "<input name=\"csrf_token\"></form>")
                  .empty());
  // Method compared after lower-casing, the token name exactly.
  EXPECT_EQ(keys_of(run("<form method=\"Post\"><input name=\"CSRF_TOKEN\"></form>")),
            std::vector<std::string>{"security.form_missing_csrf"});
}

// Calls through the base class, as the analyzer list does, and then reads the stored URL from the
// concrete object.
TEST(Security, RegisteredOperationKeepsThePageUrl) {
  SecurityAnalyzer analyzer;
  // Starts empty, so the value found after the call must come from analyze.
  EXPECT_FALSE(analyzer.page_url.has_value());
  const auto document = fixtures::parse_page("<p>x</p>");
  // A reference, not a copy: the call has to change the object that is inspected afterwards.
  Analyzer& registered = analyzer;
  const auto result = registered.analyze(document, fixtures::page_url("https://a.example/p"));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->empty());
  // Guards the dereference in the next check.
  ASSERT_TRUE(analyzer.page_url.has_value());
  EXPECT_EQ(analyzer.page_url->href(), "https://a.example/p");
}

}  // namespace
}  // namespace corvane::seo_analyzer::analyzers
