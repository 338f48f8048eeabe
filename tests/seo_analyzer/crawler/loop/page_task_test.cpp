// The roads of one page task against a local server: external check, HEAD probe
// answers and failures, duplicate content, redirect targets, missing base domain or
// database, the guard, and fetch failures.
#include <gtest/gtest.h>

#include <mutex>

#include "loop_helpers.hpp"
#include "platform/digest.hpp"
#include "platform/json.hpp"
#include "seo_analyzer/issue.hpp"
#include "seo_analyzer/log.hpp"

namespace corvane::seo_analyzer::crawler {
namespace {

using namespace std::chrono_literals;
using testing::CrawlRun;
using testing::Reply;
using testing::SiteServer;
using testing::TaskSetUp;

// A failed outcome gives false as well, so a true result also says that the task ended without an
// error.
bool no_links_no_page(const PageTaskOutcome& outcome) {
  return outcome && outcome->found_urls.empty() && !outcome->page;
}

// The task's base domain is the first site's host and port. The second server is external by its
// address, and would still be external by its port if start() fell back to 127.0.0.1.
TEST(PageTask, ExternalUrlCheck) {
  TaskSetUp t;
  SiteServer other;
  other.start("127.0.0.2");
  other.set("/gone", Reply{404, "<p>gone</p>"});

  {  // Answers 404: one HEAD, one row with the status and nothing else.
    const std::string url = other.url("/gone");
    LogCapture logs(LogLevel::info);
    EXPECT_TRUE(no_links_no_page(process_url(t.inputs(url))));
    EXPECT_EQ(other.count("HEAD", "/gone"), 1);
    EXPECT_EQ(other.count("GET", "/gone"), 0);
    const auto rows = t.run->rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].url, url);
    EXPECT_EQ(rows[0].status_code, 404);
    EXPECT_EQ(rows[0].html_content, "");
    EXPECT_EQ(rows[0].request_headers, "{}");
    EXPECT_EQ(rows[0].response_headers, "{}");
    EXPECT_EQ(rows[0].redirected_to, std::nullopt);
    EXPECT_EQ(rows[0].outgoing_links, std::nullopt);
    EXPECT_TRUE(t.run->outputs(*rows[0].id).empty());
    EXPECT_TRUE(t.keyed_messages(logs, LogLevel::error).empty());
  }
  {  // Never answers: three attempts 100 ms and 200 ms apart, one error line, no row.
    const std::string url = "http://127.0.0.3:" + std::to_string(testing::closed_port()) + "/x";
    LogCapture logs(LogLevel::info);
    const auto started = testing::Clock::now();
    EXPECT_TRUE(no_links_no_page(process_url(t.inputs(url))));
    // Two waits, 100 ms and 200 ms, make 300 ms. Only the lower bound is tested, since a slow
    // machine can only add time.
    EXPECT_GE(testing::Clock::now() - started, 300ms);
    const auto errors = t.keyed_messages(logs, LogLevel::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Network request failed for " + url + " after retries: "), std::string::npos);
    // Both blocks share one crawl run, so the single row is the one from the 404 above: the failed
    // check has added nothing.
    EXPECT_EQ(t.run->rows().size(), 1u);
  }
}

// HEAD and GET disagree on purpose, 405 against 200, so the stored row shows which of the two
// answers the status was taken from.
TEST(PageTask, FetchStatusIsStored) {
  TaskSetUp t;
  Reply page{200, testing::html_page("Only GET", {"/next"})};
  page.head_405 = true;
  t.site.set("/only-get", page);
  auto outcome = process_url(t.inputs(t.site.url("/only-get")));
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->page.has_value());
  // The page links to "/next"; the found URL and the stored link list both hold it resolved
  // against the page's address.
  EXPECT_EQ(outcome->found_urls, (std::vector<std::string>{t.site.url("/next")}));
  const auto rows = t.run->rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status_code, 200);  // the GET's status, not the HEAD probe's 405
  EXPECT_EQ(rows[0].outgoing_links, std::optional<std::string>("[\"" + t.site.url("/next") + "\"]"));
  // A 2xx page takes part in the duplicate test, and the hash it was tested by is the
  // record's content hash: the one of the body, handed to the analysis and used up there.
  EXPECT_EQ(t.run->state.content_hashes->copy(), (std::unordered_set<std::string>{platform::sha1_hex(page.body)}));
  EXPECT_EQ(outcome->page->content_block.content_hash, platform::sha1_hex(page.body));
  EXPECT_FALSE(outcome->page->body_sha1.has_value());
  // "warnings" only when the page has issues.
  const auto warnings = page::page_warnings(*outcome->page);
  std::vector<std::string> names;
  for (const auto& o : t.run->outputs(*rows[0].id)) {
    names.push_back(o.analyzer_name);
    if (o.analyzer_name == "warnings") {
      // The stored text must equal the compact JSON of warnings computed afresh from the returned
      // page.
      EXPECT_EQ(o.output_data, platform::to_compact(to_json_value(warnings)));
    }
  }
  std::vector<std::string> expected{"complete_analysis"};
  if (!warnings.empty()) expected.push_back("warnings");
  // Comparing the whole list also fixes the order, the analysis before the warnings, and rules out
  // further outputs.
  EXPECT_EQ(names, expected);
}

// The second page with the same body ends as a success without a page, a row or an error line. For
// a redirect the hash is neither tested nor recorded, so both pages are analysed.
TEST(PageTask, DuplicateContentUnlessRedirect) {
  struct Case {
    std::string_view name;
    int status;
    bool second_analysed;
  };
  const Case cases[] = {{"same_200", 200, false}, {"same_301", 301, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskSetUp t;
    Reply same{c.status, testing::html_page("Same", {})};
    // The body is the same in both cases, so only the status decides whether the second page is a
    // duplicate.
    if (c.status == 301) same.location = "/elsewhere";
    t.site.set("/one", same);
    t.site.set("/two", same);
    LogCapture logs(LogLevel::info);
    EXPECT_TRUE(process_url(t.inputs(t.site.url("/one")))->page.has_value());
    const auto second = process_url(t.inputs(t.site.url("/two")));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->page.has_value(), c.second_analysed);
    EXPECT_EQ(t.run->rows().size(), c.second_analysed ? 2u : 1u);
    EXPECT_TRUE(t.keyed_messages(logs, LogLevel::error).empty());
    // One hash stands for both 200 pages; after two 301 pages the set is still empty.
    EXPECT_EQ(t.run->state.content_hashes->copy().size(), c.status == 301 ? 0u : 1u);
  }
}

// The target "/b" is resolved against "/a/x" and gives "/b" at the root, not "/a/b". Being last
// matters to the loop: found URLs are pushed in order and taken from the back, so the target is
// fetched before the page's own links.
TEST(PageTask, RedirectTargetResolvedAndReturnedLast) {
  TaskSetUp t;
  Reply moved{301, testing::html_page("Moved", {"/a/inner"})};
  moved.location = "/b";
  t.site.set("/a/x", moved);
  auto outcome = process_url(t.inputs(t.site.url("/a/x")));
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->page.has_value());
  EXPECT_EQ(page::page_redirected_to(*outcome->page), std::optional<std::string>(t.site.url("/b")));
  // Stops the test here if the list is empty, since front() and back() need at least one element.
  ASSERT_FALSE(outcome->found_urls.empty());
  EXPECT_EQ(outcome->found_urls.back(), t.site.url("/b"));
  EXPECT_EQ(outcome->found_urls.front(), t.site.url("/a/inner"));
  const auto rows = t.run->rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status_code, 301);
  EXPECT_EQ(rows[0].redirected_to, std::optional<std::string>(t.site.url("/b")));
}

// The crawl's page tasks keep no analysis: its job frees it where it was made and hands
// back the links and what the loop keeps. Those and the stored rows are what a task that
// keeps the analysis gives and keeps of it.
TEST(PageTask, WithoutTheAnalysisTheLinksKeptPartsAndRowsAreTheSame) {
  struct Case {
    std::string_view name;
    Reply reply;
  };
  Reply moved{301, testing::html_page("Moved", {"/a/inner", "mailto:x@127.0.0.1", "/a/other#part"})};
  moved.location = "/b";
  // The first page mixes a repeated link, a path with ".." and a script link. The test does not
  // say what becomes of them, only that both ways of running the task treat them alike.
  const Case cases[] = {
      {"links", Reply{200, testing::html_page("Links", {"/next", "/a/../up", "javascript:void(0)", "/next"})}},
      {"redirect", moved},
      {"no links", Reply{404, testing::html_page("Gone", {})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // Each way needs its own crawl: in a shared one the second 200 page would have the body of the
    // first and be skipped as duplicate content.
    TaskSetUp kept, freed;
    kept.site.set("/a/x", c.reply);
    freed.site.set("/a/x", c.reply);
    const auto with = process_url(kept.inputs(kept.site.url("/a/x")));
    auto inputs = freed.inputs(freed.site.url("/a/x"));
    // This switch decides which part of the outcome is filled: `page` when the analysis is kept,
    // `kept` when it is freed, and not both.
    inputs.keep_analysis = false;
    const auto without = process_url(inputs);
    ASSERT_TRUE(with.has_value());
    ASSERT_TRUE(without.has_value());
    ASSERT_TRUE(with->page.has_value());
    EXPECT_FALSE(without->page.has_value());
    ASSERT_TRUE(without->kept.has_value());
    EXPECT_FALSE(with->kept.has_value());
    // The two servers differ by port: the second one's texts are read with the first one's.
    const auto as_kept = [&](std::string text) {
      const std::string from = freed.site.host_port(), to = kept.site.host_port();
      // The search goes on behind the inserted text. If the new host text contained the old one,
      // say port 40001 replacing port 4000, searching from the same place again would never end.
      for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
      return text;
    };
    std::vector<std::string> found;
    for (const auto& u : without->found_urls) found.push_back(as_kept(u));
    EXPECT_EQ(found, with->found_urls);
    // Two empty lists would compare equal above, so a page with links must really have given some.
    EXPECT_FALSE(without->found_urls.empty() && c.name != "no links");
    EXPECT_EQ(as_kept(without->kept->url), page::page_url(*with->page));
    // The hash needs no translation: the links in the bodies are relative, so the port is not part
    // of them and both servers send the same bytes. The same goes for the stored HTML below, but
    // not for the link list, which holds full URLs.
    EXPECT_EQ(without->kept->content_hash, with->page->content_block.content_hash);
    EXPECT_EQ(without->kept->redirected_to.has_value(), with->page->redirected_to.has_value());
    if (c.name == "redirect") {
      EXPECT_EQ(as_kept(without->kept->redirected_to.value_or("")), kept.site.url("/b"));
    }
    const auto rows_with = kept.run->rows();
    const auto rows_without = freed.run->rows();
    ASSERT_EQ(rows_with.size(), 1u);
    ASSERT_EQ(rows_without.size(), 1u);
    EXPECT_EQ(rows_without[0].html_content, rows_with[0].html_content);
    EXPECT_EQ(rows_without[0].status_code, rows_with[0].status_code);
    EXPECT_EQ(as_kept(rows_without[0].outgoing_links.value_or("")), rows_with[0].outgoing_links.value_or(""));
    EXPECT_EQ(kept.run->outputs(*rows_with[0].id).size(), freed.run->outputs(*rows_without[0].id).size());
  }
}

// The browser kind goes on after a failed HEAD probe with status 200 and no headers; the
// request kind fails the task.
TEST(PageTask, HeadProbeFailure) {
  // Both kinds meet the same closed port, so is_spa is the only difference between a finished page
  // and a failed task.
  for (bool spa : {true, false}) {
    SCOPED_TRACE(spa);
    CrawlConfig config = new_crawl_config("http://127.0.0.1/");
    config.is_spa = spa;
    TaskSetUp t(config);
    const std::string url = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/spa";
    // Makes the URL part of the site; otherwise the task would take the road of an external check
    // and never reach the page fetch.
    t.run->state.base_domain->set(*url_host_port(url));
    // Stands in for the browser and answers with an envelope, so the closed port stops the HEAD
    // probe but not the content.
    RenderedFetch rendered = [](const std::string&, const std::string& ua) -> tl::expected<std::string, std::string> {
      EXPECT_EQ(ua, kDefaultUserAgent);
      return std::string(R"({"__content":"<html><title>Rendered</title></html>","__raw_content":"<html></html>",)"
                         R"("__total_load_time_millis":40,"__ttfb_millis":7})");
    };
    LogCapture logs(LogLevel::info);
    auto in = t.inputs(url, rendered_page_fetch(std::string(kDefaultUserAgent), rendered));
    // The semantic hand-over shows the record as the task prepared it.
    struct Seen {
      std::optional<std::string> raw_html;
      std::optional<std::uint64_t> ttfb, total;
      std::string encoding;
    };
    // The step writes through a shared pointer because the inputs hold their own copy of the
    // lambda. The optional inside stays empty if the step never runs, which the test checks before
    // reading it.
    auto seen = std::make_shared<std::optional<Seen>>();
    in.semantic = true;
    in.semantic_step = [seen](page::PageAnalysis& p, std::string_view body, const page::HeaderMap& headers,
                              std::string_view) {
      *seen = Seen{p.raw_html, p.ttfb_millis, p.total_load_time_millis, p.encoding};
      // The values are copied out before the analysis runs, so they show the record as it was
      // handed over and not what the analysis made of it.
      return page::analyze_page(p, body, headers);
    };
    auto outcome = process_url(in);
    if (spa) {
      ASSERT_TRUE(outcome.has_value());
      ASSERT_TRUE(outcome->page.has_value());
      ASSERT_TRUE(seen->has_value());
      // The envelope is split up: the raw document and the times 7 and 40 go into the record, and
      // the rendered content becomes the stored HTML. With no headers from the probe, the encoding
      // is the default.
      EXPECT_EQ((*seen)->raw_html, std::optional<std::string>("<html></html>"));
      EXPECT_EQ((*seen)->ttfb, std::optional<std::uint64_t>(7));
      EXPECT_EQ((*seen)->total, std::optional<std::uint64_t>(40));
      EXPECT_EQ((*seen)->encoding, "utf-8");
      const auto rows = t.run->rows();
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].status_code, 200);
      EXPECT_EQ(rows[0].response_headers, "{}");
      EXPECT_EQ(rows[0].html_content, "<html><title>Rendered</title></html>");
    } else {
      ASSERT_FALSE(outcome.has_value());
      // rfind with position 0 matches only at the very start, so this tests for a prefix.
      EXPECT_EQ(outcome.error().display().rfind("Network request failed for " + url + ": ", 0), 0u);
      const auto errors = t.keyed_messages(logs, LogLevel::error);
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_NE(errors[0].find(outcome.error().display()), std::string::npos);
      EXPECT_TRUE(t.run->rows().empty());
    }
  }
}

// The three blocks share one page and one crawl. Neither of the first two gets as far as a page
// body, so its hash is still new when the third block needs the page analysed.
TEST(PageTask, SilentAndLoggedFailures) {
  TaskSetUp t;
  t.site.set("/page", Reply{200, testing::html_page("Page", {"/next"})});
  const std::string url = t.site.url("/page");

  {  // No base domain: robots test and HEAD probe, then an error nobody logs.
    // One HEAD and no GET show where the task gives up: after the probe and before the page is
    // fetched.
    t.run->state.base_domain->set(std::nullopt);
    LogCapture logs(LogLevel::info);
    auto outcome = process_url(t.inputs(url));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().display(), "Base domain not set");
    EXPECT_EQ(t.site.count("HEAD", "/page"), 1);
    EXPECT_EQ(t.site.count("GET", "/page"), 0);
    EXPECT_TRUE(t.keyed_messages(logs, LogLevel::error).empty());
    // The next blocks need the base domain again, or they would end with the same error.
    t.run->state.base_domain->set(t.site.host_port());
  }
  {  // A failed fetch: logged, and the fetch's own error handed back.
    LogCapture logs(LogLevel::info);
    PageFetch failing = [](const std::string&) -> tl::expected<PageFetchResult, std::string> {
      return tl::unexpected(std::string("connection reset"));
    };
    auto outcome = process_url(t.inputs(url, failing));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().display(), "connection reset");
    const auto errors = t.keyed_messages(logs, LogLevel::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Content fetch failed for " + url + ": connection reset"), std::string::npos);
  }
  {  // No database: analysed and returned, one error line, nothing stored.
    std::optional<storage::CrawlDatabase> db;
    {
      std::unique_lock lock(t.run->state.database->mutex);
      // Swapping sets the database aside instead of closing it. The inner scope releases the lock
      // before the task starts, which would otherwise wait for a mutex this thread holds.
      db.swap(t.run->state.database->value);
    }
    LogCapture logs(LogLevel::info);
    auto outcome = process_url(t.inputs(url));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->page.has_value());
    EXPECT_EQ(outcome->found_urls, (std::vector<std::string>{t.site.url("/next")}));
    const auto errors = t.keyed_messages(logs, LogLevel::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Database or session not available for " + url), std::string::npos);
    std::unique_lock lock(t.run->state.database->mutex);
    // Put back because rows() dereferences the database; the final check then covers all three
    // blocks.
    db.swap(t.run->state.database->value);
  }
  EXPECT_TRUE(t.run->rows().empty());
}

// A refusal is an outcome and not a failure: the task succeeds with no links and no page, and is
// reported as one warning instead of an error.
TEST(PageTask, GuardRefusesBeforeAnyRequest) {
  CrawlConfig config = new_crawl_config("http://127.0.0.1/");
  config.network_guard = true;
  TaskSetUp t(config);
  LogCapture logs(LogLevel::info);
  const std::string url = t.site.url("/page");  // a loopback literal: refused
  EXPECT_TRUE(no_links_no_page(process_url(t.inputs(url))));
  // The server is running and reachable, so an empty request log means that the address was
  // refused before even the HEAD probe was sent.
  EXPECT_TRUE(t.site.requests().empty());
  EXPECT_TRUE(t.keyed_messages(logs, LogLevel::error).empty());
  const auto warnings = t.keyed_messages(logs, LogLevel::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("points at a private or internal address"), std::string::npos);
}

}  // namespace
}  // namespace corvane::seo_analyzer::crawler
