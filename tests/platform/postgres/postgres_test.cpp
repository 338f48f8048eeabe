// The libpq layer against a real server (one throw-away cluster for this program, a schema
// per test).
#include <chrono>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "platform/postgres.hpp"
#include "platform/time.hpp"
#include "support/pg_cluster.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;
using test::shared_postgres;

PgPoolOptions sized(std::size_t n, std::chrono::milliseconds wait = 10s) {
  PgPoolOptions o;
  o.max_size = n;
  o.wait_timeout = wait;
  return o;
}

PgPoolOptions connect_within(std::chrono::milliseconds limit) {
  PgPoolOptions o;
  o.connect_timeout = limit;
  return o;
}

// A pool whose sessions work in a fresh schema of their own.
PgPool schema_pool(PgPoolOptions options = {}, std::string url = {}) {
  const std::string schema = test::unique_schema_name();
  if (url.empty()) url = shared_postgres().url;
  auto admin = PgPool::create(url);
  EXPECT_TRUE(admin.has_value());
  auto c = admin->get();
  EXPECT_TRUE(c.has_value()) << c.error().message;
  EXPECT_TRUE(c->execute_script("CREATE SCHEMA " + schema).has_value());
  options.session_options = "-c search_path=" + schema;
  return *PgPool::create(url, options);
}

SystemTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s, long us = 0) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

TEST(Postgres, EveryParameterKindRoundTrips) {
  CORVANE_REQUIRE_POSTGRES();
  auto pool = schema_pool();
  auto c = pool.get();
  ASSERT_TRUE(c) << c.error().message;

  auto r = c->execute(
      "SELECT $1::bigint, $2::integer, $3::float8, $4::boolean, $5::text, $6::text[], $7::timestamptz, $8::jsonb",
      {PgParam::bigint(-9'007'199'254'740'993LL), PgParam::integer(-2'147'483'647 - 1), PgParam::float8(0.1),
       PgParam::boolean(true), PgParam::text("O'Brien \"quoted\" \\ ünïcode"),
       PgParam::text_array({"a", "b c", "d\"e", "f\\g", "", "NULL", "{x}"}),
       PgParam::timestamptz(utc(2026, 1, 1, 0, 0, 0, 123)),
       PgParam::jsonb({{"b", 1}, {"a", {1, 2.5, nullptr}}, {"long member", "ü"}})});
  ASSERT_TRUE(r) << r.error().message;
  const PgRow row = r->row(0);
  EXPECT_EQ(row.int64(0), -9'007'199'254'740'993LL);
  EXPECT_EQ(row.int32(1), -2'147'483'647 - 1);
  EXPECT_EQ(row.float8(2), 0.1);
  EXPECT_TRUE(row.boolean(3));
  EXPECT_EQ(row.text(4), "O'Brien \"quoted\" \\ ünïcode");
  EXPECT_EQ(row.text_array(5), (std::vector<std::string>{"a", "b c", "d\"e", "f\\g", "", "NULL", "{x}"}));
  EXPECT_EQ(row.timestamp(6), utc(2026, 1, 1, 0, 0, 0, 123));
  // jsonb comes back in the server's own member order and spacing: compare values.
  EXPECT_EQ(row.json(7), (nlohmann::json{{"a", {1, 2.5, nullptr}}, {"b", 1}, {"long member", "ü"}}));

  // Typed NULLs, the empty array, times before 1970 and non-finite doubles.
  r = c->execute("SELECT $1::bigint, $2::text, $3::timestamptz, $4::text[], $5::timestamptz, $6::float8, $7::integer",
                 {PgParam::bigint(std::nullopt), PgParam::text(std::nullopt), PgParam::timestamptz(std::nullopt),
                  PgParam::text_array({}), PgParam::timestamptz(utc(1969, 12, 31, 23, 59, 59, 999'999)),
                  PgParam::float8(-INFINITY), PgParam::integer(std::nullopt)});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->row(0).opt_int64(0), std::nullopt);
  EXPECT_EQ(r->row(0).opt_text(1), std::nullopt);
  EXPECT_EQ(r->row(0).opt_timestamp(2), std::nullopt);
  EXPECT_TRUE(r->row(0).text_array(3).empty());
  EXPECT_EQ(r->row(0).timestamp(4), utc(1969, 12, 31, 23, 59, 59, 999'999));
  EXPECT_EQ(r->row(0).float8(5), -INFINITY);
  EXPECT_EQ(r->row(0).opt_int32(6), std::nullopt);
}

TEST(Postgres, TimesAreUtcWhateverTheSessionAskedFor) {
  CORVANE_REQUIRE_POSTGRES();
  // The connection string asks for another zone; ours is applied after it.
  auto pool = PgPool::create(shared_postgres().url + "?options=-c%20TimeZone%3DAsia/Kolkata");
  ASSERT_TRUE(pool);
  auto c = pool->get();
  ASSERT_TRUE(c) << c.error().message;
  auto r = c->execute("SELECT current_setting('TimeZone'), '2026-03-01 10:00:00+05:30'::timestamptz::text, "
                      "'2026-03-01 10:00:00+05:30'::timestamptz");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->row(0).text(0), "UTC");
  EXPECT_EQ(r->row(0).text(1), "2026-03-01 04:30:00+00");
  EXPECT_EQ(r->row(0).timestamp(2), utc(2026, 3, 1, 4, 30, 0));
}

TEST(Postgres, ErrorsCarrySqlstateAndConstraint) {
  CORVANE_REQUIRE_POSTGRES();
  auto pool = schema_pool();
  auto c = pool.get();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->execute_script("CREATE TABLE t (id bigint PRIMARY KEY, k text);"
                                "CREATE UNIQUE INDEX t_one_k ON t (k) WHERE k IS NOT NULL"));
  ASSERT_TRUE(c->execute("INSERT INTO t VALUES ($1, $2)", {PgParam::bigint(1), PgParam::text("x")}));

  struct Case {
    const char* name;
    const char* sql;
    std::vector<PgParam> params;
    const char* sqlstate;
    const char* constraint;
  };
  const Case cases[] = {
      {"primary key", "INSERT INTO t VALUES ($1, $2)", {PgParam::bigint(1), PgParam::text("y")}, "23505", "t_pkey"},
      {"partial unique index", "INSERT INTO t VALUES ($1, $2)", {PgParam::bigint(2), PgParam::text("x")}, "23505",
       "t_one_k"},
      {"syntax", "SELEC 1", {}, "42601", ""},
      {"parameter of the wrong type", "SELECT $1::integer", {PgParam::text("12x")}, "22P02", ""},
      {"NUL inside text is refused before sending", "SELECT $1", {PgParam::text(std::string("a\0b", 3))}, "22021", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = c->execute(k.sql, k.params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().sqlstate, k.sqlstate) << r.error().message;
    EXPECT_EQ(r.error().constraint, k.constraint);
    EXPECT_FALSE(r.error().message.empty());
    EXPECT_NE(r.error().message.back(), '\n');
  }
  // The connection is still usable after each failure.
  EXPECT_EQ(c->execute("SELECT count(*) FROM t")->row(0).int64(0), 1);
}

TEST(Postgres, TransactionsCommitOrRollBack) {
  CORVANE_REQUIRE_POSTGRES();
  auto pool = schema_pool(sized(1));
  {
    auto c = pool.get();
    ASSERT_TRUE(c->execute_script("CREATE TABLE t (v integer)"));
    auto tx = PgTransaction::begin(*c);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->connection().execute("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(tx->commit());
  }
  {
    auto c = pool.get();
    auto tx = PgTransaction::begin(*c);
    ASSERT_TRUE(tx->connection().execute("INSERT INTO t VALUES (2)"));
  }  // dropped without commit
  {
    auto c = pool.get();
    ASSERT_TRUE(c->begin());
    ASSERT_TRUE(c->execute("INSERT INTO t VALUES (3)"));
  }  // lease returned inside a transaction
  {
    auto c = pool.get();
    auto tx = PgTransaction::begin(*c);
    EXPECT_FALSE(tx->connection().execute("INSERT INTO t VALUES ('x')"));
    auto done = tx->commit();
    ASSERT_FALSE(done);  // a failed transaction cannot be committed
    EXPECT_EQ(done.error().sqlstate, "25P02");
  }
  auto c = pool.get();
  auto r = c->execute("SELECT array_agg(v ORDER BY v)::text[] FROM t");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->row(0).text_array(0), (std::vector<std::string>{"1"}));
  EXPECT_EQ(pool.size(), 1u);
}

TEST(Postgres, PoolWaitsForAFreeConnectionThenTimesOut) {
  CORVANE_REQUIRE_POSTGRES();
  auto pool = schema_pool(sized(2, 300ms));
  auto a = pool.get();
  auto b = pool.get();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->backend_pid(), b->backend_pid());

  const auto t0 = std::chrono::steady_clock::now();
  auto c = pool.get();
  ASSERT_FALSE(c);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_EQ(c.error().message, "timed out after 300 ms waiting for a free database connection (all 2 in use)");

  // A waiter gets the connection handed back while it waits.
  const int pid_a = a->backend_pid();
  std::thread giver([&] {
    std::this_thread::sleep_for(50ms);
    a = tl::unexpected(PgError{});  // returns a's connection to the pool
  });
  auto d = pool.get();
  giver.join();
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->backend_pid(), pid_a);
  EXPECT_EQ(pool.size(), 2u);
}

TEST(Postgres, BadSettingsAndDeadSessions) {
  CORVANE_REQUIRE_POSTGRES();
  auto bad = PgPool::create("postgresql://127.0.0.1:5432/db?nosuchsetting=1");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("nosuchsetting"), std::string::npos) << bad.error().message;

  // Nothing listens on a just-freed port: the connection fails, the pool stays usable.
  auto none = PgPool::create("postgresql://postgres@127.0.0.1:1/postgres", connect_within(2s));
  ASSERT_TRUE(none);
  auto c = none->get();
  ASSERT_FALSE(c);
  EXPECT_EQ(none->size(), 0u);

  // An idle session the server ended is replaced, not handed out.
  auto pool = schema_pool(sized(1));
  int old_pid = 0;
  {
    auto first = pool.get();
    ASSERT_TRUE(first);
    old_pid = first->backend_pid();
  }
  auto killer = PgPool::create(shared_postgres().url);
  ASSERT_TRUE(killer->get()->execute("SELECT pg_terminate_backend($1)", {PgParam::integer(old_pid)}));
  std::this_thread::sleep_for(100ms);
  auto next = pool.get();
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_NE(next->backend_pid(), old_pid);
  EXPECT_TRUE(next->execute("SELECT 1"));
}

// libpq quotes the connection text it refuses; its password must not come with it. The
// texts are libpq 15's.
TEST(Postgres, RefusedSettingsShowNoPassword) {
  struct Case {
    const char* name;
    const char* conninfo;
    const char* message;
  };
  const Case kCases[] = {
      {"url without its scheme", "hosted:PW-s3cret@127.0.0.1:5432/a07",
       R"(missing "=" after "hosted:***@127.0.0.1:5432/a07" in connection info string)"},
      {"unclosed bracket", "postgresql://hosted:PW-s3cret@[::1:5432/a07",
       R"(end of string reached when looking for matching "]" in IPv6 host address in URI: )"
       R"("postgresql://hosted:***@[::1:5432/a07")"},
      {"bad escape in the password", "postgresql://hosted:PW%zzs3cret@127.0.0.1/a07",
       R"(invalid percent-encoded token: "***")"},
      {"bad escape elsewhere", "postgres://hosted:PW-s3cret@127.0.0.1/a%zz07", R"(invalid percent-encoded token: "a%zz07")"},
      {"key=value form", "host=127.0.0.1 password='PW s3cret' dbname",
       R"(missing "=" after "dbname" in connection info string)"},
      // was: the password of a query parameter was shown as written
      {"query password, bad escape", "postgresql://hosted@127.0.0.1:5432/a07?password=SECRET%zz",
       R"(invalid percent-encoded token: "***")"},
      {"second query password, bad escape", "postgresql://hosted@127.0.0.1:5432/a07?sslmode=disable&password=SECRET%zz",
       R"(invalid percent-encoded token: "***")"},
      {"encoded query name, bad escape", "postgresql://hosted@127.0.0.1:5432/a07?pass%77ord=SECRET%zz",
       R"(invalid percent-encoded token: "***")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto pool = PgPool::create(c.conninfo);
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().message, c.message);
  }
  struct Text {
    const char* name;
    const char* text;
    const char* conninfo;
    const char* redacted;
  };
  const Text kTexts[] = {
      {"escaped and decoded forms", "a p%40ss b p@ss", "postgresql://u:p%40ss@h/d", "a *** b ***"},
      {"unescaped @ stays in the password", "x:p@ss@h", "postgresql://x:p@ss@h/d", "x:***@h"},
      {"quoted key=value with escapes", "say 'it\\'s' it's", "password='it\\'s' host=h", "say '***' ***"},
      {"no password", "postgresql://u@h/d", "postgresql://u@h/d", "postgresql://u@h/d"},
      {"?password= query", "at ?password=p%40ss and p@ss", "postgresql://u@h/d?password=p%40ss", "at ?password=*** and ***"},
      {"&password= query", "x=1&password=PW", "postgres://u@h/d?sslmode=disable&password=PW&connect_timeout=5",
       "x=1&password=***"},
      {"percent-encoded query name", "SECRET%zz", "postgresql://u@h/d?pass%77ord=SECRET%zz", "***"},
      {"a query name ending in password is another", "PW", "postgresql://u@h/d?xpassword=PW", "PW"},
      {"a key=value user with @ is not a url", "user=a@b:c", "user=a@b:c host=h", "user=a@b:c"},
  };
  for (const Text& t : kTexts) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(corvane::platform::redact_conninfo_passwords(t.text, t.conninfo), t.redacted);
  }
}

TEST(Postgres, RowReadersRefuseTheWrongType) {
  CORVANE_REQUIRE_POSTGRES();
  auto pool = schema_pool();
  auto r = pool.get()->execute("SELECT 1::bigint AS n, 'x'::text AS s, NULL::text AS z");
  ASSERT_TRUE(r);
  const PgRow row = r->row(0);
  EXPECT_EQ(row.column("s"), 1u);
  EXPECT_EQ(row.int64(row.column("n")), 1);
  EXPECT_THROW(row.column("missing"), PgTypeError);
  EXPECT_THROW(row.text(0), PgTypeError);
  EXPECT_THROW(row.int32(0), PgTypeError);  // bigint does not narrow
  EXPECT_THROW(row.text(2), PgTypeError);   // NULL where a value is required
  EXPECT_THROW(row.int64(7), PgTypeError);
}

}  // namespace
}  // namespace corvane::platform
