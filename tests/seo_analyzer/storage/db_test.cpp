#include "seo_analyzer/storage/db.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/digest.hpp"
#include "seo_analyzer/storage/pages.hpp"
#include "seo_analyzer/storage/sessions.hpp"
#include "seo_analyzer/storage/storage_helpers.hpp"
#include "seo_analyzer/storage/vectors.hpp"

namespace corvane::seo_analyzer::storage::testing {
namespace {

struct ColumnInfo {
  std::string name;
  std::string type;
  bool not_null;
  std::optional<std::string> default_value;
  bool operator==(const ColumnInfo&) const = default;
};

std::ostream& operator<<(std::ostream& os, const ColumnInfo& c) {
  return os << c.name << " " << c.type << (c.not_null ? " NOT NULL" : "") << " DEFAULT "
            << c.default_value.value_or("<none>");
}

std::vector<ColumnInfo> table_info(platform::SqliteConnection& conn, const std::string& table) {
  auto st = conn.prepare("PRAGMA table_info(" + table + ")");
  EXPECT_TRUE(st);
  std::vector<ColumnInfo> out;
  while (st && *st->step()) {
    out.push_back({*st->text(1), *st->text(2), *st->int64(3) != 0, *st->optional_text(4)});
  }
  return out;
}

std::vector<std::string> column_names(platform::SqliteConnection& conn, const std::string& table) {
  std::vector<std::string> names;
  for (const auto& c : table_info(conn, table)) names.push_back(c.name);
  return names;
}

std::set<std::string> schema_objects(platform::SqliteConnection& conn, const std::string& type) {
  auto st = conn.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%'");
  EXPECT_TRUE(st);
  EXPECT_TRUE(st->bind_text(1, type));
  std::set<std::string> out;
  while (*st->step()) out.insert(*st->text(0));
  return out;
}

std::string schema_dump(platform::SqliteConnection& conn) {
  auto st = conn.prepare("SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master ORDER BY name");
  std::string out;
  while (*st->step()) out += *st->text(0) + "\n";
  return out;
}

using DbSchemaTest = DbTest;

TEST_F(DbSchemaTest, NewFileGetsFullSchemaAndReopenChangesNothing) {
  auto conn = raw();
  EXPECT_EQ(schema_objects(conn, "table"),
            (std::set<std::string>{"crawl_metadata", "pages", "analyzer_outputs", "page_vectors", "segments",
                                   "serp_analysis", "jobs", "page_summaries"}));
  EXPECT_EQ(schema_objects(conn, "trigger"),
            (std::set<std::string>{"page_summaries_output_added", "page_summaries_output_changed",
                                   "page_summaries_output_removed", "page_summaries_page_added",
                                   "page_summaries_page_changed", "page_summaries_page_removed"}));
  EXPECT_EQ(schema_objects(conn, "index"),
            (std::set<std::string>{"idx_pages_url", "idx_pages_session", "idx_analyzer_outputs_page_id",
                                   "idx_analyzer_outputs_name", "idx_page_vectors_url",
                                   "idx_segments_crawl_session_id", "idx_jobs_state", "idx_serp_session",
                                   "idx_serp_url"}));
  struct Case {
    const char* table;
    std::vector<std::string> columns;
  };
  const Case cases[] = {
      {"crawl_metadata",
       {"id", "crawl_session_id", "start_url", "start_time", "end_time", "total_pages", "app_version", "crawl_config"}},
      {"pages",
       {"id", "url", "html_content", "request_headers", "response_headers", "status_code", "crawl_timestamp",
        "crawl_config", "app_version", "crawl_session_id", "redirected_to", "outgoing_links", "segment_name"}},
      {"analyzer_outputs", {"id", "page_id", "analyzer_name", "output_data", "created_at"}},
      {"page_vectors",
       {"id", "url", "title", "vector", "word_count", "crawl_session_id", "ngrams_2", "ngrams_3", "created_at"}},
      {"segments", {"id", "name", "rule", "crawl_session_id", "created_at"}},
      {"serp_analysis",
       {"id", "session_id", "url", "title", "title_length", "title_pixel_width", "title_truncated", "meta_description",
        "description_length", "description_pixel_width", "description_truncated", "og_title", "og_description",
        "twitter_title", "twitter_description", "issues", "search_engine", "timestamp"}},
      {"jobs", {"job_id", "start_url", "state", "session_id", "error", "started_at", "heartbeat_at", "finished_at"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(column_names(conn, c.table), c.columns);
    EXPECT_EQ(scalar_int(std::string("SELECT COUNT(*) FROM ") + c.table), 0);
  }
  // The stored CREATE text is part of the file: one definition per line, 16 blanks in.
  EXPECT_EQ(scalar_text("SELECT sql FROM sqlite_master WHERE name = 'analyzer_outputs'"),
            std::optional<std::string>("CREATE TABLE analyzer_outputs (\n"
                                       "                id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
                                       "                page_id INTEGER NOT NULL,\n"
                                       "                analyzer_name TEXT NOT NULL,\n"
                                       "                output_data TEXT NOT NULL,\n"
                                       "                created_at TEXT NOT NULL,\n"
                                       "                FOREIGN KEY (page_id) REFERENCES pages(id) ON DELETE CASCADE\n"
                                       "            )"));
  EXPECT_EQ(scalar_int("PRAGMA user_version"), 0);
  EXPECT_EQ(scalar_text("PRAGMA journal_mode"), std::optional<std::string>("wal"));

  const std::string before = schema_dump(conn);
  db_.reset();
  auto again = open_crawl_database(db_path());
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(schema_dump(conn), before);
}

TEST_F(DbSchemaTest, ForeignKeysAreEnforcedOnTheHandle) {
  auto page = build_page_row("https://a.test/", "<html>", {}, {}, 200, "{}", "26.11.18", {}, {}, {});
  auto r = insert_page(db(), page, std::string("no-such-session"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_constraint());
  EXPECT_NE(r.error().display().find("FOREIGN KEY constraint failed"), std::string::npos) << r.error().display();
}

// Builds the tables an earlier release wrote: `pages` without the session, redirect,
// link and segment columns (and one column of its own), `page_vectors` with only id and
// url, `segments` and `serp_analysis` with only their id. One row in each.
void write_earlier_release(platform::SqliteConnection& conn) {
  for (const char* sql : {
           "CREATE TABLE crawl_metadata (id INTEGER PRIMARY KEY AUTOINCREMENT, crawl_session_id TEXT NOT NULL "
           "UNIQUE, start_url TEXT NOT NULL, start_time TEXT NOT NULL, end_time TEXT, total_pages INTEGER DEFAULT 0, "
           "app_version TEXT NOT NULL, crawl_config TEXT NOT NULL)",
           "CREATE TABLE pages (id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT NOT NULL, html_content TEXT NOT NULL, "
           "request_headers TEXT NOT NULL, response_headers TEXT NOT NULL, status_code INTEGER NOT NULL, "
           "crawl_timestamp TEXT NOT NULL, crawl_config TEXT NOT NULL, app_version TEXT NOT NULL, legacy_note TEXT)",
           "INSERT INTO pages (url, html_content, request_headers, response_headers, status_code, crawl_timestamp, "
           "crawl_config, app_version, legacy_note) VALUES ('https://old.test/', '<p>old</p>', '{}', '{}', 200, "
           "'2025-01-01T00:00:00+00:00', '{}', '25.1.0', 'kept')",
           "CREATE TABLE page_vectors (id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT NOT NULL UNIQUE)",
           "INSERT INTO page_vectors (url) VALUES ('https://old.test/')",
           "CREATE TABLE segments (id INTEGER PRIMARY KEY AUTOINCREMENT)",
           "INSERT INTO segments DEFAULT VALUES",
           "CREATE TABLE serp_analysis (id INTEGER PRIMARY KEY AUTOINCREMENT)",
           "INSERT INTO serp_analysis DEFAULT VALUES",
       }) {
    auto ok = conn.execute(sql);
    ASSERT_TRUE(ok) << sql << ": " << ok.error().display();
  }
}

TEST(DbMigration, EarlierReleaseGainsColumnsAndKeepsRows) {
  test::TempDir dir;
  const auto path = dir.file("old.db");
  {
    auto conn = platform::SqliteConnection::open(path.string());
    ASSERT_TRUE(conn);
    write_earlier_release(*conn);
  }
  auto db = open_crawl_database(path);
  ASSERT_TRUE(db) << db.error().display();
  auto conn = platform::SqliteConnection::open(path.string());
  ASSERT_TRUE(conn);

  auto pages = table_info(*conn, "pages");
  ASSERT_EQ(pages.size(), 14u);
  EXPECT_EQ(pages[9].name, "legacy_note");  // a column no list names stays where it was
  const std::vector<ColumnInfo> added_pages(pages.begin() + 10, pages.end());
  EXPECT_EQ(added_pages, (std::vector<ColumnInfo>{{"crawl_session_id", "TEXT", false, std::nullopt},
                                                  {"redirected_to", "TEXT", false, std::nullopt},
                                                  {"outgoing_links", "TEXT", false, std::nullopt},
                                                  {"segment_name", "TEXT", false, std::nullopt}}));
  auto vectors = table_info(*conn, "page_vectors");
  ASSERT_EQ(vectors.size(), 9u);
  EXPECT_EQ(vectors[2], (ColumnInfo{"title", "TEXT", true, "''"}));
  EXPECT_EQ(vectors[4], (ColumnInfo{"word_count", "INTEGER", true, "0"}));
  EXPECT_EQ(column_names(*conn, "segments"),
            (std::vector<std::string>{"id", "name", "rule", "crawl_session_id", "created_at"}));
  auto serp = table_info(*conn, "serp_analysis");
  ASSERT_EQ(serp.size(), 18u);  // the 17 listed columns, in list order
  EXPECT_EQ(serp[1], (ColumnInfo{"session_id", "TEXT", true, "''"}));
  EXPECT_EQ(serp[16].name, "search_engine");
  EXPECT_EQ(serp[17], (ColumnInfo{"timestamp", "TEXT", true, "''"}));
  EXPECT_EQ(schema_objects(*conn, "index").count("idx_pages_session"), 1u);
  EXPECT_EQ(schema_objects(*conn, "table").count("jobs"), 1u);

  // The old rows are still there, with NULL or the declared default in added columns.
  auto st = conn->prepare(
      "SELECT url, legacy_note, crawl_session_id IS NULL, segment_name IS NULL FROM pages");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(*st->text(0), "https://old.test/");
  EXPECT_EQ(*st->text(1), "kept");
  EXPECT_EQ(*st->int64(2), 1);
  EXPECT_EQ(*st->int64(3), 1);
  auto vst = conn->prepare("SELECT title, word_count, vector FROM page_vectors");
  ASSERT_TRUE(vst && *vst->step());
  EXPECT_EQ(*vst->text(0), "");
  EXPECT_EQ(*vst->int64(1), 0);
  st->reset();  // end the read snapshot before writing through this connection
  vst->reset();
  // The migrated page is readable through the handle once a session owns it.
  ASSERT_TRUE(insert_crawl_session(*db, new_crawl_session_row("s1", "https://old.test/", "26.11.18", "{}")));
  ASSERT_TRUE(conn->execute("UPDATE pages SET crawl_session_id = 's1'"));
  auto loaded = load_session_pages(*db, "s1");
  ASSERT_TRUE(loaded) << loaded.error().display();
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0].html_content, "<p>old</p>");
  EXPECT_EQ((*loaded)[0].outgoing_links, std::nullopt);

  // An old vector row carries '' in its vector text: the load names column 3.
  auto vecs = select_page_vectors(*db);
  ASSERT_FALSE(vecs);
  EXPECT_EQ(vecs.error().kind, DbError::Kind::conversion);
  EXPECT_EQ(vecs.error().column, 3);

  // Opening again is a no-op on the migrated file.
  const std::string before = schema_dump(*conn);
  ASSERT_TRUE(open_crawl_database(path));
  EXPECT_EQ(schema_dump(*conn), before);
}

std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Readers open with open_existing_crawl_database: nothing is created, and a file that is
// not a crawl database is refused before a byte of it changes (was: `list` on another
// program's SQLite file added seven tables to it, and a mistyped path left a new file).
TEST(DbOpenExisting, CreatesNothingAndLeavesOtherFilesAsTheyWere) {
  test::TempDir dir;
  struct Foreign {
    const char* name;
    bool wal;
    std::vector<std::string> statements;
  };
  const Foreign foreign[] = {
      {"places.sqlite", false, {"CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url TEXT)",
                                "INSERT INTO moz_places (url) VALUES ('https://a.test/')"}},
      {"cms.db", false, {"CREATE TABLE pages (id INTEGER PRIMARY KEY, title TEXT, body TEXT)",
                         "INSERT INTO pages (title, body) VALUES ('Home', 'Welcome')"}},
      {"wal.db", true, {"CREATE TABLE notes (t TEXT)", "INSERT INTO notes VALUES ('x')"}},
  };
  for (const auto& f : foreign) {
    auto conn = platform::SqliteConnection::open(dir.file(f.name).string());
    ASSERT_TRUE(conn);
    if (f.wal) {
      ASSERT_TRUE(conn->pragma_text("journal_mode=WAL"));
    }
    for (const auto& sql : f.statements) ASSERT_TRUE(conn->execute(sql)) << sql;
  }
  std::ofstream(dir.file("notes.txt"), std::ios::binary) << "not a database at all\n";
  std::ofstream(dir.file("empty.db"), std::ios::binary);

  struct Case {
    const char* name;
    DbError::Kind kind;
    std::string display_has;
  };
  const Case cases[] = {
      {"missing.db", DbError::Kind::no_database, "no crawl database at "},
      {"places.sqlite", DbError::Kind::not_crawl_database, "is not a crawl database (it holds no crawl tables)"},
      {"cms.db", DbError::Kind::not_crawl_database, "is not a crawl database (it holds no crawl tables)"},
      {"wal.db", DbError::Kind::not_crawl_database, "is not a crawl database (it holds no crawl tables)"},
      {"empty.db", DbError::Kind::not_crawl_database, "is not a crawl database (it holds no crawl tables)"},
      {"notes.txt", DbError::Kind::not_crawl_database, "is not a crawl database (file is not a database)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.file(c.name);
    const bool existed = std::filesystem::exists(path);
    const std::string before = existed ? file_bytes(path) : std::string();
    auto db = open_existing_crawl_database(path);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().kind, c.kind);
    EXPECT_NE(db.error().display().find(c.display_has), std::string::npos) << db.error().display();
    EXPECT_NE(db.error().display().find(path.string()), std::string::npos) << db.error().display();
    EXPECT_EQ(std::filesystem::exists(path), existed);
    if (existed) {
      EXPECT_EQ(file_bytes(path), before);
    }
  }
}

TEST(DbOpenExisting, OpensCrawlDatabasesAndMigratesThoseOfEarlierReleases) {
  test::TempDir dir;
  ASSERT_TRUE(open_crawl_database(dir.file("current.db")));
  auto current = open_existing_crawl_database(dir.file("current.db"));
  ASSERT_TRUE(current) << current.error().display();

  const auto old = dir.file("old.db");
  {
    auto conn = platform::SqliteConnection::open(old.string());
    ASSERT_TRUE(conn);
    write_earlier_release(*conn);
    ASSERT_TRUE(conn->execute("DROP TABLE crawl_metadata"));  // from before sessions: pages only
  }
  auto db = open_existing_crawl_database(old);
  ASSERT_TRUE(db) << db.error().display();
  auto conn = platform::SqliteConnection::open(old.string());
  ASSERT_TRUE(conn);
  EXPECT_EQ(schema_objects(*conn, "table").count("jobs"), 1u);
  EXPECT_EQ(table_info(*conn, "pages").size(), 14u);
}

// A step that fails stops the sequence and undoes the steps before it: the file is byte
// for byte what it was, in either journal mode, and stays so once its log is applied
// (was: the columns added to `pages` before the failing index stayed in the file).
TEST(DbOpen, FailingStepLeavesTheFileAsItWas) {
  struct Case {
    const char* name;
    bool wal;
    bool earlier_release;  // `pages` lacks columns the open adds before the failing step
    const char* damage;
    const char* error_has;
  };
  const Case cases[] = {
      {"table_named_like_an_index", false, false, "CREATE TABLE idx_analyzer_outputs_name (x)",
       "idx_analyzer_outputs_name"},
      {"outputs_without_analyzer_name", false, true, "CREATE TABLE analyzer_outputs (id INTEGER PRIMARY KEY, page_id INTEGER)",
       "no such column: analyzer_name"},
      {"outputs_without_analyzer_name_wal", true, true,
       "CREATE TABLE analyzer_outputs (id INTEGER PRIMARY KEY, page_id INTEGER)", "no such column: analyzer_name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto path = dir.file("damaged.db");
    {
      auto conn = platform::SqliteConnection::open(path.string());
      ASSERT_TRUE(conn);
      if (c.wal) {
        ASSERT_EQ(conn->pragma_text("journal_mode=WAL").value_or(std::nullopt), "wal");
      }
      if (c.earlier_release) write_earlier_release(*conn);
      ASSERT_TRUE(conn->execute(c.damage));
    }
    const std::string before = platform::sha256_hex(file_bytes(path));
    const std::string schema_before = [&] {
      auto conn = platform::SqliteConnection::open(path.string());
      return schema_dump(*conn);
    }();
    ASSERT_EQ(platform::sha256_hex(file_bytes(path)), before);
    {
      auto db = open_crawl_database(path);
      ASSERT_FALSE(db);
      EXPECT_EQ(db.error().kind, DbError::Kind::sqlite);
      EXPECT_NE(db.error().display().find(c.error_has), std::string::npos) << db.error().display();
      EXPECT_EQ(platform::sha256_hex(file_bytes(path)), before);
      EXPECT_FALSE(open_existing_crawl_database(path));
    }
    EXPECT_EQ(platform::sha256_hex(file_bytes(path)), before);
    {
      // Whatever log the failed opens left is applied (a connection that closes last
      // checkpoints it): nothing of theirs reaches the file.
      auto conn = platform::SqliteConnection::open(path.string());
      ASSERT_TRUE(conn);
      EXPECT_EQ(schema_dump(*conn), schema_before);
      EXPECT_EQ(table_info(*conn, "pages").size(), c.earlier_release ? 10u : 0u);
    }
    EXPECT_EQ(platform::sha256_hex(file_bytes(path)), before);
  }
}

TEST(DbOpen, BadPathsFail) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::filesystem::path path;
    DbError::Kind kind;
  };
  const Case cases[] = {
      {"not_utf8", dir.path() / std::string("bad\xff.db"), DbError::Kind::invalid_path},
      {"missing_directory", dir.path() / "missing" / "crawl.db", DbError::Kind::unusable_path},
      {"directory", dir.path(), DbError::Kind::unusable_path},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = open_crawl_database(c.path);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().kind, c.kind);
    EXPECT_FALSE(db.error().display().empty());
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / std::string("bad\xff.db")));
}

TEST(DbOpen, InMemoryDatabaseKeepsItsJournalModeAndWorks) {
  auto db = open_crawl_database(":memory:");
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_TRUE(insert_crawl_session(*db, new_crawl_session_row("m", "https://m.test/", "26.11.18", "{}")));
}

TEST_F(DbSchemaTest, TwoHandlesSeeEachOthersRows) {
  auto other = open_crawl_database(db_path());
  ASSERT_TRUE(other);
  ASSERT_TRUE(insert_crawl_session(db(), new_crawl_session_row("a", "https://a.test/", "26.11.18", "{}")));
  ASSERT_TRUE(insert_crawl_session(*other, new_crawl_session_row("b", "https://b.test/", "26.11.18", "{}")));
  EXPECT_TRUE(*load_crawl_session(*other, "a"));
  EXPECT_TRUE(*load_crawl_session(db(), "b"));
}

TEST_F(DbSchemaTest, ConcurrentPageWritersThroughOneHandleLoseNothing) {
  ASSERT_TRUE(insert_crawl_session(db(), new_crawl_session_row("s", "https://c.test/", "26.11.18", "{}")));
  constexpr int kThreads = 8;
  constexpr int kPagesPerThread = 40;
  std::vector<std::vector<std::int64_t>> ids(kThreads);
  std::vector<int> failures(kThreads, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t, handle = db()] {  // each thread holds its own copy of the handle
        for (int i = 0; i < kPagesPerThread; ++i) {
          auto page = build_page_row("https://c.test/" + std::to_string(t) + "/" + std::to_string(i), "<html>", {},
                                     {}, 200, "{}", "26.11.18", {}, "[]", {});
          auto id = insert_page(handle, page, std::string("s"));
          if (!id) {
            ++failures[t];
            continue;
          }
          ids[t].push_back(*id);
          if (!insert_analyzer_output(handle, new_analyzer_output(*id, "warnings", nlohmann::json::array()))) {
            ++failures[t];
          }
        }
      });
    }
  }
  std::set<std::int64_t> unique;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0);
    unique.insert(ids[t].begin(), ids[t].end());
  }
  EXPECT_EQ(unique.size(), static_cast<std::size_t>(kThreads * kPagesPerThread));
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM pages WHERE crawl_session_id = 's'"), kThreads * kPagesPerThread);
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM analyzer_outputs"), kThreads * kPagesPerThread);
  // Every output points at the page whose insert returned its id.
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM analyzer_outputs o JOIN pages p ON p.id = o.page_id"),
            kThreads * kPagesPerThread);
  EXPECT_EQ(*count_analyzed_pages(db(), "s"), kThreads * kPagesPerThread);
}

// Writes queued while the handle is busy run as one batch in one transaction, first
// without savepoints. A write that refuses (returns false) then has the whole transaction
// rolled back and the batch run again with a savepoint a write, so only that write is
// undone: every kept write is stored once, every caller is told the commit, and a batch
// with no refusal runs each write once.
TEST_F(DbSchemaTest, BatchedWritesUndoOnlyTheWritesThatRefuse) {
  struct Case {
    const char* name;
    std::set<int> refused;  // writes (1..kQueued) that insert their row, then refuse
  };
  constexpr int kQueued = 6;
  const Case cases[] = {
      {"nothing refused", {}},
      {"the first refuses", {1}},
      {"one in the middle refuses", {4}},
      {"two refuse", {2, 5}},
      {"the last refuses", {6}},
      {"every write refuses", {1, 2, 3, 4, 5, 6}},
  };
  exec("CREATE TABLE batched (k INTEGER NOT NULL)");
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM batched");
    ++round;
    std::mutex calls_mutex;
    std::vector<std::pair<int, std::thread::id>> calls;  // (write, thread running it), in order
    std::atomic<int> started{0};
    std::atomic<bool> holding{false};
    std::vector<int> told(kQueued + 1, 0);
    std::vector<bool> told_ok(kQueued + 1, false);
    const auto make = [&](int k, bool hold) {
      BatchedWrite w;
      w.write = [&, k, hold](platform::SqliteConnection& conn) {
        {
          std::lock_guard lock(calls_mutex);
          calls.emplace_back(k, std::this_thread::get_id());
        }
        // The first write holds the handle until the others have queued behind it.
        if (hold) {
          holding.store(true);
          while (started.load() < kQueued) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        if (!conn.execute("INSERT INTO batched (k) VALUES (" + std::to_string(k) + ")")) return false;
        return !c.refused.contains(k);
      };
      w.committed = [&, k](const DbResult<void>& outcome) {
        ++told[k];
        told_ok[k] = outcome.has_value();
      };
      return w;
    };
    {
      std::vector<std::jthread> threads;
      threads.emplace_back([&] {
        BatchedWrite w = make(0, true);
        db().write_batched(w);
      });
      while (!holding.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      for (int k = 1; k <= kQueued; ++k) {
        threads.emplace_back([&, k] {
          BatchedWrite w = make(k, false);
          started.fetch_add(1);
          db().write_batched(w);
        });
      }
    }
    std::set<int> stored;
    for (int k = 0; k <= kQueued; ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(told[k], 1);
      EXPECT_TRUE(told_ok[k]);
      if (!c.refused.contains(k)) stored.insert(k);
      EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM batched WHERE k = " + std::to_string(k)),
                c.refused.contains(k) ? 0 : 1);
    }
    EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM batched"), static_cast<std::int64_t>(stored.size()));
    // Per batch (the writes one thread ran), the calls are each write once, or, when one
    // refused in the first pass, the writes up to that one and then each write once more.
    std::map<std::thread::id, std::vector<int>> batches;
    for (const auto& [k, thread] : calls) batches[thread].push_back(k);
    bool batched = false;
    for (const auto& [thread, ran] : batches) {
      std::vector<int> members;
      for (int k : ran)
        if (std::find(members.begin(), members.end(), k) == members.end()) members.push_back(k);
      std::vector<int> expected;
      const auto first_refused = std::find_if(members.begin(), members.end(),
                                              [&](int k) { return c.refused.contains(k); });
      if (members.size() > 1 && first_refused != members.end()) expected.assign(members.begin(), first_refused + 1);
      expected.insert(expected.end(), members.begin(), members.end());
      EXPECT_EQ(ran, expected);
      batched = batched || members.size() > 1;
    }
    // The writes queued behind the first ran as a batch (one that got the handle ran
    // those queued with it).
    EXPECT_TRUE(batched);
  }
  EXPECT_EQ(round, 6);
  EXPECT_FALSE(db().with_connection([](platform::SqliteConnection& conn) { return conn.in_transaction(); }));
}

// Past `background_frames` of log the handle's own thread copies the log into the file
// while the writers go on (only a checkpoint writes the main file); past `restart_frames`
// it also makes the log start afresh instead of growing with every page.
TEST_F(DbSchemaTest, LongLogIsCheckpointedInTheBackgroundAndRestarted) {
  db_.reset();
  CheckpointLimits limits;
  limits.background_frames = 1000;  // 4 MB
  limits.restart_frames = 3000;     // 12 MB
  limits.inline_frames = 1000000;   // never, here
  auto opened = open_crawl_database(db_path(), limits);
  ASSERT_TRUE(opened) << opened.error().display();
  db_.emplace(std::move(*opened));
  ASSERT_TRUE(insert_crawl_session(db(), new_crawl_session_row("s", "https://c.test/", "26.11.18", "{}")));
  const std::string body(256 * 1024, 'x');
  constexpr std::uintmax_t kMiB = 1024 * 1024;
  const auto wal_path = std::filesystem::path(db_path().string() + "-wal");
  // The copy ends in a sync, which a disk busy with other writers can hold for seconds.
  const auto eventually = [](const auto& done) {
    for (int i = 0; i < 1200 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return done();
  };
  // Four writers at once through the one handle, as page tasks write.
  std::atomic<int> row{0};
  std::atomic<int> failures{0};
  const auto write_mib = [&](int mib) {
    std::vector<std::jthread> writers;
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([&] {
        for (int i = 0; i < mib; ++i) {
          auto page = build_page_row("https://c.test/" + std::to_string(row++), body, {}, {}, 200, "{}", "26.11.18",
                                     {}, "[]", {});
          if (!insert_page(db(), page, std::string("s"))) ++failures;
        }
      });
    }
  };
  // 8 MB: copied into the file.
  write_mib(8);
  EXPECT_TRUE(eventually([&] { return std::filesystem::file_size(db_path()) >= 6 * kMiB; }));
  // Four more rounds of 8 MB: the log starts again and stays below the 40 MB written.
  // What a restarted log holds stays there until it passes background_frames again, so
  // up to 4 MB of a round may wait for the next one.
  for (int round = 0; round < 4; ++round) {
    write_mib(8);
    const std::uintmax_t copied = (static_cast<std::uintmax_t>(round + 2) * 8 - 5) * kMiB;
    EXPECT_TRUE(eventually([&] { return std::filesystem::file_size(db_path()) >= copied; })) << "round " << round;
  }
  EXPECT_LT(std::filesystem::file_size(wal_path), 36 * kMiB);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM pages"), row.load());
}

}  // namespace
}  // namespace corvane::seo_analyzer::storage::testing
