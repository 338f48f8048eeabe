#pragma once
// The world of the hosted tool tests: a schema of the test cluster with the hosted tables,
// a fresh hosted data directory, a fake account service on 127.0.0.1 that knows every
// account id above 0, and a tool state whose resolver, clock and observation lines the
// test controls. The resolver never asks the system: it answers from a table.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/hosted/server.hpp"
#include "support/fake_account_service.hpp"
#include "support/temp_dir.hpp"

namespace corvane::cli::hosted::test {

// Names the table resolver knows; every other name fails to resolve.
inline constexpr const char* kSiteHost = "site.test";          // like every other .test name, see below
inline constexpr const char* kLoopbackHost = "loopback.test";  // 127.0.0.1
inline constexpr const char* kPrivateHost = "intranet.test";   // 10.1.2.3
inline constexpr const char* kSlowHost = "slow.test";          // answers long after the 5 s time-out

struct Scopes {
  bool read = true;
  bool write = true;
};

class HostedToolsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A request of `account_id`, its account resolved at the fake service.
  ToolRequestContext request(std::int64_t account_id, Scopes scopes = {}, std::string client = "client-a") const;
  AccountContext account(std::int64_t account_id, Scopes scopes = {}, std::string client = "client-a") const;

  // Checks that the reply names no server path, keeps it for the test.
  const std::string& seen(std::string reply);
  nlohmann::json json_of(const std::string& reply) { return nlohmann::json::parse(seen(reply)); }

  platform::PgConnection conn() const;
  std::int64_t count(const std::string& sql) const;
  // Waits (up to 20 s) until `events` holds at least `n` rows of `kind`; gives their details.
  std::vector<nlohmann::json> wait_for_events(const std::string& kind, std::size_t n) const;
  void block_host(const std::string& host, const std::string& reason) const;

  // Moves the state's clock forward.
  void advance(std::chrono::nanoseconds d) { offset_ns_->fetch_add(d.count()); }
  std::vector<std::string> observations() const;
  std::string account_db(std::int64_t account_id) const;

  // The fixture's state with a pool whose server refuses every connection.
  HostedToolState with_dead_pool() const;

  std::string schema_;
  std::optional<platform::PgPool> pool_;
  corvane::test::TempDir data_;
  corvane::test::FakeAccountService accounts_;  // /resolve knows every account id above 0
  std::optional<HostedMcpServer> server_;
  std::shared_ptr<std::atomic<int>> lookups_ = std::make_shared<std::atomic<int>>(0);

 private:
  std::shared_ptr<std::atomic<std::int64_t>> offset_ns_ = std::make_shared<std::atomic<std::int64_t>>(0);
  struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  std::vector<std::string> replies_;
};

// The table resolver above, counting its lookups in `lookups`. With `allow_loopback` (the
// fixture's default: its sites live there) every other .test name is 127.0.0.1 and passes
// the guard; without it, 127.0.0.1 is refused as in production and the other .test names
// get an address that passes.
seo_analyzer::GuardedResolver table_resolver(std::shared_ptr<std::atomic<int>> lookups, bool allow_loopback);

// Stores a finished session `session_id` with one page (status 200) carrying `keys`.
void store_session(const std::string& db_path, const std::string& session_id, const std::string& start_time,
                   const std::string& url, const std::vector<std::string>& keys);

}  // namespace corvane::cli::hosted::test
