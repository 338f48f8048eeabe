// The hosted tool bodies, called as the hosted router will call them, against the test
// cluster, a fake account service and (for check_page) a small site on 127.0.0.1.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/hosted/tools.hpp"
#include "cli/mcp/serp.hpp"
#include "cli/mcp/tools.hpp"
#include "crawl_logic/run_crawl.hpp"
#include "platform/json.hpp"
#include "seo_analyzer/crawler/factory.hpp"
#include "seo_analyzer/log.hpp"
#include "seo_analyzer/serp_analyzer.hpp"
#include "seo_analyzer/storage/sessions.hpp"
#include "support/http_test_server.hpp"
#include "tools_helpers.hpp"

namespace corvane::cli::hosted {
namespace {

mcp::QueryIssuesParams session_query(std::string session_id) {
  mcp::QueryIssuesParams p;
  p.session_id = std::move(session_id);
  return p;
}

using namespace std::chrono_literals;
using nlohmann::json;
using seo_analyzer::LogCapture;
using seo_analyzer::LogLevel;
using test::HostedToolsTest;
using test::Scopes;

constexpr Scopes kReadOnly{true, false};
constexpr Scopes kWriteOnly{false, true};
constexpr Scopes kNoScope{false, false};

// Runs every tool body directly on the fixture's server. The replies go through seen(), which also
// checks that none of them names the data directory.
class HostedTools : public HostedToolsTest {
 protected:
  // Each tool by name with a harmless parameter record.
  std::string call(const std::string& tool, const ToolRequestContext& req) {
    const HostedMcpServer& s = *server_;
    // With spa set, the call is refused before its target is looked up, so it reaches neither a
    // resolver nor a site, whatever the test has set up. start_crawl below relies on the same.
    if (tool == "check_page") return seen(hosted_check_page(s, req, {"http://unknown.invalid/", true}));
    if (tool == "start_crawl") return seen(hosted_start_crawl(s, req, {"http://unknown.invalid/", {}, true, {}}));
    if (tool == "crawl_status") return seen(hosted_crawl_status(s, req, {"job-none"}));
    if (tool == "list_crawls") return seen(hosted_list_crawls(s, req));
    if (tool == "page_report") return seen(hosted_page_report(s, req, {std::nullopt, "http://127.0.0.1/"}));
    if (tool == "query_issues") return seen(hosted_query_issues(s, req, {}));
    if (tool == "issues_summary") return seen(hosted_issues_summary(s, req, {}));
    if (tool == "compare_crawls") return seen(hosted_compare_crawls(s, req, {"x", "y"}));
    if (tool == "serp_preview") return seen(hosted_serp_preview(s, req, {{}, std::nullopt}));
    if (tool == "search_docs") return seen(hosted_search_docs(s, req, {}));
    ADD_FAILURE() << "no tool " << tool;
    return {};
  }

  std::string start(std::int64_t account_id, mcp::StartCrawlParams params, Scopes scopes = {}) {
    return seen(hosted_start_crawl(*server_, request(account_id, scopes), params));
  }
  std::int64_t jobs() const { return count("SELECT count(*) FROM jobs"); }
  // Finishes the jobs of all accounts in the schema. An account with a queued or running job may
  // not start another, so tests call this between two starts.
  void finish_jobs() const { ASSERT_TRUE(conn().execute("UPDATE jobs SET state = 'finished'")); }

  // The tool state with its database gone.
  HostedMcpServer dead_server() const { return HostedMcpServer{with_dead_pool()}; }
};

// The tests that go through all tools take their names from here; a tool added here also needs a
// branch in call(), or it fails there.
const std::vector<std::string> kTools = {"check_page",   "start_crawl",    "crawl_status",   "list_crawls",
                                         "page_report",  "query_issues",   "issues_summary", "compare_crawls",
                                         "serp_preview", "search_docs"};

TEST_F(HostedTools, WithoutAnAccountEveryToolSaysSoAndRecordsNothing) {
  for (const auto& tool : kTools) {
    SCOPED_TRACE(tool);
    // Two ways of having no account: no HTTP request behind the call at all, and an HTTP request
    // whose account was never filled in.
    for (const ToolRequestContext& req : {ToolRequestContext{}, ToolRequestContext{HttpRequestParts{}}}) {
      EXPECT_EQ(call(tool, req),
                R"({"error":"no_account","message":"This request carries no account; the connector's auth layer did not run."})");
    }
  }
  EXPECT_TRUE(observations().empty());
  // Events are written in the background, so an event recorded by mistake needs a moment to show
  // up before the count.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count("SELECT count(*) FROM events"), 0);
}

TEST_F(HostedTools, EachToolChecksItsOwnScope) {
  const std::set<std::string> writing = {"check_page", "start_crawl"};
  for (const auto& tool : kTools) {
    for (const Scopes scopes : {kReadOnly, kWriteOnly, kNoScope}) {
      SCOPED_TRACE(fmt::format("{} read={} write={}", tool, scopes.read, scopes.write));
      const json reply = json_of(call(tool, request(11, scopes)));
      // search_docs is open to every caller with an account. For the others a single scope
      // decides: write does not include read, which kWriteOnly would reveal.
      const bool granted = tool == "search_docs" || (writing.count(tool) ? scopes.write : scopes.read);
      if (granted) {
        // A granted call may still fail for another reason, such as the refused spa or an unknown
        // session; only the scope error would be wrong here.
        EXPECT_NE(reply.value("error", ""), "insufficient_scope") << reply.dump();
        continue;
      }
      const std::string want =
          writing.count(tool)
              ? tool + " needs the audit:write scope, which this connector's token does not have. Sign in again and "
                       "grant write access."
              : tool + " needs the audit:read scope, which this connector's token does not have.";
      EXPECT_EQ(reply, (json{{"error", "insufficient_scope"}, {"message", want}}));
    }
  }
  // Refusals are finished calls: one observation line each, with the error code.
  for (const auto& line : observations()) {
    const json l = json::parse(line);
    if (l["error"] == "insufficient_scope") {
      EXPECT_EQ(l["account_id"], 11);
    }
  }
  // start_crawl was granted for the write-only caller, but the spa in its parameters was refused,
  // so no row was queued either.
  EXPECT_EQ(jobs(), 0);
}

TEST_F(HostedTools, TwoAccountsEachSeeOnlyTheirOwnJobsSessionsAndPages) {
  // Sessions live in one database file per account, while jobs of all accounts share one table.
  // The test therefore has to show both that the right file is opened and that the job query is
  // limited to the account.
  test::store_session(account_db(1), "s-a1", "2026-01-01T00:00:00+00:00", "http://127.0.0.1/a", {"meta.title_missing"});
  test::store_session(account_db(1), "s-a2", "2026-01-02T00:00:00+00:00", "http://127.0.0.1/a", {});
  test::store_session(account_db(2), "s-b", "2026-01-03T00:00:00+00:00", "http://127.0.0.1/b", {});
  const json job_a = json_of(start(1, {"http://site.test/", {}, false, {}}));
  ASSERT_TRUE(job_a.contains("job_id")) << job_a.dump();
  const std::string job = job_a["job_id"];

  const HostedMcpServer& s = *server_;
  const ToolRequestContext b = request(2);
  EXPECT_EQ(b.http->account->account.account.email, "a2@test.invalid");  // resolved at the account service
  struct Attempt {
    const char* name;
    std::function<std::string()> call;
    const char* error;
  };
  // The replies are the ones for ids that do not exist, so account 2 cannot tell from them that
  // account 1 has such a job or session. In the mixed comparison its own s-b does not help, and
  // the last attempt finds its own session but not the other account's page in it.
  const Attempt attempts[] = {
      {"crawl_status of a's job", [&] { return hosted_crawl_status(s, b, {job}); }, "unknown_job"},
      {"page_report in a's session", [&] { return hosted_page_report(s, b, {"s-a1", "http://127.0.0.1/a"}); },
       "unknown_session"},
      {"query_issues of a's session", [&] { return hosted_query_issues(s, b, session_query("s-a1")); }, "unknown_session"},
      {"issues_summary of a's session", [&] { return hosted_issues_summary(s, b, {"s-a2"}); }, "unknown_session"},
      {"compare_crawls with a's sessions", [&] { return hosted_compare_crawls(s, b, {"s-a1", "s-a2"}); },
       "unknown_session"},
      {"compare_crawls mixing both", [&] { return hosted_compare_crawls(s, b, {"s-b", "s-a2"}); }, "unknown_session"},
      {"page_report of a's page in b's session", [&] { return hosted_page_report(s, b, {"s-b", "http://127.0.0.1/a"}); },
       "unknown_page"},
  };
  for (const auto& a : attempts) {
    SCOPED_TRACE(a.name);
    const json reply = json_of(a.call());
    EXPECT_EQ(reply.value("error", ""), a.error) << reply.dump();
    if (reply.value("error", "") == "unknown_session") {
      EXPECT_NE(reply["message"].get<std::string>().find("your account's crawl database"), std::string::npos);
    }
  }
  const json listed_b = json_of(hosted_list_crawls(s, b));
  ASSERT_EQ(listed_b["count"], 1) << listed_b.dump();
  EXPECT_EQ(listed_b["crawls"][0]["session_id"], "s-b");
  // b's start_crawl is its own: a's queued job does not block it.
  EXPECT_TRUE(json_of(start(2, {"http://site.test/", {}, false, {}})).contains("job_id"));

  // a's own reads work and are marked; b marked nothing of a's.
  const json mine = json_of(hosted_query_issues(s, request(1), session_query("s-a1")));
  // The one issue is the missing title stored for s-a1 at the start.
  EXPECT_EQ(mine["total"], 1) << mine.dump();
  EXPECT_EQ(json_of(hosted_crawl_status(s, request(1), {job}))["state"], "queued");
  EXPECT_EQ(count("SELECT count(*) FROM session_reads WHERE account_id = 1 AND session_id = 's-a1'"), 1);
  // None of account 2's failed attempts left a mark, and neither did its successful list_crawls:
  // listing sessions is not reading them.
  EXPECT_EQ(count("SELECT count(*) FROM session_reads WHERE account_id = 2"), 0);
}

TEST_F(HostedTools, StartCrawlQueuesOneRowWithTheStoredLimit) {
  struct Case {
    const char* name;
    mcp::StartCrawlParams params;
    // The expected limit and address as stored in the row and given back in the reply.
    std::int32_t max_pages;
    const char* url;
    const char* profile;
  };
  // The first address loses its capitals and its default port and gains the root path. The limits
  // work out as follows: none given becomes 500, 5000 is cut to 2000, 0 is raised to 1, and 17 is
  // kept. The profile is passed on as given, even a name that means nothing.
  const Case cases[] = {
      {"defaults, root path added", {"HTTP://Site.TEST:80", {}, false, {}}, 500, "http://site.test/", "full"},
      {"over the cap", {"https://site.test/docs?a=1", 5000, false, "quick"}, 2000, "https://site.test/docs?a=1", "quick"},
      {"zero", {"http://site.test:8080/x", 0, false, "not checked here"}, 1, "http://site.test:8080/x",
       "not checked here"},
      {"in range", {"http://site.test/", 17, false, {}}, 17, "http://site.test/", "full"},
      {"user information kept for the crawl", {"http://user:pw@site.test/in", {}, false, {}}, 500,
       "http://user:pw@site.test/in", "full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = start(5, c.params);
    const json reply = json::parse(text);
    ASSERT_TRUE(reply.contains("job_id")) << text;
    const std::string id = reply["job_id"];
    // The whole text is compared, not the parsed JSON, so the key order and the wording of
    // next_step are pinned too. The doubled braces are fmt's way of writing one brace.
    EXPECT_EQ(text, fmt::format(R"({{"job_id":"{}","max_pages":{},"next_step":"Call crawl_status with this job_id )"
                                R"(until state is \"finished\".","state":"queued","url":"{}"}})",
                                id, c.max_pages, c.url));
    // The prefix job- takes four of the sixteen characters, which leaves twelve for the part that
    // makes the id unique.
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(id.rfind("job-", 0), 0u);
    auto row = conn().execute(
        "SELECT account_id, client_id, start_url, max_pages, audit_profile, state, attempts FROM jobs WHERE job_id = $1",
        {platform::PgParam::text(id)});
    ASSERT_TRUE(row && row->rows() == 1);
    EXPECT_EQ(row->row(0).int64(0), 5);
    EXPECT_EQ(row->row(0).text(1), "client-a");
    EXPECT_EQ(row->row(0).text(2), c.url);
    EXPECT_EQ(row->row(0).int32(3), c.max_pages);
    EXPECT_EQ(row->row(0).text(4), c.profile);
    EXPECT_EQ(row->row(0).text(5), "queued");
    EXPECT_EQ(row->row(0).int32(6), 0);
    // All cases use account 5, so the job has to be finished before the next case may queue one.
    finish_jobs();
  }
  const auto started = wait_for_events("crawl_started", std::size(cases));
  ASSERT_EQ(started.size(), std::size(cases));
  std::set<std::string> event_urls;
  for (const auto& e : started) {
    EXPECT_EQ(e.size(), 3u) << e.dump();  // job_id, url, max_pages
    event_urls.insert(e.value("url", ""));
  }
  // The event, which leaves for the account service, shows no password.
  EXPECT_EQ(event_urls, (std::set<std::string>{"http://site.test/", "https://site.test/docs?a=1",
                                               "http://site.test:8080/x", "http://site.test/in"}));
  std::set<std::int64_t> pages;
  for (const auto& e : wait_for_events("tool_call", std::size(cases))) pages.insert(e["pages"].get<std::int64_t>());
  // Five calls give four values, as two of the cases end at 500. The pages of the tool_call event
  // are the limit that was applied, not the one asked for.
  EXPECT_EQ(pages, (std::set<std::int64_t>{500, 2000, 1, 17}));
}

TEST_F(HostedTools, OneActiveJobPerAccount) {
  const json first = json_of(start(6, {"http://site.test/", {}, false, {}}));
  const std::string busy_message =
      "This account already has a crawl queued or running, and the hosted connector runs one crawl per account at a "
      "time. Poll crawl_status for it and start this crawl once it has finished.";
  EXPECT_EQ(json_of(start(6, {"http://site.test/other", {}, false, {}})),
            (json{{"error", "too_many_running_crawls"},
                  {"limit", 1},
                  {"message", busy_message},
                  {"running_job_ids", {first["job_id"]}}}));
  // A running job blocks just as a queued one does, and the refusal names the same job id in both
  // states.
  ASSERT_TRUE(conn().execute("UPDATE jobs SET state = 'running'"));
  EXPECT_EQ(json_of(start(6, {"http://site.test/", {}, false, {}}))["running_job_ids"], json::array({first["job_id"]}));
  finish_jobs();
  EXPECT_TRUE(json_of(start(6, {"http://site.test/", {}, false, {}})).contains("job_id"));
  // Only the first start and the one after finish_jobs() made rows; the two refused ones did not.
  EXPECT_EQ(jobs(), 2);

  // Eight calls at once for a fresh account: PostgreSQL lets exactly one through.
  std::vector<std::string> replies(8);
  {
    // The threads join when this block ends, so all eight replies are complete before they are
    // read below.
    std::vector<std::jthread> callers;
    // Each thread writes only its own element. The raw tool is called instead of start(), because
    // start() adds to the fixture's list of replies, which has no lock; the replies go through
    // json_of() later, on one thread.
    for (std::size_t i = 0; i < replies.size(); ++i)
      callers.emplace_back([&, i] { replies[i] = hosted_start_crawl(*server_, request(7), {"http://site.test/", std::nullopt, false, std::nullopt}); });
  }
  int queued = 0;
  for (const auto& r : replies) {
    const json reply = json_of(r);
    if (reply.contains("job_id")) {
      ++queued;
    } else {
      EXPECT_EQ(reply["error"], "too_many_running_crawls") << r;
    }
  }
  EXPECT_EQ(queued, 1);
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE account_id = 7"), 1);
}

TEST_F(HostedTools, StartCrawlRefusalsLeaveNoRow) {
  block_host("blocked.test", "owner asked");
  // As in production, a name on loopback is refused.
  server_->state.resolver = test::table_resolver(lookups_, false);
  struct Case {
    const char* name;
    mcp::StartCrawlParams params;
    Scopes scopes;
    const char* error;
    const char* message_part;
  };
  const Case cases[] = {
      {"read scope only, before spa", {"http://nowhere.invalid/", {}, true, {}}, kReadOnly, "insufficient_scope",
       "audit:write"},
      {"spa before the target", {"http://nowhere.invalid/", {}, true, {}}, {}, "not_available_hosted",
       "Start the crawl without spa"},
      {"a denied host", {"http://blocked.test/", {}, false, {}}, {}, "blocked_target", "asked not to be crawled"},
      {"its sub-domain", {"http://www.Blocked.test/", {}, false, {}}, {}, "blocked_target", "'www.blocked.test'"},
      {"a private literal", {"http://192.168.1.1/", {}, false, {}}, {}, "blocked_target", "private or internal"},
      {"a name on loopback", {"http://loopback.test/", {}, false, {}}, {}, "blocked_target", "private or internal"},
      {"not http", {"file:///etc/passwd", {}, false, {}}, {}, "blocked_target", "(got 'file')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set to zero for each case, since earlier cases may have looked up names.
    lookups_->store(0);
    const json reply = json_of(start(8, c.params, c.scopes));
    EXPECT_EQ(reply["error"], c.error) << reply.dump();
    EXPECT_NE(reply["message"].get<std::string>().find(c.message_part), std::string::npos) << reply.dump();
    if (c.params.spa) {
      // A spa refusal must come without a lookup; otherwise the target check would have run first.
      EXPECT_EQ(lookups_->load(), 0);
    }
  }
  EXPECT_EQ(jobs(), 0);
  EXPECT_EQ(count("SELECT count(*) FROM events WHERE kind = 'crawl_started'"), 0);

  // A target that passes but an insert that fails for another reason than the index.
  server_->state.resolver = test::table_resolver(lookups_, true);
  // NOT VALID spares the rows already there, but new rows are still checked. A stored limit is at
  // least 1, so each insert now breaks max_pages < 0. The constraint stays in this test's own
  // schema.
  ASSERT_TRUE(conn().execute("ALTER TABLE jobs ADD CONSTRAINT no_new_jobs CHECK (max_pages < 0) NOT VALID"));
  LogCapture logs(LogLevel::info);
  EXPECT_EQ(start(8, {"http://site.test/", {}, false, {}}),
            R"({"error":"database_error","message":"The crawl could not be queued; try again shortly."})");
  const auto lines = logs.entries_for(std::string(kHostedServerTarget));
  // One error line carries the cause of the failed insert, while the caller sees only the general
  // message.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LogLevel::error);
  EXPECT_EQ(lines[0].message.rfind("enqueue failed: ", 0), 0u) << lines[0].message;
}

TEST_F(HostedTools, CrawlStatusAnswersFromTheAccountsRow) {
  const std::string id = json_of(start(9, {"http://site.test/", 40, false, {}}))["job_id"];
  // A job that no worker has taken yet: its limit and queue time are known, and the members that
  // depend on a run are present but null instead of being left out.
  const json queued = json_of(hosted_crawl_status(*server_, request(9), {id}));
  EXPECT_EQ(queued["state"], "queued");
  EXPECT_EQ(queued["max_pages"], 40);
  EXPECT_TRUE(queued["queued_at"].is_string());
  for (const char* member : {"started_at", "finished_at", "session_id", "pages_crawled", "error"})
    EXPECT_TRUE(queued[member].is_null()) << member;

  // The three times differ in their fraction to show how each is written: none stays none, .25
  // becomes .250, and .123456 keeps its six digits.
  ASSERT_TRUE(conn().execute(
      "UPDATE jobs SET state = 'finished', created_at = '2026-01-02 03:04:05+00', "
      "started_at = '2026-01-02 03:04:05.25+00', finished_at = '2026-01-02 03:14:05.123456+00', "
      "session_id = 's-9', pages = 38 WHERE job_id = $1",
      {platform::PgParam::text(id)}));
  EXPECT_EQ(seen(hosted_crawl_status(*server_, request(9), {id})),
            fmt::format(R"({{"error":null,"finished_at":"2026-01-02T03:14:05.123456+00:00","job_id":"{}",)"
                        R"("max_pages":40,"pages_crawled":38,"queued_at":"2026-01-02T03:04:05+00:00",)"
                        R"("session_id":"s-9","started_at":"2026-01-02T03:04:05.250+00:00","state":"finished"}})",
                        id));
  ASSERT_TRUE(conn().execute("UPDATE jobs SET state = 'failed', error = 'the site went away' WHERE job_id = $1",
                             {platform::PgParam::text(id)}));
  EXPECT_EQ(json_of(hosted_crawl_status(*server_, request(9), {id}))["error"], "the site went away");

  struct Unknown {
    std::string job_id;
  };
  // An empty id, the real id with a space in front, and a well-formed id that does not exist. The
  // second shows that ids are compared as given, without trimming, and the message quotes them
  // just so.
  for (const Unknown& u : {Unknown{""}, Unknown{" " + id}, Unknown{"job-000000000000"}}) {
    SCOPED_TRACE(u.job_id);
    EXPECT_EQ(json_of(hosted_crawl_status(*server_, request(9), {u.job_id})),
              (json{{"error", "unknown_job"},
                    {"message", "No job '" + u.job_id +
                                    "' for this account. Job ids come from start_crawl; call list_crawls to find "
                                    "finished crawls."}}));
  }

  const HostedMcpServer dead = dead_server();
  LogCapture logs(LogLevel::info);
  EXPECT_EQ(seen(hosted_crawl_status(dead, request(9), {id})),
            R"({"error":"database_error","message":"The job could not be read; try again shortly."})");
  // The failed read costs one error line; the call's tool_call event is written on its own
  // thread and, with the database down, adds its warn line whenever that thread gets to it.
  const auto starts_with = [](const seo_analyzer::LogEntry& e, std::string_view prefix) {
    return e.message.rfind(prefix, 0) == 0;
  };
  std::vector<seo_analyzer::LogEntry> lines;
  // Waits up to 20 s for the event line, polling every 20 ms. The loop stops there because the
  // failed read was logged before the call returned.
  for (const auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    lines = logs.entries_for(std::string(kHostedServerTarget));
    if (std::any_of(lines.begin(), lines.end(), [&](const auto& e) { return starts_with(e, "event tool_call"); })) break;
  }
  std::string seen_lines;
  for (const auto& line : lines) seen_lines += line.message + "\n";
  ASSERT_EQ(lines.size(), 2u) << seen_lines;
  const auto failed_read = std::find_if(lines.begin(), lines.end(), [&](const auto& e) { return e.level == LogLevel::error; });
  ASSERT_NE(failed_read, lines.end()) << seen_lines;
  EXPECT_TRUE(starts_with(*failed_read, "crawl_status: ")) << seen_lines;
  // The two lines can come in either order, so this takes whichever one is not the failed read.
  const auto event_line = lines[failed_read == lines.begin() ? 1 : 0];
  EXPECT_EQ(event_line.level, LogLevel::warn);
  EXPECT_TRUE(starts_with(event_line, "event tool_call not recorded: ")) << seen_lines;
}

TEST_F(HostedTools, TheRateLimitIsOneBudgetPerAccount) {
  // Twenty calls of one tool and ten of another use up the thirty together; a budget per tool
  // would still have room for check_page below. search_docs needs no scope, so these calls get
  // through without one.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(json_of(call("search_docs", request(12, kNoScope))).contains("error"));
  // Empty URL lists are refused after the gate, so they count too.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(json_of(call("serp_preview", request(12)))["error"], "invalid_argument");
  const json limited = json_of(call("check_page", request(12)));
  EXPECT_EQ(limited["error"], "rate_limited");
  EXPECT_EQ(limited["message"].get<std::string>().rfind("check_page is limited to 30 calls a minute", 0), 0u);
  // The oldest call leaves the window 60 s after it was made, so the wait is 60 s less the time
  // the test has spent so far. The lower bound allows for 15 s on a slow machine.
  EXPECT_GE(limited["retry_after_seconds"].get<int>(), 45);  // the calls above took a moment of real time
  EXPECT_LE(limited["retry_after_seconds"].get<int>(), 60);
  EXPECT_EQ(json_of(call("serp_preview", request(12)))["error"], "rate_limited");
  // Another account is not affected; the window slides.
  EXPECT_EQ(json_of(call("check_page", request(13)))["error"], "not_available_hosted");
  // One second more than the window, which drops all the earlier calls of account 12 from it.
  advance(61s);
  EXPECT_EQ(json_of(call("check_page", request(12)))["error"], "not_available_hosted");
  // Reading tools have no limit.
  EXPECT_NE(json_of(call("list_crawls", request(12))).value("error", ""), "rate_limited");
}

TEST_F(HostedTools, CheckPageRefusesInItsOrderAndStoresIntoTheAccountsDatabase) {
  block_host("blocked.test", "");
  const HostedMcpServer& s = *server_;
  // The calls up to the deny list each get one check further than the one before: read-only scope,
  // then spa with the right scope, then a denied host without spa.
  EXPECT_EQ(json_of(hosted_check_page(s, request(14, kReadOnly), {"http://site.test/", true}))["error"],
            "insufficient_scope");
  EXPECT_EQ(json_of(hosted_check_page(s, request(14), {"http://site.test/", true})),
            (json{{"error", "not_available_hosted"},
                  {"message", "JavaScript rendering is not available on the hosted connector. Audit the page without "
                              "spa, or use the pelto CLI locally with --spa."}}));
  EXPECT_EQ(json_of(hosted_check_page(s, request(14), {"http://blocked.test/", false}))["error"], "blocked_target");
  EXPECT_FALSE(std::filesystem::exists(account_db(14)));  // nothing crawled for a refused target

  // A real one-page crawl of a site on 127.0.0.1, reached under a name of the table resolver.
  corvane::test::HttpTestServer site;
  site.server().Get("/", [](const httplib::Request& req, httplib::Response& res) {
    EXPECT_EQ(req.get_header_value("User-Agent"), hosted_user_agent());
    res.set_content("<!DOCTYPE html><html lang=\"en\"><head><title>Hosted check</title></head><body><h1>Hi</h1>"
                    "<p>Some words on the page.</p></body></html>",
                    "text/html");
  });
  // Every guarded client of the run, the robots.txt one included, uses the table.
  crawl_logic::RunCrawlOptions options;
  const seo_analyzer::GuardedResolver resolver = test::table_resolver(lookups_, true);
  // The crawl's own clients take the resolver from this field, while the robots.txt client is
  // built separately and gets the table through the function below.
  options.guarded_resolver = resolver;
  options.robots_client = [resolver](const std::string& ua, bool) -> std::optional<platform::HttpClient> {
    platform::HttpClientConfig cfg;
    cfg.user_agent = ua;
    cfg.redirect = seo_analyzer::guarded_redirect_policy();
    // Builds the client with the same guard as the crawl. If it cannot be built the function gives
    // no client, and the check on robots_asked further down would fail.
    auto client = platform::HttpClient::build(seo_analyzer::apply_guarded_resolver(cfg, true, resolver));
    return client ? std::optional<platform::HttpClient>(std::move(*client)) : std::nullopt;
  };
  std::atomic<bool> robots_asked{false};
  site.server().Get("/robots.txt", [&robots_asked](const httplib::Request&, httplib::Response& res) {
    robots_asked = true;
    res.set_content("User-agent: *\nAllow: /\n", "text/plain");
  });
  ASSERT_TRUE(site.start());
  // Stands in front of the real crawl: it first checks that the tool asked for the guard, no
  // external links and two requests at a time, then runs the crawl with the options above, so
  // sessions and pages are really stored.
  server_->state.run_crawl = [options](const seo_analyzer::CrawlConfig& settings, const std::optional<std::string>& job) {
    EXPECT_TRUE(settings.network_guard);
    EXPECT_TRUE(settings.disable_external_links);
    EXPECT_EQ(settings.concurrent_requests, 2u);
    return crawl_logic::run_crawl(settings, job, options);
  };
  const std::string url = site.url_with_host(test::kSiteHost, "/");
  const json checked = json_of(hosted_check_page(*server_, request(14), {url, false}));
  ASSERT_TRUE(checked.contains("session_id")) << checked.dump();
  EXPECT_EQ(checked["url"], url);
  EXPECT_TRUE(robots_asked);
  auto db = seo_analyzer::storage::open_crawl_database(account_db(14));
  ASSERT_TRUE(db);
  auto sessions = seo_analyzer::storage::list_crawl_sessions(*db);
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  // The session named in the reply is the one stored in the account's own file, so a later report
  // can find it there.
  EXPECT_EQ(sessions->front().crawl_session_id, checked["session_id"]);
  // check_page marks its new session as read itself, without a separate reading call.
  EXPECT_EQ(count(fmt::format("SELECT count(*) FROM session_reads WHERE account_id = 14 AND session_id = '{}'",
                              checked["session_id"].get<std::string>())),
            1);
}

TEST_F(HostedTools, ReadingToolsMarkTheSessionsTheyRead) {
  const std::string db = account_db(15);
  test::store_session(db, "s-old", "2026-01-01T00:00:00+00:00", "http://127.0.0.1/p", {"meta.title_missing"});
  test::store_session(db, "s-new", "2026-01-02T00:00:00+00:00", "http://127.0.0.1/p", {});
  const HostedMcpServer& s = *server_;
  // Lists which sessions of account 15 are marked. The tests below delete the marks between calls,
  // so each list shows the effect of a single call.
  const auto reads = [&] {
    auto r = conn().execute("SELECT session_id FROM session_reads WHERE account_id = 15 ORDER BY session_id");
    std::vector<std::string> out;
    for (std::size_t i = 0; r && i < r->rows(); ++i) out.push_back(r->row(i).text(0));
    return out;
  };
  EXPECT_EQ(json_of(hosted_page_report(s, request(15), {std::nullopt, "http://127.0.0.1/missing"}))["error"],
            "unknown_page");
  // s-old exists, but as the comparison failed on s-gone neither of the two is marked.
  EXPECT_EQ(json_of(hosted_compare_crawls(s, request(15), {"s-old", "s-gone"}))["error"], "unknown_session");
  EXPECT_TRUE(reads().empty());

  // Without a session id the local body picks the newest, and that is the one marked.
  EXPECT_EQ(json_of(hosted_query_issues(s, request(15), {}))["session_id"], "s-new");
  EXPECT_EQ(reads(), (std::vector<std::string>{"s-new"}));
  // Without this the mark of s-new would still be there and hide which session the next call
  // marks.
  ASSERT_TRUE(conn().execute("DELETE FROM session_reads"));
  advance(60s);  // this process writes a read at most once a minute
  EXPECT_EQ(json_of(hosted_page_report(s, request(15), {"s-old", "http://127.0.0.1/p"}))["session_id"], "s-old");
  EXPECT_EQ(reads(), (std::vector<std::string>{"s-old"}));
  ASSERT_TRUE(conn().execute("DELETE FROM session_reads"));
  advance(60s);
  EXPECT_FALSE(json_of(hosted_compare_crawls(s, request(15), {"s-old", "s-new"})).contains("error"));
  // A comparison reads both of its sessions, so both are marked; the query orders them by name,
  // not by age.
  EXPECT_EQ(reads(), (std::vector<std::string>{"s-new", "s-old"}));

  // An account without crawls: the local error names the account's database, no path.
  EXPECT_EQ(json_of(hosted_issues_summary(s, request(16), {})),
            (json{{"error", "unknown_session"},
                  {"message", "No crawls have been recorded in your account's crawl database yet. Run start_crawl "
                              "first, or use check_page for a single URL."}}));
}

TEST_F(HostedTools, SerpPreviewChecksEveryUrlBeforeAnythingIsFetched) {
  const HostedMcpServer& s = *server_;
  // One more than the 50 allowed. The list is refused as a whole, and the zero lookups below show
  // that the length is checked before any address.
  std::vector<std::string> urls(51, "http://site.test/");
  EXPECT_EQ(json_of(hosted_serp_preview(s, request(17), {urls, std::nullopt})),
            (json{{"error", "invalid_argument"},
                  {"message", "51 URLs requested; at most 50 may be previewed per call. Split the list."}}));
  EXPECT_EQ(lookups_->load(), 0);

  // Positions 2 and 4 are refused; 4 answers at once, 2 only after its lookup times out.
  urls = {"http://site.test/", "http://site.test/a", "http://slow.test/", "http://site.test/b", "http://10.0.0.5/"};
  // The refusal named is the first in the order of the list, not the first to be known: the
  // private address at the end is refused at once, but the reply still waits for slow.test.
  EXPECT_EQ(json_of(hosted_serp_preview(s, request(17), {urls, std::nullopt}))["message"],
            "'slow.test' could not be resolved");

  // Fifty URLs proceed to the local body, at most ten checks at a time.
  auto in_flight = std::make_shared<std::atomic<int>>(0);
  // Holds the largest number of lookups seen in flight at the same time.
  auto most = std::make_shared<std::atomic<int>>(0);
  seo_analyzer::GuardedResolver counting = test::table_resolver(lookups_, true);
  // The capture copies the table's lookup before this assignment replaces it, so inner is the
  // original function and the wrapper does not call itself.
  counting.lookup = std::make_shared<const seo_analyzer::LookupFn>(
      [in_flight, most, inner = counting.lookup](const std::string& host, std::uint16_t port) {
        const int now = ++*in_flight;
        // Raises the maximum without a lock. When another thread changed it in between, the
        // exchange fails and loads the new value into seen_most. The loop ends once the exchange
        // succeeds or the stored value is at least now: with now at 4 and a stored 6 nothing is
        // written.
        for (int seen_most = most->load(); now > seen_most && !most->compare_exchange_weak(seen_most, now);) {
        }
        // Until two checks have overlapped, each waits for another (within the checks' time
        // limit), so a loaded machine that starts the pool's threads late still shows them.
        for (const auto until = std::chrono::steady_clock::now() + 3s;
             most->load() < 2 && std::chrono::steady_clock::now() < until;) {
          std::this_thread::sleep_for(1ms);
        }
        // Holds each lookup a little longer so that the checks overlap; with a limit above ten,
        // the maximum would have a chance to show it.
        std::this_thread::sleep_for(20ms);
        auto answer = (*inner)(host, port);
        --*in_flight;
        return answer;
      });
  server_->state.resolver = counting;
  // The local body would fetch the pages; here it only shows what it was given.
  server_->state.serp_body = [](const mcp::LocalMcpServer& tools, const mcp::SerpPreviewParams& p) {
    return platform::to_compact(json{{"db", tools.db_label}, {"engine", p.engine.value_or("")}, {"urls", p.urls}});
  };
  urls.clear();
  // Numbered downwards from 49 to 0, so any sorting on the way would change the list. The capital
  // in the host shows that the tool body gets the addresses as they were given and not in their
  // normalised form.
  for (int i = 0; i < 50; ++i) urls.push_back(fmt::format("http://Site.test/{}", 49 - i));
  EXPECT_EQ(json_of(hosted_serp_preview(s, request(18), {urls, "bing"})),
            (json{{"db", "your account's crawl database"}, {"engine", "bing"}, {"urls", urls}}));
  EXPECT_LE(most->load(), 10);
  // At least two checks overlapped; without this the upper bound would also hold for checks made
  // one after another.
  EXPECT_GT(most->load(), 1);

  // All URLs pass but the account's directory cannot be made.
  std::filesystem::create_directories(server_->state.data_dir());
  // A plain file where the account's directory belongs makes the creation fail. The address passes
  // its checks first, so the error can only come from the database step.
  std::ofstream(server_->state.data_dir() / "19") << "x";
  EXPECT_EQ(json_of(hosted_serp_preview(s, request(19), {{"http://site.test/"}, std::nullopt})),
            (json{{"error", "database_error"}, {"message", "The account's crawl database could not be opened."}}));
}

// On the connector's pool serp_preview and start_crawl wait on no thread of their caller:
// the URL checks run on the shared check threads, the fetches on the shared client, and
// the rest in jobs given to the resume function; the reply is the blocking body's.
TEST_F(HostedTools, CallsByCallbackWaitOnNoThreadOfTheCaller) {
  corvane::test::HttpTestServer site;
  site.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><html><head><title>Held page</title></head><body>x</body></html>", "text/html");
  });
  ASSERT_TRUE(site.start());
  // Lookups of held.test wait until the test lets them go, within the checks' 5-s limit.
  auto gate = std::make_shared<std::promise<void>>();
  // A shared future, because the lookups of both calls wait for the same release.
  std::shared_future<void> released = gate->get_future().share();
  // The old lookup is captured before the field is replaced. The bounded wait lets the lookup
  // threads end even if the test stops before opening the gate.
  server_->state.resolver.lookup = std::make_shared<const seo_analyzer::LookupFn>(
      [inner = server_->state.resolver.lookup, released](const std::string& host, std::uint16_t port) {
        if (host == "held.test") released.wait_for(10s);
        return (*inner)(host, port);
      });
  auto resumed = std::make_shared<std::atomic<int>>(0);
  ToolRequestContext req = request(30);
  // Plays the part of the connector's pool: each job handed over is counted and run on a thread of
  // its own, so the test thread never has to run one.
  req.http->resume = [resumed](std::function<void()> job) {
    ++*resumed;
    std::thread(std::move(job)).detach();
  };
  const std::string url = site.url_with_host("held.test", "/");
  std::promise<std::string> answer, queued;
  auto future = answer.get_future();
  auto queued_future = queued.get_future();
  // The fixture owns the server, so this pointer deletes nothing. The calls have to be finished
  // before the fixture goes, which the waits below make sure of.
  const std::shared_ptr<const HostedMcpServer> server(&*server_, [](const HostedMcpServer*) {});
  hosted_serp_preview_async(server, req, {{url}, std::nullopt}, [&answer](std::string reply) { answer.set_value(reply); });
  // start_crawl's URL check waits the same way.
  ToolRequestContext crawl_req = request(31);
  crawl_req.http->resume = req.http->resume;
  hosted_start_crawl_async(server, crawl_req, {url, {}, false, {}}, [&queued](std::string reply) { queued.set_value(reply); });
  // Asked with no wait while the gate is still shut: a body that blocked its caller would not have
  // returned to this line before its lookup ended.
  EXPECT_EQ(future.wait_for(0s), std::future_status::timeout) << "the call waited for its URL check";
  EXPECT_EQ(queued_future.wait_for(0s), std::future_status::timeout) << "start_crawl waited for its URL check";
  // The job row may only be written once the address has passed, so nothing is queued while the
  // gate is shut.
  EXPECT_EQ(jobs(), 0);
  // Lets both lookups go on. This has to happen within the 5 s of the checks, or the addresses
  // would be refused as not resolved.
  gate->set_value();
  ASSERT_EQ(queued_future.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(json_of(queued_future.get()).value("state", ""), "queued");
  EXPECT_EQ(jobs(), 1);
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  json got = json_of(future.get());
  ASSERT_EQ(got.value("count", 0), 1) << got;
  EXPECT_EQ(got["previews"][0].value("title", ""), "Held page");
  EXPECT_GE(resumed->load(), 2) << "after the checks and for the preview";

  // The blocking body, its fetches resolving through the same table.
  server_->state.serp_body = [resolver = server_->state.resolver](const mcp::LocalMcpServer& tools,
                                                                  const mcp::SerpPreviewParams& p) {
    seo_analyzer::CrawlConfig settings = mcp::serp_tool_settings(tools, p);
    // The default blocking body would resolve through the system, which does not know held.test.
    // Its client is therefore built with the fixture's resolver, and the rest follows the same
    // steps: settings, context, analysis, reply.
    auto client = platform::HttpClient::build(seo_analyzer::apply_guarded_resolver(
        seo_analyzer::crawler::preview_client_config(settings), true, resolver));
    auto context = std::make_shared<const seo_analyzer::SerpContext>(seo_analyzer::SerpContext{
        std::make_shared<const seo_analyzer::CrawlConfig>(std::move(settings)), std::move(*client)});
    return mcp::serp_preview_reply(mcp::serp_engine_name(p), seo_analyzer::analyze_serp_urls(context, p.urls));
  };
  json want = json_of(hosted_serp_preview(*server_, request(30), {{url}, std::nullopt}));
  ASSERT_EQ(want.value("count", 0), 1) << want;
  // The two previews are made at different moments, so the time stamp is the one member that may
  // differ.
  for (json* reply : {&got, &want}) (*reply)["previews"][0].erase("timestamp");
  EXPECT_EQ(got, want);
}

// The page bodies of many accounts' serp_preview calls are drawn from the process's
// budget: at most its total is held at once, the pages past it wait (none fails), and
// every byte comes back. A call whose client went away stops: no further fetch, its
// bytes back at once, a cancelled answer with its tool_call event.
TEST_F(HostedTools, PageBodiesOfManyAccountsStayWithinTheBudgetAndAGoneCallStops) {
  constexpr std::size_t kMiB = 1024 * 1024;
  // A little over 4 MiB with the markup, so a budget of 24 MiB has no room for more than five
  // whole pages at once.
  const std::string page =
      "<!doctype html><html><head><title>Large page</title></head><body>" + std::string(4 * kMiB, 'x') + "</body></html>";
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  corvane::test::HttpTestServer site;
  // Each running request holds a thread of the test server. 48 are enough for the 24 fetches that
  // can be under way, so it is the budget and not the server that holds them back.
  site.server().new_task_queue = [] { return new httplib::ThreadPool(48); };
  site.server().Get(R"(/big/\d+)", [&page](const httplib::Request&, httplib::Response& res) {
    res.set_content(page, "text/html");
  });
  // 1 MiB of a page, then nothing until the test lets it go.
  std::atomic<int> drips{0};
  site.server().Get(R"(/drip/\d+)", [&, released](const httplib::Request&, httplib::Response& res) {
    ++drips;
    // The server calls this repeatedly. The first call sends the opening megabyte; the second
    // waits for the release and then ends the body. The flag lives in the closure, which is why it
    // has to be mutable.
    res.set_chunked_content_provider("text/html", [&, released, sent = false](std::size_t, httplib::DataSink& sink) mutable {
      if (!sent) {
        sent = true;
        const std::string head = "<!doctype html><html><head><title>Drip</title></head><body>" + std::string(kMiB, 'y');
        return sink.write(head.data(), head.size());
      }
      // Bounded, so a server thread gets free even when the test stops before the release.
      released.wait_for(30s);
      sink.done();
      return true;
    });
  });
  ASSERT_TRUE(site.start());
  auto budget = platform::BodyBudget::make(24 * kMiB, platform::kDefaultMaxBodyBytes);
  server_->state.body_budget = budget;
  const std::shared_ptr<const HostedMcpServer> server(&*server_, [](const HostedMcpServer*) {});
  // Starts one call for an account with its own stop token. The promise is taken by reference and
  // filled from another thread, so it has to live until its answer has been waited for.
  const auto call_of = [&](std::int64_t account, std::vector<std::string> urls, std::stop_token gone,
                           std::promise<std::string>& answer) {
    ToolRequestContext req = request(account);
    req.http->resume = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
    req.http->gone = gone;
    hosted_serp_preview_async(server, req, {std::move(urls), std::nullopt},
                              [&answer](std::string reply) { answer.set_value(std::move(reply)); });
  };

  // 6 accounts x 2 calls x 4 pages of 4 MiB: 24 fetches in flight would hold 96 MiB.
  std::vector<std::promise<std::string>> answers(12);
  for (int i = 0; i < 12; ++i) {
    std::vector<std::string> urls;
    for (int u = 0; u < 4; ++u) urls.push_back(site.url_with_host("site.test", fmt::format("/big/{}", i * 4 + u)));
    // Two calls in a row share an account: call 5 belongs to account 42 and asks for pages 20 to
    // 23. The token is empty, so these calls cannot be cancelled.
    call_of(40 + i / 2, urls, {}, answers[static_cast<std::size_t>(i)]);
  }
  for (auto& a : answers) {
    auto f = a.get_future();
    ASSERT_EQ(f.wait_for(120s), std::future_status::ready);
    const json got = json_of(f.get());
    // Four previews in each reply: a page that found the budget full was delayed, not dropped.
    EXPECT_EQ(got.value("count", 0), 4) << got.dump().substr(0, 300);
  }
  EXPECT_LE(budget->stats().peak, 24 * kMiB);
  // The lower bound guards the check above it, which would also hold if the pages were never
  // counted.
  EXPECT_GE(budget->stats().peak, 8 * kMiB) << "the pages were not drawn from the budget";
  // Any byte not given back would stay missing for all later calls, since the budget is shared by
  // all accounts.
  EXPECT_EQ(budget->stats().held, 0u);

  // One account's call of 4 dripping pages (2 fetched at a time) whose client goes.
  std::stop_source gone;
  std::promise<std::string> stopped;
  std::vector<std::string> drip_urls;
  for (int u = 0; u < 4; ++u) drip_urls.push_back(site.url_with_host("site.test", fmt::format("/drip/{}", u)));
  // Account 60 made no other call, so what the budget holds under its id belongs to this call
  // alone.
  call_of(60, drip_urls, gone.get_token(), stopped);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Both fetches under way: one fetch's growing hold alone can pass 2 MiB before the
  // second request reaches the server on a loaded machine.
  while ((budget->held_by("60") < 2 * kMiB || drips.load() < 2) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_GE(budget->held_by("60"), 2 * kMiB);
  // Each of the two fetches holds its first megabyte and waits for more, so the other two pages of
  // the call have not been asked for.
  EXPECT_EQ(drips.load(), 2);
  const auto asked = std::chrono::steady_clock::now();
  gone.request_stop();
  auto f = stopped.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  // The server would hold the pages for up to 30 s, so an answer within 5 s means that the running
  // fetches were broken off and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  EXPECT_EQ(json_of(f.get()).value("error", ""), "cancelled");
  // The bytes are already back when the answer arrives, although the server has not ended its two
  // pages yet.
  EXPECT_EQ(budget->held_by("60"), 0u);
  std::this_thread::sleep_for(1500ms);  // past the 500-ms pause before a next fetch
  EXPECT_EQ(drips.load(), 2) << "a fetch started after the client went away";
  bool recorded = false;
  for (const auto& line : observations()) {
    const json j = json::parse(line, nullptr, false);
    recorded = recorded || (j.value("account_id", 0) == 60 && j.value("tool", "") == "serp_preview" &&
                            j.value("error", "") == "cancelled");
  }
  EXPECT_TRUE(recorded) << "the stopped call left no tool_call line";
  // Lets the waiting handlers end, so the test server can shut down without sitting out their 30
  // s.
  release->set_value();
}

TEST_F(HostedTools, WithPostgresDownCrawlsAreRefusedAndReadsStillAnswer) {
  const HostedMcpServer dead = dead_server();
  // Written through the fixture, whose database still works. The dead server shares the data
  // directory, so it finds this session in the account's file.
  test::store_session(account_db(20), "s-1", "2026-01-01T00:00:00+00:00", "http://127.0.0.1/p", {});
  const std::string deny_list_down =
      R"({"error":"database_error","message":"The connector could not check the deny list; try again shortly."})";
  // Without the deny list nobody can tell whether the owner of a site has objected, so both
  // crawling tools refuse instead of going ahead.
  EXPECT_EQ(seen(hosted_start_crawl(dead, request(20), {"http://site.test/", std::nullopt, false, std::nullopt})), deny_list_down);
  EXPECT_EQ(seen(hosted_check_page(dead, request(20), {"http://site.test/", false})), deny_list_down);

  LogCapture logs(LogLevel::info);
  // Reports come from the account's own file and need no PostgreSQL. Only the read mark is lost,
  // which costs a log line and not the reply.
  EXPECT_EQ(json_of(hosted_page_report(dead, request(20), {std::nullopt, "http://127.0.0.1/p"}))["session_id"], "s-1");
  EXPECT_EQ(json_of(hosted_list_crawls(dead, request(20)))["count"], 1);
  bool not_recorded = false;
  for (const auto& e : logs.entries_for(std::string(kHostedServerTarget)))
    not_recorded = not_recorded || e.message.rfind("session read not recorded: ", 0) == 0;
  EXPECT_TRUE(not_recorded);
}

}  // namespace
}  // namespace corvane::cli::hosted
