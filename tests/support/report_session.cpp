/*
 * Fills a fresh crawl database with one fixed session for report tests. The session row goes in
 * first, then each page, whose returned id ties the analyzer outputs to it. Every timestamp is a
 * constant, so reports built from the session can be compared with stored text. Any failed storage
 * call throws, which stops a test from running on half a session.
 */
#include "support/report_session.hpp"

#include <stdexcept>

#include "seo_analyzer/storage/pages.hpp"
#include "seo_analyzer/storage/sessions.hpp"

namespace corvane::test {

namespace {

using namespace corvane::seo_analyzer::storage;

// Turns a failed storage result into an exception naming the step, so the callers can use the
// value right after the check.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("report session: ") + what);
}

std::int64_t add_page(const CrawlDatabase& db, std::string url, std::string html, std::int32_t status,
                      std::string timestamp, std::optional<std::string> redirected_to,
                      std::optional<std::string> links) {
  StoredPage page = build_page_row(std::move(url), std::move(html), {}, {}, status, "{}", "26.11.18",
                                   std::move(redirected_to), std::move(links), std::nullopt);
  // Replaces whatever time the row builder set with the caller's fixed one; this must happen
  // before the insert.
  page.crawl_timestamp = std::move(timestamp);
  auto id = insert_page(db, page, std::string(kReportSessionId));
  check(id.has_value(), "insert page");
  return *id;
}

void add_output(const CrawlDatabase& db, std::int64_t page_id, std::string name, std::string text) {
  AnalyzerOutputRow row{std::nullopt, page_id, std::move(name), std::move(text), "2026-01-01T00:00:00+00:00"};
  check(insert_analyzer_output(db, row).has_value(), "insert output");
}

}  // namespace

// One analysis with many awkward cases: quotes, markup, a newline and "]]>" in the text, two h1
// headings, a nested ngrams_1 beside the top-level one, and a word count of 0. Among the five
// warnings, meta.title_too_long occurs twice, the second time without link or severity, one key is
// null, and one severity is written "High" instead of "high". Changing any of it changes what the
// reports show.
std::string report_issue_page_analysis() {
  return R"({"description":"Tags <b> & \"quotes\"","headings":{"h1":["One","Two"]},)"
         R"("internal_links":["https://example.org/"],"external_links":[],"images":["a.png","b.png","c.png"],)"
         R"("link_analysis":[{"url":"https://example.org/","anchor_text":"Home","is_internal":true,"is_file":false}],)"
         R"("ngrams_1":{"issues":3},"ngrams_2":{"many issues":1},"nested":{"ngrams_1":{"kept":1}},)"
         R"("timing":{"ttfb_millis":310},"title":"Issues, \"quoted\" ]]> and\nmore",)"
         R"("total_word_count":0,"warnings":[)"
         R"({"key":"meta.title_too_long","link":null,"message":"Title too long","severity":"high"},)"
         R"({"key":"security.mixed_content","link":null,"message":"Mixed content","severity":"critical"},)"
         R"({"key":"js.console_error","link":null,"message":"Console error","severity":"low"},)"
         R"({"key":null,"link":null,"message":"Odd one","severity":"High"},)"
         R"({"key":"meta.title_too_long","message":"Title too long again"}],"web_vitals_score":87.5})";
}

void build_report_session(const std::filesystem::path& db_path) {
  auto db = open_crawl_database(db_path);
  check(db.has_value(), "open");
  // The settings are stored as JSON text with the session and switch on the graph and word cloud
  // options.
  auto session = new_crawl_session_row(
      kReportSessionId, "https://example.org/", "26.11.18",
      R"({"enable_force_directed_graph":true,"enable_tree_graph":true,"enable_word_cloud":true})");
  session.start_time = "2026-01-01T00:00:00+00:00";
  check(insert_crawl_session(*db, session).has_value(), "insert session");

  // The link list holds the issues page twice, the home page itself and a foreign host, so a
  // report has duplicates, a self link and an external link to deal with.
  const auto home = add_page(
      *db, "https://example.org/", "<html><head><title>Example Home Page</title></head><body></body></html>", 200,
      "2026-01-01T00:00:01+00:00", std::nullopt,
      R"(["https://example.org/issues,list","https://example.org/missing","https://example.org/issues,list","https://example.org/","https://other.test/"])");
  // The link to the missing page ends in a slash here, while that page is stored without one. The
  // last link_analysis entry has no url at all.
  add_output(*db, home, "complete_analysis",
             R"({"description":"Welcome home","headings":{"h1":["Home"]},"internal_links":["a","b"],)"
             R"("external_links":["c"],"images":[],"link_analysis":[)"
             R"({"url":"https://example.org/missing/","anchor_text":"Gone, \"old\" page","is_internal":true,"is_file":false},)"
             R"({"url":"https://example.org/issues,list","anchor_text":"Issues","is_internal":true,"is_file":false},)"
             R"({"url":"https://other.test/","anchor_text":"Elsewhere","is_internal":false,"is_file":false},)"
             R"({"not":"a link"}],"title":"Example Home Page","total_word_count":120,"ttfb_millis":42,)"
             R"("warnings":[],"web_vitals_score":90.0})");
  add_output(*db, home, "warnings", "[]");

  // The address has a comma in it, which CSV output must quote, and the title has an HTML entity
  // and a number among its repeated words. This page also carries a redirect target.
  const auto issues = add_page(*db, "https://example.org/issues,list",
                               "<html><head><title>Issues: many issues &amp; more issues 12345</title></head></html>",
                               200, "2026-01-01T00:00:02+00:00", std::string("https://example.org/issues,list?x=1"),
                               R"(["https://example.org/"])");
  // Not valid JSON on purpose: readers of analyzer outputs meet text they cannot parse.
  add_output(*db, issues, "broken", "{not json");
  add_output(*db, issues, "complete_analysis", report_issue_page_analysis());
  // Gives 55 words where the complete analysis of the same page says 0, so the two sources can be
  // told apart.
  add_output(*db, issues, "content", R"({"word_count":55})");
  // The key b occurs twice and the spacing is uneven, so parsing and writing this text again would
  // not give back the same bytes.
  add_output(*db, issues, "custom", R"({ "b": 1, "a": 2, "b": 3 })");
  // In the raw string \r stays a JSON escape; it becomes a carriage return only when the JSON is
  // parsed.
  add_output(*db, issues, "metadata", R"({"title":"Metadata title","description":"Meta\rdescription"})");
  // This list differs from the warnings inside complete_analysis: content.thin occurs only here.
  add_output(*db, issues, "warnings",
             R"([{"key":"meta.title_too_long","link":null,"message":"Title too long","severity":"high"},)"
             R"({"key":"content.thin","link":null,"message":"Thin, \"short\" content","severity":"medium"}])");

  // The 404 page has an empty body, no link list and no analyzer outputs.
  const auto missing = add_page(*db, "https://example.org/missing", "", 404, "2026-01-01T00:00:03+00:00",
                                std::nullopt, std::nullopt);
  (void)missing;
}

}  // namespace corvane::test
