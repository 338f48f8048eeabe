/*
 * Checks the text and JSON that build_list_output makes from the sessions stored in a crawl
 * database. The tests write rows through the storage functions into a temporary database and then
 * compare the result with exact strings. They keep three cases apart: a database without sessions
 * is a success with an empty answer, while a missing file and a path that cannot be opened are
 * errors.
 */
#include <string>

#include <gtest/gtest.h>

#include "cli/list.hpp"
#include "seo_analyzer/storage/sessions.hpp"
#include "support/temp_dir.hpp"

namespace corvane::cli {
namespace {

namespace storage = corvane::seo_analyzer::storage;

// Stores one session in two steps, insert and then finish. Without an end time the second step is
// skipped, so the row keeps a null end and zero pages whatever is passed as pages. A failed ASSERT
// returns from this helper only; the calling test carries on.
void add_session(const std::string& db_path, const std::string& id, const std::string& url,
                 const std::string& start, std::optional<std::string> end, int pages) {
  auto db = storage::open_crawl_database(db_path);
  ASSERT_TRUE(db.has_value());
  storage::CrawlSessionRow row{std::nullopt, id, url, start, std::nullopt, 0, "26.11.18", "{\"max_pages\":null}"};
  ASSERT_TRUE(storage::insert_crawl_session(*db, row).has_value());
  if (end) {
    ASSERT_TRUE(storage::finish_crawl_session(*db, id, *end, pages).has_value());
  }
}

TEST(ListCommand, EmptyDatabasePrintsNothingOrAnEmptyArray) {
  test::TempDir dir;
  const std::string path = dir.file("new.db").string();
  ASSERT_TRUE(storage::open_crawl_database(path));
  auto text = build_list_output(ListArgs{path, false});
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(text->text, "");
  EXPECT_EQ(text->exit_code, 0);
  auto json = build_list_output(ListArgs{path, true});
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(json->text, "[]");
}

TEST(ListCommand, AMissingDatabaseIsAnErrorAndIsNotCreated) {
  // was: listing a mistyped path left a new empty crawl database there
  test::TempDir dir;
  // The path is only composed, never opened for writing, so a file found there at the end could
  // only come from the listing.
  const std::string path = dir.file("mistyped.db").string();
  auto r = build_list_output(ListArgs{path, false});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "no crawl database at " + path);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ListCommand, NewestFirstWithAlignedColumnsAndNullEndTime) {
  test::TempDir dir;
  const std::string path = dir.file("crawl.db").string();
  // The older session goes in first, so newest-first output cannot be mere insertion order.
  add_session(path, "1700000000-aaaaaa", "https://old.example/", "2023-11-14T22:13:20+00:00",
              "2023-11-14T22:20:00+00:00", 12);
  // Longer than the padded URL column: the row must show it whole and push the later columns right
  // instead of cutting it.
  const std::string long_url = "https://example.com/a/very/long/start/url/that/exceeds/forty";
  add_session(path, "1800000000-bbbbbb", long_url, "2027-01-15T08:00:00+00:00", std::nullopt, 0);

  auto text = build_list_output(ListArgs{path, false});
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(text->text,
            "1800000000-bbbbbb  " + long_url + "      0 pages  2027-01-15T08:00:00+00:00  (not finished)\n"
            "1700000000-aaaaaa  https://old.example/                         12 pages  2023-11-14T22:13:20+00:00");

  auto json = build_list_output(ListArgs{path, true});
  ASSERT_TRUE(json.has_value());
  // The id is 2 because this row was inserted second, although it is listed first. crawl_config is
  // stored text and stays a string with escaped quotes, not a nested object.
  const std::string expected_first =
      "[\n  {\n    \"id\": 2,\n    \"crawl_session_id\": \"1800000000-bbbbbb\",\n    \"start_url\": \"" + long_url +
      "\",\n    \"start_time\": \"2027-01-15T08:00:00+00:00\",\n    \"end_time\": null,\n    \"total_pages\": 0,\n"
      "    \"app_version\": \"26.11.18\",\n    \"crawl_config\": \"{\\\"max_pages\\\":null}\"\n  },";
  EXPECT_EQ(json->text.substr(0, expected_first.size()), expected_first);
  EXPECT_NE(json->text.find("\"end_time\": \"2023-11-14T22:20:00+00:00\""), std::string::npos);
}

TEST(ListCommand, UnopenableDatabaseIsAnError) {
  auto r = build_list_output(ListArgs{"/nonexistent-dir/for/sure/crawl.db", false});
  ASSERT_FALSE(r.has_value());
  // The parent directory does not exist. Only the presence of a message is required, not its
  // wording.
  EXPECT_FALSE(r.error().empty());
}

}  // namespace
}  // namespace corvane::cli
