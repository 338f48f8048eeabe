#pragma once
// PostgreSQL client over libpq: a bounded connection pool, leased connections,
// parameterised statements only, transactions, and errors that carry the SQLSTATE and
// the violated constraint's name.
//
// Every session is opened with TimeZone=UTC and DateStyle=ISO, so timestamptz values come
// back as UTC text; server notices are swallowed (libpq would print them on stderr).
// Parameters and results travel in text form with explicit types: bigint, integer,
// double precision, boolean, text, text[], timestamptz (microseconds) and jsonb. jsonb
// comes back in the server's own layout (members sorted by length, then bytes), so
// compare parsed values, never texts. Tested in tests/platform/postgres/postgres_test.cpp.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "platform/time.hpp"

struct pg_conn;    // <libpq-fe.h> is included only in postgres.cpp
struct pg_result;

namespace corvane::platform {

struct PgError {
  std::string message;     // libpq's or the server's text, trailing newline removed
  std::string sqlstate;    // five characters ("23505"); empty for client-side failures
  std::string constraint;  // the violated constraint or index, when the server names one

  const std::string& display() const { return message; }
  bool is_unique_violation() const { return sqlstate == "23505"; }
};

// Thrown by the row readers when a column is missing or of another type than asked: a
// broken invariant of the query that produced the row, not a runtime condition.
class PgTypeError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// One statement parameter. Absent optionals are sent as typed NULLs.
class PgParam {
 public:
  static PgParam bigint(std::optional<std::int64_t> v);
  static PgParam integer(std::optional<std::int32_t> v);
  static PgParam float8(std::optional<double> v);
  static PgParam boolean(std::optional<bool> v);
  static PgParam text(std::optional<std::string> v);
  static PgParam text_array(const std::vector<std::string>& v);
  static PgParam timestamptz(std::optional<SystemTime> v);
  static PgParam jsonb(const nlohmann::json& v);

  unsigned type_oid() const { return oid_; }
  const std::optional<std::string>& wire_text() const { return text_; }

 private:
  PgParam(unsigned oid, std::optional<std::string> text) : oid_(oid), text_(std::move(text)) {}
  unsigned oid_;
  std::optional<std::string> text_;
};

class PgResult;

// A view of one row of a PgResult; valid while the result lives. Columns are found by
// position or by name; every reader throws PgTypeError on a missing column, a NULL where
// a value is required, or a column of another type.
class PgRow {
 public:
  std::size_t size() const;
  std::optional<std::size_t> find_column(std::string_view name) const;
  bool is_null(std::size_t col) const;

  std::int64_t int64(std::size_t col) const;  // bigint, integer, smallint
  std::int32_t int32(std::size_t col) const;  // integer, smallint
  double float8(std::size_t col) const;       // double precision, real, numeric-free
  bool boolean(std::size_t col) const;
  std::string text(std::size_t col) const;    // text, varchar, char, name
  std::vector<std::string> text_array(std::size_t col) const;
  SystemTime timestamp(std::size_t col) const;  // timestamptz (timestamp read as UTC)
  nlohmann::json json(std::size_t col) const;   // jsonb, json

  std::optional<std::int64_t> opt_int64(std::size_t col) const;
  std::optional<std::int32_t> opt_int32(std::size_t col) const;
  std::optional<std::string> opt_text(std::size_t col) const;
  std::optional<SystemTime> opt_timestamp(std::size_t col) const;

  // By column name; PgTypeError when the row has no such column.
  std::size_t column(std::string_view name) const;

 private:
  friend class PgResult;
  PgRow(const pg_result* res, int row) : res_(res), row_(row) {}
  void expect_type(std::size_t col, std::initializer_list<unsigned> oids, const char* want) const;
  const char* value(std::size_t col, const char* want) const;
  const pg_result* res_;
  int row_;
};

// The rows of one statement, or its affected-row count.
class PgResult {
 public:
  PgResult() = default;
  std::size_t rows() const;
  bool empty() const { return rows() == 0; }
  PgRow row(std::size_t i) const;
  // Rows inserted, updated or deleted (0 for statements that report none).
  std::uint64_t affected() const;

 private:
  friend class PgConnection;
  explicit PgResult(pg_result* res);
  std::shared_ptr<pg_result> res_;
};

struct PgPoolOptions {
  std::size_t max_size = 16;
  std::chrono::milliseconds wait_timeout{10'000};     // for a free slot
  std::chrono::milliseconds connect_timeout{10'000};  // opening one connection
  std::chrono::milliseconds recycle_timeout{10'000};  // putting a returned one back in shape
  // Extra server settings for every session ("-c search_path=x"), added to the options the
  // connection string carries itself.
  std::string session_options;
};

namespace detail {
struct PgPoolState;
}

// A connection leased from a PgPool; goes back to the pool when it ends. A connection
// left inside a transaction or broken is rolled back or closed on return.
// Threads: one lease is used by one thread at a time.
class PgConnection {
 public:
  PgConnection(PgConnection&&) noexcept;
  PgConnection& operator=(PgConnection&&) noexcept;
  ~PgConnection();

  // One statement with positional parameters $1, $2, ...
  tl::expected<PgResult, PgError> execute(std::string_view sql, std::span<const PgParam> params = {});
  tl::expected<PgResult, PgError> execute(std::string_view sql, std::initializer_list<PgParam> params) {
    return execute(sql, std::span<const PgParam>(params.begin(), params.size()));
  }
  // Several statements in one simple query (schema text). Takes no parameters, so only
  // built-in text may be passed here, never outside input.
  tl::expected<void, PgError> execute_script(std::string_view sql);

  tl::expected<void, PgError> begin();
  tl::expected<void, PgError> commit();
  tl::expected<void, PgError> rollback();

  // The server process id of this session (pg_backend_pid()).
  int backend_pid() const;

 private:
  friend class PgPool;
  PgConnection(std::shared_ptr<detail::PgPoolState> pool, pg_conn* conn) : pool_(std::move(pool)), conn_(conn) {}
  void release() noexcept;
  std::shared_ptr<detail::PgPoolState> pool_;
  pg_conn* conn_ = nullptr;
};

// A transaction on a leased connection: rolled back when it ends without commit().
class PgTransaction {
 public:
  static tl::expected<PgTransaction, PgError> begin(PgConnection& conn);
  PgTransaction(PgTransaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  PgTransaction& operator=(PgTransaction&&) = delete;
  ~PgTransaction();
  PgConnection& connection() { return *conn_; }
  tl::expected<void, PgError> commit();

 private:
  explicit PgTransaction(PgConnection& conn) : conn_(&conn) {}
  PgConnection* conn_;
};

inline constexpr std::string_view kRedactedPassword = "***";

// `text` with every password that `conninfo` (a connection URL or key=value text, well
// formed or not) holds replaced by kRedactedPassword, as written and percent-decoded.
std::string redact_conninfo_passwords(std::string_view text, std::string_view conninfo);

// A bounded pool of sessions to one database. Copies share the pool; it closes its idle
// connections when the last copy (and the last lease) ends. No connection is opened
// until the first get().
// Threads: every member may be called from any thread.
class PgPool {
 public:
  // `conninfo` is a connection URL or key=value text, handed to libpq as it is (sslmode
  // and every other setting in it apply). Fails only when libpq cannot parse it; the
  // error text then has its passwords redacted.
  static tl::expected<PgPool, PgError> create(std::string_view conninfo, PgPoolOptions options = {});

  // A free idle connection, else a new one while under max_size, else waits up to
  // wait_timeout for one to be returned.
  tl::expected<PgConnection, PgError> get() const;

  std::size_t size() const;  // open connections, leased or idle
  std::size_t idle() const;
  const PgPoolOptions& options() const;

 private:
  explicit PgPool(std::shared_ptr<detail::PgPoolState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::PgPoolState> state_;
};

}  // namespace corvane::platform
