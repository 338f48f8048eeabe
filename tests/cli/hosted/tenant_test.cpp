// Per-account directories and the hiding of server paths in texts.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/hosted/tenant.hpp"
#include "support/temp_dir.hpp"

namespace corvane::cli::hosted {
namespace {

namespace fs = std::filesystem;

// A valid id gives the path of its database and creates the directory for it; an id of zero or
// below gives an error text and creates nothing. The largest 64-bit id is tried too, since the
// directory name is the plain decimal number.
TEST(AccountCrawlDbPath, OneDirectoryPerValidAccount) {
  test::TempDir tmp;
  const fs::path data = tmp.path() / "data";
  struct Case {
    std::int64_t id;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {0, "account id 0 is not valid"},
      {-3, "account id -3 is not valid"},
      {1, nullptr},
      {9'223'372'036'854'775'807, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto r = account_crawl_db_path(data, c.id);
    if (c.error != nullptr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, data / std::to_string(c.id) / "crawl.db");
    EXPECT_TRUE(fs::is_directory(data / std::to_string(c.id)));
    EXPECT_FALSE(fs::exists(*r));  // the database is made by whoever opens it
    // The second call must give the same path, because each request of an account asks for it
    // again once the directory is there.
    EXPECT_EQ(account_crawl_db_path(data, c.id), r);  // an existing directory is fine
  }
  // Refused ids touch nothing: only the two accepted directories exist.
  EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 2);

  // A file where the directory belongs cannot be replaced.
  std::ofstream(data / "5") << "x";
  // The plain file named 5 holds the place of the directory. Only the start of the message is
  // compared, as the reason after it comes from the system.
  const auto blocked = account_crawl_db_path(data, 5);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().rfind("could not create the account's data directory: ", 0), 0u) << blocked.error();
}

// With an account id, only that account's directory is replaced; without one, the data directory
// itself and anything below it is. A match has to start and end at a name boundary, so that longer
// names which merely contain the path stay readable.
TEST(RedactDataPaths, Table) {
  struct Case {
    const char* name;
    const char* text;
    const char* data_dir;
    std::optional<std::int64_t> account;
    const char* want;
  };
  // For /data and account 42, the text /data/421/crawl.db stays because a further digit follows
  // the id, and /data/42-old/a stays because of the dash. A mention runs on to white space, a
  // quote, a comma, a colon or a closing parenthesis, so "/data/42/crawl.db: locked" keeps its
  // colon. A setting of "/" has nothing left without its trailing slash and replaces nothing.
  // Inside JSON the backslashes of a Windows path are doubled, and an escaped quote ends the path,
  // so the result is still valid JSON.
  const Case cases[] = {
      {"account path in prose", "file /data/42/crawl.db is locked", "/data", 42, "file [database] is locked"},
      {"another account's id", "/data/421/crawl.db", "/data", 42, "/data/421/crawl.db"},
      {"another account", "open /data/7/crawl.db", "/data", 42, "open /data/7/crawl.db"},
      {"trailing slash of the setting", "file /data/42/crawl.db is locked", "/data/", 42, "file [database] is locked"},
      {"directory itself", "/data/42", "/data", 42, "[database]"},
      {"preceded by a letter", "xyz/data/42/a", "/data", 42, "xyz/data/42/a"},
      {"after an equals sign", "path=/data/42/crawl.db", "/data", 42, "path=[database]"},
      {"after a parenthesis", "(/data/42/crawl.db)", "/data", 42, "([database])"},
      {"after a colon, ends at a comma", "db:/data/42/x.db, retry", "/data", 42, "db:[database], retry"},
      {"inside quotes", "'/data/42/a b' \"/data/42/c\"", "/data", 42, "'[database] b' \"[database]\""},
      {"two mentions", "/data/42/a and /data/42/b", "/data", 42, "[database] and [database]"},
      {"longer directory name", "/data2/42/a", "/data", 42, "/data2/42/a"},
      {"id followed by a name character", "/data/42-old/a", "/data", 42, "/data/42-old/a"},
      {"unscoped: any account", "cannot open /data/7/crawl.db: busy", "/data", std::nullopt,
       "cannot open [database]: busy"},
      {"unscoped: directory alone", "scan of /data done", "/data", std::nullopt, "scan of [database] done"},
      {"unscoped: longer name", "/data.bak/7", "/data", std::nullopt, "/data.bak/7"},
      {"empty setting", "/data/42/a", "/", 42, "/data/42/a"},
      {"unicode white space before", "x\u00a0/data/42/a", "/data", 42, "x\u00a0[database]"},
      {"windows path, plain", "C:\\srv\\data\\42\\crawl.db locked", "C:\\srv\\data", 42, "[database] locked"},
      {"windows path, another account", "C:\\srv\\data\\7\\crawl.db", "C:\\srv\\data", 42, "C:\\srv\\data\\7\\crawl.db"},
      {"windows path at the start", "C:\\srv\\data\\42\\crawl.db locked", "C:\\srv\\data", std::nullopt,
       "[database] locked"},
      {"windows path in JSON", R"({"message":"open C:\\srv\\data\\42\\crawl.db failed"})", "C:\\srv\\data", 42,
       R"({"message":"open [database] failed"})"},
      {"windows path ends at a JSON escape", R"({"m":"C:\\srv\\data\\42\\a\"b"})", "C:\\srv\\data", 42,
       R"({"m":"[database]\"b"})"},
      {"unix path in JSON", R"({"error":"db","message":"/data/42/crawl.db: locked"})", "/data", 42,
       R"({"error":"db","message":"[database]: locked"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_data_paths(c.text, c.data_dir, c.account), c.want);
  }
}

}  // namespace
}  // namespace corvane::cli::hosted
