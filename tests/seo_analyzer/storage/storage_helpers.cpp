/*
 * Opens the fixture's database through the library and gives tests raw SQL access to the same
 * file, with a new connection for each exec or scalar call.
 */
#include "seo_analyzer/storage/storage_helpers.hpp"

namespace corvane::seo_analyzer::storage::testing {

void DbTest::SetUp() {
  auto db = open_crawl_database(db_path());
  ASSERT_TRUE(db) << db.error().display();
  db_.emplace(std::move(*db));
}

platform::SqliteConnection DbTest::raw() {
  auto c = platform::SqliteConnection::open(db_path().string());
  EXPECT_TRUE(c) << c.error().display();
  return std::move(*c);
}

void DbTest::exec(const std::string& sql) {
  auto c = raw();
  auto ok = c.execute(sql);
  ASSERT_TRUE(ok) << sql << ": " << ok.error().display();
}

std::int64_t DbTest::scalar_int(const std::string& sql) {
  auto c = raw();
  auto st = c.prepare(sql);
  EXPECT_TRUE(st) << sql;
  // EXPECT does not end the function, so this return keeps a failed statement from being stepped.
  if (!st) return -1;
  auto row = st->step();
  EXPECT_TRUE(row && *row) << sql;
  auto v = st->int64(0);
  EXPECT_TRUE(v) << sql;
  return v ? *v : -1;
}

std::optional<std::string> DbTest::scalar_text(const std::string& sql) {
  auto c = raw();
  auto st = c.prepare(sql);
  EXPECT_TRUE(st) << sql;
  if (!st) return std::nullopt;
  auto row = st->step();
  // Unlike in scalar_int, a missing row is no test failure: it gives nullopt, as SQL NULL does.
  if (!row || !*row) return std::nullopt;
  auto v = st->optional_text(0);
  return v ? *v : std::nullopt;
}

}  // namespace corvane::seo_analyzer::storage::testing
