/*
 * Sets up and drives a hosted tool server whose surroundings the tests control. Set-up creates a
 * schema of its own in the shared cluster, builds the tool state from it and the fake account
 * service, and then swaps in a table resolver, a shifted clock and a line collector before the
 * server takes the state over. The clock offset, the collected lines and the lookup count are held
 * through shared pointers, so the fixture and the server's callbacks work on the same values.
 * Tests make requests for an account, pass the replies through a check for leaked paths, and read
 * rows back over pooled connections. Events are written in the background, so reading them means
 * polling.
 */
#include "tools_helpers.hpp"

#include <thread>

#include "cli/hosted/db.hpp"
#include "cli/hosted/tenant.hpp"
#include "seo_analyzer/issue.hpp"
#include "seo_analyzer/storage/pages.hpp"
#include "seo_analyzer/storage/sessions.hpp"
#include "support/pg_cluster.hpp"

namespace corvane::cli::hosted::test {

using namespace std::chrono_literals;
using nlohmann::json;

seo_analyzer::GuardedResolver table_resolver(std::shared_ptr<std::atomic<int>> lookups, bool allow_loopback) {
  using seo_analyzer::SocketAddress;
  const auto loopback = *platform::IpAddress::parse("127.0.0.1");
  // Without loopback, the other names get an address that only this table lets pass:
  // it stands in for a public one, and nothing connects to it.
  const auto allowed = allow_loopback ? loopback : *platform::IpAddress::parse("127.0.0.2");
  seo_analyzer::GuardedResolver r;
  // Long enough for a lookup thread that a loaded machine is slow to start; the slow name
  // outlasts it by far.
  r.timeout = 5s;
  r.lookup = std::make_shared<const seo_analyzer::LookupFn>(
      [lookups, loopback, allowed](const std::string& name,
                                   std::uint16_t port) -> tl::expected<std::vector<SocketAddress>, std::string> {
        // Counts before the name is looked at, so unknown and slow names count too; a count of
        // zero means that no lookup was tried.
        ++*lookups;
        std::string host = name;
        while (!host.empty() && host.back() == '.') host.pop_back();
        if (host == kSlowHost) std::this_thread::sleep_for(120s);  // on its detached lookup thread
        if (host == kPrivateHost) return std::vector<SocketAddress>{{*platform::IpAddress::parse("10.1.2.3"), port}};
        // The special names also end in .test, so they have to be tested before the general rule
        // below.
        if (host == kLoopbackHost) return std::vector<SocketAddress>{{loopback, port}};
        if (host.ends_with(".test")) return std::vector<SocketAddress>{{allowed, port}};
        return tl::unexpected(std::string("no such name in the test table"));
      });
  r.forbidden = std::make_shared<const std::function<bool(const platform::IpAddress&)>>(
      [allowed](const platform::IpAddress& ip) { return ip != allowed && seo_analyzer::is_forbidden_ip(ip); });
  return r;
}

void HostedToolsTest::SetUp() {
  CORVANE_REQUIRE_POSTGRES();
  // A body that is no object, or has no account_id, is treated as id 0 and gets the same 404 as
  // any id below 1. Every other id is a live account with 30 days of retention.
  accounts_.respond("/resolve", [](const json& body) -> corvane::test::FakeAccountService::Answer {
    const std::int64_t id = body.is_object() ? body.value("account_id", std::int64_t{0}) : 0;
    if (id <= 0) return {404, R"({"error":"unknown_account"})"};
    return {200, json{{"account", {{"id", id}, {"email", "a" + std::to_string(id) + "@test.invalid"}}},
                      {"hosted", {{"retention_days", 30}}}}
                     .dump()};
  });
  // Each test has its own schema in the shared cluster, so counts over whole tables see only the
  // rows of that test.
  schema_ = corvane::test::unique_schema_name();
  auto pool = connect_database(corvane::test::shared_postgres().url, schema_);
  ASSERT_TRUE(pool) << pool.error();
  auto migrated = migrate_schema(*pool, kHostedSchema);
  ASSERT_TRUE(migrated) << migrated.error();
  pool_ = *pool;

  HostedConfig settings;
  settings.data_dir = data_.path() / "hosted";
  settings.database_url = corvane::test::shared_postgres().url;
  auto context = std::make_shared<const HostedContext>(
      HostedContext{settings, new_account_client(accounts_.base(), "test-account-key"), *pool_});
  HostedToolState state = build_hosted_state(context);
  state.resolver = table_resolver(lookups_, true);
  state.docs = docs::docs_offline_source();  // the built-in snapshot: no request leaves the machine
  // The offset is captured as a shared pointer, so advance() still moves this clock after the
  // state has been moved into the server.
  state.clock = [offset = offset_ns_] {
    return std::chrono::steady_clock::now() + std::chrono::nanoseconds(offset->load());
  };
  // Lines can arrive from several threads, hence the lock. The shared pointer keeps the store
  // alive for a callback that outlasts the fixture.
  state.observe = [lines = lines_](std::string_view line) {
    std::lock_guard lock(lines->mutex);
    lines->lines.emplace_back(line);
  };
  server_ = HostedMcpServer{std::move(state)};
}

void HostedToolsTest::TearDown() {
  // Events are written by detached tasks; let them land before the schema is left behind.
  std::this_thread::sleep_for(50ms);
}

AccountContext HostedToolsTest::account(std::int64_t account_id, Scopes scopes, std::string client) const {
  AccountContext ctx;
  ctx.client_id = std::move(client);
  ctx.account_id = account_id;
  ctx.can_read = scopes.read;
  ctx.can_write = scopes.write;
  auto view = resolve_account(server_->state.context->accounts, AccountKey::account(account_id),
                              {{"account_id", account_id}}, false);
  // If the account service does not know the id, the context keeps its ids and scopes and only the
  // resolved account stays at its default.
  if (view) ctx.account = *view;
  return ctx;
}

ToolRequestContext HostedToolsTest::request(std::int64_t account_id, Scopes scopes, std::string client) const {
  return ToolRequestContext{HttpRequestParts{"POST", "/mcp", {}, account(account_id, scopes, std::move(client)), std::nullopt, {}, {}}};
}

// The returned reference points into replies_, which can move its elements when the next reply is
// added. Use it or copy it before the next call.
const std::string& HostedToolsTest::seen(std::string reply) {
  const std::string dir = data_.path().string();
  EXPECT_EQ(reply.find(dir), std::string::npos) << "a reply names the data directory: " << reply;
  replies_.push_back(std::move(reply));
  return replies_.back();
}

platform::PgConnection HostedToolsTest::conn() const {
  auto c = pool_->get();
  EXPECT_TRUE(c) << c.error().message;
  return std::move(*c);
}

std::int64_t HostedToolsTest::count(const std::string& sql) const {
  auto r = conn().execute(sql);
  EXPECT_TRUE(r) << r.error().message;
  // A failed query gives -1, a value that no count can have, so it cannot pass for an empty table.
  return r ? r->row(0).int64(0) : -1;
}

std::vector<json> HostedToolsTest::wait_for_events(const std::string& kind, std::size_t n) const {
  const auto until = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    auto r = conn().execute("SELECT detail FROM events WHERE kind = $1 ORDER BY id", {platform::PgParam::text(kind)});
    EXPECT_TRUE(r);
    if (!r) return {};
    // On time-out the rows found so far are returned and no failure is raised; a caller that needs
    // exactly n has to check the size.
    if (r->rows() >= n || std::chrono::steady_clock::now() > until) {
      std::vector<json> out;
      for (std::size_t i = 0; i < r->rows(); ++i) out.push_back(r->row(i).json(0));
      return out;
    }
    std::this_thread::sleep_for(10ms);
  }
}

void HostedToolsTest::block_host(const std::string& host, const std::string& reason) const {
  auto r = conn().execute("INSERT INTO blocked_targets (host, reason) VALUES ($1, $2)",
                          {platform::PgParam::text(host), platform::PgParam::text(reason)});
  ASSERT_TRUE(r) << r.error().message;
}

std::vector<std::string> HostedToolsTest::observations() const {
  std::lock_guard lock(lines_->mutex);
  return lines_->lines;
}

// Creates the account's directory as a side effect but not the database file, so a test can check
// that file's absence afterwards.
std::string HostedToolsTest::account_db(std::int64_t account_id) const {
  auto path = account_crawl_db_path(server_->state.data_dir(), account_id);
  EXPECT_TRUE(path) << path.error();
  return path ? path->string() : std::string();
}

HostedToolState HostedToolsTest::with_dead_pool() const {
  platform::PgPoolOptions fast;
  fast.connect_timeout = 2s;
  HostedToolState state = server_->state;
  // The context is shared and constant, so the dead pool goes into a copy. The fixture's own
  // server, and the helpers that query the database, keep the working pool.
  auto context = std::make_shared<HostedContext>(*state.context);
  context->pool = *connect_database("postgresql://postgres@127.0.0.1:1/postgres", std::nullopt, fast);
  state.context = std::move(context);
  return state;
}

void store_session(const std::string& db_path, const std::string& session_id, const std::string& start_time,
                   const std::string& url, const std::vector<std::string>& keys) {
  namespace storage = corvane::seo_analyzer::storage;
  auto db = storage::open_crawl_database(db_path);
  ASSERT_TRUE(db.has_value()) << db.error().display();
  // The start time serves as the end time too, so the stored session counts as finished.
  storage::CrawlSessionRow row{std::nullopt, session_id, url, start_time, start_time, 1, "26.11.18", "{}"};
  ASSERT_TRUE(storage::insert_crawl_session(*db, row).has_value());
  auto stored = storage::build_page_row(url, "<html></html>", {}, {}, 200, "{}", "26.11.18", std::nullopt,
                                        std::string("[]"), std::nullopt);
  // The id given back here ties the warnings to the page, so the page has to be inserted before
  // them, and the session before the page.
  auto id = storage::insert_page(*db, stored, session_id);
  ASSERT_TRUE(id.has_value()) << id.error().display();
  std::vector<corvane::seo_analyzer::WarningOutput> warnings;
  for (const auto& key : keys) warnings.push_back(corvane::seo_analyzer::new_issue(key));
  auto out = storage::insert_analyzer_output(
      *db, storage::new_analyzer_output(*id, "warnings", corvane::seo_analyzer::to_json_value(warnings)));
  ASSERT_TRUE(out.has_value()) << out.error().display();
}

}  // namespace corvane::cli::hosted::test
