// Background crawl jobs: a real crawl run as a job to its outcome, the limit of three
// running jobs shared by every server object on one database, heartbeats, stale jobs
// (their heartbeat set more than 30 s into the past) marked failed by a status read and
// at start-up, and the error codes of start_crawl and crawl_status.
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/mcp/jobs.hpp"
#include "cli/mcp/router.hpp"
#include "crawl_logic/run_crawl.hpp"
#include "mcp_helpers.hpp"
#include "platform/time.hpp"
#include "seo_analyzer/log.hpp"
#include "seo_analyzer/storage/jobs.hpp"
#include "seo_analyzer/storage/sessions.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace corvane::cli::mcp;
using nlohmann::json;
namespace pm = corvane::platform::mcp;
namespace storage = corvane::seo_analyzer::storage;

class McpJobs : public test::ToolTest {
 protected:
  void SetUp() override {
    server_ = make_server(std::chrono::milliseconds(20));
  }
  void TearDown() override {
    site_.release();
    // Every job of the test ends before the site and the directory go.
    wait_until([&] { return count_running() == 0; });
  }

  ServerRef make_server(std::chrono::milliseconds heartbeat, CrawlRunner runner = nullptr) {
    auto server = std::make_shared<LocalMcpServer>(new_local_mcp_server(db_, "en"));
    server->jobs = new_job_manager(db_, JobTimings{heartbeat, std::chrono::milliseconds(10)});
    if (runner) server->run_crawl = std::move(runner);
    return server;
  }

  json call(const ServerRef& server, const std::string& tool, const json& arguments) {
    auto outcome = call_local_tool(server, pm::ToolCall{tool, arguments});
    EXPECT_TRUE(outcome && outcome->has_value());
    if (!outcome || !outcome->has_value()) return nullptr;
    const std::string& text = (*outcome)->content.at(0).text;
    if (tool != "list_crawls") {
      EXPECT_EQ(text.find('\n'), std::string::npos) << "compact reply expected: " << text;
    }
    return json::parse(text);
  }
  json start(const ServerRef& server, const std::string& path, json extra = json::object()) {
    extra["url"] = site_.url(path);
    return call(server, "start_crawl", extra);
  }
  json status(const ServerRef& server, const std::string& job_id) {
    return call(server, "crawl_status", json{{"job_id", job_id}});
  }

  static void wait_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(done()) << "gave up waiting";
  }
  json wait_for_end(const ServerRef& server, const std::string& job_id) {
    json s;
    wait_until([&] {
      s = status(server, job_id);
      return s["state"] != "running";
    });
    return s;
  }

  storage::CrawlDatabase db() {
    auto opened = storage::open_crawl_database(db_);
    EXPECT_TRUE(opened.has_value());
    return *opened;
  }
  std::int64_t count_running() { return storage::count_running_jobs(db()).value_or(-1); }
  // Moves the job's heartbeat `seconds` into the past.
  void age_heartbeat(const std::string& job_id, int seconds) {
    const auto then = std::chrono::system_clock::now() - std::chrono::seconds(seconds);
    ASSERT_TRUE(storage::touch_job(db(), job_id, corvane::platform::format_rfc3339(then)).has_value());
  }
};

TEST_F(McpJobs, CrawlRunsToItsOutcome) {
  const json started = start(server_, "/");
  ASSERT_EQ(started["state"], "running") << started;
  const std::string id = started["job_id"];
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.rfind("job-", 0), 0u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  test::expect_golden("start_crawl.json",
                      test::replace_all(started.dump(), {{id, "JOB"}, {site_.origin(), "http://SITE"}}) + "\n");

  const json done = wait_for_end(server_, id);
  ASSERT_EQ(done["state"], "finished") << done;
  EXPECT_EQ(done["pages_crawled"], 3);
  ASSERT_TRUE(done["session_id"].is_string());
  test::expect_golden("crawl_status.json",
                      test::replace_all(done.dump(), {{id, "JOB"}, {done["session_id"].get<std::string>(), "SESSION"}}) +
                          "\n");
  // The finished crawl is an ordinary session of the database.
  const json listed = call(server_, "list_crawls", json::object());
  EXPECT_EQ(listed["crawls"][0]["session_id"], done["session_id"]);

  // max_pages is passed on as given, 0 included.
  auto row_limit = [&](const json& reply) { return reply["max_pages"]; };
  EXPECT_EQ(row_limit(start(server_, "/b", json{{"max_pages", 0}})), 0);
  EXPECT_EQ(row_limit(start(server_, "/b", json{{"max_pages", 7}, {"audit_profile", "quick"}})), 7);
}

TEST_F(McpJobs, ThreeRunningPerDatabaseAcrossServers) {
  const ServerRef other = make_server(std::chrono::milliseconds(20));
  std::vector<std::string> ids;
  for (const ServerRef& s : {server_, other, server_}) {
    const json r = start(s, "/gate/" + std::to_string(ids.size()));
    ASSERT_EQ(r["state"], "running") << r;
    ids.push_back(r["job_id"]);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // distinct start times
  }
  for (const ServerRef& s : {server_, other}) {
    const json refused = start(s, "/gate/x");
    EXPECT_EQ(refused["error"], "too_many_running_crawls");
    EXPECT_EQ(refused["limit"], 3);
    EXPECT_EQ(refused["running_job_ids"], json(ids));
    EXPECT_EQ(refused["message"], "3 crawls are already running on this database, and the limit is 3: " + ids[0] +
                                      ", " + ids[1] + ", " + ids[2] +
                                      ". Poll crawl_status for those jobs and start this crawl once one has finished.");
  }
  EXPECT_EQ(count_running(), 3);
  const json early = status(other, ids[0]);
  EXPECT_EQ(early["state"], "running");
  EXPECT_EQ(early["error"], nullptr);

  site_.release();
  for (const auto& id : ids) EXPECT_EQ(wait_for_end(server_, id)["state"], "finished");
  EXPECT_EQ(start(other, "/b")["state"], "running");
}

TEST_F(McpJobs, StaleJobsAreMarkedFailed) {
  // Rows of a process that died: running, no task behind them.
  auto dead = db();
  for (const char* id : {"job-dead00000001", "job-dead00000002", "job-dead00000003", "job-fresh0000001"}) {
    ASSERT_TRUE(storage::insert_job(dead, id, site_.url("/")).has_value());
  }
  age_heartbeat("job-dead00000001", 31);
  age_heartbeat("job-dead00000002", 31);
  age_heartbeat("job-dead00000003", 3600);
  age_heartbeat("job-fresh0000001", 29);
  EXPECT_EQ(count_running(), 1);  // only the fresh one holds a place

  const json read = status(server_, "job-dead00000001");
  EXPECT_EQ(read, (json{{"error", "the connector restarted before this crawl finished"},
                        {"job_id", "job-dead00000001"},
                        {"pages_crawled", nullptr},
                        {"session_id", nullptr},
                        {"state", "failed"}}));
  EXPECT_EQ(fail_jobs_from_previous_run(server_->jobs), 2);
  EXPECT_EQ(fail_jobs_from_previous_run(server_->jobs), 0);
  EXPECT_EQ(status(server_, "job-fresh0000001")["state"], "running");

  // Two stale places and one fresh: two new crawls start, then the limit holds.
  age_heartbeat("job-fresh0000001", 31);
  EXPECT_EQ(start(server_, "/gate/1")["state"], "running");
  EXPECT_EQ(start(server_, "/gate/2")["state"], "running");
  EXPECT_EQ(start(server_, "/gate/3")["state"], "running");
  EXPECT_EQ(start(server_, "/gate/4")["error"], "too_many_running_crawls");
  site_.release();
  ASSERT_TRUE(storage::finish_job(dead, "job-fresh0000001", "failed", std::nullopt, "test over").has_value());
}

TEST_F(McpJobs, HeartbeatKeepsAJobFreshAndAnOutcomeReplacesTheStaleMark) {
  const json started = start(server_, "/gate/a");
  const std::string id = started["job_id"];
  age_heartbeat(id, 31);
  // The heartbeat brings it back before anyone marks it.
  wait_until([&] { return count_running() == 1; });
  EXPECT_EQ(status(server_, id)["state"], "running");

  // A job whose heartbeat is slow is marked failed while its crawl still runs, and
  // takes its real outcome when the crawl ends.
  const ServerRef slow = make_server(std::chrono::milliseconds(60'000));
  const std::string late = start(slow, "/gate/b")["job_id"];
  // The job's first tick (at once) and the crawl's recording of its session both renew the
  // heartbeat; mark again should one of them come after the aging.
  json marked;
  for (int attempt = 0; attempt < 5; ++attempt) {
    age_heartbeat(late, 31);
    marked = status(slow, late);
    if (marked["state"] == "failed") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(marked["state"], "failed");
  EXPECT_EQ(marked["error"], "the connector restarted before this crawl finished");
  site_.release();
  wait_until([&] { return status(slow, late)["state"] == "finished"; });
  EXPECT_EQ(status(slow, late)["error"], nullptr);
  wait_for_end(server_, id);
}

TEST_F(McpJobs, CrawlFailuresBecomeFailedJobs) {
  struct Case {
    const char* name;
    CrawlRunner runner;
    const char* error;
  };
  const Case cases[] = {
      {"crawl_error",
       [](const auto&, const auto&) -> corvane::crawl_logic::CrawlRunResult {
         return tl::make_unexpected(corvane::crawl_logic::CrawlError{{}, "Invalid URL"});
       },
       "Invalid URL"},
      {"panic", [](const auto&, const auto&) -> corvane::crawl_logic::CrawlRunResult { throw std::runtime_error("boom"); },
       "the crawl stopped unexpectedly: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ServerRef s = make_server(std::chrono::milliseconds(20), c.runner);
    const json started = call(s, "start_crawl", json{{"url", "not a url"}});
    ASSERT_EQ(started["state"], "running");
    const json done = wait_for_end(s, started["job_id"]);
    EXPECT_EQ(done["state"], "failed");
    EXPECT_EQ(done["error"], c.error);
    EXPECT_EQ(done["pages_crawled"], nullptr);
  }
  // A job that finished without a session id keeps the one its crawl recorded.
  const ServerRef quiet = make_server(std::chrono::milliseconds(20),
                                      [](const auto&, const auto&) -> corvane::crawl_logic::CrawlRunResult {
                                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                        return std::nullopt;
                                      });
  const json started = call(quiet, "start_crawl", json{{"url", "http://127.0.0.1:9/"}});
  const std::string id = started["job_id"];
  ASSERT_TRUE(storage::set_job_session(db(), id, "s-recorded").has_value());
  const json done = wait_for_end(quiet, id);
  EXPECT_EQ(done["state"], "finished");
  EXPECT_EQ(done["session_id"], "s-recorded");
}

// was: a job whose crawl could not fetch part of the site ended "finished" like any other.
TEST_F(McpJobs, FinishedJobSaysWhichUrlsCouldNotBeFetched) {
  corvane::test::HttpTestServer cut;
  cut.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><head><title>Home</title></head><body><a href=\"/cut\">cut</a></body></html>",
                    "text/html");
  });
  // The connection closes in the middle of every answer's body.
  cut.server().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "text/html", [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
  });
  ASSERT_TRUE(cut.start());
  const ServerRef s = make_server(std::chrono::milliseconds(20), [](const auto& settings, const auto& job) {
    corvane::crawl_logic::RunCrawlOptions options;
    options.crawl.loop.backoff.first_pause = std::chrono::milliseconds(10);
    return corvane::crawl_logic::run_crawl(settings, job, options);
  });
  const json started = call(s, "start_crawl", json{{"url", cut.url("/")}});
  ASSERT_EQ(started["state"], "running") << started;
  const json done = wait_for_end(s, started["job_id"]);
  EXPECT_EQ(done["state"], "finished") << done;
  EXPECT_EQ(done["pages_crawled"], 1);
  ASSERT_TRUE(done["error"].is_string()) << done;
  const std::string note = done["error"];
  EXPECT_EQ(note.rfind("1 page stored; 1 URL could not be fetched: ", 0), 0u) << note;
  EXPECT_NE(note.find(cut.url("/cut")), std::string::npos) << note;
}

// was: a job whose start URL could not be fetched ended "finished" with no error.
TEST_F(McpJobs, UnfetchableStartUrlsFailTheJob) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(corvane::test::closed_loopback_port()) + "/";
  struct Case {
    const char* name;
    std::string url;
    std::string error;  // the beginning of the job's error
  };
  const Case cases[] = {
      {"connection_refused", refused, refused + " could not be fetched: "},
      {"ftp_scheme", "ftp://127.0.0.1:9/", "ftp://127.0.0.1:9/ could not be fetched: the crawler fetches only"},
      // The whole text ends in ".xml": sitemap mode, and the page is HTML.
      {"not_a_sitemap", site_.url("/a?as=.xml"), site_.url("/a?as=.xml") + " is not a sitemap: "},
      {"no_url", "not a url", "Invalid URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json started = call(server_, "start_crawl", json{{"url", c.url}});
    ASSERT_EQ(started["state"], "running") << started;
    const json done = wait_for_end(server_, started["job_id"]);
    EXPECT_EQ(done["state"], "failed") << done;
    ASSERT_TRUE(done["error"].is_string()) << done;
    EXPECT_EQ(done["error"].get<std::string>().rfind(c.error, 0), 0u) << done;
    EXPECT_TRUE(done["pages_crawled"].is_null() || done["pages_crawled"] == 0) << done;
  }
}

// was: a job of 120 pages stored 127. "/" links to two pages: a job of 2 stops at 2.
TEST_F(McpJobs, PageLimitBoundsTheJob) {
  const json started = start(server_, "/", json{{"max_pages", 2}});
  const json done = wait_for_end(server_, started["job_id"]);
  ASSERT_EQ(done["state"], "finished") << done;
  EXPECT_EQ(done["pages_crawled"], 2);
  const auto sessions = storage::list_crawl_sessions(db());
  ASSERT_TRUE(sessions && sessions->size() == 1u);
  EXPECT_EQ((*sessions)[0].total_pages, 2);
}

TEST_F(McpJobs, ErrorReplies) {
  EXPECT_EQ(status(server_, "job-000000000000"),
            (json{{"error", "unknown_job"},
                  {"message", "No job 'job-000000000000' in " + db_ +
                                  ". Job ids come from start_crawl in this database; call list_crawls to find "
                                  "finished crawls."}}));
  // A directory is no database: both tools report the open error, and try again next time.
  auto broken = std::make_shared<LocalMcpServer>(new_local_mcp_server(dir_.path().string(), "en"));
  const json refused = call(broken, "start_crawl", json{{"url", site_.url("/")}});
  EXPECT_EQ(refused["error"], "database_error");
  const std::string open_error = refused["message"];
  EXPECT_FALSE(open_error.empty());
  const json unread = status(broken, "job-1");
  EXPECT_EQ(unread["error"], "database_error");
  EXPECT_EQ(unread["message"], "Could not read job 'job-1' from " + dir_.path().string() + ": " + open_error);
  corvane::seo_analyzer::LogCapture log(corvane::seo_analyzer::LogLevel::warn);
  EXPECT_EQ(fail_jobs_from_previous_run(broken->jobs), 0);
  const auto lines = log.entries_for("corvane::mcp::jobs");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "could not recover stale jobs: " + open_error);
}

}  // namespace
