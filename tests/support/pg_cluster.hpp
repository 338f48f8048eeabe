#pragma once
// A throw-away PostgreSQL cluster for tests: initdb and pg_ctl (as the user postgres when
// run as root) into a fresh directory under /tmp, listening on 127.0.0.1 and a free port,
// fsync off. About 3 s to start.
//
// One cluster serves a whole test program. Under CTest a fixture starts it before the
// program's first case and stops it after the last (tests/tools/pg_test_cluster.cpp,
// state file named by CORVANE_TEST_PG_STATE); a test program run by hand starts its own on
// first use, and a watcher process stops it when the program ends, even by a crash.
// Tests isolate themselves by schema: unique_schema_name() per test.
#include <filesystem>
#include <memory>
#include <string>

#include <tl/expected.hpp>

namespace corvane::test {

class PgCluster {
 public:
  // Fails with a reason when the PostgreSQL programs are missing or the server does not
  // come up (its log is quoted). With `watch`, a watcher process stops the server once
  // this process ends, however it ends.
  static tl::expected<std::unique_ptr<PgCluster>, std::string> start(bool watch = true);
  // Stops the server and removes its directory.
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  int port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }
  // "postgresql://postgres@127.0.0.1:PORT/postgres"
  std::string url() const;

  // Hands the running server over to whoever stops it later with stop_at (the CTest
  // fixture's start step, which starts it unwatched); the destructor then leaves it alone.
  void release() { released_ = true; }
  static void stop_at(const std::filesystem::path& dir);

 private:
  PgCluster() = default;
  void watch_for_exit();
  std::filesystem::path dir_;
  int port_ = 0;
  bool released_ = false;
  int watcher_fd_ = -1;
  int watcher_pid_ = -1;
};

// The cluster of this test program: its URL, or empty with the reason it is unavailable.
struct SharedPostgres {
  std::string url;
  std::string unavailable;
};
const SharedPostgres& shared_postgres();

// A schema name of [a-z0-9_] unique to the running test and process.
std::string unique_schema_name();

}  // namespace corvane::test

// Skips the calling test, with the reason, when no cluster can be had.
#define CORVANE_REQUIRE_POSTGRES()                                                      \
  do {                                                                                   \
    if (::corvane::test::shared_postgres().url.empty())                                  \
      GTEST_SKIP() << "PostgreSQL unavailable: " << ::corvane::test::shared_postgres().unavailable; \
  } while (0)
