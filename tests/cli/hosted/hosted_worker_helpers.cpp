/*
 * Gives each test a database schema of its own and short ways to run SQL in it, plant job rows and
 * read them back. SetUp has to succeed first, because it fills pool_, from which exec borrows a
 * connection; scalar, insert_job and job all go through exec. A failed query is recorded as a
 * non-fatal test failure and comes back as an empty result, so the test carries on. The schema
 * name also goes into database_url(), which lets another process work on the same rows.
 */
#include "hosted_worker_helpers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace corvane::cli::hosted::testing {

using platform::PgParam;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    // The steady clock keeps changes of the wall clock out of the deadline. The condition is asked
    // once more after the deadline, so one that came true during the last sleep still counts; with
    // a limit of 0 it is asked twice.
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(20ms);
  }
}

void HostedPgTest::SetUp() {
  CORVANE_REQUIRE_POSTGRES();
  schema_ = test::unique_schema_name();
  auto pool = connect_database(test::shared_postgres().url, schema_);
  ASSERT_TRUE(pool) << pool.error();
  pool_ = std::move(*pool);
  auto migrated = migrate_schema(*pool_, kHostedSchema);
  ASSERT_TRUE(migrated) << migrated.error();
}

// The encoded part decodes to "-c search_path=" and the schema name, which the server applies when
// the session starts. The "?" requires that the shared URL has no query of its own.
std::string HostedPgTest::database_url() const {
  return test::shared_postgres().url + "?options=-c%20search_path%3D" + schema_;
}

platform::PgResult HostedPgTest::exec(std::string_view sql, std::initializer_list<PgParam> params) {
  auto conn = pool_->get();
  if (!conn) {
    ADD_FAILURE() << conn.error().message;
    return {};
  }
  auto r = conn->execute(sql, params);
  if (!r) {
    ADD_FAILURE() << sql << ": " << r.error().message;
    return {};
  }
  return std::move(*r);
}

// Takes the first column of the first row. No row, a NULL and a failed query all give -1, so a
// test can't tell them from a stored -1.
std::int64_t HostedPgTest::scalar(std::string_view sql, std::initializer_list<PgParam> params) {
  auto r = exec(sql, params);
  return r.empty() || r.row(0).is_null(0) ? -1 : r.row(0).int64(0);
}

void HostedPgTest::insert_job(const std::string& id, std::int64_t account, const std::string& url,
                              const std::string& state, std::int32_t max_pages) {
  exec("INSERT INTO jobs (job_id, account_id, client_id, start_url, max_pages, state) VALUES ($1, $2, 'client-1', $3, "
       "$4, $5)",
       {PgParam::text(id), PgParam::bigint(account), PgParam::text(url), PgParam::integer(max_pages),
        PgParam::text(state)});
}

// job_from_row has to match the columns that kJobColumns selects, so change the two together.
HostedJob HostedPgTest::job(const std::string& id) {
  auto r = exec(std::string("SELECT ") + std::string(kJobColumns) + " FROM jobs WHERE job_id = $1", {PgParam::text(id)});
  if (r.empty()) {
    ADD_FAILURE() << "no job " << id;
    return {};
  }
  return job_from_row(r.row(0));
}

// Names under .invalid are reserved and don't resolve, so the resource and issuer here can't reach
// a real host.
std::map<std::string, std::string> hosted_env(const std::string& db_url, const std::string& account_base,
                                              const std::string& data_dir) {
  return {{"PELTO_HOSTED_RESOURCE", "https://mcp.test.invalid/mcp"},
          {"PELTO_OAUTH_ISSUER", "https://auth.test.invalid"},
          {"PELTO_ACCOUNT_API_URL", account_base},
          {"PELTO_ACCOUNT_API_KEY", "sk-test-worker-key"},
          {"PELTO_HOSTED_DATA_DIR", data_dir},
          {"DATABASE_URL", db_url},
          {"PELTO_WORKER_CONCURRENCY", "2"}};
}

}  // namespace corvane::cli::hosted::testing
