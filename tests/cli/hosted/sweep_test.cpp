// The retention sweep against a prepared database and data directory (test cluster, fake
// account service, real crawl database files), and the `sweep` command as a process.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/hosted/sweep.hpp"
#include "hosted_worker_helpers.hpp"
#include "seo_analyzer/log.hpp"
#include "seo_analyzer/storage/sessions.hpp"
#include "support/hosted_peers.hpp"

namespace corvane::cli::hosted {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace storage = seo_analyzer::storage;
using platform::PgParam;
using platform::SystemTime;
using seo_analyzer::LogCapture;
using seo_analyzer::LogLevel;
using testing::ChildProcess;
using testing::HostedPgTest;

constexpr auto kDay = std::chrono::hours(24);

// The clock is fixed at 2026-06-01T12:00 so that each case sits at an exact distance from it. A
// read time, when there is one, decides alone; the start counts only for a session that was never
// read.
TEST(SweepRule, SessionExpiry) {
  const SystemTime now = *platform::parse_rfc3339("2026-06-01T12:00:00+00:00");
  struct Case {
    const char* name;
    std::optional<SystemTime> last_read;
    // The start is kept as text, as the crawl database stores it, so the rule has to parse it. A
    // space in place of the T is accepted, and a text that is no time keeps the session.
    const char* start;
    std::int64_t days;
    bool expired;
  };
  // The limit is strict: a read exactly 30 days back stays, and one second more goes. For the
  // unread ones, 2026-04-01 lies 61 days before the clock and expires under 30 days, while
  // 2026-05-20 lies 12 days before and stays. Zero, negative and INT64_MAX days must all mean no
  // expiry; the last would overflow the clock's range if it were simply subtracted from now.
  const Case kCases[] = {
      {"read_exactly_r_days_ago_stays", now - 30 * kDay, "2020-01-01T00:00:00+00:00", 30, false},
      {"read_a_second_more_goes", now - 30 * kDay - 1s, "2026-06-01T00:00:00+00:00", 30, true},
      {"read_recently_stays_whatever_the_start", now - kDay, "2020-01-01T00:00:00+00:00", 30, false},
      {"never_read_old_start_goes", std::nullopt, "2026-04-01T12:00:00+00:00", 30, true},
      {"never_read_space_for_t", std::nullopt, "2026-04-01 12:00:00+00:00", 30, true},
      {"never_read_recent_start_stays", std::nullopt, "2026-05-20T12:00:00+00:00", 30, false},
      {"start_not_a_time_stays", std::nullopt, "yesterday", 30, false},
      {"read_in_the_future_stays", now + kDay, "2020-01-01T00:00:00+00:00", 1, false},
      {"zero_days_never", std::nullopt, "2020-01-01T00:00:00+00:00", 0, false},
      {"negative_days_never", std::nullopt, "2020-01-01T00:00:00+00:00", -5, false},
      {"days_beyond_the_clock_never", std::nullopt, "2020-01-01T00:00:00+00:00", INT64_MAX, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(session_expired(c.last_read, c.start, c.days, now), c.expired);
  }
}

// Builds a data directory with one subdirectory per account id, each holding a crawl.db, next to
// the PostgreSQL tables of the base fixture and a fake account service. Tests fill these three
// places and then call sweep(), which judges all ages against the one fixed now_.
class Sweep : public HostedPgTest {
 protected:
  void SetUp() override {
    HostedPgTest::SetUp();
    // A skip or a fatal failure in the base set-up only returns from that function, so it has to
    // be asked for here before the rest builds on it.
    if (IsSkipped() || HasFatalFailure()) return;
    data_ = dir_.path() / "data";
    fs::create_directories(data_);
    // Six pauses allow seven attempts at an account that keeps failing; at 1 ms each the retries
    // cost the test no noticeable time.
    options_.resolve.pauses.assign(6, 1ms);
  }

  // A crawl database for the account with sessions started the given days before now.
  void sessions(std::int64_t account, const std::vector<std::pair<std::string, std::string>>& id_and_start) {
    fs::create_directories(data_ / std::to_string(account));
    auto db = storage::open_crawl_database(data_ / std::to_string(account) / "crawl.db");
    // A failed ASSERT leaves only this helper, not the test that called it; the test then runs on
    // and fails at its own checks.
    ASSERT_TRUE(db);
    for (const auto& [id, start] : id_and_start) {
      auto row = storage::new_crawl_session_row(id, "http://site.test/", "26.11.18", "{}");
      // The start is overwritten after the row is built, so a test can give any age, or a text
      // that is not a time at all.
      row.start_time = start;
      ASSERT_TRUE(storage::insert_crawl_session(*db, row));
    }
  }
  // Counts from now_, the same instant that sweep() passes on, so an age of 40 days is exactly 40
  // days however long the test takes.
  std::string days_ago(int d) const { return platform::format_rfc3339(now_ - d * kDay); }
  void read_mark(std::int64_t account, const std::string& session, SystemTime at) {
    exec("INSERT INTO session_reads (account_id, session_id, last_read_at) VALUES ($1, $2, $3)",
         {PgParam::bigint(account), PgParam::text(session), PgParam::timestamptz(at)});
  }
  // Session ids in sorted order, so that tests can compare whole lists. A database that cannot be
  // opened or read gives an empty list as well, which is why the tests expect non-empty lists from
  // it.
  std::vector<std::string> stored_sessions(std::int64_t account) {
    auto db = storage::open_crawl_database(data_ / std::to_string(account) / "crawl.db");
    std::vector<std::string> out;
    if (!db) return out;
    const auto sessions = storage::list_crawl_sessions(*db);
    if (!sessions) return out;
    for (const auto& s : *sessions) out.push_back(s.crawl_session_id);
    std::sort(out.begin(), out.end());
    return out;
  }
  SweepReport sweep(bool dry_run) {
    return run_sweep(data_, *pool_, new_account_client(service_.base(), "sk-test-sweep"), now_, dry_run, options_);
  }

  test::AccountServiceModel service_;
  fs::path data_;
  // Whole seconds, so that no fraction is lost when the time goes through RFC 3339 text or a
  // database column and is compared again.
  SystemTime now_ = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  SweepOptions options_;
};

// One deployment holding each deletion and its near miss: an event older than 180 days
// the forwarder has not passed yet, a session read yesterday, a deleted account with a
// running job; and the entries the walk passes over.
TEST_F(Sweep, DryRunCountsWhatTheRealRunDeletes) {
  service_.set_account(10, 30);
  // With 30 days of retention two of these five go: old, 40 days old and never read, and old_read,
  // whose last read is 31 days back. The other three stay because of a read yesterday, a start
  // yesterday, and a start that cannot be parsed.
  sessions(10, {{"old", days_ago(40)}, {"old_read", days_ago(50)}, {"read_yesterday", days_ago(40)},
                {"recent", days_ago(1)}, {"bad_time", "not a time"}});
  read_mark(10, "old_read", now_ - 31 * kDay);
  read_mark(10, "read_yesterday", now_ - kDay);
  service_.set_account(11, 30);  // live, a crawl queued
  // At 90 days this session is well past the retention of 30, so the queued job alone keeps it.
  sessions(11, {{"old11", days_ago(90)}});
  insert_job("j11", 11, "http://site.test/", "queued");
  insert_job("j12a", 12, "http://site.test/", "finished");  // gone, nothing active
  insert_job("j12b", 12, "http://site.test/", "failed");
  read_mark(12, "s12", now_);
  // Only a day old, yet it goes with the account's directory. It is not counted among the deleted
  // sessions, which stay at the two of account 10.
  sessions(12, {{"s12", days_ago(1)}});
  insert_job("j13", 13, "http://site.test/", "running");  // gone, a crawl running
  sessions(13, {{"s13", days_ago(100)}});
  service_.set_account(14, 0);  // no retention given
  sessions(14, {{"s14", days_ago(100)}});
  service_.set_account(15, 30);  // live, never crawled
  fs::create_directories(data_ / "15");
  fs::create_directories(data_ / "abc");
  std::ofstream(data_ / "42") << "not a directory";
  // A link named like an account id. If the walk followed it, the sessions of account 10 would be
  // visited a second time under account 43.
  fs::create_directory_symlink(data_ / "10", data_ / "43");
  for (int i = 0; i < 4; ++i)
    exec("INSERT INTO events (at, kind) VALUES ($1, 'tool_call')", {PgParam::timestamptz(now_ - 200 * kDay)});
  exec("INSERT INTO events (at, kind) VALUES ($1, 'tool_call')", {PgParam::timestamptz(now_ - kDay)});
  exec("INSERT INTO forward_state (key, last_id) VALUES ('events', (SELECT min(id) + 2 FROM events))");

  // Six accounts seen (10 to 15; abc, 42 and 43 do not count), two sessions deleted, one directory
  // removed, two job rows and one read row of account 12, three events, three accounts skipped
  // (11, 13 and 14) and no failure. Three of the four old events count because the forwarder's
  // mark stands at the third id. Account 15 is seen but adds to no other number.
  const SweepReport expected{6, 2, 1, 2, 1, 3, 3, 0};
  LogCapture logs(LogLevel::info);
  EXPECT_EQ(sweep(true), expected);
  // Nothing deleted by the dry run, every check made.
  EXPECT_EQ(scalar("SELECT count(*) FROM events"), 5);
  EXPECT_EQ(stored_sessions(10).size(), 5u);
  EXPECT_TRUE(fs::exists(data_ / "12" / "crawl.db"));
  EXPECT_EQ(scalar("SELECT count(*) FROM jobs WHERE account_id = 12"), 2);
  std::vector<std::string> said;
  for (const auto& e : logs.entries_for(kSweepTarget)) said.push_back(e.message);
  const std::vector<std::string> kSaid = {"account 11 not swept: a crawl is active",
                                          "account 12 is gone; removing its data",
                                          "account 12: would delete 2 job rows and 1 read records",
                                          "account 13 is gone but a crawl is active; data kept",
                                          "account 14 not swept: the service gave no retention"};
  for (const auto& line : kSaid) EXPECT_NE(std::find(said.begin(), said.end(), line), said.end()) << line;
  // Together with the search above, the equal size shows that nothing else was logged: accounts 10
  // and 15 pass without a line.
  EXPECT_EQ(said.size(), kSaid.size());

  logs.clear();
  // The same report as the dry run is the point of the test: the counts announced beforehand are
  // the counts of the real deletion. It also needs the dry run to have left everything in place.
  EXPECT_EQ(sweep(false), expected);
  EXPECT_EQ(stored_sessions(10), (std::vector<std::string>{"bad_time", "read_yesterday", "recent"}));
  EXPECT_EQ(stored_sessions(11), std::vector<std::string>{"old11"});
  EXPECT_EQ(stored_sessions(14), std::vector<std::string>{"s14"});
  EXPECT_EQ(scalar("SELECT count(*) FROM session_reads WHERE account_id = 10"), 1);  // old_read's went with it
  EXPECT_FALSE(fs::exists(data_ / "12"));
  EXPECT_EQ(scalar("SELECT count(*) FROM jobs WHERE account_id = 12"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM session_reads WHERE account_id = 12"), 0);
  EXPECT_TRUE(fs::exists(data_ / "13" / "crawl.db"));
  EXPECT_EQ(scalar("SELECT count(*) FROM events"), 2);  // the unforwarded old one and the recent one
  EXPECT_TRUE(fs::is_regular_file(data_ / "42") && fs::is_directory(data_ / "abc"));
  said.clear();
  for (const auto& e : logs.entries_for(kSweepTarget)) said.push_back(e.message);
  EXPECT_NE(std::find(said.begin(), said.end(), "account 12: deleted 2 job rows and 1 read records"), said.end());

  // Pins the exact text of the report line: keys in alphabetical order and the milliseconds of the
  // time kept.
  EXPECT_EQ(sweep_report_line(expected, false, *platform::parse_rfc3339("2026-06-01T12:00:00.250+00:00")),
            R"({"at":"2026-06-01T12:00:00.250+00:00","dry_run":false,"kind":"sweep","report":{"accounts_seen":6,)"
            R"("directories_removed":1,"event_rows_deleted":3,"failed":0,"job_rows_deleted":2,"read_rows_deleted":1,)"
            R"("sessions_deleted":2,"skipped":3}})");
}

TEST_F(Sweep, FailuresAreCountedAndTheRestGoesOn) {
  service_.set_account_status(20, 503);  // transient: retried on the schedule, then given up
  fs::create_directories(data_ / "20");
  service_.set_account(21, 30);  // a crawl database that cannot be opened
  fs::create_directories(data_ / "21" / "crawl.db");  // not a crawl database file: nothing to sweep
  service_.set_account(22, 30);
  // Account 22 comes on top of the two troubled ones; its 40-day-old session is the one deletion
  // expected below, which shows that the sweep carries on past them.
  sessions(22, {{"old", days_ago(40)}});
  LogCapture logs(LogLevel::info);
  const SweepReport report = sweep(false);
  EXPECT_EQ(report.accounts_seen, 3u);
  EXPECT_EQ(report.sessions_deleted, 1u);
  EXPECT_EQ(report.skipped, 1u);
  EXPECT_EQ(report.failed, 1u);
  // One call each for accounts 21 and 22, and seven for account 20: the first attempt and one
  // after each of the six pauses.
  EXPECT_EQ(service_.resolve_calls(), 1 + 7 + 1);
  std::vector<std::string> said;
  for (const auto& e : logs.entries_for(kSweepTarget)) said.push_back(e.message);
  EXPECT_NE(std::find(said.begin(), said.end(),
                      "account 20 not swept: the account service answered 503 service_unavailable"),
            said.end());
}

// The command as a process: the report line on standard output in both modes, exit 1 when
// a step failed (here the data directory is missing), exit 2 on bad settings.
TEST_F(Sweep, CommandPrintsItsReportAndFailsOnAFailedStep) {
  auto env = testing::hosted_env(database_url(), service_.base(), (dir_.path() / "missing").string());
  for (bool dry : {true, false}) {
    SCOPED_TRACE(dry);
    ChildProcess p(CORVANE_PROGRAM, dry ? std::vector<std::string>{"sweep", "--dry-run"} : std::vector<std::string>{"sweep"},
                   env, (dir_.path() / "out.txt").string());
    EXPECT_EQ(p.wait_exit(30s), 1);
    const std::string out = p.output();
    // The output holds log text beside the report, so the report is found by its first key and cut
    // at the end of its line before it is parsed.
    const auto at = out.find("{\"at\":\"");
    ASSERT_NE(at, std::string::npos) << out;
    const auto line = out.substr(at, out.find('\n', at) - at);
    auto parsed = nlohmann::json::parse(line);
    EXPECT_EQ(parsed["kind"], "sweep");
    EXPECT_EQ(parsed["dry_run"], dry);
    EXPECT_EQ(parsed["report"]["failed"], 1);
    EXPECT_EQ(parsed["report"]["accounts_seen"], 0);
    EXPECT_TRUE(platform::parse_rfc3339(parsed["at"].get<std::string>()).has_value());
    EXPECT_NE(out.find("the data directory could not be read: "), std::string::npos) << out;
    EXPECT_EQ(out.find((dir_.path() / "missing").string()), std::string::npos) << out;  // redacted
  }
  // The variable is emptied rather than removed, so this also shows that an empty value counts as
  // not set.
  env["DATABASE_URL"] = "";
  ChildProcess bad(CORVANE_PROGRAM, {"sweep"}, env, (dir_.path() / "bad.txt").string());
  EXPECT_EQ(bad.wait_exit(30s), 2);
  EXPECT_EQ(bad.output(), "DATABASE_URL is not set; the hosted connector needs it\n");
}

}  // namespace
}  // namespace corvane::cli::hosted
