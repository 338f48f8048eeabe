// The steps around every hosted tool body: target checks, call completion, the account's
// tool server and session reads, against the test cluster and a fake account service.
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "cli/hosted/server.hpp"
#include "seo_analyzer/log.hpp"
#include "tools_helpers.hpp"

namespace corvane::cli::hosted {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using seo_analyzer::LogCapture;
using seo_analyzer::LogLevel;
using test::HostedToolsTest;

// The host is trimmed, lower-cased and stripped of trailing dots, and then each further candidate
// is what follows the next dot. The longest name comes first, which is the order a search for the
// most specific entry needs.
TEST(HostCandidates, TheHostThenEachParentLongestFirst) {
  struct Case {
    const char* name;
    const char* host;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"case and trailing dots", " Shop.Example.co.uk.. ", {"shop.example.co.uk", "example.co.uk", "co.uk", "uk"}},
      {"single label", "localhost", {"localhost"}},
      {"ipv4 literal", "100.200.3.4", {"100.200.3.4", "200.3.4", "3.4", "4"}},
      {"empty labels stay", "a..b", {"a..b", ".b", "b"}},
      {"empty host", " . ", {""}},
      {"ipv6 literal keeps brackets", "[::1]", {"[::1]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(host_candidates(c.host), c.want);
  }
}

class TargetCheck : public HostedToolsTest {};

// The lookup counts show how far each target gets. A wrong scheme, an unparsable text and a
// literal address are refused without asking the resolver; a name costs one lookup, and its
// refusal depends on the answer.
TEST_F(TargetCheck, TheGuardRefusesBeforeTheDenyListIsRead) {
  // A state whose database is gone: a guard refusal must come first, never database_error.
  HostedToolState state = with_dead_pool();
  state.resolver = test::table_resolver(lookups_, false);  // loopback forbidden, as in production
  struct Case {
    const char* name;
    std::string url;
    std::string message;
    int lookups;
  };
  // The message names an IPv6 literal without its brackets. A lookup that is too slow and a name
  // that doesn't exist get the same text, so the caller can't tell them apart.
  const Case cases[] = {
      {"ftp", "ftp://site.test/file", "only http and https URLs can be crawled (got 'ftp')", 0},
      {"no URL", "not a url", "'not a url' is not a valid absolute URL", 0},
      {"private literal", "http://10.0.0.5/", "'10.0.0.5' points at a private or internal address, which the hosted "
                                              "connector does not crawl", 0},
      {"loopback literal", "http://[::1]:8080/", "'::1' points at a private or internal address, which the hosted "
                                                 "connector does not crawl", 0},
      {"name on loopback", "https://loopback.test/", "'loopback.test' points at a private or internal address, "
                                                     "which the hosted connector does not crawl", 1},
      {"name on a private address", "http://intranet.test/", "'intranet.test' points at a private or internal "
                                                             "address, which the hosted connector does not crawl", 1},
      {"slow lookup", "http://slow.test/", "'slow.test' could not be resolved", 1},
      {"unknown name", "http://nowhere.example/", "'nowhere.example' could not be resolved", 1},
  };
  LogCapture logs(LogLevel::info);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter is shared with the resolver in state, so it has to go back to zero before each
    // case for the count to be that case's own.
    lookups_->store(0);
    auto checked = check_crawl_target(state, c.url);
    ASSERT_FALSE(checked);
    EXPECT_EQ(json::parse(checked.error()), (json{{"error", "blocked_target"}, {"message", c.message}}));
    EXPECT_EQ(lookups_->load(), c.lookups);
  }
  // The capture was opened before the loop, so this covers all the cases: a refusal by the guard
  // writes no line under this log target, unlike a refusal by the deny list.
  EXPECT_TRUE(logs.entries_for(std::string(kHostedServerTarget)).empty());
}

// Both listed hosts cover a.shop.example.test. The longer one, shop.example.test, decides, so the
// log gives reason B and not reason A.
TEST_F(TargetCheck, TheDenyListCoversSubDomainsAndTheMostSpecificRowGivesTheReason) {
  block_host("example.test", "reason A");
  block_host("shop.example.test", "reason B");
  const auto message = [](const std::string& host) {
    return "'" + host + "' has asked not to be crawled by the hosted connector. Audit it locally with the pelto CLI "
                        "instead.";
  };
  struct Case {
    const char* name;
    const char* url;
    std::optional<std::string> refused_host;  // none: allowed
    const char* reason;
  };
  // Matching goes by whole labels, so notexample.test isn't covered by example.test although it
  // ends in the same letters. The trailing dot in Blog.Example.TEST. doesn't prevent a match, but
  // it does stay in the host that the message and the log line quote.
  const Case cases[] = {
      {"the host itself", "http://example.test/", "example.test", "reason A"},
      {"a sub-domain, upper case, trailing dot", "https://Blog.Example.TEST./x", "blog.example.test.", "reason A"},
      {"the longer row wins", "http://a.shop.example.test:8080/", "a.shop.example.test", "reason B"},
      {"a longer name is no sub-domain", "http://notexample.test/", std::nullopt, ""},
      {"a site nobody listed", "http://site.test/page?q=1", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps the lines of earlier refusals out of the count below.
    LogCapture logs(LogLevel::info);
    auto checked = check_crawl_target(server_->state, c.url);
    const auto lines = logs.entries_for(std::string(kHostedServerTarget));
    if (!c.refused_host) {
      ASSERT_TRUE(checked) << checked.error();
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(json::parse(checked.error()), (json{{"error", "blocked_target"}, {"message", message(*c.refused_host)}}));
    // The stored reason goes to the log and must stay out of the reply. Both reasons contain the
    // word "reason", so this one search would find either of them, and a member of that name as
    // well.
    EXPECT_EQ(checked.error().find("reason"), std::string::npos);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogLevel::info);
    EXPECT_EQ(lines[0].message, "refused " + *c.refused_host + ": on the deny list (" + c.reason + ")");
  }
  // An allowed target comes back as a parsed URL in normal form: the scheme and host are
  // lower-cased and the empty path is now "/".
  auto parsed = check_crawl_target(server_->state, "HTTP://Site.Test");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->href(), "http://site.test/");
}

// When the list can't be read, the target is refused and not let through. Two failures are tried:
// a live database whose table is gone, and a pool that gives no working database. The caller gets
// the same reply for both.
TEST_F(TargetCheck, AnUnreadableDenyListRefusesTheTarget) {
  ASSERT_TRUE(conn().execute("DROP TABLE blocked_targets"));
  HostedToolState dead = with_dead_pool();
  for (const HostedToolState* state : {&server_->state, &dead}) {
    LogCapture logs(LogLevel::info);
    auto checked = check_crawl_target(*state, "http://site.test/");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(),
              R"({"error":"database_error","message":"The connector could not check the deny list; try again shortly."})");
    const auto lines = logs.entries_for(std::string(kHostedServerTarget));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogLevel::error);
    // rfind with position 0 tests for a prefix. The text after it comes from the failure itself
    // and differs between the two states, so the test requires just that there is some.
    EXPECT_EQ(lines[0].message.rfind("deny list unavailable: ", 0), 0u) << lines[0].message;
    EXPECT_GT(lines[0].message.size(), std::string("deny list unavailable: ").size());
  }
}

class Plumbing : public HostedToolsTest {};

// One call to finish_tool_call has three results, checked in turn: the reply handed back with the
// account's database path replaced by [database], a log line, and a row in events.
TEST_F(Plumbing, FinishingACallHidesPathsWritesTheLineAndTheEvent) {
  const AccountContext acc = account(42, {}, "client-x");
  const std::string db = account_db(42);
  struct Case {
    const char* name;
    std::string reply;
    std::optional<std::int64_t> pages;
    json error;  // the event's error member
  };
  // A reply counts as an error only if its top level has a text "error" with a "message" beside
  // it. A nested pair, a missing message, a numeric error and plain text are all recorded with a
  // null error, and each of those replies is passed on unchanged.
  const Case cases[] = {
      {"an error result", R"({"error":"unknown_job","message":"No job 'x' for this account."})", std::nullopt,
       "unknown_job"},
      {"a nested error member is no error", R"({"job":{"error":"x","message":"y"},"ok":true})", 17, nullptr},
      {"an error without a message", R"({"error":"x"})", std::nullopt, nullptr},
      {"an error that is no text", R"({"error":1,"message":"m"})", std::nullopt, nullptr},
      {"no JSON", "plain words", std::nullopt, nullptr},
      {"a path of the account", R"({"error":"database_error","message":"could not open )" + db + R"("})",
       std::nullopt, "database_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The start is put 12 ms before the state's present time, so the recorded duration is at least
    // 12. The test can't ask for exactly 12, since time may pass during the call.
    const std::string out = seen(finish_tool_call(server_->state, acc, "crawl_status", server_->state.now() - 12ms,
                                                  c.reply, c.pages));
    if (c.reply.find(db) != std::string::npos) {
      EXPECT_EQ(out, R"({"error":"database_error","message":"could not open [database]"})");
    } else {
      EXPECT_EQ(out, c.reply);
    }
  }
  // The rows are written in the background, so the test has to wait for all of them before it
  // compares. The log lines are in call order, which is why they can be matched by index below.
  const auto events = wait_for_events("tool_call", std::size(cases));
  ASSERT_EQ(events.size(), std::size(cases));
  const auto lines = observations();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Events are written by detached tasks, so their order is not the calls' order.
    const json line = json::parse(lines[i]);
    EXPECT_EQ(line["account_id"], 42);
    EXPECT_EQ(line["client_id"], "client-x");
    EXPECT_EQ(line["tool"], "crawl_status");
    EXPECT_EQ(line["error"], cases[i].error);
    EXPECT_EQ(line["pages"], cases[i].pages ? json(*cases[i].pages) : json(nullptr));
    EXPECT_GE(line["duration_ms"].get<std::int64_t>(), 12);
    json want = {{"tool", "crawl_status"},
                 {"error", cases[i].error},
                 {"pages", cases[i].pages ? json(*cases[i].pages) : json(nullptr)}};
    // The duration varies and is taken out before comparing. Three of the cases expect the same
    // detail, with a null error and null pages, so one event can match all three; the size check
    // above accounts for the number of events.
    bool found = false;
    for (const auto& e : events) {
      json d = e;
      d.erase("duration_ms");
      found = found || d == want;
    }
    EXPECT_TRUE(found) << want.dump();
  }
  // The detail holds neither the account nor the client, so this query checks that both reached
  // their own columns.
  EXPECT_EQ(count("SELECT count(*) FROM events WHERE account_id = 42 AND client_id = 'client-x'"),
            static_cast<std::int64_t>(std::size(cases)));
}

// Two ways to fail: account 0 is refused, and account 9 finds a plain file where its directory
// should go.
TEST_F(Plumbing, AnAccountDirectoryThatCannotBeMadeIsADatabaseError) {
  const AccountContext zero = account(0);
  // A plain file where account 9's directory belongs.
  std::filesystem::create_directories(server_->state.data_dir());
  // The parent directory has to exist by now, or the stream would fail without a word and leave
  // nothing in the way. The temporary stream is closed at the end of the statement, so the file is
  // in place before the tools are opened.
  std::ofstream(server_->state.data_dir() / "9") << "x";
  const AccountContext nine = account(9);
  for (const AccountContext* acc : {&zero, &nine}) {
    SCOPED_TRACE(acc->account_id);
    LogCapture logs(LogLevel::info);
    auto tools = open_account_tools(server_->state, *acc);
    ASSERT_FALSE(tools);
    EXPECT_EQ(tools.error(), R"({"error":"database_error","message":"The account's crawl database could not be opened."})");
    const auto lines = logs.entries_for(std::string(kHostedServerTarget));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LogLevel::error);
    EXPECT_EQ(lines[0].message.rfind("account " + std::to_string(acc->account_id) + ": ", 0), 0u) << lines[0].message;
    // Even the log line must not contain the data directory's path; it names the account by its
    // number.
    EXPECT_EQ(lines[0].message.find(data_.path().string()), std::string::npos) << lines[0].message;
  }
  // The two failures leave the state usable: account 5 still gets a database of its own. The label
  // stands in for the path in what users read, and the overrides hold a hosted crawl to 2 requests
  // at a time and a 500 ms rate limit, with the guard on.
  auto tools = open_account_tools(server_->state, account(5));
  ASSERT_TRUE(tools);
  EXPECT_EQ(tools->db_path, account_db(5));
  EXPECT_EQ(tools->db_label, "your account's crawl database");
  EXPECT_EQ(tools->locale, "en");
  const auto& o = tools->crawl_overrides;
  EXPECT_EQ(o.concurrent_requests, 2u);
  EXPECT_EQ(o.rate_limit_ms, 500u);
  EXPECT_EQ(o.user_agent, hosted_user_agent());
  EXPECT_TRUE(o.guarded && o.external_links_off && o.lightweight);
}

// Counting rows can't show whether an existing row was written again, so the test deletes the row
// and looks for whether a later read brings it back.
TEST_F(Plumbing, ASessionReadIsWrittenAtMostOnceAMinute) {
  const AccountContext acc = account(3);
  const auto read_at = [&] {
    return count("SELECT count(*) FROM session_reads WHERE account_id = 3 AND session_id = 's1'");
  };
  // Replies that mark nothing, then one that marks s1.
  for (const char* reply : {R"({"error":"unknown_page","message":"m","session_id":"s1"})", R"({"session_id":5})",
                            R"({"session_id":null})", "[1]", "not json"})
    mark_reply_session_read(server_->state, acc, reply);
  // None of the five replies names a session to mark: the first has a text id but is an error, two
  // have an id that is no text, one is not an object and one is not JSON. The count has no filter,
  // so a row under any account or session would show.
  EXPECT_EQ(count("SELECT count(*) FROM session_reads"), 0);

  {
    // A jthread joins when it is destroyed, so the end of this block waits for all four readers
    // before the rows are counted.
    std::vector<std::jthread> readers;
    for (int i = 0; i < 4; ++i)
      readers.emplace_back([&] { mark_reply_session_read(server_->state, acc, R"({"session_id":"s1"})"); });
  }
  EXPECT_EQ(read_at(), 1);
  // Within the minute nothing is written: a deleted row stays deleted.
  ASSERT_TRUE(conn().execute("DELETE FROM session_reads"));
  advance(59s);
  record_session_read(server_->state, acc, "s1");
  EXPECT_EQ(read_at(), 0);
  // 59 s + 1 s makes 60 s since the write, and at exactly a minute the next read is written again.
  // The skipped read at 59 s didn't restart the minute; if it had, this one would be skipped too.
  advance(1s);
  record_session_read(server_->state, acc, "s1");
  EXPECT_EQ(read_at(), 1);
  // Another account's read of the same session id is its own.
  record_session_read(server_->state, account(4), "s1");
  EXPECT_EQ(count("SELECT count(*) FROM session_reads WHERE account_id = 4"), 1);

  // A failed write ends in a warning and nothing is returned to the caller, so it can't spoil a
  // tool's reply. Session s2 has not been read before, so the one-minute rule can't skip the
  // attempt.
  const HostedToolState dead = with_dead_pool();
  LogCapture logs(LogLevel::info);
  record_session_read(dead, acc, "s2");
  const auto lines = logs.entries_for(std::string(kHostedServerTarget));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LogLevel::warn);
  EXPECT_EQ(lines[0].message.rfind("session read not recorded: ", 0), 0u) << lines[0].message;
}

}  // namespace
}  // namespace corvane::cli::hosted
