#include "seo_analyzer/storage/db.hpp"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>

#include "platform/time.hpp"
#include "seo_analyzer/log.hpp"
#include "seo_analyzer/storage/page_summaries.hpp"

namespace corvane::seo_analyzer::storage {

namespace {

constexpr std::string_view kLogTarget = "corvane_lib::seo_analyzer::storage::db";

// One CREATE TABLE: column definitions and table constraints, each written on its own
// line indented by 16 blanks, closed by 12 blanks and ")". SQLite keeps this text in
// the file's schema table, so the layout is part of the file format.
struct TableDef {
  std::string_view name;
  std::vector<std::pair<std::string_view, std::string_view>> columns;
  std::vector<std::string_view> constraints;
};

std::string create_table_sql(const TableDef& t) {
  std::vector<std::string> lines;
  for (const auto& [name, decl] : t.columns) lines.push_back(fmt::format("{} {}", name, decl));
  for (const auto& c : t.constraints) lines.emplace_back(c);
  std::string sql = fmt::format("CREATE TABLE IF NOT EXISTS {} (\n", t.name);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    sql += std::string(16, ' ') + lines[i];
    sql += i + 1 < lines.size() ? ",\n" : "\n";
  }
  sql += std::string(12, ' ') + ")";
  return sql;
}

const TableDef kCrawlMetadata{"crawl_metadata",
                              {{"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
                               {"crawl_session_id", "TEXT NOT NULL UNIQUE"},
                               {"start_url", "TEXT NOT NULL"},
                               {"start_time", "TEXT NOT NULL"},
                               {"end_time", "TEXT"},
                               {"total_pages", "INTEGER DEFAULT 0"},
                               {"app_version", "TEXT NOT NULL"},
                               {"crawl_config", "TEXT NOT NULL"}},
                              {}};

const TableDef kPages{"pages",
                      {{"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
                       {"url", "TEXT NOT NULL"},
                       {"html_content", "TEXT NOT NULL"},
                       {"request_headers", "TEXT NOT NULL"},
                       {"response_headers", "TEXT NOT NULL"},
                       {"status_code", "INTEGER NOT NULL"},
                       {"crawl_timestamp", "TEXT NOT NULL"},
                       {"crawl_config", "TEXT NOT NULL"},
                       {"app_version", "TEXT NOT NULL"},
                       {"crawl_session_id", "TEXT"},
                       {"redirected_to", "TEXT"},
                       {"outgoing_links", "TEXT"},
                       {"segment_name", "TEXT"}},
                      {"FOREIGN KEY (crawl_session_id) REFERENCES crawl_metadata(crawl_session_id)"}};

const TableDef kAnalyzerOutputs{"analyzer_outputs",
                                {{"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
                                 {"page_id", "INTEGER NOT NULL"},
                                 {"analyzer_name", "TEXT NOT NULL"},
                                 {"output_data", "TEXT NOT NULL"},
                                 {"created_at", "TEXT NOT NULL"}},
                                {"FOREIGN KEY (page_id) REFERENCES pages(id) ON DELETE CASCADE"}};

const TableDef kPageVectors{"page_vectors",
                            {{"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
                             {"url", "TEXT NOT NULL UNIQUE"},
                             {"title", "TEXT NOT NULL"},
                             {"vector", "TEXT NOT NULL"},
                             {"word_count", "INTEGER NOT NULL"},
                             {"crawl_session_id", "TEXT"},
                             {"ngrams_2", "TEXT NOT NULL"},
                             {"ngrams_3", "TEXT NOT NULL"},
                             {"created_at", "TEXT NOT NULL"}},
                            {}};

const TableDef kSegments{"segments",
                         {{"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
                          {"name", "TEXT NOT NULL"},
                          {"rule", "TEXT NOT NULL"},
                          {"crawl_session_id", "TEXT"},
                          {"created_at", "TEXT NOT NULL"}},
                         {}};

const TableDef kSerpAnalysis{"serp_analysis",
                             {{"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
                              {"session_id", "TEXT NOT NULL"},
                              {"url", "TEXT NOT NULL"},
                              {"title", "TEXT"},
                              {"title_length", "INTEGER"},
                              {"title_pixel_width", "REAL"},
                              {"title_truncated", "INTEGER"},
                              {"meta_description", "TEXT"},
                              {"description_length", "INTEGER"},
                              {"description_pixel_width", "REAL"},
                              {"description_truncated", "INTEGER"},
                              {"og_title", "TEXT"},
                              {"og_description", "TEXT"},
                              {"twitter_title", "TEXT"},
                              {"twitter_description", "TEXT"},
                              {"issues", "TEXT"},
                              {"search_engine", "TEXT"},
                              {"timestamp", "TEXT NOT NULL"}},
                             {}};

const TableDef kJobs{"jobs",
                     {{"job_id", "TEXT PRIMARY KEY"},
                      {"start_url", "TEXT NOT NULL"},
                      {"state", "TEXT NOT NULL CHECK (state IN ('running','finished','failed'))"},
                      {"session_id", "TEXT"},
                      {"error", "TEXT"},
                      {"started_at", "TEXT NOT NULL"},
                      {"heartbeat_at", "TEXT NOT NULL"},
                      {"finished_at", "TEXT"}},
                     {}};

// Columns that earlier releases lacked, with the declaration used to add them: no
// UNIQUE or foreign-key clause (ALTER TABLE cannot add those), and a DEFAULT for every
// NOT NULL column so the rows already present get a value.
const std::vector<MigrationColumn> kPagesMigrationColumns{
    {"crawl_session_id", "TEXT"}, {"redirected_to", "TEXT"}, {"outgoing_links", "TEXT"},
    {"segment_name", "TEXT"}};

const std::vector<MigrationColumn> kPageVectorsMigrationColumns{
    {"title", "TEXT NOT NULL DEFAULT ''"},   {"vector", "TEXT NOT NULL DEFAULT ''"},
    {"word_count", "INTEGER NOT NULL DEFAULT 0"}, {"crawl_session_id", "TEXT"},
    {"ngrams_2", "TEXT NOT NULL DEFAULT ''"}, {"ngrams_3", "TEXT NOT NULL DEFAULT ''"},
    {"created_at", "TEXT NOT NULL DEFAULT ''"}};

const std::vector<MigrationColumn> kSegmentsMigrationColumns{
    {"name", "TEXT NOT NULL DEFAULT ''"}, {"rule", "TEXT NOT NULL DEFAULT ''"},
    {"crawl_session_id", "TEXT"}, {"created_at", "TEXT NOT NULL DEFAULT ''"}};

const std::vector<MigrationColumn> kSerpAnalysisMigrationColumns{
    {"session_id", "TEXT NOT NULL DEFAULT ''"},
    {"url", "TEXT NOT NULL DEFAULT ''"},
    {"title", "TEXT"},
    {"title_length", "INTEGER"},
    {"title_pixel_width", "REAL"},
    {"title_truncated", "INTEGER"},
    {"meta_description", "TEXT"},
    {"description_length", "INTEGER"},
    {"description_pixel_width", "REAL"},
    {"description_truncated", "INTEGER"},
    {"og_title", "TEXT"},
    {"og_description", "TEXT"},
    {"twitter_title", "TEXT"},
    {"twitter_description", "TEXT"},
    {"issues", "TEXT"},
    {"search_engine", "TEXT"},
    {"timestamp", "TEXT NOT NULL DEFAULT ''"}};

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

DbError DbError::from(const platform::SqliteError& e) {
  using K = platform::SqliteError::Kind;
  DbError out;
  out.kind = e.kind == K::conversion ? Kind::conversion : Kind::sqlite;
  out.sqlite_code = e.code;
  out.column = e.column;
  out.message = e.kind == K::misuse ? e.display() : e.message;
  return out;
}

bool DbError::is_constraint() const {
  return kind == Kind::sqlite && (sqlite_code & 0xff) == 19;  // SQLITE_CONSTRAINT
}

bool DbError::is_full() const {
  if (kind != Kind::sqlite) return false;
  // SQLITE_FULL: the disk is full, or the file reached its page limit. An SQLITE_IOERR of a
  // write, a sync or the shared-memory file is what a file system without room gives
  // besides (ENOSPC on tmpfs comes back as a write or a truncate error).
  const int primary = sqlite_code & 0xff;
  if (primary == 13) return true;
  if (primary != 10) return false;
  switch (sqlite_code) {
    case 10 | (3 << 8):   // SQLITE_IOERR_WRITE
    case 10 | (4 << 8):   // SQLITE_IOERR_FSYNC
    case 10 | (6 << 8):   // SQLITE_IOERR_TRUNCATE
    case 10 | (19 << 8):  // SQLITE_IOERR_SHMSIZE
    case 10 | (24 << 8):  // SQLITE_IOERR_MMAP
      return true;
    default: return false;
  }
}

std::string DbError::display() const {
  switch (kind) {
    case Kind::invalid_path: return fmt::format("invalid database path: {}", message);
    case Kind::sqlite: return message;
    case Kind::conversion: return fmt::format("conversion error in column {}: {}", column, message);
    case Kind::invalid_value: return message;
    case Kind::no_database: return fmt::format("no crawl database at {}", message);
    case Kind::not_crawl_database: return message;
    case Kind::unusable_path: return message;
  }
  return message;
}

std::string now_timestamp() { return platform::now_rfc3339(); }

DbResult<void> add_missing_columns(platform::SqliteConnection& conn, std::string_view table,
                                   const std::vector<MigrationColumn>& columns) {
  std::set<std::string, std::less<>> present;
  {
    auto st = conn.prepare(fmt::format("PRAGMA table_info({})", table));
    if (!st) return db_failure(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return db_failure(row.error());
      if (!*row) break;
      auto name = st->text(1);
      if (!name) return db_failure(name.error());
      present.insert(std::move(*name));
    }
  }
  for (const auto& col : columns) {
    if (present.contains(col.name)) continue;
    auto ok = conn.execute(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, col.name, col.declaration));
    if (!ok) return db_failure(ok.error());
  }
  return {};
}

DbResult<void> create_schema(const CrawlDatabase& db) {
  return db.with_connection([](platform::SqliteConnection& conn) -> DbResult<void> {
    auto exec = [&](const std::string& sql) -> DbResult<void> {
      if (auto ok = conn.execute(sql); !ok) return db_failure(ok.error());
      return {};
    };
    // Each migration step runs after its table's CREATE and before any index on a
    // column it may add, so the index always finds its column.
    using Step = std::function<DbResult<void>()>;
    const std::vector<Step> steps{
        [&] { return exec(create_table_sql(kCrawlMetadata)); },
        [&] { return exec(create_table_sql(kPages)); },
        [&] { return add_missing_columns(conn, "pages", kPagesMigrationColumns); },
        [&] { return exec(create_table_sql(kAnalyzerOutputs)); },
        [&] { return exec("CREATE INDEX IF NOT EXISTS idx_pages_url ON pages(url)"); },
        [&] { return exec("CREATE INDEX IF NOT EXISTS idx_pages_session ON pages(crawl_session_id)"); },
        [&] { return exec("CREATE INDEX IF NOT EXISTS idx_analyzer_outputs_page_id ON analyzer_outputs(page_id)"); },
        [&] { return exec("CREATE INDEX IF NOT EXISTS idx_analyzer_outputs_name ON analyzer_outputs(analyzer_name)"); },
        [&] { return exec(create_table_sql(kPageVectors)); },
        [&] { return add_missing_columns(conn, "page_vectors", kPageVectorsMigrationColumns); },
        [&] { return exec("CREATE INDEX IF NOT EXISTS idx_page_vectors_url ON page_vectors(url)"); },
        [&] { return exec(create_table_sql(kSegments)); },
        [&] { return add_missing_columns(conn, "segments", kSegmentsMigrationColumns); },
        [&] { return exec("CREATE INDEX IF NOT EXISTS idx_segments_crawl_session_id ON segments(crawl_session_id)"); },
        [&] { return exec(create_table_sql(kSerpAnalysis)); },
        [&] { return add_missing_columns(conn, "serp_analysis", kSerpAnalysisMigrationColumns); },
        [&] { return exec(create_table_sql(kJobs)); },
        [&] { return exec("CREATE INDEX IF NOT EXISTS idx_jobs_state ON jobs(state)"); },
        [&] { return exec("CREATE INDEX IF NOT EXISTS idx_serp_session ON serp_analysis(session_id)"); },
        [&] { return exec("CREATE INDEX IF NOT EXISTS idx_serp_url ON serp_analysis(url)"); },
        // The pages' summaries (page_summaries.hpp), which only this program reads: a
        // file that cannot take them (opened read-only) is read from its records.
        [&]() -> DbResult<void> {
          (void)create_page_summary_table(conn);
          return {};
        },
    };
    // All the steps of one open, or none: a step that fails (a damaged file whose table
    // lacks a column an index needs) must not leave the columns or tables of the steps
    // before it in the file. A savepoint works inside a caller's transaction as well as
    // on its own, where it is a deferred transaction: an open that changes nothing takes
    // no write lock.
    const bool own_transaction = !conn.in_transaction();
    if (auto ok = exec("SAVEPOINT corvane_schema"); !ok) return ok;
    for (const auto& step : steps) {
      if (auto ok = step(); !ok) {
        // SQLite may already have rolled the transaction back by itself (a full disk).
        // Our own transaction is rolled back whole: undone to the savepoint and then
        // committed, it would still bump the file's change counter.
        if (conn.in_transaction()) {
          if (own_transaction) {
            (void)conn.execute("ROLLBACK");
          } else {
            (void)conn.execute("ROLLBACK TO corvane_schema");
            (void)conn.execute("RELEASE corvane_schema");
          }
        }
        return ok;
      }
    }
    return exec("RELEASE corvane_schema");
  });
}

// A checkpoint copies the log into the database and syncs it. Run by SQLite after a commit
// it would hold the connection every page task shares, stalling the whole crawl for the
// copy and the syncs. Instead, once the log passes CheckpointLimits::background_frames
// (about 40 MB, some hundred crawled pages) a thread of the handle's own copies it into
// the file on a connection of its own while the writers go on. Such a checkpoint never
// catches up with busy writers, and SQLite starts the log afresh only at a commit after
// one that did, so once the log reaches restart_frames (about 160 MB) the thread takes
// the handle's lock for a last pass over what was committed meanwhile, after which the
// next commit starts the log again. Before it takes the lock, beside the writers, the
// thread syncs the file (a pass that leaves part of the log behind does not) and makes
// one more pass over what was committed during the sync, so that the pass under the lock
// copies and syncs only what came during that one: the whole sync under the lock held
// every page task for 0.3 s to over a second, and the copy of what came during the sync
// (some 20 MB on a fast crawl) with its sync for 40-70 ms. Requests made before the
// restart asked about the log it replaced and are dropped. Only when the log reaches
// inline_frames (the thread cannot keep up) does the committing connection checkpoint
// itself, as SQLite would. The last checkpoint runs on close.
struct CrawlDatabase::Checkpointer {
  Checkpointer(std::string file, std::mutex& writers, int restart_frames)
      : file_(std::move(file)), writers_(writers), restart_frames_(restart_frames) {}
  ~Checkpointer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  // Called after a commit, under the handle's lock, with the log's length in pages.
  void request(int log_frames) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
      pending_ = true;
      log_frames_ = log_frames;
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::optional<platform::SqliteConnection> conn;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || pending_; });
      if (stop_) return;
      pending_ = false;
      const bool restart = log_frames_ >= restart_frames_;
      lock.unlock();
      if (!conn) {
        platform::SqliteOpenOptions options;
        options.create = false;
        options.uri = false;
        auto opened = platform::SqliteConnection::open(file_, options);
        // A connection finds the log only once it has read the file.
        if (opened) {
          if (auto mode = opened->pragma_text("journal_mode"); !mode) opened = tl::make_unexpected(mode.error());
        }
        if (opened) {
          conn.emplace(std::move(*opened));
        } else {
          log_dev_warn(kLogTarget, fmt::format("checkpoint connection not opened: {}", opened.error().display()));
        }
      }
      if (conn) {
        // A pass beside the writers; for a restart, the sync of its copies and one more
        // pass over what was committed meanwhile, then the last one with the writers held
        // back. A sync failure is left to the restart's own sync, which reports it.
        auto left = conn->checkpoint_passive();
        if (restart && left) {
          (void)conn->sync_database_file();
          left = conn->checkpoint_passive();
        }
        platform::SqliteResult<void> ok;
        if (!left) ok = tl::make_unexpected(left.error());
        if (ok && restart) {
          std::lock_guard<std::mutex> writers(writers_);
          ok = conn->checkpoint_restart();
          // Requests made before this restart asked about the log it replaced; the
          // commits after it ask again.
          std::lock_guard<std::mutex> requests(mutex_);
          pending_ = false;
          log_frames_ = 0;
        }
        if (!ok) log_dev_warn(kLogTarget, fmt::format("checkpoint failed: {}", ok.error().display()));
      }
      lock.lock();
    }
  }

  const std::string file_;
  std::mutex& writers_;  // the handle's lock
  const int restart_frames_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool pending_ = false;
  bool stop_ = false;
  int log_frames_ = 0;  // the log's length at the latest request
  std::thread thread_;
};

CrawlDatabase::Shared::Shared(platform::SqliteConnection c, const CheckpointLimits& limits) : conn(std::move(c)) {
  const std::string file = conn.file_name();
  if (file.empty()) return;  // in memory: no log to copy
  checkpointer = std::make_unique<Checkpointer>(file, mutex, limits.restart_frames);
  conn.set_wal_hook([this, limits](int frames) {
    if (frames >= limits.inline_frames) return true;
    if (frames >= limits.background_frames) checkpointer->request(frames);
    return false;
  });
}

CrawlDatabase::Shared::~Shared() {
  // The thread and its connection end first; the writer's close then runs the last
  // checkpoint as before.
  conn.set_wal_hook(nullptr);
  checkpointer.reset();
}

void CrawlDatabase::write_batched(BatchedWrite& w) const {
  {
    std::lock_guard<std::mutex> queue(shared_->queue_mutex);
    shared_->queued.push_back(&w);
  }
  std::lock_guard<std::mutex> lock(shared_->mutex);
  std::vector<BatchedWrite*> batch;
  {
    std::lock_guard<std::mutex> queue(shared_->queue_mutex);
    batch.swap(shared_->queued);
  }
  // Empty: an earlier holder of the lock took `w` with its batch, ran it and told it.
  if (batch.empty()) return;
  auto& conn = shared_->conn;
  // Alone in its transaction a refused write is undone with it: no savepoint needed.
  const bool alone = batch.size() == 1;
  std::vector<bool> ran(batch.size(), false);
  bool any_kept = false;
  // One pass over the batch in one transaction. With `savepoints` each write runs in a
  // savepoint of its own and a refused one is undone alone. Without, the first refusal
  // ends the pass and rolls the whole transaction back (false): the batch then runs again
  // with savepoints, from the same state, so it ends as that pass alone would have. Most
  // batches refuse nothing, and a savepoint around a write makes SQLite keep the earlier
  // content of every page the batch's earlier writes changed and this one changes again
  // (the tables' and indexes' last pages): a dozen pages a write, which in a long batch
  // spill from memory into a temporary file.
  const auto run = [&](bool savepoints) -> bool {
    std::fill(ran.begin(), ran.end(), false);
    any_kept = false;
    auto tx = platform::SqliteTransaction::begin_immediate(conn);
    if (!tx) {
      const DbResult<void> failed = tl::make_unexpected(DbError::from(tx.error()));
      for (BatchedWrite* each : batch) each->committed(failed);
      return true;
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      // Some failures (a full disk, an I/O error) make SQLite roll the whole transaction
      // back: what follows would run outside it, each statement committed on its own.
      if (!conn.in_transaction()) break;
      if (savepoints && !conn.execute_cached("SAVEPOINT batched_write")) continue;
      const bool kept = batch[i]->write(conn);
      if (!conn.in_transaction()) break;
      if (!kept && !savepoints && !alone) return false;  // `tx` rolls back every write of the pass
      if (savepoints) {
        if (!kept) (void)conn.execute_cached("ROLLBACK TO batched_write");
        (void)conn.execute_cached("RELEASE batched_write");
      }
      any_kept = any_kept || kept;
      ran[i] = true;
    }
    DbResult<void> outcome;
    if (!conn.in_transaction()) {
      outcome = tl::make_unexpected(DbError{DbError::Kind::sqlite, 0, -1, "the transaction was rolled back"});
    } else if (any_kept) {  // with nothing kept `tx` rolls back what the refused writes left
      if (auto ok = tx->commit(); !ok) outcome = tl::make_unexpected(DbError::from(ok.error()));
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (ran[i] || !outcome) {
        batch[i]->committed(outcome);
      } else {
        batch[i]->committed(tl::make_unexpected(DbError{DbError::Kind::sqlite, 0, -1, "the write could not start"}));
      }
    }
    return true;
  };
  if (!run(false)) (void)run(true);
}

namespace {

constexpr int kSqliteCantOpen = 14;  // SQLITE_CANTOPEN

// Whether the file holds a crawl database, of this release or an earlier one: the
// session table, or (from releases before sessions) the page table with its HTML column.
// Reads only the schema, so a file that is not one is left exactly as it was.
DbResult<bool> holds_crawl_tables(platform::SqliteConnection& conn) {
  auto st = conn.prepare(
      "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND (name = 'crawl_metadata' OR (name = 'pages' AND "
      "EXISTS (SELECT 1 FROM pragma_table_info('pages') WHERE name = 'html_content')))");
  if (!st) return db_failure(st.error());
  auto row = st->step();
  if (!row) return db_failure(row.error());
  if (!*row) return false;
  auto n = st->int64(0);
  if (!n) return db_failure(n.error());
  return *n > 0;
}

// What makes a plain file path unusable for a crawl database, said plainly (SQLite says
// only "unable to open database file", or opens the file read-only and fails at the first
// write): a directory; for writing also a file, or the folder its journal files go to,
// that cannot be written, or a folder that does not exist. URI names are left to SQLite.
std::optional<DbError> unusable_path(const std::filesystem::path& path, bool for_writing) {
  const std::string& text = path.native();
  if (text.starts_with("file:") || text == ":memory:" || text.empty()) return std::nullopt;
  const auto refuse = [](std::string why) { return DbError{DbError::Kind::unusable_path, 0, -1, std::move(why)}; };
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return refuse(fmt::format("{} is a directory", text));
  if (!for_writing) return std::nullopt;
  const bool exists = std::filesystem::exists(path, ec);
  if (exists && ::access(text.c_str(), W_OK) != 0) return refuse(fmt::format("{} is not writable", text));
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (!std::filesystem::is_directory(parent, ec)) {
    return refuse(fmt::format("the folder {} does not exist", parent.native()));
  }
  // The write-ahead log and its index are files beside the database.
  if (::access(parent.c_str(), W_OK | X_OK) != 0) {
    return refuse(fmt::format("the folder {} is not writable", parent.native()));
  }
  return std::nullopt;
}

// Opens the connection and sets it up for the handle. With `existing_only` a missing
// file is not created, and a file without crawl tables is refused before anything (the
// journal mode included, which rewrites the file's header) is written to it.
DbResult<platform::SqliteConnection> open_connection(const std::filesystem::path& path, bool existing_only) {
  const std::string text = path.native();
  if (text.find('\0') != std::string::npos) {
    return tl::make_unexpected(DbError{DbError::Kind::invalid_path, 0, -1, "the path contains a NUL character"});
  }
  if (!valid_utf8(text)) {
    return tl::make_unexpected(DbError{DbError::Kind::invalid_path, 0, -1, "the path is not valid UTF-8"});
  }
  if (auto refused = unusable_path(path, !existing_only)) return tl::make_unexpected(std::move(*refused));
  platform::SqliteOpenOptions options;  // read-write, create, URI names, no SQLite mutex, 5 s busy
  options.create = !existing_only;
  auto conn = platform::SqliteConnection::open(text, options);
  if (!conn) {
    std::error_code ec;
    const bool uri = text.starts_with("file:");
    if (existing_only && (conn.error().code & 0xff) == kSqliteCantOpen && !uri && !std::filesystem::exists(path, ec)) {
      return tl::make_unexpected(DbError{DbError::Kind::no_database, 0, -1, text});
    }
    return db_failure(conn.error());
  }
  if (existing_only) {
    auto crawl = holds_crawl_tables(*conn);
    if (!crawl || !*crawl) {
      const std::string why = crawl ? std::string("it holds no crawl tables") : crawl.error().message;
      return tl::make_unexpected(DbError{DbError::Kind::not_crawl_database, 0, -1,
                                         fmt::format("{} is not a crawl database ({}); it was left unchanged", text, why)});
    }
  }

  // Foreign keys are off by default in SQLite and must be switched on per connection,
  // before the schema runs, or the page and output references go unchecked.
  if (auto ok = conn->execute("PRAGMA foreign_keys = ON"); !ok) return db_failure(ok.error());
  if (auto ok = conn->execute("PRAGMA synchronous=NORMAL"); !ok) return db_failure(ok.error());
  return std::move(*conn);
}

// Switched only once the schema is in place: the switch rewrites the file's header, and
// an open that fails leaves the file as it found it.
void switch_to_wal(const CrawlDatabase& db) {
  db.with_connection([](platform::SqliteConnection& conn) {
    auto mode = conn.pragma_text("journal_mode=WAL");
    if (!mode) {
      log_dev_warn(kLogTarget, fmt::format("could not switch the crawl database to WAL: {}", mode.error().message));
      return;
    }
    const std::string kept = mode->value_or("");
    std::string lower = kept;
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (lower != "wal") {
      log_dev_warn(kLogTarget, fmt::format("SQLite kept journal mode '{}' instead of WAL", kept));
    }
  });
}

// The schema, then WAL, then the memory map: what both opens do once the connection is
// open.
DbResult<CrawlDatabase> prepare(CrawlDatabase db) {
  if (auto ok = create_schema(db); !ok) return tl::make_unexpected(ok.error());
  switch_to_wal(db);
  // Reads through a memory map instead of a read call per 4 KB page: a session's stored
  // analyses are tens of megabytes, read whole by the issue reports. Not for the schema:
  // a page summary table made afresh is walked page by page, and its pages lie all over
  // the file; through the map each would stay resident with its neighbours (over 100 MB
  // for a 700 MB file).
  auto mapped = db.with_connection([](platform::SqliteConnection& conn) {
    return conn.execute("PRAGMA mmap_size=1073741824");
  });
  if (!mapped) return db_failure(mapped.error());
  return db;
}

}  // namespace

DbResult<CrawlDatabase> open_crawl_database(const std::filesystem::path& path) {
  return open_crawl_database(path, CheckpointLimits{});
}

DbResult<CrawlDatabase> open_crawl_database(const std::filesystem::path& path, const CheckpointLimits& limits) {
  auto conn = open_connection(path, false);
  if (!conn) return tl::make_unexpected(conn.error());
  return prepare(CrawlDatabase(std::make_shared<CrawlDatabase::Shared>(std::move(*conn), limits)));
}

std::optional<CrawlDatabase> open_side_reader(const CrawlDatabase& db) {
  const std::string file = db.with_connection([](platform::SqliteConnection& c) { return c.file_name(); });
  if (file.empty()) return std::nullopt;
  platform::SqliteOpenOptions options;
  options.create = false;
  options.read_only = true;
  options.uri = false;
  options.read_ahead = true;  // records' overflow pages are read one after another
  auto conn = platform::SqliteConnection::open(file, options);
  if (!conn) return std::nullopt;
  // Without a memory map: these passes read each page once, and a map's pages stay
  // resident in the process, up to its size for each connection.
  if (!conn->execute("PRAGMA mmap_size=0")) return std::nullopt;
  return CrawlDatabase(std::make_shared<CrawlDatabase::Shared>(std::move(*conn), CheckpointLimits{}));
}

DbResult<CrawlDatabase> open_existing_crawl_database(const std::filesystem::path& path) {
  auto conn = open_connection(path, true);
  if (!conn) return tl::make_unexpected(conn.error());
  return prepare(CrawlDatabase(std::make_shared<CrawlDatabase::Shared>(std::move(*conn), CheckpointLimits{})));
}

}  // namespace corvane::seo_analyzer::storage
