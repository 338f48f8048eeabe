#pragma once
// What the worker and sweep tests share: a fixture with its own schema in the test
// cluster, job rows put straight into `jobs`, and child processes (the worker harness,
// the program) that are killed and reaped in tear-down whatever the test did.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/hosted/db.hpp"
#include "support/child_process.hpp"
#include "support/pg_cluster.hpp"
#include "support/temp_dir.hpp"

namespace corvane::cli::hosted::testing {

using namespace std::chrono_literals;

// Polls `done` every 20 ms until it holds or `limit` passes; its last answer.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s);

class HostedPgTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // A DATABASE_URL whose sessions work in this test's schema.
  std::string database_url() const;
  platform::PgResult exec(std::string_view sql, std::initializer_list<platform::PgParam> params = {});
  std::int64_t scalar(std::string_view sql, std::initializer_list<platform::PgParam> params = {});
  void insert_job(const std::string& id, std::int64_t account, const std::string& url, const std::string& state = "queued",
                  std::int32_t max_pages = 5);
  HostedJob job(const std::string& id);

  std::string schema_;
  std::optional<platform::PgPool> pool_;
  test::TempDir dir_;
};

using test::ChildProcess;

// The environment every hosted command needs, pointing at `db_url`, `account_base` and
// `data_dir`.
std::map<std::string, std::string> hosted_env(const std::string& db_url, const std::string& account_base,
                                              const std::string& data_dir);

}  // namespace corvane::cli::hosted::testing
