/*
 * Wraps libpq in a bounded connection pool, typed parameters and strictly checked result rows.
 * Values travel as text both ways: parameters are formatted here together with their type OID, and
 * columns are parsed only after their OID was checked. A connection is borrowed from the pool,
 * runs statements, and goes back when it is destroyed, rolled back first if a transaction is open.
 * Database failures come back as PgError values, while reading a column in a way that does not fit
 * it throws PgTypeError.
 */
#include "platform/postgres.hpp"

#include <poll.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "platform/json.hpp"

namespace corvane::platform {

namespace {

// Type OIDs of the built-in types we send and read (pg_type.dat).
constexpr unsigned kBool = 16, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kJson = 114,
                   kFloat4 = 700, kFloat8 = 701, kTextArray = 1009, kVarcharArray = 1015, kBpchar = 1042,
                   kVarchar = 1043, kTimestamp = 1114, kTimestamptz = 1184, kJsonb = 3802;

using Clock = std::chrono::steady_clock;

// libpq ends its messages with a line break, which is cut here. Null and blank texts get a fixed
// wording, so an error always has a message.
std::string trimmed_message(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  if (s.empty()) s = "unknown database error";
  return s;
}

PgError client_error(std::string message) { return PgError{std::move(message), {}, {}}; }

PgError error_of(const PGresult* res, PGconn* conn) {
  // Without a result, for instance when the connection broke, only the connection knows the
  // reason, and there is no SQLSTATE to report.
  if (res == nullptr) return client_error(trimmed_message(PQerrorMessage(conn)));
  PgError e;
  const char* msg = PQresultErrorMessage(res);
  e.message = trimmed_message(msg != nullptr && *msg != '\0' ? msg : PQerrorMessage(conn));
  // Both fields are absent for errors that did not come from the server and stay empty then.
  if (const char* s = PQresultErrorField(res, PG_DIAG_SQLSTATE)) e.sqlstate = s;
  if (const char* c = PQresultErrorField(res, PG_DIAG_CONSTRAINT_NAME)) e.constraint = c;
  return e;
}

// "2026-01-01 00:00:00.000123+00": the UTC text form PostgreSQL reads back exactly.
std::string timestamp_text(SystemTime t) {
  using namespace std::chrono;
  const auto us = floor<microseconds>(t);
  // Rounding down, not toward zero, keeps the time of day non-negative before 1970: one
  // microsecond before the epoch becomes 1969-12-31 23:59:59.999999.
  const auto day = floor<days>(us);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> tod{us - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}+00", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count(), tod.subseconds().count());
}

// Reads between digits_min and digits_max leading digits and takes them off `s`; with too few
// digits `s` stays as it was. From "01-15" with both limits 2 it reads 1 and leaves "-15". The
// callers' small limits rule out overflow.
bool read_int(std::string_view& s, std::size_t digits_min, std::size_t digits_max, long long& out) {
  std::size_t n = 0;
  while (n < s.size() && n < digits_max && s[n] >= '0' && s[n] <= '9') ++n;
  if (n < digits_min) return false;
  std::from_chars(s.data(), s.data() + n, out);
  s.remove_prefix(n);
  return true;
}

bool eat(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

// Reads the ISO output of timestamp and timestamptz: "YYYY-MM-DD HH:MM:SS[.ffffff][+HH[:MM[:SS]]]".
std::optional<SystemTime> parse_timestamp_text(std::string_view s) {
  using namespace std::chrono;
  long long y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!read_int(s, 4, 7, y) || !eat(s, '-') || !read_int(s, 2, 2, mo) || !eat(s, '-') || !read_int(s, 2, 2, d) ||
      !eat(s, ' ') || !read_int(s, 2, 2, h) || !eat(s, ':') || !read_int(s, 2, 2, mi) || !eat(s, ':') ||
      !read_int(s, 2, 2, sec))
    return std::nullopt;
  long long frac_us = 0;
  if (eat(s, '.')) {
    std::size_t n = 0;
    // The first digit is worth 100000 microseconds, and each further one a tenth of that: ".5"
    // gives 500000 and ".000123" gives 123. From the seventh digit on the scale is 0, so finer
    // digits are cut off.
    long long scale = 100000;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
      frac_us += (s[n] - '0') * scale;
      scale /= 10;
      ++n;
    }
    if (n == 0) return std::nullopt;
    s.remove_prefix(n);
  }
  long long offset_s = 0;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    // The sign covers the whole offset, minutes and seconds included: "-03:30" is -(3 * 3600 + 30
    // * 60) = -12600 seconds.
    const int sign = s.front() == '-' ? -1 : 1;
    s.remove_prefix(1);
    long long oh = 0, om = 0, os = 0;
    if (!read_int(s, 2, 2, oh)) return std::nullopt;
    if (eat(s, ':') && !read_int(s, 2, 2, om)) return std::nullopt;
    if (eat(s, ':') && !read_int(s, 2, 2, os)) return std::nullopt;
    offset_s = sign * (oh * 3600 + om * 60 + os);
  }
  if (!s.empty()) return std::nullopt;  // " BC", "infinity": not a time this program stores
  const year_month_day ymd{year{static_cast<int>(y)}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Catches days the calendar lacks, such as February 30, which the digit counts let through.
  if (!ymd.ok()) return std::nullopt;
  const auto local = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + microseconds{frac_us};
  // The offset is subtracted to reach UTC: 10:00 at -03:30 becomes 13:30.
  return time_point_cast<SystemTime::duration>(local - seconds{offset_s});
}

// Each item is quoted, needed or not, so commas, braces, empty items and the word NULL arrive as
// plain text. The items a and b"c become {"a","b\"c"}.
std::string array_literal(const std::vector<std::string>& items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

// A one-dimensional array of text in its output form: {a,"b c","d\"e"}.
std::optional<std::vector<std::string>> parse_array_literal(std::string_view s) {
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return std::nullopt;
  s = s.substr(1, s.size() - 2);
  std::vector<std::string> out;
  // "{}" is an empty array; without this return the loop would look for a first item and fail.
  if (s.empty()) return out;
  std::size_t i = 0;
  while (true) {
    std::string item;
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        // A backslash makes the next character literal, so an escaped quote does not end the item.
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        item += s[i++];
      }
      if (i >= s.size()) return std::nullopt;
      ++i;
    } else {
      while (i < s.size() && s[i] != ',') item += s[i++];
      // NULL counts as a null only without quotes; "NULL" in quotes is read as text above. An
      // empty unquoted item, as in "{a,}", is malformed, and a leading brace means a nested array.
      if (item == "NULL" || item.empty() || item.front() == '{') return std::nullopt;
    }
    out.push_back(std::move(item));
    if (i == s.size()) return out;
    // Only a comma or the end may follow an item, so {"a"b} is refused.
    if (s[i] != ',') return std::nullopt;
    ++i;
  }
}

// For error texts only. Types without a case show their number, so a varchar column reads "type
// 1043".
std::string oid_name(unsigned oid) {
  switch (oid) {
    case kBool: return "boolean";
    case kInt8: return "bigint";
    case kInt2: return "smallint";
    case kInt4: return "integer";
    case kText: return "text";
    case kJson: return "json";
    case kJsonb: return "jsonb";
    case kFloat8: return "double precision";
    case kTimestamptz: return "timestamptz";
    case kTimestamp: return "timestamp";
    case kTextArray: return "text[]";
    default: return fmt::format("type {}", oid);
  }
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Only `text` is folded, so `prefix` must be given in lower case.
bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// `text` with %XX escapes decoded; none when an escape is broken.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    unsigned value = 0;
    // Both digits must lie inside the text: "%4" at the end is broken, while "%41" just fits.
    if (i + 2 >= text.size()) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    // Parsing may stop after one digit, as in "%4g", so the end position is checked as well.
    if (ec != std::errc() || end != text.data() + i + 3) return std::nullopt;
    out.push_back(static_cast<char>(value));
    i += 2;
  }
  return out;
}

// The passwords a connection text holds, as written and as libpq would read them: the
// userinfo password of the URL form (also without its scheme, a common slip) and the
// value of every `password` key of the key=value form. Found leniently, since the text
// they are taken from is the one libpq refused.
std::vector<std::string> conninfo_passwords(std::string_view info) {
  std::vector<std::string> out;
  // A message may quote the password in either form, so both are kept: "p%40ss" adds itself and
  // "p@ss". Empty values are left out, as there would be nothing to search for.
  const auto add = [&out](std::string_view raw) {
    if (raw.empty()) return;
    out.emplace_back(raw);
    if (auto decoded = percent_decoded(raw); decoded && !decoded->empty() && *decoded != raw) out.push_back(*decoded);
  };
  std::string_view rest = info;
  while (!rest.empty() && ascii_space(rest.front())) rest.remove_prefix(1);
  bool url = false;
  for (std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (starts_with_ascii_nocase(rest, scheme)) {
      rest.remove_prefix(scheme.size());
      url = true;
      break;
    }
  }
  // user:password@host...: up to the last '@' before the query, so that an unescaped '@'
  // inside the password stays in it.
  const std::string_view authority = rest.substr(0, rest.find('?'));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    // Without a scheme, an equals sign before the '@' points to the key=value form, which is
    // handled further down. The first colon ends the user name, so "user:pa:ss" gives "pa:ss".
    if (url || userinfo.find('=') == std::string_view::npos) {
      if (const auto colon = userinfo.find(':'); colon != std::string_view::npos) add(userinfo.substr(colon + 1));
    }
  }
  // The URL's query parameters: ?password=value or &password=value (the name may be
  // percent-encoded too; libpq decodes both). Also looked for without a scheme.
  {
    if (const auto query = rest.find('?'); query != std::string_view::npos) {
      std::string_view params = rest.substr(query + 1);
      while (!params.empty()) {
        const auto amp = params.find('&');
        const std::string_view param = params.substr(0, amp);
        // `params` moves on before the `continue` below, so a parameter without '=' cannot stall
        // the loop.
        params = amp == std::string_view::npos ? std::string_view{} : params.substr(amp + 1);
        const auto eq = param.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view name = param.substr(0, eq);
        const auto decoded_name = percent_decoded(name);
        if (name == "password" || (decoded_name && *decoded_name == "password")) add(param.substr(eq + 1));
      }
    }
  }
  // password = value, or password = 'quoted \' value'.
  for (std::size_t at = info.find("password"); at != std::string_view::npos; at = info.find("password", at + 1)) {
    // The word has to start a key: it stands at the beginning of the text or after white space.
    if (at > 0 && !ascii_space(info[at - 1])) continue;
    std::size_t i = at + 8;
    while (i < info.size() && ascii_space(info[i])) ++i;
    // Only white space may lie between the word and '=', which passes over longer keys that begin
    // with it.
    if (i >= info.size() || info[i] != '=') continue;
    ++i;
    while (i < info.size() && ascii_space(info[i])) ++i;
    if (i < info.size() && info[i] == '\'') {
      // `start` marks the value as written, `value` gathers it with its backslashes resolved:
      // 'a\'b' is kept as a\'b and as a'b. A missing closing quote lets the value run to the end
      // of the text.
      const std::size_t start = ++i;
      std::string value;
      for (; i < info.size() && info[i] != '\''; ++i) {
        if (info[i] == '\\' && i + 1 < info.size()) ++i;
        value.push_back(info[i]);
      }
      add(info.substr(start, i - start));
      if (!value.empty() && value != info.substr(start, i - start)) out.push_back(value);
    } else {
      const std::size_t start = i;
      while (i < info.size() && !ascii_space(info[i])) ++i;
      add(info.substr(start, i - start));
    }
  }
  // Longest first, so a password holding another is replaced whole.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

}  // namespace

std::string redact_conninfo_passwords(std::string_view text, std::string_view conninfo) {
  std::string out(text);
  for (const std::string& secret : conninfo_passwords(conninfo)) {
    // The search resumes behind the inserted marker, so a password that occurs within the marker
    // is not replaced again without end.
    for (auto at = out.find(secret); at != std::string::npos; at = out.find(secret, at + kRedactedPassword.size())) {
      out.replace(at, secret.size(), kRedactedPassword);
    }
  }
  return out;
}

// ---- parameters --------------------------------------------------------------------

PgParam PgParam::bigint(std::optional<std::int64_t> v) {
  // An absent value is sent as NULL but keeps its type, so the server need not infer one. The
  // other factories for optional values do the same.
  return {kInt8, v ? std::optional<std::string>(std::to_string(*v)) : std::nullopt};
}
PgParam PgParam::integer(std::optional<std::int32_t> v) {
  return {kInt4, v ? std::optional<std::string>(std::to_string(*v)) : std::nullopt};
}
PgParam PgParam::float8(std::optional<double> v) {
  if (!v) return {kFloat8, std::nullopt};
  // These are the spellings PostgreSQL reads for the values that have no digits.
  if (std::isnan(*v)) return {kFloat8, "NaN"};
  if (std::isinf(*v)) return {kFloat8, *v > 0 ? "Infinity" : "-Infinity"};
  return {kFloat8, fmt::format("{}", *v)};  // shortest text that reads back the same double
}
PgParam PgParam::boolean(std::optional<bool> v) {
  return {kBool, v ? std::optional<std::string>(*v ? "t" : "f") : std::nullopt};
}
PgParam PgParam::text(std::optional<std::string> v) { return {kText, std::move(v)}; }
PgParam PgParam::text_array(const std::vector<std::string>& v) { return {kTextArray, array_literal(v)}; }
PgParam PgParam::timestamptz(std::optional<SystemTime> v) {
  return {kTimestamptz, v ? std::optional<std::string>(timestamp_text(*v)) : std::nullopt};
}
PgParam PgParam::jsonb(const nlohmann::json& v) {
  // Invalid UTF-8 in a string is turned into the replacement character; the default handler would
  // throw instead.
  return {kJsonb, v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

// ---- results -----------------------------------------------------------------------

PgResult::PgResult(pg_result* res) : res_(res, &PQclear) {}

std::size_t PgResult::rows() const { return res_ ? static_cast<std::size_t>(PQntuples(res_.get())) : 0; }

PgRow PgResult::row(std::size_t i) const {
  // The row number is checked once, here, since PgRow passes it on to libpq as it is. The row only
  // points into this result and must not be used after the result is gone.
  if (i >= rows()) throw PgTypeError(fmt::format("row {} of a result of {} rows", i, rows()));
  return PgRow(res_.get(), static_cast<int>(i));
}

std::uint64_t PgResult::affected() const {
  if (!res_) return 0;
  const char* n = PQcmdTuples(res_.get());
  std::uint64_t v = 0;
  // libpq gives the count as text, empty for commands that affect no rows; nothing is parsed then
  // and the count stays 0.
  if (n != nullptr) std::from_chars(n, n + std::char_traits<char>::length(n), v);
  return v;
}

std::size_t PgRow::size() const { return static_cast<std::size_t>(PQnfields(res_)); }

// Names are compared exactly, letter case included. If several columns share a name, the first one
// is found.
std::optional<std::size_t> PgRow::find_column(std::string_view name) const {
  const int n = PQnfields(res_);
  for (int i = 0; i < n; ++i)
    if (name == PQfname(res_, i)) return static_cast<std::size_t>(i);
  return std::nullopt;
}

std::size_t PgRow::column(std::string_view name) const {
  if (auto c = find_column(name)) return *c;
  throw PgTypeError(fmt::format("the row has no column {}", name));
}

bool PgRow::is_null(std::size_t col) const {
  if (col >= size()) throw PgTypeError(fmt::format("the row has no column {}", col));
  return PQgetisnull(res_, row_, static_cast<int>(col)) != 0;
}

// Compares the type the server reported with the accepted ones before the text is read, so that a
// query and its reader that drifted apart fail loudly, even where the text would happen to parse.
void PgRow::expect_type(std::size_t col, std::initializer_list<unsigned> oids, const char* want) const {
  if (col >= size()) throw PgTypeError(fmt::format("the row has no column {}", col));
  const unsigned oid = PQftype(res_, static_cast<int>(col));
  if (std::find(oids.begin(), oids.end(), oid) == oids.end())
    throw PgTypeError(fmt::format("column {} ({}) is {}, not {}", col, PQfname(res_, static_cast<int>(col)),
                                  oid_name(oid), want));
}

// Gives the column's text, or throws on NULL. The text belongs to the result and lives only as
// long as that does; `want` just completes the error message.
const char* PgRow::value(std::size_t col, const char* want) const {
  if (is_null(col))
    throw PgTypeError(fmt::format("column {} ({}) is NULL where {} is required", col,
                                  PQfname(res_, static_cast<int>(col)), want));
  return PQgetvalue(res_, row_, static_cast<int>(col));
}

std::int64_t PgRow::int64(std::size_t col) const {
  // Narrower integers fit as well, so the reader also takes integer and smallint columns.
  expect_type(col, {kInt8, kInt4, kInt2}, "an integer");
  const std::string_view s = value(col, "an integer");
  std::int64_t v = 0;
  if (std::from_chars(s.data(), s.data() + s.size(), v).ec != std::errc{})
    throw PgTypeError(fmt::format("column {} holds no integer", col));
  return v;
}

std::int32_t PgRow::int32(std::size_t col) const {
  // A bigint column is refused even when its value would fit, so failure does not depend on the
  // data.
  expect_type(col, {kInt4, kInt2}, "an integer");
  const std::string_view s = value(col, "an integer");
  std::int32_t v = 0;
  if (std::from_chars(s.data(), s.data() + s.size(), v).ec != std::errc{})
    throw PgTypeError(fmt::format("column {} holds no 32-bit integer", col));
  return v;
}

double PgRow::float8(std::size_t col) const {
  expect_type(col, {kFloat8, kFloat4}, "a double");
  return std::strtod(value(col, "a double"), nullptr);  // also reads NaN and Infinity
}

bool PgRow::boolean(std::size_t col) const {
  expect_type(col, {kBool}, "a boolean");
  // The text form of a boolean is "t" or "f".
  return value(col, "a boolean")[0] == 't';
}

std::string PgRow::text(std::size_t col) const {
  expect_type(col, {kText, kVarchar, kBpchar, kName}, "text");
  return value(col, "text");
}

std::vector<std::string> PgRow::text_array(std::size_t col) const {
  expect_type(col, {kTextArray, kVarcharArray}, "text[]");
  auto items = parse_array_literal(value(col, "text[]"));
  // NULL items and nested arrays have no place in the returned vector, so they are an error.
  if (!items) throw PgTypeError(fmt::format("column {} is not a flat array of non-NULL texts", col));
  return std::move(*items);
}

SystemTime PgRow::timestamp(std::size_t col) const {
  expect_type(col, {kTimestamptz, kTimestamp}, "a timestamp");
  const char* s = value(col, "a timestamp");
  auto t = parse_timestamp_text(s);
  if (!t) throw PgTypeError(fmt::format("column {} holds the timestamp '{}', which this program cannot read", col, s));
  return *t;
}

nlohmann::json PgRow::json(std::size_t col) const {
  expect_type(col, {kJsonb, kJson}, "json");
  auto v = json_or_discarded(value(col, "json"));
  if (v.is_discarded()) throw PgTypeError(fmt::format("column {} holds unreadable JSON", col));
  return v;
}

// The NULL test comes first because the plain reader throws on NULL. It also means a wrong column
// type goes unnoticed until a row holds a value. The other opt_ readers work alike.
std::optional<std::int64_t> PgRow::opt_int64(std::size_t col) const {
  return is_null(col) ? std::nullopt : std::optional(int64(col));
}
std::optional<std::int32_t> PgRow::opt_int32(std::size_t col) const {
  return is_null(col) ? std::nullopt : std::optional(int32(col));
}
std::optional<std::string> PgRow::opt_text(std::size_t col) const {
  return is_null(col) ? std::nullopt : std::optional(text(col));
}
std::optional<SystemTime> PgRow::opt_timestamp(std::size_t col) const {
  return is_null(col) ? std::nullopt : std::optional(timestamp(col));
}

// ---- pool --------------------------------------------------------------------------

namespace detail {

// Shared by the pool and each connection it lends, so it outlives both. `mu` guards `idle` and
// `open`; the settings are filled in by create and only read afterwards.
struct PgPoolState {
  PgPoolOptions options;
  std::vector<std::string> keys, values;  // the parsed connection settings, ours added
  mutable std::mutex mu;
  std::condition_variable freed;
  std::vector<PGconn*> idle;
  // Counts the idle sessions, the lent ones and those still being opened, and so may exceed
  // `idle.size()`. It is what max_size limits.
  std::size_t open = 0;

  ~PgPoolState() {
    // Only idle sessions can be left here, as a lent one holds the state alive until it is
    // released.
    for (PGconn* c : idle) PQfinish(c);
  }
};

}  // namespace detail

namespace {

// Replaces libpq's default, which prints server notices to standard error.
void ignore_notice(void*, const char*) {}

// Opens one session within the time limit, polling the non-blocking connect so that
// the limit holds across every host and address the settings name.
tl::expected<PGconn*, PgError> open_connection(const detail::PgPoolState& st) {
  std::vector<const char*> keys, values;
  // The arrays only point into the strings of `st`, which must not change during the call. They
  // run in parallel and end with a null pair, as libpq requires.
  for (std::size_t i = 0; i < st.keys.size(); ++i) {
    keys.push_back(st.keys[i].c_str());
    values.push_back(st.values[i].c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* c = PQconnectStartParams(keys.data(), values.data(), 0);
  if (c == nullptr) return tl::unexpected(client_error("out of memory opening a database connection"));
  auto fail = [&](std::string text) {
    // The message was copied into `text` before this call, which frees the buffer it came from.
    PQfinish(c);
    return tl::unexpected(client_error(std::move(text)));
  };
  if (PQstatus(c) == CONNECTION_BAD) return fail(trimmed_message(PQerrorMessage(c)));
  const auto deadline = Clock::now() + st.options.connect_timeout;
  // libpq asks callers to wait for writability before the first PQconnectPoll.
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) return fail(trimmed_message(PQerrorMessage(c)));
    // The time left is worked out anew in each round, so many small steps cannot add up past the
    // limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The socket is asked for each time, because libpq may open another one when it moves on to
    // the next address.
    pollfd p{PQsocket(c), static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) == 0)
      return fail(fmt::format("could not connect to the database within {} ms",
                              st.options.connect_timeout.count()));
    state = PQconnectPoll(c);
  }
  PQsetNoticeProcessor(c, &ignore_notice, nullptr);
  return c;
}

// False when the server has closed an idle session (a restart, an administrator's
// pg_terminate_backend): such a connection is dropped instead of handed out.
bool looks_alive(PGconn* c) {
  // This is only what libpq noticed last; a close that arrived since then shows up in the poll
  // below.
  if (PQstatus(c) != CONNECTION_OK) return false;
  // An idle session gets nothing unasked (this layer never LISTENs): readable means the
  // server's farewell, or the end of the stream.
  pollfd p{PQsocket(c), POLLIN, 0};
  // A timeout of 0 makes this a look without waiting, and a result of 0 means that nothing has
  // arrived.
  return ::poll(&p, 1, 0) == 0;
}

// ROLLBACK sent without blocking past `limit`; false when it failed or took too long
// (the session is then closed rather than reused).
bool rollback_within(PGconn* c, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  if (PQsendQuery(c, "ROLLBACK") == 0) return false;
  bool ok = true;
  while (true) {
    // PQgetResult would block while the answer is incomplete, so input is gathered here under the
    // deadline first.
    while (PQisBusy(c) != 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{PQsocket(c), POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0 || PQconsumeInput(c) == 0) return false;
    }
    PGresult* r = PQgetResult(c);
    // Null marks the end of the command. Results have to be read up to it before the session can
    // take another statement.
    if (r == nullptr) return ok;
    ok = ok && PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
  }
}

}  // namespace

tl::expected<PgPool, PgError> PgPool::create(std::string_view conninfo, PgPoolOptions options) {
  // With a size of 0 no session could ever be opened and each caller would wait until its timeout.
  if (options.max_size == 0) options.max_size = 1;
  char* err = nullptr;
  const std::string info(conninfo);
  PQconninfoOption* parsed = PQconninfoParse(info.c_str(), &err);
  if (parsed == nullptr) {
    // libpq quotes the text it refused, and with it any password there.
    PgError e = client_error(redact_conninfo_passwords(
        trimmed_message(err != nullptr ? err : "the connection settings do not parse"), conninfo));
    if (err != nullptr) PQfreemem(err);
    return tl::unexpected(std::move(e));
  }
  auto st = std::make_shared<detail::PgPoolState>();
  std::string user_options;
  bool has_encoding = false;
  for (PQconninfoOption* o = parsed; o->keyword != nullptr; ++o) {
    // The parser lists each option libpq knows; those the text did not set have no value.
    if (o->val == nullptr) continue;
    const std::string_view key = o->keyword;
    // Held back so that it can be merged with the pool's own options into a single entry below.
    if (key == "options") {
      user_options = o->val;
      continue;
    }
    if (key == "client_encoding") has_encoding = true;
    st->keys.emplace_back(o->keyword);
    st->values.emplace_back(o->val);
  }
  PQconninfoFree(parsed);
  // Timestamps come back in UTC whatever the server's or the role's own setting.
  std::string session = "-c TimeZone=UTC -c DateStyle=ISO,MDY";
  // When a setting is given twice the later one wins, so the order matters: the caller's options
  // come first, then the time zone and date style that the timestamp reader relies on, then the
  // pool's session options.
  if (!user_options.empty()) session = user_options + " " + session;
  if (!options.session_options.empty()) session += " " + options.session_options;
  st->keys.emplace_back("options");
  st->values.push_back(std::move(session));
  if (!has_encoding) {
    st->keys.emplace_back("client_encoding");
    st->values.emplace_back("UTF8");
  }
  // A statement may wait long on purpose (a lock), but not on a peer that is gone: TCP
  // keep-alive probes end such a session within about 30 s, unless the settings say
  // otherwise.
  for (auto [key, value] : {std::pair{"keepalives_idle", "15"}, {"keepalives_interval", "5"}, {"keepalives_count", "3"}})
    if (std::find(st->keys.begin(), st->keys.end(), key) == st->keys.end()) {
      // Fifteen idle seconds and three probes five seconds apart make up the 30 seconds.
      st->keys.emplace_back(key);
      st->values.emplace_back(value);
    }
  st->options = std::move(options);
  return PgPool(std::move(st));
}

// Takes an idle session if there is one, else opens a new one below the cap, else waits for a
// release. The wait timeout covers only the waiting; opening a session has its own limit.
tl::expected<PgConnection, PgError> PgPool::get() const {
  const auto deadline = Clock::now() + state_->options.wait_timeout;
  std::unique_lock lock(state_->mu);
  while (true) {
    if (!state_->idle.empty()) {
      // The session returned last is reused first.
      PGconn* c = state_->idle.back();
      state_->idle.pop_back();
      // The check and the close run without the lock, so other threads are not held up. The
      // session still counts in `open` meanwhile, which keeps its slot reserved.
      lock.unlock();
      if (looks_alive(c)) return PgConnection(state_, c);
      PQfinish(c);
      lock.lock();
      // The slot of the dead session is given up and the loop starts over, trying the next idle
      // session or opening a fresh one.
      --state_->open;
      continue;
    }
    if (state_->open < state_->options.max_size) {
      // The slot is claimed before the lock is let go. Otherwise, with a cap of 2 and one session
      // open, two threads could both see room and end up with three.
      ++state_->open;
      lock.unlock();
      auto c = open_connection(*state_);
      if (c) return PgConnection(state_, *c);
      lock.lock();
      // A failed attempt returns its slot, and one waiter is woken since it may now open a session
      // itself.
      --state_->open;
      state_->freed.notify_one();
      return tl::unexpected(std::move(c.error()));
    }
    // Even after a timeout the state is looked at once more: if a session or slot became free just
    // then, the loop goes round and takes it. A wake-up that finds nothing waits on until the same
    // deadline.
    if (state_->freed.wait_until(lock, deadline) == std::cv_status::timeout && state_->idle.empty() &&
        state_->open >= state_->options.max_size)
      return tl::unexpected(client_error(
          fmt::format("timed out after {} ms waiting for a free database connection (all {} in use)",
                      state_->options.wait_timeout.count(), state_->options.max_size)));
  }
}

std::size_t PgPool::size() const {
  std::lock_guard lock(state_->mu);
  return state_->open;
}

std::size_t PgPool::idle() const {
  std::lock_guard lock(state_->mu);
  return state_->idle.size();
}

const PgPoolOptions& PgPool::options() const { return state_->options; }

// ---- connection --------------------------------------------------------------------

PgConnection::PgConnection(PgConnection&& other) noexcept
    : pool_(std::move(other.pool_)), conn_(std::exchange(other.conn_, nullptr)) {}

PgConnection& PgConnection::operator=(PgConnection&& other) noexcept {
  if (this != &other) {
    // The connection held so far goes back to its own pool first; overwriting it would lose the
    // session and its slot.
    release();
    pool_ = std::move(other.pool_);
    conn_ = std::exchange(other.conn_, nullptr);
  }
  return *this;
}

PgConnection::~PgConnection() { release(); }

void PgConnection::release() noexcept {
  // A moved-from or already released connection has nothing to give back.
  if (conn_ == nullptr || !pool_) return;
  PGconn* c = std::exchange(conn_, nullptr);
  bool keep = PQstatus(c) == CONNECTION_OK;
  // Left inside a transaction (an early return, an exception): roll back before reuse.
  if (keep && PQtransactionStatus(c) != PQTRANS_IDLE)
    keep = rollback_within(c, pool_->options.recycle_timeout) && PQtransactionStatus(c) == PQTRANS_IDLE;
  // The rollback above talks to the server, so the lock is taken only after it.
  std::lock_guard lock(pool_->mu);
  if (keep) {
    pool_->idle.push_back(c);
  } else {
    PQfinish(c);
    // Without this the closed session would go on using up capacity.
    --pool_->open;
  }
  // One waiter can go on in either case, with the idle session or with the freed slot.
  pool_->freed.notify_one();
}

// Runs a single statement, as libpq's parameter call accepts no more than one. Parameters are
// numbered $1, $2 and so on in the order of `params`.
tl::expected<PgResult, PgError> PgConnection::execute(std::string_view sql, std::span<const PgParam> params) {
  std::vector<unsigned> oids;
  std::vector<const char*> values;
  oids.reserve(params.size());
  values.reserve(params.size());
  for (const auto& p : params) {
    // libpq passes text parameters as C strings, so a NUL would cut the value short.
    if (p.wire_text() && p.wire_text()->find('\0') != std::string::npos)
      return tl::unexpected(PgError{"a text parameter holds a NUL character", "22021", {}});
    oids.push_back(p.type_oid());
    // A null pointer is how libpq is told NULL; other entries point into `params`, which stays
    // alive during the call.
    values.push_back(p.wire_text() ? p.wire_text()->c_str() : nullptr);
  }
  const std::string text(sql);
  // The null lengths and formats mean text parameters, and the final 0 asks for text results,
  // which the PgRow readers depend on.
  PGresult* res = PQexecParams(conn_, text.c_str(), static_cast<int>(params.size()), oids.data(), values.data(),
                               nullptr, nullptr, 0);
  const auto status = res != nullptr ? PQresultStatus(res) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    // The error copies its texts before PQclear frees the result that holds them.
    PgError e = error_of(res, conn_);
    PQclear(res);
    return tl::unexpected(std::move(e));
  }
  return PgResult(res);
}

// The text may hold several statements separated by semicolons. They stop at the first error, and
// only the last result is seen here. Unlike execute, an empty text is accepted and rows are thrown
// away.
tl::expected<void, PgError> PgConnection::execute_script(std::string_view sql) {
  const std::string text(sql);
  PGresult* res = PQexec(conn_, text.c_str());
  const auto status = res != nullptr ? PQresultStatus(res) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY) {
    PgError e = error_of(res, conn_);
    PQclear(res);
    return tl::unexpected(std::move(e));
  }
  PQclear(res);
  return {};
}

tl::expected<void, PgError> PgConnection::begin() { return execute_script("BEGIN"); }
tl::expected<void, PgError> PgConnection::commit() {
  // Not sent through execute_script, because the command tag of the result is needed below.
  PGresult* res = PQexec(conn_, "COMMIT");
  const auto status = res != nullptr ? PQresultStatus(res) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK) {
    PgError e = error_of(res, conn_);
    PQclear(res);
    return tl::unexpected(std::move(e));
  }
  // COMMIT of a transaction that had failed succeeds with the tag ROLLBACK.
  const bool rolled_back = std::string_view(PQcmdStatus(res)) == "ROLLBACK";
  PQclear(res);
  // Reported as an error, since a caller told of success would believe its changes were stored.
  if (rolled_back) return tl::unexpected(PgError{"the transaction had failed and was rolled back", "25P02", {}});
  return {};
}
tl::expected<void, PgError> PgConnection::rollback() { return execute_script("ROLLBACK"); }

int PgConnection::backend_pid() const { return PQbackendPID(conn_); }

// ---- transaction -------------------------------------------------------------------

tl::expected<PgTransaction, PgError> PgTransaction::begin(PgConnection& conn) {
  // If BEGIN fails no transaction object exists, so no ROLLBACK follows.
  if (auto r = conn.begin(); !r) return tl::unexpected(std::move(r.error()));
  return PgTransaction(conn);
}

PgTransaction::~PgTransaction() {
  // Covers early returns and exceptions. A failure is ignored, since a destructor cannot report
  // it; when the connection is released, its transaction state is checked again.
  if (conn_ != nullptr) (void)conn_->rollback();
}

tl::expected<void, PgError> PgTransaction::commit() {
  // The pointer is cleared before COMMIT is sent, so the destructor sends no ROLLBACK after it,
  // whether it succeeds or not. Commit can therefore be called only once per transaction object.
  PgConnection* c = std::exchange(conn_, nullptr);
  return c->commit();
}

}  // namespace corvane::platform
