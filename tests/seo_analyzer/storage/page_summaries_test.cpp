// The pages' summaries: their bytes read back as written (and nothing else reads as
// one), written with the page from what was really stored, and taken away by any later
// change to the page or its outputs, whoever makes it.
#include "seo_analyzer/storage/page_summaries.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "seo_analyzer/storage/sessions.hpp"
#include "seo_analyzer/storage/storage_helpers.hpp"

namespace corvane::seo_analyzer::storage::testing {
namespace {

std::optional<std::string> owned(const std::optional<std::string_view>& v) {
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

TEST(PageSummaryBytes, ReadBackAsWrittenAndNothingElseReads) {
  struct Case {
    const char* name;
    std::int32_t status;
    std::optional<std::string> redirect, links;
    AnalysisTexts analysis;
    std::vector<std::string> warnings;
  };
  const std::string odd("a\0b\xff\xfe", 5);  // a NUL and bytes that are no UTF-8
  const Case cases[] = {
      {"bare", 0, std::nullopt, std::nullopt, {}, {}},
      {"everything", 301, "https://a.test/next", R"(["https://a.test/x"])", {"Title", "Description"},
       {"[]", R"([{"key":"k"}])"}},
      {"odd bytes and extreme statuses", std::numeric_limits<std::int32_t>::min(), odd, odd, {odd, std::nullopt}, {odd}},
      {"largest status, empty texts", std::numeric_limits<std::int32_t>::max(), "", "", {"", ""}, {"", ""}},
      {"long and repetitive", -1, std::nullopt, "[]", {std::nullopt, "D"}, {std::string(200000, 'w'), "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoredPage page;
    page.url = std::string("https://a.test/\0p", 16);
    page.crawl_timestamp = "2026-01-01T00:00:00+00:00";
    page.status_code = c.status;
    page.redirected_to = c.redirect;
    page.outgoing_links = c.links;
    const std::vector<std::string_view> warnings(c.warnings.begin(), c.warnings.end());
    const std::string bytes = encode_page_summary(page, c.analysis, warnings);
    std::string buffer;
    PageSummaryView v;
    ASSERT_TRUE(decode_page_summary(bytes, buffer, v));
    EXPECT_EQ(v.url, page.url);
    EXPECT_EQ(v.crawl_timestamp, page.crawl_timestamp);
    EXPECT_EQ(v.status_code, c.status);
    EXPECT_EQ(owned(v.redirected_to), c.redirect);
    EXPECT_EQ(owned(v.outgoing_links), c.links);
    EXPECT_EQ(owned(v.title), c.analysis.title);
    EXPECT_EQ(owned(v.description), c.analysis.description);
    EXPECT_EQ(std::vector<std::string>(v.warnings.begin(), v.warnings.end()), c.warnings);
    // Every shorter prefix, a byte more, another format byte, another length and a
    // damaged body read as no summary.
    for (std::size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(decode_page_summary(bytes.substr(0, n), buffer, v)) << n;
    EXPECT_FALSE(decode_page_summary(bytes + '\0', buffer, v));
    for (const std::size_t at : {std::size_t{0}, std::size_t{1}, bytes.size() / 2 + 1}) {
      std::string other = bytes;
      other[at] = static_cast<char>(other[at] ^ 0x21);
      EXPECT_FALSE(decode_page_summary(other, buffer, v)) << at;
    }
  }
  EXPECT_LT(encode_page_summary(StoredPage{}, {}, std::vector<std::string_view>{std::string(200000, 'w')}).size(), 1000u);
}

class PageSummaryTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    ASSERT_TRUE(insert_crawl_session(db(), new_crawl_session_row("s1", "https://a.test/", "26.11.18", "{}")));
  }
  std::int64_t store(const std::string& url) {
    std::vector<AnalyzerOutputRow> outputs{new_analyzer_output(0, "complete_analysis", {{"title", "Old"}}),
                                           new_analyzer_output(0, "warnings", nlohmann::json::array()),
                                           new_analyzer_output(0, "complete_analysis", {{"title", "New"}}),
                                           new_analyzer_output(0, "warnings", {"refuse"})};
    const auto page = build_page_row(url, "<html></html>", {}, {}, 200, "{}", "26.11.18", std::nullopt, "[]", {});
    auto stored = insert_page_with_outputs(db(), page, std::string("s1"), outputs);
    EXPECT_TRUE(stored) << stored.error().display();
    return stored ? stored->page_id : 0;
  }
  std::optional<PageSummaryView> summary(std::int64_t page_id) {
    std::optional<PageSummaryView> out;
    EXPECT_TRUE(visit_page_summaries(db(), page_id, page_id, [&](std::int64_t, std::string_view bytes) {
      PageSummaryView v;
      if (decode_page_summary(bytes, buffer_, v)) out = v;
    }));
    return out;
  }
  std::string buffer_;
};

TEST_F(PageSummaryTest, WrittenFromWhatWasStored) {
  exec("CREATE TRIGGER refuse BEFORE INSERT ON analyzer_outputs WHEN NEW.output_data = '[\"refuse\"]' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const auto id = store("https://a.test/one");
  const auto s = summary(id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->url, "https://a.test/one");
  EXPECT_EQ(owned(s->title), std::optional<std::string>("New"));  // the newest analysis
  EXPECT_FALSE(s->description);
  ASSERT_EQ(s->warnings.size(), 1u);  // the refused list is not in it
  EXPECT_EQ(s->warnings[0], "[]");

  // A page stored alone has one too, without outputs.
  const auto alone = insert_page(db(), build_page_row("https://a.test/two", "", {}, {}, 404, "{}", "26.11.18", {}, {}, {}),
                                 std::string("s1"));
  ASSERT_TRUE(alone);
  const auto bare = summary(*alone);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status_code, 404);
  EXPECT_FALSE(bare->outgoing_links);
  EXPECT_TRUE(bare->warnings.empty());
}

// Every change to a page or its outputs takes that page's summary away, by this build's
// calls or by plain SQL (another build of the program), and only that page's.
TEST_F(PageSummaryTest, AnyLaterChangeTakesThePagesSummaryAway) {
  struct Case {
    const char* name;
    std::function<void(std::int64_t page)> change;
  };
  const Case cases[] = {
      {"output added", [&](std::int64_t p) {
         ASSERT_TRUE(insert_analyzer_output(db(), new_analyzer_output(p, "warnings", nlohmann::json::array())));
       }},
      {"output changed", [&](std::int64_t p) {
         const auto row = scalar_int("SELECT min(id) FROM analyzer_outputs WHERE page_id = " + std::to_string(p));
         ASSERT_TRUE(update_analyzer_output(db(), row, "[]"));
       }},
      {"output removed", [&](std::int64_t p) {
         exec("DELETE FROM analyzer_outputs WHERE id = (SELECT max(id) FROM analyzer_outputs WHERE page_id = " +
              std::to_string(p) + ")");
       }},
      {"page changed", [&](std::int64_t p) { exec("UPDATE pages SET status_code = 500 WHERE id = " + std::to_string(p)); }},
      {"page removed", [&](std::int64_t p) {
         exec("DELETE FROM analyzer_outputs WHERE page_id = " + std::to_string(p));
         exec("DELETE FROM pages WHERE id = " + std::to_string(p));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto changed = store(std::string("https://a.test/") + c.name);
    const auto kept = store(std::string("https://a.test/kept/") + c.name);
    ASSERT_TRUE(summary(changed));
    c.change(changed);
    EXPECT_FALSE(summary(changed));
    EXPECT_TRUE(summary(kept));
  }
  ASSERT_TRUE(delete_crawl_session(db(), "s1"));
  EXPECT_EQ(scalar_int("SELECT count(*) FROM page_summaries"), 0);
}

// A file of an older build gains the table on open; its pages have no summaries.
TEST_F(PageSummaryTest, OlderFileGainsTheTable) {
  store("https://a.test/");
  for (const char* sql : {"DROP TRIGGER page_summaries_output_added", "DROP TRIGGER page_summaries_output_changed",
                          "DROP TRIGGER page_summaries_output_removed", "DROP TRIGGER page_summaries_page_changed",
                          "DROP TRIGGER page_summaries_page_removed", "DROP TABLE page_summaries"}) {
    exec(sql);
  }
  auto has = has_page_summaries(db());
  ASSERT_TRUE(has);
  EXPECT_FALSE(*has);
  db_.reset();
  auto again = open_existing_crawl_database(db_path());
  ASSERT_TRUE(again) << again.error().display();
  has = has_page_summaries(*again);
  ASSERT_TRUE(has);
  EXPECT_TRUE(*has);
  EXPECT_EQ(scalar_int("SELECT count(*) FROM page_summaries"), 0);
  EXPECT_EQ(scalar_int("SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"), 5);
}

}  // namespace
}  // namespace corvane::seo_analyzer::storage::testing
