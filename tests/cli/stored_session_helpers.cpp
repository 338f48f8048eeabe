/*
 * Fills a crawl database through the storage layer: the session row first, then each page, then
 * that page's warnings under the id its insert returned. A failed ASSERT returns from this helper
 * alone, so the calling test runs on unless it checks for fatal failures.
 */
#include "stored_session_helpers.hpp"

#include <gtest/gtest.h>

#include "seo_analyzer/issue.hpp"
#include "seo_analyzer/storage/pages.hpp"
#include "seo_analyzer/storage/sessions.hpp"

namespace corvane::cli::test {

namespace sa = corvane::seo_analyzer;
namespace storage = corvane::seo_analyzer::storage;

void store_session(const std::string& db_path, const std::string& session_id, const std::string& start_time,
                   const std::vector<StoredPageIssues>& pages) {
  auto db = storage::open_crawl_database(db_path);
  ASSERT_TRUE(db.has_value()) << db.error().display();
  // The start time is also passed as the end time, which makes the session a finished one; two
  // pages give a page total of 2.
  storage::CrawlSessionRow row{std::nullopt, session_id, "https://site.test/", start_time, start_time,
                               static_cast<std::int32_t>(pages.size()), "26.11.18", "{}"};
  ASSERT_TRUE(storage::insert_crawl_session(*db, row).has_value());
  for (const auto& page : pages) {
    storage::StoredPage stored = storage::build_page_row(page.url, "<html></html>", {}, {}, 200, "{}", "26.11.18",
                                                         std::nullopt, std::string("[]"), std::nullopt);
    auto id = storage::insert_page(*db, stored, session_id);
    ASSERT_TRUE(id.has_value()) << id.error().display();
    std::vector<sa::WarningOutput> warnings;
    for (const auto& key : page.keys) warnings.push_back(sa::new_issue(key));
    // A page without keys still gets its "warnings" row, built from an empty list.
    auto out = storage::insert_analyzer_output(*db, storage::new_analyzer_output(*id, "warnings", sa::to_json_value(warnings)));
    ASSERT_TRUE(out.has_value()) << out.error().display();
  }
}

}  // namespace corvane::cli::test
