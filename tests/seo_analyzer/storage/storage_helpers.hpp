#pragma once
// Shared set-up of the crawl database tests: a database file in a fresh temp dir, and a
// second raw connection to inspect or tamper with the file behind the handle's back.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sqlite.hpp"
#include "seo_analyzer/storage/db.hpp"
#include "support/temp_dir.hpp"

namespace corvane::seo_analyzer::storage::testing {

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override;
  std::filesystem::path db_path() const { return dir_.file("crawl.db"); }
  CrawlDatabase& db() { return *db_; }
  // A raw connection to the same file (foreign keys off, as SQLite starts).
  platform::SqliteConnection raw();
  void exec(const std::string& sql);
  std::int64_t scalar_int(const std::string& sql);
  std::optional<std::string> scalar_text(const std::string& sql);

  test::TempDir dir_;
  std::optional<CrawlDatabase> db_;
};

}  // namespace corvane::seo_analyzer::storage::testing
