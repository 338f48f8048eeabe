#pragma once
// A small RAII layer over the SQLite C API: one connection, prepared statements with
// numbered parameters (?1, ?2, ...) only, typed column reads that fail on NULL or on a
// value of another storage class, explicit transactions, PRAGMA reads and VACUUM.
// Errors carry SQLite's own message. Neither type is thread-safe; callers serialise.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

struct sqlite3;       // <sqlite3.h> is included only in sqlite.cpp
struct sqlite3_stmt;

namespace corvane::platform {

struct SqliteError {
  enum class Kind : std::uint8_t {
    sqlite,      // SQLite returned an error code; `message` is its text
    conversion,  // a column held NULL, another storage class, or a value out of range
    misuse,      // a parameter or column index outside the statement, an empty handle
  };
  Kind kind = Kind::sqlite;
  int code = 0;     // SQLite's extended result code (Kind::sqlite)
  int column = -1;  // column index (Kind::conversion)
  std::string message;

  // True for SQLITE_CONSTRAINT and its extended codes (unique, primary key, foreign key, check).
  bool is_constraint() const;
  bool is_busy() const;
  std::string display() const;
};

template <class T>
using SqliteResult = tl::expected<T, SqliteError>;

// The storage class of a column value in the current row.
enum class SqliteType : std::uint8_t { integer, real, text, blob, null };

class SqliteStatement {
 public:
  SqliteStatement(SqliteStatement&&) noexcept;
  SqliteStatement& operator=(SqliteStatement&&) noexcept;
  ~SqliteStatement();

  // Parameters are numbered from 1, as ?1, ?2 in the statement text. Text is copied.
  SqliteResult<void> bind_int64(int index, std::int64_t value);
  SqliteResult<void> bind_double(int index, double value);
  SqliteResult<void> bind_text(int index, std::string_view value);
  SqliteResult<void> bind_text(int index, const std::string& value) {
    return bind_text(index, std::string_view(value));
  }
  SqliteResult<void> bind_text(int index, const char* value) { return bind_text(index, std::string_view(value)); }
  // Binds the text without a copy: it must stay alive and unchanged until the statement
  // is reset or destroyed. For large values.
  SqliteResult<void> bind_text_borrowed(int index, std::string_view value);
  SqliteResult<void> bind_null(int index);
  // Binds the bytes as a BLOB without a copy, with the lifetime rule of bind_text_borrowed.
  SqliteResult<void> bind_blob_borrowed(int index, std::string_view value);
  // NULL when absent.
  SqliteResult<void> bind_text(int index, const std::optional<std::string>& value);

  // Runs one step: true when a row is ready, false when the statement is done.
  SqliteResult<bool> step();
  // Steps until done; a statement that yields rows is refused (Kind::misuse).
  SqliteResult<void> run();
  // Makes the statement runnable again; bindings stay.
  void reset();
  // Sets every parameter back to NULL (borrowed texts are then no longer referenced).
  void clear_bindings();

  // Column access on the current row, numbered from 0. The required forms fail with
  // Kind::conversion on NULL or on another storage class; `real` also takes an integer.
  int column_count() const;
  SqliteType column_type(int index) const;
  SqliteResult<std::int64_t> int64(int index) const;
  SqliteResult<std::int32_t> int32(int index) const;  // also fails when out of range
  SqliteResult<double> real(int index) const;
  SqliteResult<std::string> text(int index) const;
  // The same text borrowed from the statement: valid until the next step, reset or
  // destruction. For large values read once.
  SqliteResult<std::string_view> text_view(int index) const;
  SqliteResult<std::optional<std::string>> optional_text(int index) const;
  // A BLOB's bytes borrowed from the statement, valid as long as text_view's.
  SqliteResult<std::string_view> blob_view(int index) const;
  SqliteResult<std::optional<std::int64_t>> optional_int64(int index) const;

 private:
  friend class SqliteConnection;
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  SqliteError error_from(int rc) const;
  SqliteResult<void> check_column(int index) const;

  sqlite3* db_ = nullptr;  // not owned
  sqlite3_stmt* stmt_ = nullptr;
};

// A statement lent by SqliteConnection::prepare_cached: used as a SqliteStatement, reset
// and cleared of its bindings when the handle goes, ready for the next caller. Must not
// outlive its connection.
class CachedStatement {
 public:
  CachedStatement(CachedStatement&& other) noexcept;
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  ~CachedStatement();

  SqliteStatement* operator->() { return statement_; }
  SqliteStatement& operator*() { return *statement_; }

 private:
  friend class SqliteConnection;
  CachedStatement(SqliteStatement* statement, bool* in_use) : statement_(statement), in_use_(in_use) {}
  // A statement the cache could not lend (its own one was in use): owned by the handle.
  explicit CachedStatement(SqliteStatement owned);

  std::optional<SqliteStatement> owned_;
  SqliteStatement* statement_;
  bool* in_use_ = nullptr;  // the cache entry's flag; null for an owned statement
};

struct SqliteOpenOptions {
  bool create = true;       // create the file when missing
  bool read_only = false;
  bool uri = true;          // accept "file:" URI names
  bool no_mutex = true;     // SQLite's own per-connection mutex off; the caller serialises
  // With read_only: reads that continue one another fetch ahead (sqlite_vfs.hpp), for
  // a connection that walks many records once.
  bool read_ahead = false;
  int busy_timeout_ms = 5000;
};

class SqliteConnection {
 public:
  // `path` must not contain NUL. A failed open leaves nothing open.
  static SqliteResult<SqliteConnection> open(const std::string& path,
                                             const SqliteOpenOptions& options = {});

  SqliteConnection(SqliteConnection&&) noexcept = default;
  SqliteConnection& operator=(SqliteConnection&&) noexcept = default;
  ~SqliteConnection() = default;

  // Prepares one statement; text after the first statement is refused (Kind::misuse).
  SqliteResult<SqliteStatement> prepare(std::string_view sql);
  // As prepare, but a statement prepared once per connection and lent again on every
  // later call with the same text: for the statements a crawl runs once per page or per
  // row, whose parsing would otherwise cost more than running them. `sql` must be fixed
  // program text (each distinct text stays prepared until the connection closes). While
  // one handle of a text is out, another call with that text gets a statement of its own.
  SqliteResult<CachedStatement> prepare_cached(std::string_view sql);
  // Prepares and runs one statement without parameters.
  SqliteResult<void> execute(std::string_view sql);
  // As execute, with the statement kept prepared as by prepare_cached.
  SqliteResult<void> execute_cached(std::string_view sql);
  // Runs "PRAGMA <text>" and returns the first column of its first row as text
  // (nothing when the pragma returns no row). `pragma` is fixed program text.
  SqliteResult<std::optional<std::string>> pragma_text(std::string_view pragma);
  SqliteResult<void> vacuum();
  SqliteResult<void> set_busy_timeout(int timeout_ms);

  // Replaces SQLite's automatic checkpoint: after each commit in WAL mode `hook` gets the
  // number of frames in the log and returns whether this connection should run a passive
  // checkpoint now. An empty hook puts nothing back; the automatic one stays off.
  void set_wal_hook(std::function<bool(int frames)> hook);
  // A passive checkpoint copies what it can of the log into the database without waiting
  // for readers or writers and returns the frames it left (0 without a log); a
  // restarting one waits (busy time-out) until it has copied all of it and no reader uses
  // the log, so that the next commit starts the log afresh. A connection sees the log
  // only once it has read the file.
  SqliteResult<int> checkpoint_passive();
  SqliteResult<void> checkpoint_restart();
  // Writes what the system's cache holds of the main database file out to disk (the
  // sync a checkpoint makes once it has copied the whole log), taking no lock. Partial
  // passive checkpoints leave their writes unsynced; syncing them here, before a restart
  // held up by the caller, leaves the restart's own sync little to wait for. Nothing to
  // do for an in-memory or temporary database.
  SqliteResult<void> sync_database_file();
  // The file of the main database; empty for an in-memory or temporary one.
  std::string file_name() const;

  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;  // rows changed by the last INSERT, UPDATE or DELETE
  std::int64_t total_changes() const;  // rows changed by this connection since it opened
  bool in_transaction() const;   // false in autocommit mode

  sqlite3* raw() const { return db_.get(); }

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  struct Cached {
    std::string sql;
    std::unique_ptr<SqliteStatement> statement;
    std::unique_ptr<bool> in_use;  // where lent handles look, stable across growth
  };

  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  // Declared before the handle, so the handle closes first.
  std::unique_ptr<std::function<bool(int)>> wal_hook_;
  std::unique_ptr<sqlite3, Closer> db_;
  // Declared after the handle, so its statements are finalized before the handle closes.
  std::vector<Cached> cached_;
};

// "BEGIN IMMEDIATE" on construction through `begin`; rolls back on destruction unless
// `commit` succeeded. Must not outlive its connection.
class SqliteTransaction {
 public:
  static SqliteResult<SqliteTransaction> begin_immediate(SqliteConnection& conn);
  SqliteTransaction(SqliteTransaction&& other) noexcept;
  SqliteTransaction& operator=(SqliteTransaction&&) = delete;
  ~SqliteTransaction();

  SqliteResult<void> commit();

 private:
  explicit SqliteTransaction(SqliteConnection& conn) : conn_(&conn) {}
  SqliteConnection* conn_;  // null once committed or moved from
};

}  // namespace corvane::platform
