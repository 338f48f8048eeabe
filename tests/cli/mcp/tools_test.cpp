// The tool bodies on crawl databases made by real crawls of a local site (replies
// compared with golden files, with ports, session ids and times masked) and on small
// stored sessions (paging, session resolution and every error code of the reading
// tools, check_page and serp_preview).
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/docs/source.hpp"
#include "cli/docs/tool.hpp"
#include "cli/mcp/router.hpp"
#include "cli/mcp/serp.hpp"
#include "cli/mcp/tools.hpp"
#include "crawl_logic/run_crawl.hpp"
#include "mcp_helpers.hpp"
#include "platform/json.hpp"
#include "platform/unicode.hpp"
#include "seo_analyzer/storage/pages.hpp"
#include "seo_analyzer/storage/sessions.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace corvane::cli::mcp;
using nlohmann::json;
namespace pm = corvane::platform::mcp;
namespace storage = corvane::seo_analyzer::storage;

// Each test gets a fresh fixture, so its database path lies in its own temporary directory and
// sessions from one test cannot show up in another. The helpers cover the common path: crawl()
// fills the database, call() goes through the router, and masked() makes a reply comparable with a
// golden file.
class McpTools : public test::ToolTest {
 protected:
  void SetUp() override {
    // The shared server is const. Tests that replace its runner, job manager, label or document
    // source build a mutable LocalMcpServer of their own and pass that to call().
    server_ = std::make_shared<const LocalMcpServer>(new_local_mcp_server(db_, "en"));
  }

  // One crawl of the site as the tools configure it, without delay between requests.
  std::string crawl(int version) {
    // The version has to be set before the crawl starts, because the site answers with whichever
    // version is current when a request arrives.
    site_.set_version(version);
    // The settings come from the function the tools use, so the stored session looks like one that
    // a tool recorded.
    auto config = tool_crawl_config(*server_, site_.url("/"));
    config.rate_limit_ms = 0;
    // The result has two layers: an error when the crawl failed, and an empty optional when it
    // ended without recording a session. Both have to be ruled out before the id is read.
    auto run = corvane::crawl_logic::run_crawl(config);
    // The error is touched only in the branch where the result holds none of the success values,
    // since reading it from a successful result is not allowed.
    EXPECT_TRUE(run && *run) << (run ? "no session" : run.error().display());
    // A failed crawl yields an empty id, which the caller has to test before using it in
    // arguments.
    return run && *run ? **run : std::string();
  }

  // The reply text of a call that the router accepted.
  std::string call(const std::string& tool, const std::string& arguments = "{}", ServerRef server = nullptr) {
    // A null server selects the fixture's own. The arguments are parsed here, so callers pass JSON
    // text and malformed text throws.
    auto outcome = call_local_tool(server ? server : server_, pm::ToolCall{tool, json::parse(arguments)});
    EXPECT_TRUE(outcome && outcome->has_value()) << tool;
    // The early return keeps the lines below from dereferencing a missing outcome after the
    // non-fatal check has failed.
    if (!outcome || !outcome->has_value()) return {};
    // A tool's own failure, such as unknown_session, also passes this check: it arrives as JSON
    // text in a normal reply. That is why the error tests can use this helper too.
    EXPECT_EQ((*outcome)->is_error, false);
    EXPECT_EQ((*outcome)->content.size(), 1u);
    return (*outcome)->content.at(0).text;
  }

  // Masks what changes from run to run: the site's port, session ids, stored times and
  // the measured timings.
  std::string masked(std::string text, const std::vector<std::pair<std::string, std::string>>& sessions) {
    // The pairs are collected first and applied in one go, as replace_all takes the longest text
    // first. A short text that is part of a longer one therefore cannot break the longer one up.
    std::vector<std::pair<std::string, std::string>> r{{site_.origin(), "http://SITE"}};
    auto db = storage::open_crawl_database(db_);
    for (const auto& [id, name] : sessions) {
      r.emplace_back(id, name);
      // The stored rows supply the exact time texts to mask, so no pattern for timestamps is
      // needed. A session that is not listed in the argument keeps its times in the reply.
      auto row = storage::load_crawl_session(*db, id);
      if (row && *row) {
        r.emplace_back((*row)->start_time, "TIME");
        // The end time is optional, because a session that is still running has none.
        if ((*row)->end_time) r.emplace_back(*(*row)->end_time, "TIME");
      }
      if (auto pages = storage::load_session_pages(*db, id)) {
        for (const auto& p : *pages) r.emplace_back(p.crawl_timestamp, "TIME");
      }
    }
    text = test::replace_all(std::move(text), r);
    // These values are measured and stored nowhere the test could look them up, so they are found
    // by member name. The search text includes the space after the colon and so matches the
    // indented replies, not the compact ones.
    for (const std::string member : {"\"ttfb_millis\": ", "\"web_vitals_score\": "}) {
      // The search resumes one place further on. The member name stays in the text, so starting
      // again at the same position would find it forever.
      for (auto at = text.find(member); at != std::string::npos; at = text.find(member, at + 1)) {
        const auto begin = at + member.size();
        // The value ends at a comma, a line break or a closing brace, which also covers a last
        // member without a comma.
        auto end = text.find_first_of(",\n}", begin);
        // A null is left alone so the golden file still tells "not measured" from "measured". For
        // example `"ttfb_millis": 12,` becomes `"ttfb_millis": "MEASURED",`.
        if (text.compare(begin, 4, "null") != 0) text.replace(begin, end - begin, "\"MEASURED\"");
      }
    }
    return text;
  }
};

// The order of the three runs matters. Version 1 is the base, version 2 the newest real crawl, and
// check_page comes last so that its session is newer than both crawls when the later calls omit a
// session id.
TEST_F(McpTools, RepliesOnRealCrawls) {
  const std::string first = crawl(1);
  const std::string second = crawl(2);
  // Empty ids would turn the later calls into lookups of an unknown session, so the test stops
  // here.
  ASSERT_FALSE(first.empty() || second.empty());

  const std::string checked = call("check_page", R"({"url":")" + site_.url("/b") + R"("})");
  const json check = json::parse(checked);
  ASSERT_TRUE(check.contains("session_id")) << checked;
  const std::string check_id = check["session_id"];
  // check_page answers on a single line, while list_crawls answers with indented JSON.
  EXPECT_EQ(checked.find('\n'), std::string::npos);
  // With a start position of 0, rfind can match only at the beginning, so this tests the prefix
  // without searching the rest.
  EXPECT_EQ(checked.rfind(R"({"issue_count":)", 0), 0u) << checked;

  // The check's id belongs in this list as well, since its session id and times appear in its own
  // reply.
  const std::vector<std::pair<std::string, std::string>> ids{
      {first, "SESSION_1"}, {second, "SESSION_2"}, {check_id, "SESSION_CHECK"}};
  // The added line break makes the golden file end with a newline; the reply itself has none.
  test::expect_golden("check_page.json", masked(checked, ids) + "\n");
  // The check is not a crawl: list_crawls leaves it out, and an omitted session id
  // still means the newest real crawl.
  test::expect_golden("list_crawls.json", masked(call("list_crawls"), ids) + "\n");
  test::expect_golden("issues_summary.json", masked(call("issues_summary"), ids) + "\n");
  // The older crawl is named explicitly, because omitting the id would select the second one. The
  // limit of 2 keeps the golden file short.
  test::expect_golden("query_issues.json",
                      masked(call("query_issues", R"({"session_id":")" + first + R"(","limit":2})"), ids) + "\n");
  test::expect_golden("page_report.json",
                      masked(call("page_report", R"({"session_id":")" + first + R"(","url":")" + site_.url("/a") +
                                                     R"("})"),
                             ids) + "\n");
  // Going from version 1 to version 2 gives the comparison something in both directions: /a gets a
  // longer title, while /b loses its description and gets an overlong title.
  test::expect_golden("compare_crawls.json",
                      masked(call("compare_crawls",
                                  R"({"base_session":")" + first + R"(","compare_session":")" + second + R"("})"),
                             ids) + "\n");

  // The check's own session is readable by id.
  const json report = json::parse(
      call("page_report", R"({"session_id":")" + check_id + R"(","url":")" + site_.url("/b") + R"("})"));
  EXPECT_EQ(report["status_code"], 200);
  // The check lists the site audit's findings (robots.txt, llms.txt) beside the page's.
  std::size_t page_issues = 0;
  // The comparison yields a bool that adds 0 or 1, so the sum counts the issues whose URL is
  // exactly that of /b.
  for (const auto& line : check["issues"]) page_issues += line["url"] == site_.url("/b");
  EXPECT_EQ(report["issue_count"], page_issues);
  // The root page's report lists none of the issues of the pages below it.
  const json root = json::parse(call("page_report", R"({"url":")" + site_.url("/") + R"("})"));
  // The root URL is a prefix of the other page URLs. A report that picked issues by prefix would
  // bring in those of /a and /b and fail here.
  for (const auto& line : root["issues"]) EXPECT_EQ(line["url"], site_.url("/"));
}

// 250 issues on one stored page.
TEST_F(McpTools, QueryIssuesPaging) {
  // The same key repeated 250 times gives 250 issues, more than two full pages of 100 and a
  // remainder of 50.
  std::vector<std::string> keys(250, "meta.canonical_empty");
  test::store_session(db_, "s-many", "2026-01-01T00:00:00+00:00", {{"http://127.0.0.1:9/p", keys}});
  struct Case {
    const char* name;
    const char* args;
    std::uint64_t offset, returned;
    // A json value can hold a number or null, so one field covers both a further page and the end.
    json next;
  };
  // The next offset is offset plus returned count, or null once that reaches the total: 100 + 100
  // = 200 is below 250, but 200 + 50 = 250 is not. A limit of 0 counts as 1 and one of 500 as 100.
  // An offset past the end is answered as 250. In the largest case the plain sum
  // 18446744073709551615 + 100 would wrap round to 99, so a further page must not be derived from
  // it.
  const Case cases[] = {
      {"default_page", "{}", 0, 100, 100},
      {"second_page", R"({"offset":100})", 100, 100, 200},
      {"last_page", R"({"offset":200})", 200, 50, nullptr},
      {"limit_zero_is_one", R"({"limit":0})", 0, 1, 1},
      {"limit_capped", R"({"limit":500})", 0, 100, 100},
      {"tail_short", R"({"offset":240,"limit":20})", 240, 10, nullptr},
      {"end_not_below_total", R"({"offset":200,"limit":50})", 200, 50, nullptr},
      {"offset_at_total", R"({"offset":250})", 250, 0, nullptr},
      {"offset_beyond_total", R"({"offset":18446744073709551615,"limit":100})", 250, 0, nullptr},
      {"severity_trimmed_and_folded", R"({"min_severity":" LOW ","limit":3})", 0, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json page = json::parse(call("query_issues", c.args));
    // The total counts the matching issues before paging, so it stays 250 on an empty page too.
    EXPECT_EQ(page["total"], 250);
    EXPECT_EQ(page["offset"], c.offset);
    EXPECT_EQ(page["returned"], c.returned);
    EXPECT_EQ(page["issues"].size(), c.returned);
    EXPECT_EQ(page["next_offset"], c.next);
    EXPECT_EQ(page["session_id"], "s-many");
  }
  // A filter that matches nothing is an ordinary empty result, not an error reply.
  const json none = json::parse(call("query_issues", R"({"key":"meta.other"})"));
  EXPECT_EQ(none["total"], 0);
  EXPECT_EQ(none["next_offset"], nullptr);
}

// The test adds sessions step by step, since the answer for an omitted id depends on what is
// already stored.
TEST_F(McpTools, SessionResolution) {
  // A limit of one page together with disabled external links marks a session as a page check.
  // Sessions stored with the default settings text "{}" count as crawls.
  const std::string check_settings = R"({"disable_external_links":true,"max_pages":1})";
  test::store_session(db_, "check-old", "2026-01-01T00:00:00+00:00", {{"http://127.0.0.1:9/", {}}}, check_settings);
  test::store_session(db_, "check-new", "2026-01-02T00:00:00+00:00", {{"http://127.0.0.1:9/", {}}}, check_settings);
  // Only single-page checks: nothing is listed, yet the newest check is summarized.
  EXPECT_EQ(json::parse(call("list_crawls"))["count"], 0);
  EXPECT_EQ(json::parse(call("issues_summary"))["session_id"], "check-new");
  // This crawl starts twelve hours before check-new and is chosen all the same: a real crawl goes
  // before a newer check.
  test::store_session(db_, "crawl", "2026-01-01T12:00:00+00:00", {{"http://127.0.0.1:9/", {}}});
  EXPECT_EQ(json::parse(call("issues_summary"))["session_id"], "crawl");
  // An explicit id skips that preference, so even the older check can be read.
  EXPECT_EQ(json::parse(call("issues_summary", R"({"session_id":"check-old"})"))["session_id"], "check-old");
  // A session still running (no end time) is listed with finished_at null.
  auto db = storage::open_crawl_database(db_);
  ASSERT_TRUE(db.has_value());
  // The row is inserted directly because store_session records finished sessions and could not
  // leave the end time open.
  ASSERT_TRUE(storage::insert_crawl_session(*db, storage::new_crawl_session_row("running", "http://127.0.0.1:9/",
                                                                               "26.11.18", "{}"))
                  .has_value());
  const json listed = json::parse(call("list_crawls"));
  // Two of the four stored sessions are listed, the checks being left out. The assertion is fatal
  // because the entries are indexed next.
  ASSERT_EQ(listed["count"], 2);
  EXPECT_EQ(listed["crawls"][0]["session_id"], "crawl");
  EXPECT_EQ(listed["crawls"][1]["session_id"], "running");
  // Presence is tested apart from the value: the member has to be written as null, not dropped.
  EXPECT_TRUE(listed["crawls"][1].contains("finished_at"));
  EXPECT_EQ(listed["crawls"][1]["finished_at"], nullptr);
}

// One healthy session and one with an unreadable page row are enough for the database failures.
// The other rows need only unsuitable arguments.
TEST_F(McpTools, ErrorCodes) {
  test::store_session(db_, "s-1", "2026-01-01T00:00:00+00:00", {{"http://127.0.0.1:9/", {"meta.canonical_empty"}}});
  test::store_session(db_, "s-bad", "2026-01-02T00:00:00+00:00", {{"http://127.0.0.1:9/x", {}}});
  {
    auto db = storage::open_crawl_database(db_);
    ASSERT_TRUE(db.has_value());
    db->with_connection([](corvane::platform::SqliteConnection& c) {
      // A status that does not fit its field makes every page read of s-bad fail.
      EXPECT_TRUE(c.execute("UPDATE pages SET status_code = 99999999999 WHERE crawl_session_id = 's-bad'"));
    });
  }
  // 51 URLs are one more than the 50 allowed per call, which puts this row right at the limit.
  const std::string many_urls = [] {
    json urls = json::array();
    for (int i = 0; i < 51; ++i) urls.push_back("http://127.0.0.1:9/" + std::to_string(i));
    return json{{"urls", urls}}.dump();
  }();
  // The directory itself is no database file.
  const auto broken = std::make_shared<const LocalMcpServer>(new_local_mcp_server(dir_.path().string(), "en"));

  struct Case {
    const char* name;
    // The server is part of the row because database_error needs one whose path cannot be opened
    // as a database, while the others use the fixture's.
    ServerRef server;
    const char* tool;
    std::string args;
    const char* code;
    std::string message;  // empty: not compared
  };
  const std::vector<Case> cases{
      {"database_error", broken, "list_crawls", "{}", "database_error", ""},
      {"unknown_session_given", server_, "page_report", R"({"session_id":"nope","url":"x"})", "unknown_session",
       "No crawl session 'nope' in " + db_ + ". Call list_crawls to see what is available."},
      {"unknown_page_trailing_slash", server_, "page_report", R"({"session_id":"s-1","url":"http://127.0.0.1:9"})",
       "unknown_page",
       "'http://127.0.0.1:9' was not crawled in session s-1. URLs must match exactly, including the scheme and any "
       "trailing slash."},
      {"unknown_page_read_fails", server_, "page_report", R"({"session_id":"s-bad","url":"http://127.0.0.1:9/x"})",
       "database_error", ""},
      {"bad_severity", server_, "query_issues", R"({"min_severity":"severe"})", "invalid_argument",
       "Unknown severity 'severe'. Use low, medium, high, or critical."},
      {"session_checked_before_severity", server_, "query_issues", R"({"session_id":"x","min_severity":"severe"})",
       "unknown_session", ""},
      {"query_failed", server_, "query_issues", R"({"session_id":"s-bad"})", "query_failed", ""},
      {"summary_query_failed", server_, "issues_summary", R"({"session_id":"s-bad"})", "query_failed", ""},
      {"compare_names_base_first", server_, "compare_crawls", R"({"base_session":"b?","compare_session":"c?"})",
       "unknown_session", "No crawl session 'b?' in " + db_ + ". Call list_crawls to see what is available."},
      {"diff_failed", server_, "compare_crawls", R"({"base_session":"s-1","compare_session":"s-bad"})",
       "diff_failed", ""},
      {"serp_no_url", server_, "serp_preview", R"({"urls":[]})", "invalid_argument", "Provide at least one URL."},
      {"serp_too_many", server_, "serp_preview", many_urls, "invalid_argument",
       "51 URLs requested; at most 50 may be previewed per call. Split the list."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json reply = json::parse(call(c.tool, c.args, c.server));
    // An error reply has exactly two members, so an extra one beside error and message fails the
    // test.
    EXPECT_EQ(reply.size(), 2u) << reply;
    EXPECT_EQ(reply["error"], c.code) << reply;
    if (!c.message.empty()) {
      EXPECT_EQ(reply["message"], c.message);
    }
  }
}

TEST_F(McpTools, NoCrawlYet) {
  // The pointer is to a mutable server so that the label can be set before use. It converts to the
  // const reference type that call() takes.
  const auto label = std::make_shared<LocalMcpServer>(new_local_mcp_server(dir_.file("new.db").string(), "en"));
  // The label takes the place of the full path in messages. Without one the path itself is shown,
  // as the unknown_session texts in ErrorCodes have it.
  label->db_label = "crawl.db";
  // The text is compared byte for byte, which also fixes the compact form of an error reply. The
  // empty list below is a success and comes indented.
  EXPECT_EQ(call("issues_summary", "{}", label),
            R"({"error":"unknown_session","message":"No crawls have been recorded in crawl.db yet. Run start_crawl )"
            R"(first, or use check_page for a single URL."})");
  EXPECT_EQ(call("list_crawls", "{}", label), "{\n  \"count\": 0,\n  \"crawls\": []\n}");
  // Reading tools read a missing database as an empty one and create nothing (was: the
  // file and its tables).
  EXPECT_FALSE(std::filesystem::exists(dir_.file("new.db")));

  // Another program's SQLite file is refused and left as it was.
  const std::string other = dir_.file("other.sqlite").string();
  {
    // The connection is confined to this block, so it is closed before the tools open the same
    // file.
    auto conn = corvane::platform::SqliteConnection::open(other);
    ASSERT_TRUE(conn && conn->execute("CREATE TABLE notes (t TEXT)"));
  }
  const auto foreign = std::make_shared<LocalMcpServer>(new_local_mcp_server(other, "en"));
  // Both tools have to refuse the file; an empty list or "no crawls yet" would hide that the path
  // points at something else.
  for (const char* tool : {"list_crawls", "issues_summary"}) {
    SCOPED_TRACE(tool);
    const json reply = json::parse(call(tool, "{}", foreign));
    EXPECT_EQ(reply["error"], "database_error");
    EXPECT_EQ(reply["message"], other + " is not a crawl database (it holds no crawl tables); it was left unchanged");
  }
  auto conn = corvane::platform::SqliteConnection::open(other);
  ASSERT_TRUE(conn);
  // sqlite_master holds one row for the notes table. Crawl tables or indexes created by a tool
  // would raise the count above 1.
  auto st = conn->prepare("SELECT count(*) FROM sqlite_master");
  // The step must report a row before the column can be read.
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(*st->int64(0), 1);
}

// Stored texts that are no UTF-8 (a damaged database) are answered with U+FFFD in
// their place; the reply is JSON (was: serialization_failed for the whole row).
TEST_F(McpTools, StoredTextsThatAreNoUtf8) {
  // Two sessions are stored so that compare_crawls has a pair to work on, and the later one
  // answers the calls without an id.
  test::store_session(db_, "s-a", "2026-01-01T00:00:00+00:00", {{"http://127.0.0.1:9/a", {"meta.canonical_empty"}}});
  test::store_session(db_, "s-b", "2026-01-02T00:00:00+00:00", {{"http://127.0.0.1:9/b", {"meta.canonical_empty"}}});
  {
    auto db = storage::open_crawl_database(db_);
    ASSERT_TRUE(db.has_value());
    db->with_connection([](corvane::platform::SqliteConnection& c) {
      // The byte FF cannot occur in UTF-8. The cast stores it as text unchanged, so the tools read
      // it through the usual text column.
      EXPECT_TRUE(c.execute("UPDATE crawl_metadata SET start_url = start_url || CAST(X'FF' AS TEXT)"));
      // C3 opens a two-byte sequence, but the 'x' after it is no continuation byte. The repair has
      // to replace C3 alone and keep the 'x'. Without a WHERE clause the pages of both sessions
      // are changed.
      EXPECT_TRUE(c.execute("UPDATE pages SET url = url || CAST(X'C3' AS TEXT) || 'x'"));
    });
  }
  struct Case {
    const char* name;
    const char* tool;
    const char* args;
    const char* shown;  // the repaired text, somewhere in the reply
  };
  // EF BF BD is U+FFFD in UTF-8. The summary and the query show page b because s-b is the newer
  // session, while the comparison is searched for page a from its base session.
  const Case cases[] = {
      {"start_url_listed", "list_crawls", "{}", "http://127.0.0.1:9/\xEF\xBF\xBD"},
      {"url_summarized", "issues_summary", "{}", "http://127.0.0.1:9/b\xEF\xBF\xBDx"},
      {"url_of_an_issue", "query_issues", "{}", "http://127.0.0.1:9/b\xEF\xBF\xBDx"},
      {"urls_compared", "compare_crawls", R"({"base_session":"s-a","compare_session":"s-b"})",
       "http://127.0.0.1:9/a\xEF\xBF\xBDx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = call(c.tool, c.args);
    EXPECT_TRUE(corvane::platform::is_valid_utf8(text));
    // The parser rejects invalid UTF-8 as well, so a reply that gets this far is usable by a JSON
    // client.
    const json reply = json::parse(text);
    EXPECT_FALSE(reply.contains("error")) << reply;
    EXPECT_NE(text.find(c.shown), std::string::npos) << text;
  }
}

// The first part swaps the crawl runner to bring about failures that a real crawl does not produce
// on demand. The last check uses the fixture's server with its normal runner.
TEST_F(McpTools, CheckPageFailures) {
  auto server = std::make_shared<LocalMcpServer>(new_local_mcp_server(db_, "en"));
  const std::string args = R"({"url":")" + site_.url("/b") + R"("})";
  struct Case {
    const char* name;
    CrawlRunner runner;
    std::string message;
  };
  // The four runners cover an error value, a run without a session, an exception with text and a
  // thrown value that is no std::exception. The last has no message to show, so its reply ends
  // without the colon and detail. Neither exception may escape from the tool.
  const Case cases[] = {
      {"crawl_error",
       [](const auto&, const auto&) -> corvane::crawl_logic::CrawlRunResult {
         return tl::make_unexpected(corvane::crawl_logic::CrawlError{{}, "Invalid URL"});
       },
       "Invalid URL"},
      {"no_session", [](const auto&, const auto&) -> corvane::crawl_logic::CrawlRunResult { return std::nullopt; },
       "no crawl session was recorded"},
      {"panic_with_text",
       [](const auto&, const auto&) -> corvane::crawl_logic::CrawlRunResult { throw std::runtime_error("boom"); },
       "the page check stopped unexpectedly: boom"},
      {"panic_without_text", [](const auto&, const auto&) -> corvane::crawl_logic::CrawlRunResult { throw 5; },
       "the page check stopped unexpectedly"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same server is reused, and its runner is replaced before the call that is meant to use
    // it.
    server->run_crawl = c.runner;
    // The whole object is compared, so the reply must not contain a partial report beside the
    // error.
    EXPECT_EQ(json::parse(call("check_page", args, server)),
              (json{{"error", "check_failed"}, {"message", c.message}}));
  }
  // A page that cannot be fetched leaves an empty session: a failure, not a clean page.
  const std::string closed = "http://127.0.0.1:9/";
  EXPECT_EQ(json::parse(call("check_page", R"({"url":")" + closed + R"("})")),
            (json{{"error", "check_failed"}, {"message", "could not fetch " + closed + "; nothing was audited"}}));
}

TEST_F(McpTools, SerpPreviewOfLocalPages) {
  // The first URL cannot be fetched: it is left out, and the call still answers.
  const json args{{"urls", {"http://127.0.0.1:9/", site_.url("/b")}}, {"engine", "bing"}};
  const std::string reply = call("serp_preview", args.dump());
  const json parsed = json::parse(reply);
  // The count proves that the unreachable URL was dropped, and it guards the access to the first
  // preview below.
  ASSERT_EQ(parsed["count"], 1) << reply;
  EXPECT_EQ(parsed["engine"], "bing");
  // The preview's time is taken from the reply, since there is no session row to look it up in.
  // The session list given to masked() is therefore empty and just the site's origin is replaced
  // there.
  const std::string stamp = parsed["previews"][0]["timestamp"];
  test::expect_golden("serp_preview.json", masked(test::replace_all(reply, {{stamp, "TIME"}}), {}) + "\n");
  // Without an engine argument the reply names google, so bing above must have come from the
  // caller.
  EXPECT_EQ(json::parse(call("serp_preview", json{{"urls", {site_.url("/")}}}.dump()))["engine"], "google");
}

TEST_F(McpTools, SearchDocsAnswersFromTheServersSource) {
  auto server = std::make_shared<LocalMcpServer>(new_local_mcp_server(db_, "en"));
  server->docs_source = corvane::cli::docs::docs_offline_source();  // never the real website
  // The empty object covers a call without a query, which is accepted and answered too.
  const char* queries[] = {R"({"query":"max pages","max_results":2})", "{}"};
  for (const char* q : queries) {
    SCOPED_TRACE(q);
    auto params = parse_tool_params<SearchDocsParams>(json::parse(q));
    ASSERT_TRUE(params.has_value());
    // The expected text is computed from the same source and parameters. The test thus holds the
    // tool to passing them on unchanged and does not depend on what the documents say.
    EXPECT_EQ(call("search_docs", q, server), corvane::cli::docs::search_docs_tool(*params, server->docs_source));
  }
  EXPECT_FALSE(std::filesystem::exists(db_));  // no crawl database is opened
}

// What the tools hand the crawl: the server's overrides, the single-page marks of
// check_page, start_crawl's page limit, and spa only where the lightweight switch allows.
TEST_F(McpTools, CrawlSettingsOfToolRuns) {
  // The runner is called from job threads as well as from the test, so the list is guarded by the
  // mutex. The runner shares ownership of this record, which keeps it alive for as long as a copy
  // of the runner exists.
  struct Seen {
    std::mutex mutex;
    std::vector<corvane::seo_analyzer::CrawlConfig> configs;
  };
  auto seen = std::make_shared<Seen>();
  // The capture records the settings and reports no session, so nothing is crawled. The check_page
  // replies are then check_failed, which call() still accepts as normal replies.
  auto capture = [seen](const corvane::seo_analyzer::CrawlConfig& c,
                        const std::optional<std::string>&) -> corvane::crawl_logic::CrawlRunResult {
    std::lock_guard lock(seen->mutex);
    seen->configs.push_back(c);
    return std::nullopt;
  };
  // The limits and the agent name differ from one another so they can be recognised again in
  // light_check: 4 concurrent requests, 250 ms between requests and "hosted-agent".
  CrawlOverrides hosted{4, 250, "hosted-agent", true, true, true, std::nullopt, {}};
  auto light = std::make_shared<LocalMcpServer>(new_account_mcp_server(db_, hosted));
  auto plain = std::make_shared<LocalMcpServer>(new_local_mcp_server(db_, "en"));
  light->run_crawl = plain->run_crawl = capture;
  plain->jobs = new_job_manager(db_, JobTimings{std::chrono::milliseconds(10), std::chrono::milliseconds(1)});
  // Both servers hand their crawls to one job manager, so the two start_crawl calls below end up
  // in the same place.
  light->jobs = plain->jobs;
  const std::string url = site_.url("/");
  // check_page runs its crawl before it answers, so the two checks fill entries 0 and 1 in this
  // order. start_crawl leaves its crawl to a job, so entries 2 and 3 arrive later.
  call("check_page", json{{"url", url}, {"spa", true}}.dump(), light);
  call("check_page", json{{"url", url}, {"spa", true}}.dump(), plain);
  call("start_crawl", json{{"url", url}, {"spa", true}, {"audit_profile", "quick"}}.dump(), plain);
  call("start_crawl", json{{"url", url}, {"spa", true}, {"max_pages", 9}}.dump(), light);
  // The deadline keeps a job that never runs from hanging the test. A steady clock is used because
  // changes of the system time do not move it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    {
      // The lock ends with this block, before the sleep; holding it while sleeping would keep the
      // runner from adding its entry.
      std::lock_guard lock(seen->mutex);
      if (seen->configs.size() == 4) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard lock(seen->mutex);
  // If the wait ran out, the test ends here with the count and does not index entries that are
  // missing.
  ASSERT_EQ(seen->configs.size(), 4u);
  for (const auto& c : seen->configs) EXPECT_EQ(c.db_path, db_);
  const auto& light_check = seen->configs[0];
  // The caller asked for spa and the account server turned it off. The same request to the plain
  // server keeps it in entry 1.
  EXPECT_FALSE(light_check.is_spa);
  // One page and no external links are the pair of marks that SessionResolution stores for its
  // checks, and by which list_crawls leaves such sessions out.
  EXPECT_EQ(light_check.max_pages, 1u);
  EXPECT_TRUE(light_check.disable_external_links);
  EXPECT_TRUE(light_check.network_guard);
  EXPECT_FALSE(light_check.ignore_robots);
  EXPECT_EQ(light_check.concurrent_requests, 4u);
  EXPECT_EQ(light_check.rate_limit_ms, 250u);
  EXPECT_EQ(light_check.user_agent, "hosted-agent");
  EXPECT_EQ(light_check.crux_api_key, std::nullopt);
  EXPECT_TRUE(seen->configs[1].is_spa);
  EXPECT_FALSE(seen->configs[1].network_guard);
  // The two jobs run in either order.
  const auto& [plain_job, light_job] = seen->configs[2].max_pages == 500u
                                           ? std::pair{seen->configs[2], seen->configs[3]}
                                           : std::pair{seen->configs[3], seen->configs[2]};
  EXPECT_EQ(plain_job.max_pages, 500u);
  EXPECT_TRUE(plain_job.is_spa);
  EXPECT_EQ(plain_job.audit_profile, "quick");
  // A full crawl keeps its external links, unlike a page check, so it is not mistaken for one
  // later.
  EXPECT_FALSE(plain_job.disable_external_links);
  EXPECT_EQ(light_job.max_pages, 9u);
  EXPECT_FALSE(light_job.is_spa);
}

// The conversion is tested on its own, without runtime, site or database. A member of an
// unexpected type becomes null and does not fail the report.
TEST(McpShapes, PageAnalysisMembers) {
  struct Case {
    const char* name;
    const char* analysis;
    const char* expected;  // the analysis members of the written report
  };
  // images is reported as the length of its array, so [1,2] gives 2 and an object gives null. A
  // word count of 12.5 or -3 is no unsigned integer and becomes null, while a score may be whole
  // or fractional but not the string "87".
  const Case cases[] = {
      {"none", "null", R"({"ttfb":null,"title":null,"words":null,"images":null,"score":null,"headings":null})"},
      {"typed", R"({"title":"T","total_word_count":12,"images":[1,2],"web_vitals_score":87,"ttfb_millis":5,)"
                R"("headings":{"h1":["x"]}})",
       R"({"ttfb":5,"title":"T","words":12,"images":2,"score":87.0,"headings":{"h1":["x"]}})"},
      {"wrong_types", R"({"title":3,"total_word_count":12.5,"images":{},"web_vitals_score":"87","ttfb_millis":-3,)"
                      R"("headings":null})",
       R"({"ttfb":null,"title":null,"words":null,"images":null,"score":null,"headings":null})"},
      {"negative_words", R"({"total_word_count":-3,"web_vitals_score":12.25})",
       R"({"ttfb":null,"title":null,"words":null,"images":null,"score":12.25,"headings":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageReport report;
    fill_page_analysis(report, json::parse(c.analysis));
    const json out = json::parse(page_report_text(report));
    // The report is parsed back and reduced to the analysis members, so the other fields of an
    // empty report do not have to be repeated in each row.
    const json got{{"ttfb", out["ttfb_millis"]}, {"title", out["title"]},          {"words", out["word_count"]},
                   {"images", out["image_count"]}, {"score", out["web_vitals_score"]}, {"headings", out["headings"]}};
    EXPECT_EQ(got, json::parse(c.expected));
  }
  // Parsed JSON treats 87 and 87.0 as equal, so the table cannot see how a whole score is written.
  // The text itself has to be searched for the decimal point.
  PageReport whole;
  fill_page_analysis(whole, json::parse(R"({"web_vitals_score":87})"));
  EXPECT_NE(page_report_text(whole).find("\"web_vitals_score\": 87.0,"), std::string::npos);
  // The search text also fixes that issues is the last member and that an empty list is written on
  // one line.
  EXPECT_NE(page_report_text(whole).find("\"issues\": []\n}"), std::string::npos);
}

TEST(McpShapes, SerpPreviewObject) {
  storage::SerpAnalysisResult r;
  r.url = "http://127.0.0.1:9/";
  r.title = "T";
  r.title_length = 1;
  // 9.5 is exact in binary, so widening the float to a double adds no stray digits to the expected
  // text.
  r.title_pixel_width = 9.5f;
  // JSON has no infinity, so this width has to come out as null and leave the rest of the object
  // readable.
  r.description_pixel_width = std::numeric_limits<float>::infinity();
  r.issues = {corvane::seo_analyzer::SerpIssue::description_missing};
  r.timestamp = "2026-01-01T00:00:00+00:00";
  // The comparison covers the whole text: members in byte order, unset optional texts written as
  // null and not left out, and the issue written by its name.
  EXPECT_EQ(corvane::platform::to_compact(serp_preview_to_json(std::vector{r})),
            R"([{"description_length":0,"description_pixel_width":null,"description_truncated":false,)"
            R"("issues":["DescriptionMissing"],"meta_description":null,"og_description":null,"og_title":null,)"
            R"("timestamp":"2026-01-01T00:00:00+00:00","title":"T","title_length":1,"title_pixel_width":9.5,)"
            R"("title_truncated":false,"twitter_description":null,"twitter_title":null,"url":"http://127.0.0.1:9/"}])");
}

}  // namespace
