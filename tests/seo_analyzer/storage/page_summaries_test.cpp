// The pages' summaries: their bytes read back as written (and nothing else reads as
// one), written with the page from what was really stored, and taken away by any later
// change to the page or its outputs, whoever makes it.
#include "seo_analyzer/storage/page_summaries.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "seo_analyzer/storage/sessions.hpp"
#include "seo_analyzer/storage/storage_helpers.hpp"
#include "support/program_run.hpp"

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

// The body's declared size is not taken on trust: one that the compressed bytes cannot
// hold is refused before any room is set aside, and a stream that gives less than it
// claims takes the room of what it gave (was: the buffer was sized to the claim, up to
// 1 GB for a 13-byte summary).
TEST(PageSummaryBytes, DeclaredSizeIsNotTakenOnTrust) {
  StoredPage page;
  page.url = "https://a.test/";
  const std::string real = encode_page_summary(page, AnalysisTexts{}, std::vector<std::string_view>{std::string(200000, 'w')});
  // The real summary's stream under another declared size (format byte, LEB128 size).
  const auto declared = [&](std::uint64_t size) {
    std::size_t at = 1;
    while (static_cast<unsigned char>(real[at]) & 0x80) ++at;
    std::string out(1, real[0]);
    for (; size >= 0x80; size >>= 7) out += static_cast<char>((size & 0x7f) | 0x80);
    out += static_cast<char>(size);
    return out + real.substr(at + 1);
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t most_room;
  };
  const Case cases[] = {
      {"2^30 over an empty stream", std::string("\x01\x80\x80\x80\x80\x04\x78\xda\x03\x00\x00\x00\x01", 13), 0},
      {"2^30 over a real stream", declared(std::uint64_t{1} << 30), 0},
      {"more than the stream gives, within what it could", declared(real.size() * 1000), 600000},
  };
  ASSERT_GT(real.size() * 1000, 600000u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string buffer;
    PageSummaryView v;
    EXPECT_FALSE(decode_page_summary(c.bytes, buffer, v));
    EXPECT_LE(buffer.capacity(), std::max<std::size_t>(c.most_room, 64));
  }
  // The real one still reads, in room of about its size.
  std::string buffer;
  PageSummaryView v;
  ASSERT_TRUE(decode_page_summary(real, buffer, v));
  ASSERT_EQ(v.warnings.size(), 1u);
  EXPECT_EQ(v.warnings[0].size(), 200000u);
  EXPECT_LE(buffer.capacity(), 600000u);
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
  // Statements on a connection of their own with foreign keys off, as the sqlite3 shell
  // runs them.
  void without_foreign_keys(const std::vector<std::string>& sql) {
    auto c = raw();
    ASSERT_TRUE(c.execute("PRAGMA foreign_keys = OFF"));
    for (const auto& statement : sql) {
      auto ok = c.execute(statement);
      ASSERT_TRUE(ok) << statement << ": " << ok.error().display();
    }
  }
  std::string last_output(std::int64_t page_id) {
    return std::to_string(scalar_int("SELECT max(id) FROM analyzer_outputs WHERE page_id = " + std::to_string(page_id)));
  }
  static std::string page_columns_with_status(int status) {
    std::string out = kPageColumns;
    out.replace(out.find("status_code"), 11, std::to_string(status));
    return out;
  }
  inline static const std::string kPageColumns =
      "id, url, html_content, request_headers, response_headers, status_code, crawl_timestamp, crawl_config, "
      "app_version, crawl_session_id, redirected_to, outgoing_links, segment_name";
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
      // A REPLACE removes the row it displaces without the delete triggers (and, with
      // foreign keys off, without the cascade to the outputs).
      {"page replaced with foreign keys off", [&](std::int64_t p) {
         without_foreign_keys({"INSERT OR REPLACE INTO pages (" + kPageColumns + ") SELECT " +
                               page_columns_with_status(500) + " FROM pages WHERE id = " + std::to_string(p)});
       }},
      {"re-inserted under a freed id", [&](std::int64_t p) {
         // The page and its outputs gone, and a summary left under its id, whatever left it.
         std::string bytes;
         ASSERT_TRUE(visit_page_summaries(db(), p, p, [&](std::int64_t, std::string_view b) { bytes = b; }));
         without_foreign_keys({"CREATE TABLE kept_page AS SELECT * FROM pages WHERE id = " + std::to_string(p),
                               "DELETE FROM analyzer_outputs WHERE page_id = " + std::to_string(p),
                               "DELETE FROM pages WHERE id = " + std::to_string(p)});
         ASSERT_TRUE(db().with_connection([&](platform::SqliteConnection& c) { return write_page_summary(c, p, bytes); }));
         ASSERT_TRUE(summary(p));
         without_foreign_keys({"INSERT INTO pages (" + kPageColumns + ") SELECT " + page_columns_with_status(404) +
                                   " FROM kept_page",
                               "DROP TABLE kept_page"});
       }},
      {"output replaced", [&](std::int64_t p) {
         // Its id given to an output of another page.
         const auto other = store("https://a.test/other/replaced");
         without_foreign_keys({"INSERT OR REPLACE INTO analyzer_outputs (id, page_id, analyzer_name, output_data, "
                               "created_at) SELECT id, " + std::to_string(other) +
                               ", analyzer_name, '[]', created_at FROM analyzer_outputs WHERE id = " + last_output(p)});
       }},
      {"output's id taken by another's", [&](std::int64_t p) {
         const auto other = store("https://a.test/other/renumbered");
         without_foreign_keys({"UPDATE OR REPLACE analyzer_outputs SET id = " + last_output(p) + " WHERE id = " +
                               last_output(other)});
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

// Summaries are believed only under the table and triggers this build makes. A file
// that lacks any of them, holds one in another shape or more under their names is read
// from its records: an open that cannot write leaves it as it is, and one that can makes
// the table and its triggers afresh, without a summary written before (was: a missing
// trigger was made again and the summaries written meanwhile believed, and a table of
// another shape failed every reading of issues). A file of an older build gains them so.
TEST_F(PageSummaryTest, OnlyTheTableThisBuildMakesIsBelieved) {
  const auto page = store("https://a.test/");
  store("https://a.test/two");
  const auto reshape = [](const std::string& definition) {
    return std::vector<std::string>{"CREATE TABLE moved AS SELECT * FROM page_summaries", "DROP TABLE page_summaries",
                                    "CREATE TABLE page_summaries " + definition,
                                    "INSERT INTO page_summaries SELECT * FROM moved", "DROP TABLE moved"};
  };
  const auto with = [](std::vector<std::string> sql, const std::string& more) {
    sql.push_back(more);
    return sql;
  };
  struct Case {
    const char* name;
    std::vector<std::string> sql;
  };
  const Case cases[] = {
      {"an older build's file (no table)",
       {"DROP TRIGGER page_summaries_output_added", "DROP TRIGGER page_summaries_output_changed",
        "DROP TRIGGER page_summaries_output_removed", "DROP TRIGGER page_summaries_page_added",
        "DROP TRIGGER page_summaries_page_changed", "DROP TRIGGER page_summaries_page_removed",
        "DROP TABLE page_summaries"}},
      {"a trigger missing at open, the page changed meanwhile",
       {"DROP TRIGGER page_summaries_page_changed", "UPDATE pages SET status_code = 500 WHERE id = " + std::to_string(page)}},
      {"a trigger changed",
       {"DROP TRIGGER page_summaries_output_removed",
        "CREATE TRIGGER page_summaries_output_removed AFTER DELETE ON analyzer_outputs BEGIN SELECT 1; END"}},
      // As an older build makes it again when it finds it missing, keeping the summaries.
      {"a trigger an older build made again",
       {"DROP TRIGGER page_summaries_page_removed",
        "CREATE TRIGGER page_summaries_page_removed AFTER DELETE ON pages BEGIN "
        "DELETE FROM page_summaries WHERE page_id = OLD.id; END"}},
      {"a trigger of other hands on the table",
       {"CREATE TRIGGER keep_summaries AFTER DELETE ON page_summaries BEGIN SELECT 1; END"}},
      {"an index on the table", {"CREATE INDEX summaries_by_bytes ON page_summaries(summary)"}},
      {"one more trigger under the table's names",
       {"CREATE TRIGGER page_summaries_more AFTER INSERT ON segments BEGIN SELECT 1; END"}},
      {"renamed column", {"ALTER TABLE page_summaries RENAME COLUMN summary TO summary_bytes"}},
      {"TEXT page id", reshape("(page_id TEXT PRIMARY KEY, summary BLOB NOT NULL)")},
      {"NULL blobs", with(reshape("(page_id INTEGER PRIMARY KEY, summary BLOB)"), "UPDATE page_summaries SET summary = NULL")},
      {"WITHOUT ROWID", reshape("(page_id INTEGER PRIMARY KEY, summary BLOB NOT NULL) WITHOUT ROWID")},
  };
  const auto trusted = [](const CrawlDatabase& db) {
    auto t = page_summaries_trusted(db);
    EXPECT_TRUE(t) << t.error().display();
    return t && *t;
  };
  ASSERT_TRUE(trusted(db()));
  int copies = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto copy = dir_.file("copy" + std::to_string(copies++) + ".db");
    exec("VACUUM INTO '" + copy.string() + "'");
    {
      auto conn = platform::SqliteConnection::open(copy.string());
      ASSERT_TRUE(conn);
      for (const auto& sql : c.sql) ASSERT_TRUE(conn->execute(sql)) << sql;
    }
    const std::string before = corvane::test::slurp(copy);
    {
      auto read_only = open_existing_crawl_database("file:" + copy.string() + "?mode=ro");
      ASSERT_TRUE(read_only) << read_only.error().display();
      EXPECT_FALSE(trusted(*read_only));
    }
    EXPECT_EQ(corvane::test::slurp(copy), before);
    {
      auto writable = open_existing_crawl_database(copy);
      ASSERT_TRUE(writable) << writable.error().display();
      EXPECT_TRUE(trusted(*writable));
    }
    auto conn = platform::SqliteConnection::open(copy.string());
    ASSERT_TRUE(conn);
    auto st = conn->prepare("SELECT (SELECT count(*) FROM page_summaries), (SELECT count(*) FROM sqlite_master WHERE "
                            "type = 'trigger'), (SELECT count(*) FROM sqlite_master WHERE tbl_name = 'page_summaries')");
    ASSERT_TRUE(st && st->step());
    EXPECT_EQ(*st->int64(0), 0);  // no summary kept
    EXPECT_EQ(*st->int64(1), 6);
    EXPECT_EQ(*st->int64(2), 1);
    // Once made, the next open finds it all and writes nothing.
    const std::string made = corvane::test::slurp(copy);
    { ASSERT_TRUE(open_existing_crawl_database(copy)); }
    EXPECT_EQ(corvane::test::slurp(copy), made);
  }
}

}  // namespace
}  // namespace corvane::seo_analyzer::storage::testing
