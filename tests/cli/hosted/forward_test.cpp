// The event forwarder against real PostgreSQL and a fake account service on 127.0.0.1:
// batches in id order, the cursor saved per batch and kept across restarts, failed sends
// retried by the next pass without loss, receipts that fall short or do not read, and the
// task's first pass at once and its end on shutdown.
#include "cli/hosted/forward.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "cli/hosted/db.hpp"
#include "seo_analyzer/log.hpp"
#include "support/fake_account_service.hpp"
#include "support/pg_cluster.hpp"

namespace corvane::cli::hosted {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeAccountService;

class Forwarder : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& pg = test::shared_postgres();
    if (pg.url.empty()) GTEST_SKIP() << "PostgreSQL unavailable: " << pg.unavailable;
    schema_ = test::unique_schema_name();
    auto pool = connect_database(pg.url, schema_);
    ASSERT_TRUE(pool) << pool.error();
    pool_ = *pool;
    ASSERT_TRUE(migrate_schema(*pool_, kHostedSchema));
    client_ = new_account_client(accounts_.base(), "acct-key");
    // Acknowledges every batch up to its last id.
    accounts_.respond("/events", [](const json& body) {
      const auto& events = body["events"];
      const std::int64_t last = events.empty() ? 0 : events.back()["id"].get<std::int64_t>();
      return FakeAccountService::Answer{200, json{{"accepted", events.size()}, {"skipped", 0}, {"last_id", last}}.dump()};
    });
  }

  // `n` events `age` old.
  void add_events(int n, std::chrono::seconds age = 60s) {
    auto conn = pool_->get();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute("INSERT INTO events (at, account_id, client_id, kind, detail) "
                              "SELECT now() - make_interval(secs => $2), 7, 'c', 'tool_call', "
                              "jsonb_build_object('n', g) FROM generate_series(1, $1) AS g",
                              {platform::PgParam::integer(n), platform::PgParam::float8(double(age.count()))}));
  }
  std::vector<std::size_t> batch_sizes() {
    std::vector<std::size_t> out;
    for (const auto& r : accounts_.requests()) {
      if (r.path == "/events") out.push_back(r.body["events"].size());
    }
    return out;
  }
  std::int64_t cursor() { return read_forward_cursor(*pool_).value_or(-1); }

  std::string schema_;
  std::optional<platform::PgPool> pool_;
  FakeAccountService accounts_;
  std::optional<AccountClient> client_;
};

TEST_F(Forwarder, BatchesCursorAndBacklog) {
  // Nothing to send: cursor 0, no request.
  EXPECT_EQ(cursor(), 0);
  ASSERT_TRUE(forward_pending_events(*pool_, *client_, 30s));
  EXPECT_TRUE(accounts_.requests().empty());

  add_events(1200);
  ASSERT_TRUE(forward_pending_events(*pool_, *client_, 30s));
  EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{500, 500, 200}));
  EXPECT_EQ(cursor(), 1200);
  // In id order, with the record's members, the key only as the bearer credential.
  const auto first = accounts_.requests().front();
  EXPECT_EQ(first.authorization, "Bearer acct-key");
  EXPECT_EQ(first.body["events"][0]["id"], 1);
  EXPECT_EQ(first.body["events"][499]["id"], 500);
  EXPECT_EQ(first.body["events"][0]["kind"], "tool_call");
  EXPECT_EQ(first.body["events"][0]["account_id"], 7);
  EXPECT_EQ(first.body["events"][0]["detail"], json({{"n", 1}}));
  EXPECT_EQ(first.body["events"][0]["at"].get<std::string>().back(), 'Z');

  // Exactly 500 more: one full batch, one empty fetch, no second request.
  add_events(500);
  ASSERT_TRUE(forward_pending_events(*pool_, *client_, 30s));
  EXPECT_EQ(batch_sizes(), (std::vector<std::size_t>{500, 500, 200, 500}));
  EXPECT_EQ(cursor(), 1700);

  // Too young: an event 10 s old waits for a later pass.
  add_events(1, 10s);
  ASSERT_TRUE(forward_pending_events(*pool_, *client_, 30s));
  EXPECT_EQ(batch_sizes().size(), 4u);
  ASSERT_TRUE(forward_pending_events(*pool_, *client_, 5s));
  EXPECT_EQ(batch_sizes().back(), 1u);

  // A restart (a new pool, the same database) goes on from the stored cursor.
  auto again = connect_database(test::shared_postgres().url, schema_);
  ASSERT_TRUE(again);
  EXPECT_EQ(read_forward_cursor(*again).value_or(-1), 1701);
  add_events(3);
  ASSERT_TRUE(forward_pending_events(*again, *client_, 30s));
  EXPECT_EQ(accounts_.requests().back().body["events"][0]["id"], 1702);

  // The cursor only moves forward, whoever saves.
  ASSERT_TRUE(save_forward_cursor(*pool_, 300));
  EXPECT_EQ(cursor(), 1704);
}

TEST_F(Forwarder, FailedPassesKeepTheCursor) {
  add_events(42);
  struct Case {
    const char* name;
    FakeAccountService::Answer answer;
    std::string error;  // a prefix of the pass's error
  };
  const Case kCases[] = {
      {"short_receipt", {200, R"({"accepted":41,"skipped":0,"last_id":41})"},
       "the account service acknowledged up to 41 of a batch ending at 42"},
      {"503_without_body", {503, ""}, "the account service answered 503 service_unavailable"},
      {"no_skipped", {200, R"({"accepted":42,"last_id":42})"}, "the account service could not be reached: unexpected answer from /events: "},
      {"duplicate_member", {200, R"({"accepted":42,"skipped":0,"last_id":42,"last_id":43})"},
       "the account service could not be reached: unexpected answer from /events: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    accounts_.respond("/events", [a = c.answer](const json&) { return a; });
    const auto pass = forward_pending_events(*pool_, *client_, 30s);
    ASSERT_FALSE(pass);
    EXPECT_EQ(pass.error().substr(0, c.error.size()), c.error) << pass.error();
    EXPECT_EQ(cursor(), 0);
  }
  // The service is back: the same events go, once acknowledged never again.
  accounts_.respond("/events", [](const json& body) {
    const auto last = body["events"].back()["id"].get<std::int64_t>();
    return FakeAccountService::Answer{200, json{{"accepted", 1}, {"skipped", 0}, {"last_id", last}}.dump()};
  });
  ASSERT_TRUE(forward_pending_events(*pool_, *client_, 30s));
  ASSERT_TRUE(forward_pending_events(*pool_, *client_, 30s));
  const auto requests = accounts_.requests();
  ASSERT_EQ(requests.size(), 5u) << "four failed sends, one good one, nothing after";
  EXPECT_EQ(requests.back().body["events"].size(), 42u);
  EXPECT_EQ(requests.back().body["events"][0]["id"], 1);
  EXPECT_EQ(cursor(), 42);
}

TEST_F(Forwarder, TaskRunsAtOnceWarnsAndStopsOnShutdown) {
  add_events(2);
  accounts_.respond("/events", [](const json&) { return FakeAccountService::Answer{503, ""}; });
  seo_analyzer::LogCapture logs;
  platform::CancelToken shutdown;
  ForwardSettings settings;
  settings.period = 50ms;
  settings.min_age = 0ms;
  std::thread task([&] { run_event_forwarder(*pool_, *client_, shutdown, settings); });
  for (int i = 0; i < 4000 && batch_sizes().size() < 2; ++i) std::this_thread::sleep_for(5ms);
  shutdown.cancel();
  task.join();
  EXPECT_GE(batch_sizes().size(), 2u) << "a pass at once and another one period later";
  bool warned = false;
  for (const auto& e : logs.entries()) {
    warned = warned || (e.target == "corvane::hosted::forward" &&
                        e.message == "forwarding events to the account service failed: the account service answered "
                                     "503 service_unavailable");
    EXPECT_EQ(e.message.find("acct-key"), std::string::npos);
  }
  EXPECT_TRUE(warned);
  EXPECT_EQ(cursor(), 0);
}

}  // namespace
}  // namespace corvane::cli::hosted
