#pragma once
// The crawl database: one SQLite file holding crawl sessions, their pages and analyzer
// outputs, page vectors, URL segments, snippet-preview rows and local jobs.
// `open_crawl_database` opens (creating when missing) a file in WAL mode with a 5 s busy
// timeout and foreign keys on, and brings its schema up to date on every open, adding
// the columns that files of earlier releases lack. Commands that only read open with
// `open_existing_crawl_database`, which creates nothing and leaves files that are not
// crawl databases untouched. The statements live in sessions.hpp, pages.hpp, jobs.hpp
// and vectors.hpp.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "platform/sqlite.hpp"

namespace corvane::seo_analyzer::storage {

struct DbError {
  enum class Kind : std::uint8_t {
    invalid_path,   // the path is not valid UTF-8 or contains NUL
    sqlite,         // SQLite refused a statement; `message` is SQLite's text
    conversion,     // a stored value could not be read into its field (`column` names it)
    invalid_value,  // a record holds a value that must not be stored
    no_database,    // nothing at the path; `message` is the path
    not_crawl_database,  // a file without crawl tables, left unchanged; `message` says so
    unusable_path,  // a directory, or a file or folder that cannot be written; `message` says so
  };
  Kind kind = Kind::sqlite;
  int sqlite_code = 0;  // SQLite's extended result code for Kind::sqlite
  int column = -1;      // column index for Kind::conversion
  std::string message;

  static DbError from(const platform::SqliteError& e);
  bool is_constraint() const;  // unique, primary-key, foreign-key or check violation
  // The disk or the database is full: no later write can succeed either.
  bool is_full() const;
  std::string display() const;
};

template <class T>
using DbResult = tl::expected<T, DbError>;

// When the handle copies its write-ahead log into the file, in pages of the log (4 KB):
// beside the writers from `background_frames` on, with the writers held back for the
// last pass so that the log starts again from `restart_frames` on, and on the committing
// connection itself from `inline_frames` on. Tests shorten them.
struct CheckpointLimits {
  int background_frames = 10000;
  int restart_frames = 40000;
  int inline_frames = 50000;
};

// One write of write_batched: `write` runs inside the batch's transaction; when it returns
// false what it wrote is undone and the batch's other writes are kept. `committed` then
// gets the outcome of the batch's commit (or of its BEGIN, or why the write never ran).
// A batch first runs without savepoints and, should one of its writes refuse, again with
// one a write: so `write` may run twice, and must leave outside the database nothing a
// second run would not replace.
struct BatchedWrite {
  std::function<bool(platform::SqliteConnection&)> write;
  std::function<void(const DbResult<void>&)> committed;
};

// A shared handle to one connection. Copies share the connection and its lock; the
// connection closes when the last copy goes. Every operation holds the lock for its
// whole run, so the statements of one operation never interleave with another's.
class CrawlDatabase {
 public:
  // Runs `f(connection)` under the lock and returns what it returns.
  template <class F>
  auto with_connection(F&& f) const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return std::forward<F>(f)(shared_->conn);
  }

  // Group commit: the write is queued, then the caller waits for the lock. Whoever gets
  // the lock first runs every queued write in one transaction (one commit for all, and
  // each page of the tables written once); a caller whose write an earlier holder ran
  // finds nothing queued and returns. Either way `w` has run and been told the outcome
  // when this returns.
  void write_batched(BatchedWrite& w) const;

 private:
  friend DbResult<CrawlDatabase> open_crawl_database(const std::filesystem::path& path,
                                                     const CheckpointLimits& limits);
  friend DbResult<CrawlDatabase> open_existing_crawl_database(const std::filesystem::path& path);
  friend std::optional<CrawlDatabase> open_side_reader(const CrawlDatabase& db);
  struct Checkpointer;  // copies a long write-ahead log into the file off the writers' lock
  struct Shared {
    Shared(platform::SqliteConnection c, const CheckpointLimits& limits);
    ~Shared();
    std::mutex mutex;
    platform::SqliteConnection conn;
    std::unique_ptr<Checkpointer> checkpointer;
    std::mutex queue_mutex;  // held only to queue or take writes, never with a wait
    std::vector<BatchedWrite*> queued;
  };
  explicit CrawlDatabase(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
  std::shared_ptr<Shared> shared_;
};

// Opens the crawl database at `path` (no normalisation; "file:" URIs accepted). On any
// failure nothing stays open; tables created before a failing statement stay in the file.
DbResult<CrawlDatabase> open_crawl_database(const std::filesystem::path& path);
DbResult<CrawlDatabase> open_crawl_database(const std::filesystem::path& path, const CheckpointLimits& limits);

// Opens a crawl database that is already there, for reading commands: a missing file is
// Kind::no_database and nothing is created; a file that holds no crawl tables (another
// program's SQLite file, an empty file, not SQLite at all) is Kind::not_crawl_database
// and is not written to. A crawl database of an earlier release is migrated as above.
DbResult<CrawlDatabase> open_existing_crawl_database(const std::filesystem::path& path);

// A second, read-only connection to the file `db` has open, for reading beside it on
// another thread; none when `db` has no file of its own (in memory) or the file cannot
// be opened again. Creates and migrates nothing.
std::optional<CrawlDatabase> open_side_reader(const CrawlDatabase& db);
// The creation sequence: every table, migration step and index, stopping at the first
// failure. Runs under the handle's lock; `open_crawl_database` calls it.
DbResult<void> create_schema(const CrawlDatabase& db);

struct MigrationColumn {
  std::string_view name;
  std::string_view declaration;
};

// Adds each listed column the table lacks (compared by exact name), in list order, as
// "ALTER TABLE t ADD COLUMN name declaration". `table` is fixed program text, never input.
DbResult<void> add_missing_columns(platform::SqliteConnection& conn, std::string_view table,
                                   const std::vector<MigrationColumn>& columns);

// The current UTC time as stored timestamps are written ("...T..+00:00").
std::string now_timestamp();

// Turns a wrapper error into the database error of every operation.
inline tl::unexpected<DbError> db_failure(const platform::SqliteError& e) {
  return tl::make_unexpected(DbError::from(e));
}

}  // namespace corvane::seo_analyzer::storage
