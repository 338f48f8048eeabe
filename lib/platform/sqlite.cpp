/*
 * Wraps SQLite's C interface in owning types that report failures as values instead of exceptions.
 * A connection prepares statements; a statement is bound, stepped and read column by column, with
 * each read checking that a row is present and that the stored type fits. Cached statements stay
 * with the connection and are lent out one user at a time, coming back reset when the handle is
 * destroyed. A transaction rolls back on destruction unless its commit succeeded. Statements,
 * cached handles and transactions keep plain pointers to the connection or its parts, so they must
 * end before it does.
 */
#include "platform/sqlite.hpp"

#include <limits>

#include <sqlite3.h>

#include <fmt/format.h>

#include "platform/sqlite_vfs.hpp"

namespace corvane::platform {

namespace {

// For errors in how the interface is called. The -1 stands for no column.
SqliteError misuse(std::string message) {
  return SqliteError{SqliteError::Kind::misuse, SQLITE_MISUSE, -1, std::move(message)};
}

// `db` may be null when SQLite could not even allocate a connection; the text then comes from `rc`
// alone. The message is copied, since SQLite reuses its buffer on later calls.
SqliteError connection_error(sqlite3* db, int rc) {
  // sqlite3_errmsg describes the most recent failure on the connection, which is the
  // one `rc` reports as long as the caller holds the connection exclusively.
  std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  return SqliteError{SqliteError::Kind::sqlite, code, -1, std::move(message)};
}

const char* type_name(SqliteType t) {
  switch (t) {
    case SqliteType::integer: return "INTEGER";
    case SqliteType::real: return "REAL";
    case SqliteType::text: return "TEXT";
    case SqliteType::blob: return "BLOB";
    case SqliteType::null: return "NULL";
  }
  // Reached only for a value outside the enum.
  return "?";
}

// A stored value of the wrong type is no SQLite failure, so the code is 0 and the column index
// says where it happened.
SqliteError conversion(int index, std::string_view wanted, SqliteType found) {
  return SqliteError{SqliteError::Kind::conversion, 0, index,
                     fmt::format("column {}: expected {}, found {}", index, wanted, type_name(found))};
}

}  // namespace

// The low byte of an extended code is the primary one: a unique violation is 2067 = 8 * 256 + 19,
// and 19 is SQLITE_CONSTRAINT. The kind is tested first because the other kinds do not carry a
// code from a failed statement.
bool SqliteError::is_constraint() const {
  return kind == Kind::sqlite && (code & 0xff) == SQLITE_CONSTRAINT;
}

// Masked as in is_constraint: SQLITE_BUSY_SNAPSHOT is 517 = 2 * 256 + 5, and 5 is SQLITE_BUSY.
// Locked means a conflict within the same connection or shared cache.
bool SqliteError::is_busy() const {
  return kind == Kind::sqlite && ((code & 0xff) == SQLITE_BUSY || (code & 0xff) == SQLITE_LOCKED);
}

std::string SqliteError::display() const {
  switch (kind) {
    case Kind::sqlite: return message;
    case Kind::conversion: return fmt::format("conversion error: {}", message);
    case Kind::misuse: return fmt::format("database misuse: {}", message);
  }
  return message;
}

// ---- statement ----

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_) {
  // Finalizing a null statement does nothing, so the moved-from object can be destroyed without
  // ending the statement twice.
  other.stmt_ = nullptr;
}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  // Without this test, assigning a statement to itself would finalize it and then keep the dead
  // pointer.
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

SqliteError SqliteStatement::error_from(int rc) const {
  // A wrong parameter index is a mistake in the calling code, so it is reported as misuse rather
  // than as a database error.
  if (rc == SQLITE_RANGE) return misuse("parameter index out of range");
  return connection_error(db_, rc);
}

// Parameter indexes start at 1, unlike column indexes, which start at 0. This holds for every
// bind: a statement that has been stepped must be reset first, or SQLite refuses the new value.
SqliteResult<void> SqliteStatement::bind_int64(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return tl::make_unexpected(error_from(rc));
  return {};
}

SqliteResult<void> SqliteStatement::bind_double(int index, double value) {
  const int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return tl::make_unexpected(error_from(rc));
  return {};
}

namespace {

int bind_text_as(sqlite3_stmt* stmt, int index, std::string_view value, void (*lifetime)(void*)) {
  // Checked before the cast, since a size beyond the int range could turn negative, and SQLite
  // takes a negative length to mean text up to the first NUL.
  if (value.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return SQLITE_TOOBIG;
  // An empty view may have a null data pointer, which SQLite would bind as NULL.
  const char* data = value.data() != nullptr ? value.data() : "";
  return sqlite3_bind_text(stmt, index, data, static_cast<int>(value.size()), lifetime);
}

// A text too long to bind (over the int range, or SQLite's own limit) has a message of its own.
SqliteError too_big() { return SqliteError{SqliteError::Kind::sqlite, SQLITE_TOOBIG, -1, "string or blob too big"}; }

}  // namespace

// SQLite copies the bytes before this returns, so the caller may drop them at once.
SqliteResult<void> SqliteStatement::bind_text(int index, std::string_view value) {
  const int rc = bind_text_as(stmt_, index, value, SQLITE_TRANSIENT);
  if (rc == SQLITE_OK) return {};
  return tl::make_unexpected(rc == SQLITE_TOOBIG ? too_big() : error_from(rc));
}

// No copy is made: the bytes must stay alive and unchanged until the parameter is bound again, the
// bindings are cleared or the statement is finalized.
SqliteResult<void> SqliteStatement::bind_text_borrowed(int index, std::string_view value) {
  const int rc = bind_text_as(stmt_, index, value, SQLITE_STATIC);
  if (rc == SQLITE_OK) return {};
  return tl::make_unexpected(rc == SQLITE_TOOBIG ? too_big() : error_from(rc));
}

SqliteResult<void> SqliteStatement::bind_text(int index, const std::optional<std::string>& value) {
  if (!value) return bind_null(index);
  // The explicit view picks the other overload; a plain string converts to both parameter types
  // and the call would be ambiguous.
  return bind_text(index, std::string_view(*value));
}

// The same lifetime rule as for borrowed text: SQLite keeps the pointer, not the bytes. An empty
// value is bound as an empty blob, not as NULL.
SqliteResult<void> SqliteStatement::bind_blob_borrowed(int index, std::string_view value) {
  if (value.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return tl::make_unexpected(too_big());
  // An empty view may have a null data pointer, which SQLite would bind as NULL.
  const char* data = value.data() != nullptr ? value.data() : "";
  const int rc = sqlite3_bind_blob(stmt_, index, data, static_cast<int>(value.size()), SQLITE_STATIC);
  if (rc == SQLITE_OK) return {};
  return tl::make_unexpected(rc == SQLITE_TOOBIG ? too_big() : error_from(rc));
}

SqliteResult<void> SqliteStatement::bind_null(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return tl::make_unexpected(error_from(rc));
  return {};
}

// True: a row is ready for the column readers. False: the statement has finished. Views taken from
// the previous row are no longer valid after this call.
SqliteResult<bool> SqliteStatement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return tl::make_unexpected(error_from(rc));
}

// Steps to the end and discards any rows. The statement is not reset here; that is left to the
// caller or to the cached handle.
SqliteResult<void> SqliteStatement::run() {
  for (;;) {
    auto more = step();
    if (!more) return tl::make_unexpected(more.error());
    if (!*more) return {};
  }
}

// The result is ignored because it only repeats the error of the last step. Bound values survive a
// reset.
void SqliteStatement::reset() { sqlite3_reset(stmt_); }

// Sets every parameter to NULL, which also makes SQLite let go of borrowed bytes.
void SqliteStatement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

// ---- cached statement ----

CachedStatement::CachedStatement(SqliteStatement owned) : owned_(std::move(owned)), statement_(&*owned_) {}

// An owned statement lives inside the handle, so the pointer must be aimed at the new object's
// copy and not taken over. This needs `owned_` to be initialized before `statement_`. A lent
// statement stays where it is, and its pointer is simply passed on.
CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : owned_(std::move(other.owned_)),
      statement_(owned_ ? &*owned_ : other.statement_),
      in_use_(other.in_use_) {
  other.statement_ = nullptr;
  // Without the flag pointer the old handle's destructor does nothing, so the statement is given
  // back only once, by the new handle.
  other.in_use_ = nullptr;
}

CachedStatement::~CachedStatement() {
  if (in_use_ == nullptr) return;  // owned (finalized with it) or moved from
  // Reset ends the read or write the statement may still hold open, and clearing drops pointers to
  // borrowed values whose owners may soon be gone. Both come before the flag is lowered, so the
  // next borrower finds a fresh statement.
  statement_->reset();
  statement_->clear_bindings();
  *in_use_ = false;
}

// Counts the columns of the current row, not of the statement: it is 0 before the first step and
// after the last row. This is how check_column also catches reads without a row.
int SqliteStatement::column_count() const { return sqlite3_data_count(stmt_); }

// Does not check the index; the typed readers call check_column first. Ask for the type before
// reading the value, since a converting read can leave the type undefined.
SqliteType SqliteStatement::column_type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return SqliteType::integer;
    case SQLITE_FLOAT: return SqliteType::real;
    case SQLITE_TEXT: return SqliteType::text;
    case SQLITE_BLOB: return SqliteType::blob;
    default: return SqliteType::null;
  }
}

SqliteResult<void> SqliteStatement::check_column(int index) const {
  if (index < 0 || index >= column_count()) {
    return tl::make_unexpected(misuse(fmt::format("column index {} out of range", index)));
  }
  return {};
}

// No silent conversion: SQLite itself would turn the text "abc" into 0, whereas here any type but
// INTEGER is an error.
SqliteResult<std::int64_t> SqliteStatement::int64(int index) const {
  if (auto ok = check_column(index); !ok) return tl::make_unexpected(ok.error());
  const SqliteType t = column_type(index);
  if (t != SqliteType::integer) return tl::make_unexpected(conversion(index, "INTEGER", t));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

SqliteResult<std::int32_t> SqliteStatement::int32(int index) const {
  auto v = int64(index);
  if (!v) return tl::make_unexpected(v.error());
  // SQLite integers are 64 bits wide; 3000000000, say, fits there but not here, and is reported
  // instead of being cut off.
  if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) {
    return tl::make_unexpected(SqliteError{SqliteError::Kind::conversion, 0, index,
                                           fmt::format("column {}: value {} out of range for a 32-bit integer",
                                                       index, *v)});
  }
  return static_cast<std::int32_t>(*v);
}

SqliteResult<double> SqliteStatement::real(int index) const {
  if (auto ok = check_column(index); !ok) return tl::make_unexpected(ok.error());
  const SqliteType t = column_type(index);
  if (t == SqliteType::real) return sqlite3_column_double(stmt_, index);
  // Integers are accepted, so a stored 3 reads as 3.0. Beyond 2^53 the nearest double may differ
  // from the stored integer.
  if (t == SqliteType::integer) return static_cast<double>(sqlite3_column_int64(stmt_, index));
  return tl::make_unexpected(conversion(index, "REAL", t));
}

// Returns a copy, which outlives the row; text_view does the checking.
SqliteResult<std::string> SqliteStatement::text(int index) const {
  auto view = text_view(index);
  if (!view) return tl::make_unexpected(view.error());
  return std::string(*view);
}

// The view points into memory owned by SQLite and is valid only until the statement is stepped,
// reset or finalized.
SqliteResult<std::string_view> SqliteStatement::text_view(int index) const {
  if (auto ok = check_column(index); !ok) return tl::make_unexpected(ok.error());
  const SqliteType t = column_type(index);
  if (t != SqliteType::text) return tl::make_unexpected(conversion(index, "TEXT", t));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  // Asked for after the text, so that the length belongs to the UTF-8 form just returned. Using it
  // instead of searching for a terminator keeps NUL characters inside the value.
  const int n = sqlite3_column_bytes(stmt_, index);
  return p != nullptr ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

// The same lifetime as text_view. SQLite returns a null pointer for a blob of length zero, which
// becomes an empty view.
SqliteResult<std::string_view> SqliteStatement::blob_view(int index) const {
  if (auto ok = check_column(index); !ok) return tl::make_unexpected(ok.error());
  const SqliteType t = column_type(index);
  if (t != SqliteType::blob) return tl::make_unexpected(conversion(index, "BLOB", t));
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, index));
  const int n = sqlite3_column_bytes(stmt_, index);
  return p != nullptr ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

// NULL is a success with no value; any other type but TEXT is still an error.
SqliteResult<std::optional<std::string>> SqliteStatement::optional_text(int index) const {
  // Checked before the type, so that a missing row or a wrong index is reported and not mistaken
  // for NULL.
  if (auto ok = check_column(index); !ok) return tl::make_unexpected(ok.error());
  if (column_type(index) == SqliteType::null) return std::optional<std::string>{};
  auto v = text(index);
  if (!v) return tl::make_unexpected(v.error());
  return std::optional<std::string>(std::move(*v));
}

// Tells NULL from 0: NULL gives an empty optional, a stored 0 gives 0, and a value of another type
// fails.
SqliteResult<std::optional<std::int64_t>> SqliteStatement::optional_int64(int index) const {
  if (auto ok = check_column(index); !ok) return tl::make_unexpected(ok.error());
  if (column_type(index) == SqliteType::null) return std::optional<std::int64_t>{};
  auto v = int64(index);
  if (!v) return tl::make_unexpected(v.error());
  return std::optional<std::int64_t>(*v);
}

// ---- connection ----

void SqliteConnection::Closer::operator()(sqlite3* db) const {
  // Every statement is finalised by its own owner; close_v2 defers the close should
  // one still be alive rather than leaking the connection.
  sqlite3_close_v2(db);
}

SqliteResult<SqliteConnection> SqliteConnection::open(const std::string& path,
                                                      const SqliteOpenOptions& options) {
  // c_str() would end at the NUL, and SQLite would open a file with a shorter name than the one
  // asked for.
  if (path.find('\0') != std::string::npos) {
    return tl::make_unexpected(misuse("database path contains a NUL character"));
  }
  int flags = options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  // SQLite does not allow creating together with read-only, so `create` is ignored in that case.
  if (options.create && !options.read_only) flags |= SQLITE_OPEN_CREATE;
  if (options.uri) flags |= SQLITE_OPEN_URI;
  // Without SQLite's mutex the caller must make sure that two threads never use the connection at
  // the same time.
  flags |= options.no_mutex ? SQLITE_OPEN_NOMUTEX : SQLITE_OPEN_FULLMUTEX;
  sqlite3* raw = nullptr;
  // The log's frames reach the file in large writes (platform/sqlite_vfs.hpp).
  const char* vfs = options.read_only && options.read_ahead ? read_ahead_vfs_name() : gathered_log_vfs_name();
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, vfs);
  SqliteConnection conn(raw);  // closes `raw` on every path below, even a failed open
  if (rc != SQLITE_OK) return tl::make_unexpected(connection_error(raw, rc));
  // Result codes from here on carry the detail above the low byte, which is why is_constraint and
  // is_busy mask it off.
  sqlite3_extended_result_codes(raw, 1);
  if (auto ok = conn.set_busy_timeout(options.busy_timeout_ms); !ok) {
    return tl::make_unexpected(ok.error());
  }
  return conn;
}

// Compiles exactly one statement. The text need not end in a NUL, as its length is passed along.
SqliteResult<SqliteStatement> SqliteConnection::prepare(std::string_view sql) {
  if (!db_) return tl::make_unexpected(misuse("connection is closed"));
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return tl::make_unexpected(misuse("statement text too long"));
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  // Wrapped before any check, so each of the returns below finalizes the statement.
  SqliteStatement st(db_.get(), stmt);
  if (rc != SQLITE_OK) return tl::make_unexpected(connection_error(db_.get(), rc));
  // SQLite reports success but gives no statement for a text that is empty or holds only blanks or
  // comments.
  if (stmt == nullptr) return tl::make_unexpected(misuse("empty statement"));
  // `tail` points just past the first statement. "SELECT 1; " passes, "SELECT 1; SELECT 2" does
  // not; a comment after the semicolon is refused as well.
  for (const char* p = tail; p != nullptr && p < sql.data() + sql.size(); ++p) {
    if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';') {
      return tl::make_unexpected(misuse("more than one statement in one text"));
    }
  }
  // Only numbered parameters: an anonymous "?" or a named ":x", "@x", "$x" is refused,
  // so every bind in this code base says exactly which slot it fills.
  const int n = sqlite3_bind_parameter_count(stmt);
  // The count is the highest parameter number, and a number that is skipped has no name. A text
  // that uses ?1 and ?3 but not ?2 is therefore refused too.
  for (int i = 1; i <= n; ++i) {
    const char* name = sqlite3_bind_parameter_name(stmt, i);
    if (name == nullptr || name[0] != '?') {
      return tl::make_unexpected(misuse("only numbered parameters (?1, ?2, ...) are allowed"));
    }
  }
  return st;
}

// Lends out the connection's statement for this exact text, preparing it on first use. Entries are
// not evicted here, so it suits a fixed set of texts, not ones with values written into them. The
// handle gives the statement back when destroyed.
SqliteResult<CachedStatement> SqliteConnection::prepare_cached(std::string_view sql) {
  for (Cached& c : cached_) {
    if (c.sql != sql) continue;
    if (*c.in_use) break;  // lent out: a statement of its own below
    *c.in_use = true;
    return CachedStatement(c.statement.get(), c.in_use.get());
  }
  auto st = prepare(sql);
  if (!st) return tl::make_unexpected(st.error());
  // Finding the text here means that its statement was lent out above. The new one then belongs to
  // the handle alone and is finalized with it, so the cache keeps one entry per text.
  for (const Cached& c : cached_) {
    if (c.sql == sql) return CachedStatement(std::move(*st));
  }
  // The flag starts as true because the statement is lent out at once. Statement and flag are
  // allocated separately, so the handle's pointers hold even if the entries themselves are moved.
  Cached& c = cached_.emplace_back(
      Cached{std::string(sql), std::make_unique<SqliteStatement>(std::move(*st)), std::make_unique<bool>(true)});
  return CachedStatement(c.statement.get(), c.in_use.get());
}

SqliteResult<void> SqliteConnection::execute(std::string_view sql) {
  auto st = prepare(sql);
  if (!st) return tl::make_unexpected(st.error());
  return st->run();
}

// The handle ends with this call, so the statement is reset and free again whether it succeeded or
// failed. The error is taken before that.
SqliteResult<void> SqliteConnection::execute_cached(std::string_view sql) {
  auto st = prepare_cached(sql);
  if (!st) return tl::make_unexpected(st.error());
  return (*st)->run();
}

SqliteResult<std::optional<std::string>> SqliteConnection::pragma_text(std::string_view pragma) {
  auto st = prepare(fmt::format("PRAGMA {}", pragma));
  if (!st) return tl::make_unexpected(st.error());
  auto row = st->step();
  if (!row) return tl::make_unexpected(row.error());
  if (!*row) return std::optional<std::string>{};
  std::optional<std::string> value;
  if (st->column_count() > 0 && st->column_type(0) != SqliteType::null) {
    // Read directly and not through text(), which would refuse a number: a user_version of 7 comes
    // back as "7". Copied here because the run below steps past the row.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st->stmt_, 0));
    value = std::string(p != nullptr ? p : "");
  }
  // Finish the statement so a pragma with side effects (journal_mode) completes.
  if (auto done = st->run(); !done) return tl::make_unexpected(done.error());
  return value;
}

// SQLite refuses this inside an open transaction.
SqliteResult<void> SqliteConnection::vacuum() { return execute("VACUUM"); }

// How long a statement waits for a lock before it fails as busy; zero or less turns waiting off.
SqliteResult<void> SqliteConnection::set_busy_timeout(int timeout_ms) {
  const int rc = sqlite3_busy_timeout(db_.get(), timeout_ms);
  if (rc != SQLITE_OK) return tl::make_unexpected(connection_error(db_.get(), rc));
  return {};
}

namespace {
// SQLite calls this after a commit in WAL mode with the number of frames now in the log. The
// hook's answer decides whether to checkpoint. It returns OK even if the checkpoint fails, since
// an error would be passed on to the statement that committed, although its commit stands.
int call_wal_hook(void* hook, sqlite3* db, const char*, int frames) {
  if ((*static_cast<std::function<bool(int)>*>(hook))(frames)) {
    (void)sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  return SQLITE_OK;
}
}  // namespace

// SQLite keeps one such hook per connection, and its automatic checkpoints use the same place.
// Setting a hook here therefore replaces them, and removing it does not bring them back.
void SqliteConnection::set_wal_hook(std::function<bool(int frames)> hook) {
  if (!hook) {
    // Unregistered before the function is destroyed, so SQLite is not left with a dangling
    // pointer.
    sqlite3_wal_hook(db_.get(), nullptr, nullptr);
    wal_hook_.reset();
    return;
  }
  auto held = std::make_unique<std::function<bool(int)>>(std::move(hook));
  // The new hook is registered before the assignment below destroys the old one. The function sits
  // on the heap, so its address stays the same when the connection object moves.
  sqlite3_wal_hook(db_.get(), &call_wal_hook, held.get());
  wal_hook_ = std::move(held);
}

// Copies what it can without waiting for readers or writers and returns how many frames are left:
// 120 in the log with 100 copied gives 20.
SqliteResult<int> SqliteConnection::checkpoint_passive() {
  int log_frames = 0;
  int copied = 0;
  const int rc = sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_frames, &copied);
  if (rc != SQLITE_OK) return tl::make_unexpected(connection_error(db_.get(), rc));
  // SQLite reports -1 frames when the database is not in WAL mode; nothing is left to copy then.
  return log_frames < 0 ? 0 : log_frames - copied;
}

// Goes further than the passive one: it also waits, within the busy timeout, until no reader uses
// the log, so that the next writer starts it again from the beginning. If the wait runs out, the
// error is a busy one.
SqliteResult<void> SqliteConnection::checkpoint_restart() {
  const int rc = sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
  if (rc != SQLITE_OK) return tl::make_unexpected(connection_error(db_.get(), rc));
  return {};
}

SqliteResult<void> SqliteConnection::sync_database_file() {
  // An in-memory or temporary database has no file name, and so nothing to sync.
  if (file_name().empty()) return {};
  sqlite3_file* file = nullptr;
  const int found = sqlite3_file_control(db_.get(), "main", SQLITE_FCNTL_FILE_POINTER, &file);
  if (found != SQLITE_OK) return tl::make_unexpected(connection_error(db_.get(), found));
  if (file == nullptr || file->pMethods == nullptr) return {};  // not opened yet: nothing written
  const int rc = file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
  // The call went straight to the file and not through the connection, so the connection's own
  // message would describe something else; the text comes from the code.
  if (rc != SQLITE_OK) return tl::make_unexpected(SqliteError{SqliteError::Kind::sqlite, rc, -1, sqlite3_errstr(rc)});
  return {};
}

std::string SqliteConnection::file_name() const {
  const char* name = sqlite3_db_filename(db_.get(), "main");
  return name == nullptr ? std::string() : std::string(name);
}

std::int64_t SqliteConnection::last_insert_rowid() const {
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_.get()));
}

// Rows changed by the latest INSERT, UPDATE or DELETE itself, without those its triggers changed.
std::int64_t SqliteConnection::changes() const {
  return static_cast<std::int64_t>(sqlite3_changes64(db_.get()));
}

// Counts from the opening of the connection and includes changes made by triggers.
std::int64_t SqliteConnection::total_changes() const {
  return static_cast<std::int64_t>(sqlite3_total_changes64(db_.get()));
}

// SQLite leaves autocommit mode when a transaction begins and returns to it on commit or rollback,
// even a rollback of its own.
bool SqliteConnection::in_transaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }

// ---- transaction ----

SqliteResult<SqliteTransaction> SqliteTransaction::begin_immediate(SqliteConnection& conn) {
  // IMMEDIATE takes the write lock now, so a busy database shows up here and not at the first
  // write, after reads have been done. On failure no transaction object exists, so a transaction
  // that was already open is not rolled back.
  if (auto ok = conn.execute_cached("BEGIN IMMEDIATE"); !ok) return tl::make_unexpected(ok.error());
  return SqliteTransaction(conn);
}

// The moved-from object loses its connection, so its destructor does not roll back a transaction
// that now belongs to another object.
SqliteTransaction::SqliteTransaction(SqliteTransaction&& other) noexcept : conn_(other.conn_) {
  other.conn_ = nullptr;
}

// A null connection means that the transaction was committed or moved from.
SqliteTransaction::~SqliteTransaction() {
  // A failed statement inside the transaction may already have ended it (SQLite rolls
  // back by itself on some errors); a second ROLLBACK would only report that.
  if (conn_ != nullptr && conn_->in_transaction()) (void)conn_->execute("ROLLBACK");
}

SqliteResult<void> SqliteTransaction::commit() {
  // Also the answer to a second commit after one that succeeded. After a failed commit the
  // connection is kept, so the caller may try again while the transaction is still open.
  if (conn_ == nullptr) return tl::make_unexpected(misuse("transaction already ended"));
  auto ok = conn_->execute_cached("COMMIT");
  // A COMMIT that fails with SQLITE_BUSY leaves the transaction open; the destructor
  // then rolls it back so the connection is never left inside a transaction.
  if (ok) conn_ = nullptr;
  return ok;
}

}  // namespace corvane::platform
