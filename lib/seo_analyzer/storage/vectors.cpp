/*
 * Writes page vectors, segment rules and snippet previews to SQLite, and reads the vectors and
 * previews back into records. Before an insert takes a connection, vectors, n-gram counts and
 * issue lists are turned into JSON text; each value is then bound by a 1-based parameter number. A
 * load steps through its SELECT and passes each row to a mapping function that reads columns by
 * 0-based position, so a SELECT's column list and its mapper must change together. Failures travel
 * as values: SQLite errors pass through db_failure, while a malformed vector or count becomes a
 * conversion error carrying its column position.
 */
#include "seo_analyzer/storage/vectors.hpp"

#include <cmath>
#include <cstdio>
#include <charconv>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json.hpp"

namespace corvane::seo_analyzer::storage {

namespace {

using platform::SqliteConnection;
using platform::SqliteStatement;

// `column` is the 0-based position in the SELECT list, the same number the mapper gives to the
// statement, so the error points at the value that failed. Errors found before a write carry -1
// there instead.
DbError conversion_error(int column, std::string message) {
  return DbError{DbError::Kind::conversion, 0, column, std::move(message)};
}

// Parses a stored JSON text; only whitespace may follow the value (nlohmann's default).
tl::expected<nlohmann::json, DbError> parse_column(int column, std::string_view text) {
  auto j = platform::parse_json(text);
  if (!j) return tl::make_unexpected(conversion_error(column, j.error().detail));
  // The move hands over the parsed tree; returning *j directly would copy the whole document.
  return std::move(*j);
}

// Reads a flat JSON array of numbers. Each float is read from the number's own text
// with from_chars: going through the double a JSON library makes of it can land one
// float off (double rounding) and turns "-0" into +0, and vectors must read back
// bit-exact. Only JSON whitespace may surround the tokens.
class VectorReader {
 public:
  // Only a view is kept, so the text must outlive the reader.
  explicit VectorReader(std::string_view text) : s_(text) {}

  // Consumes the whole text in one pass, so a reader serves one call. "[]" gives an empty vector.
  // "[1,]" fails with "expected a number at byte 3", because a number must follow each comma.
  tl::expected<std::vector<float>, std::string> read() {
    std::vector<float> out;
    skip_ws();
    if (!eat('[')) return fail("expected '[' at the start of the vector");
    skip_ws();
    // The empty array is settled here because the loop below insists on a number before it looks
    // for ']'.
    if (!eat(']')) {
      for (;;) {
        skip_ws();
        auto v = number();
        if (!v) return tl::make_unexpected(v.error());
        out.push_back(*v);
        skip_ws();
        if (eat(']')) break;
        if (!eat(',')) return fail("expected ',' or ']'");
      }
    }
    skip_ws();
    if (pos_ != s_.size()) return fail("trailing characters after the vector");
    return out;
  }

 private:
  // First walks the JSON number grammar to find where the token ends, then converts exactly that
  // span. The walk has to come first: from_chars alone would also accept "inf", "nan", ".5" and
  // "5.", none of which is a JSON number.
  tl::expected<float, std::string> number() {
    const std::size_t start = pos_;
    eat('-');
    // A leading zero must stand alone, so nothing more is consumed in this branch. For "[01]" the
    // number ends after the 0 and read() then fails on the 1, expecting ',' or ']'.
    if (eat('0')) {
    } else if (digits() == 0) {
      // null gets its own message because it is what vector_json writes for a component that is
      // not finite.
      return fail(pos_ < s_.size() && s_.substr(pos_, 4) == "null" ? "expected a number, found null"
                                                                   : "expected a number");
    }
    if (eat('.') && digits() == 0) return fail("expected a digit after '.'");
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      // At most one sign is taken: in "1e+-5" the '+' is consumed, the '-' is left, and the digit
      // check below fails.
      if (!eat('+')) eat('-');
      if (digits() == 0) return fail("expected a digit in the exponent");
    }
    float v = 0;
    const auto res = std::from_chars(s_.data() + start, s_.data() + pos_, v);
    // On this error from_chars leaves v untouched at 0, so the value must come from elsewhere.
    // "1e39" lies above the float maximum of about 3.4e38 and becomes infinity; "1e-50" becomes
    // zero. strtod needs terminated text, which a slice of the view is not, hence the string copy.
    if (res.ec == std::errc::result_out_of_range) {
      // Beyond float range: what narrowing the nearest double gives (infinity or zero).
      v = static_cast<float>(std::strtod(std::string(s_.substr(start, pos_ - start)).c_str(), nullptr));
    } else if (res.ec != std::errc() || res.ptr != s_.data() + pos_) {
      return fail("invalid number");
    }
    return v;
  }
  // Returns how many digits were consumed; callers use 0 to detect a missing digit where the
  // grammar demands one.
  std::size_t digits() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ - start;
  }
  // Moves on only when the character matches, so a failed attempt leaves the position free for the
  // next alternative. The end of the text counts as a mismatch.
  bool eat(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  // The position is where scanning stopped, not where the token began: "[1.x]" reports byte 3, the
  // x.
  tl::unexpected<std::string> fail(std::string_view what) const {
    return tl::make_unexpected(fmt::format("{} at byte {}", what, pos_));
  }

  std::string_view s_;
  // Never exceeds s_.size(), since each advance follows a bounds check; read() relies on that to
  // recognise the end of the text.
  std::size_t pos_ = 0;
};

// Column 3 is the vector's place in the SELECT of select_page_vectors; moving it there means
// changing this number too.
tl::expected<std::vector<float>, DbError> parse_vector(std::string_view text) {
  auto v = VectorReader(text).read();
  if (!v) return tl::make_unexpected(conversion_error(3, v.error()));
  return std::move(*v);
}

tl::expected<NgramCounts, DbError> parse_ngrams(int column, std::string_view text) {
  auto j = parse_column(column, text);
  if (!j) return tl::make_unexpected(j.error());
  if (!j->is_object()) return tl::make_unexpected(conversion_error(column, "expected a JSON object of counts"));
  NgramCounts out;
  for (const auto& [key, v] : j->items()) {
    // The range is checked before the narrowing cast below, which would otherwise keep only the
    // low 32 bits and turn 4294967296 into 0. The second test covers numbers held as signed, so -1
    // is refused by its sign. A count written as 3.0 is a floating-point value and fails both.
    const bool fits = (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) ||
                      (v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
                       v.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max());
    if (!fits) {
      return tl::make_unexpected(conversion_error(
          column, fmt::format("count of '{}' is not an integer from 0 to 4294967295", key)));
    }
    out.emplace(key, static_cast<std::uint32_t>(v.get<std::uint64_t>()));
  }
  return out;
}

// Columns are 0 id, 1 url, 2 title, 3 vector, 4 word_count, 5 and 6 the n-gram objects, 7 session
// and 8 creation time. The three JSON texts are fetched before any is parsed, so when several
// values are bad, an unreadable text column is reported ahead of malformed JSON. The first error
// abandons the partly filled record.
DbResult<PageVector> map_page_vector_row(const SqliteStatement& st) {
  PageVector pv;
  auto vector_text = st.text(3);
  if (!vector_text) return db_failure(vector_text.error());
  auto ngrams2_text = st.text(5);
  if (!ngrams2_text) return db_failure(ngrams2_text.error());
  auto ngrams3_text = st.text(6);
  if (!ngrams3_text) return db_failure(ngrams3_text.error());
  auto vector = parse_vector(*vector_text);
  if (!vector) return tl::make_unexpected(vector.error());
  pv.vector = std::move(*vector);
  auto n2 = parse_ngrams(5, *ngrams2_text);
  if (!n2) return tl::make_unexpected(n2.error());
  pv.ngrams_2 = std::move(*n2);
  auto n3 = parse_ngrams(6, *ngrams3_text);
  if (!n3) return tl::make_unexpected(n3.error());
  pv.ngrams_3 = std::move(*n3);
  auto id = st.int64(0);
  if (!id) return db_failure(id.error());
  pv.id = *id;
  auto url = st.text(1);
  if (!url) return db_failure(url.error());
  pv.url = std::move(*url);
  auto title = st.text(2);
  if (!title) return db_failure(title.error());
  pv.title = std::move(*title);
  auto words = st.int64(4);
  if (!words) return db_failure(words.error());
  pv.word_count = *words;
  auto session = st.text(7);
  if (!session) return db_failure(session.error());
  pv.crawl_session_id = std::move(*session);
  auto created = st.text(8);
  if (!created) return db_failure(created.error());
  pv.created_at = std::move(*created);
  return pv;
}

// SQLite integers are signed. Without the sign check a stored -1 would come back as
// 18446744073709551615.
DbResult<std::uint64_t> read_count(const SqliteStatement& st, int column) {
  auto v = st.int64(column);
  if (!v) return db_failure(v.error());
  if (*v < 0) return tl::make_unexpected(conversion_error(column, fmt::format("negative count {}", *v)));
  return static_cast<std::uint64_t>(*v);
}

// Any non-zero integer reads as true, although the insert writes only 1 or 0.
DbResult<bool> read_flag(const SqliteStatement& st, int column) {
  auto v = st.int64(column);
  if (!v) return db_failure(v.error());
  return *v != 0;
}

// Widths are widened from float to double when stored, which is exact, so narrowing here gives
// back the same float.
DbResult<float> read_width(const SqliteStatement& st, int column) {
  auto v = st.real(column);
  if (!v) return db_failure(v.error());
  return static_cast<float>(*v);
}

// Column numbers follow the SELECT in load_serp_analysis: issues sit at 13 and the timestamp at
// 14, after the four social texts at 9 to 12.
DbResult<SerpAnalysisResult> map_serp_row(const SqliteStatement& st) {
  SerpAnalysisResult r;
  auto issues_text = st.text(13);
  if (!issues_text) return db_failure(issues_text.error());
  // Only a text that was fetched but cannot be decoded is tolerated: r.issues then stays empty and
  // mapping goes on. An issues column that cannot be fetched as text has already failed the row
  // above.
  if (auto issues = read_serp_issues(*issues_text)) {
    r.issues = std::move(*issues);
  } else {
    const std::string line = fmt::format("Warning: failed to deserialize SERP issues JSON from database: {}. Raw value: {}\n",
                                         issues.error().display(), *issues_text);
    std::fputs(line.c_str(), stderr);
  }
  auto url = st.text(0);
  if (!url) return db_failure(url.error());
  r.url = std::move(*url);
  auto title = st.optional_text(1);
  if (!title) return db_failure(title.error());
  r.title = std::move(*title);
  auto title_length = read_count(st, 2);
  if (!title_length) return tl::make_unexpected(title_length.error());
  r.title_length = *title_length;
  auto title_width = read_width(st, 3);
  if (!title_width) return tl::make_unexpected(title_width.error());
  r.title_pixel_width = *title_width;
  auto title_truncated = read_flag(st, 4);
  if (!title_truncated) return tl::make_unexpected(title_truncated.error());
  r.title_truncated = *title_truncated;
  auto description = st.optional_text(5);
  if (!description) return db_failure(description.error());
  r.meta_description = std::move(*description);
  auto description_length = read_count(st, 6);
  if (!description_length) return tl::make_unexpected(description_length.error());
  r.description_length = *description_length;
  auto description_width = read_width(st, 7);
  if (!description_width) return tl::make_unexpected(description_width.error());
  r.description_pixel_width = *description_width;
  auto description_truncated = read_flag(st, 8);
  if (!description_truncated) return tl::make_unexpected(description_truncated.error());
  r.description_truncated = *description_truncated;
  // The array order must match columns 9 to 12, because the loop pairs social[i] with column 9 +
  // i; for example, i = 3 fills twitter_description from column 12.
  std::optional<std::string>* social[] = {&r.og_title, &r.og_description, &r.twitter_title, &r.twitter_description};
  for (int i = 0; i < 4; ++i) {
    auto t = st.optional_text(9 + i);
    if (!t) return db_failure(t.error());
    *social[i] = std::move(*t);
  }
  auto timestamp = st.text(14);
  if (!timestamp) return db_failure(timestamp.error());
  r.timestamp = std::move(*timestamp);
  return r;
}

}  // namespace

// Arguments are taken by value and moved in, so a caller that passes temporaries or moved values
// avoids copying the vector and the maps. insert_page_vector takes the record as const, so `id`
// stays absent after storing; the row id is that function's return value.
PageVector new_page_vector(std::string url, std::string title, std::vector<float> vector,
                           std::int64_t word_count, NgramCounts ngrams_2, NgramCounts ngrams_3,
                           std::string crawl_session_id) {
  PageVector pv;
  pv.url = std::move(url);
  pv.title = std::move(title);
  pv.vector = std::move(vector);
  pv.word_count = word_count;
  pv.ngrams_2 = std::move(ngrams_2);
  pv.ngrams_3 = std::move(ngrams_3);
  pv.crawl_session_id = std::move(crawl_session_id);
  pv.created_at = now_timestamp();
  return pv;
}

// An empty vector gives "[]", which VectorReader reads back as empty. A "null" component is not
// readable, so insert_page_vector checks for finite values before calling this.
std::string vector_json(const std::vector<float>& vector) {
  std::string out = "[";
  for (std::size_t i = 0; i < vector.size(); ++i) {
    if (i > 0) out += ',';
    out += platform::f32_text(vector[i]);  // "null" when not finite
  }
  out += ']';
  return out;
}

tl::expected<std::string, DbError> ngrams_json(const NgramCounts& counts) {
  // nlohmann's default object keeps its keys sorted, so equal counts give the same text whatever
  // the iteration order of the unordered map.
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [gram, count] : counts) j[gram] = count;
  try {
    // dump throws when a key is not valid UTF-8; catching it here keeps the failure in the
    // returned value like the others.
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return tl::make_unexpected(DbError{DbError::Kind::invalid_value, 0, -1,
                                       fmt::format("n-gram counts cannot be written as JSON: {}", e.what())});
  }
}

// Checks and JSON conversion come before the connection is taken, so bad input never opens the
// savepoint. Replacing is a delete plus an insert, so callers should use the returned id and not
// assume that the URL keeps its earlier one.
DbResult<std::int64_t> insert_page_vector(const CrawlDatabase& db, const PageVector& record) {
  // A null component would make every later load of the table fail (the reader takes
  // only numbers), so one bad vector is refused here instead.
  for (std::size_t i = 0; i < record.vector.size(); ++i) {
    if (!std::isfinite(record.vector[i])) {
      return tl::make_unexpected(DbError{
          DbError::Kind::invalid_value, 0, -1,
          fmt::format("the vector of {} has a non-finite component at index {}; not stored", record.url, i)});
    }
  }
  const std::string vector_text = vector_json(record.vector);
  auto ngrams2 = ngrams_json(record.ngrams_2);
  if (!ngrams2) return tl::make_unexpected(ngrams2.error());
  auto ngrams3 = ngrams_json(record.ngrams_3);
  if (!ngrams3) return tl::make_unexpected(ngrams3.error());
  return db.with_connection([&](SqliteConnection& conn) -> DbResult<std::int64_t> {
    // The table keeps one vector per URL: a later crawl's vector replaces the earlier
    // one (a plain insert would fail on the unique URL and keep the first crawl's). The
    // old row goes only together with the new one, in a savepoint (which also nests in
    // a transaction the caller may hold).
    if (auto ok = conn.execute("SAVEPOINT store_page_vector"); !ok) return db_failure(ok.error());
    // Runs as an immediately called lambda so that every early return lands in `inserted` and
    // still reaches the savepoint handling below. Returning straight from the outer lambda would
    // leave the savepoint open on the connection.
    const auto inserted = [&]() -> DbResult<std::int64_t> {
      auto del = conn.prepare("DELETE FROM page_vectors WHERE url = ?1");
      if (!del) return db_failure(del.error());
      if (auto ok = del->bind_text(1, record.url); !ok) return db_failure(ok.error());
      if (auto ok = del->run(); !ok) return db_failure(ok.error());
      auto st = conn.prepare(
          "INSERT INTO page_vectors (url, title, vector, word_count, ngrams_2, ngrams_3, crawl_session_id, "
          "created_at)\n"
          "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
      if (!st) return db_failure(st.error());
      // All eight binds run, left to right, before the loop looks at the first result; the
      // earliest failure is the one returned.
      for (auto ok : {st->bind_text(1, record.url), st->bind_text(2, record.title), st->bind_text(3, vector_text),
                      st->bind_int64(4, record.word_count), st->bind_text(5, *ngrams2), st->bind_text(6, *ngrams3),
                      st->bind_text(7, record.crawl_session_id), st->bind_text(8, record.created_at)}) {
        if (!ok) return db_failure(ok.error());
      }
      if (auto ok = st->run(); !ok) return db_failure(ok.error());
      // SQLite keeps this value per connection, so it must be read before another insert runs on
      // the same one.
      return conn.last_insert_rowid();
    }();
    // ROLLBACK TO brings the deleted row back but leaves the savepoint on SQLite's stack, so the
    // RELEASE below is needed on both paths. Its own result is dropped so that the caller sees the
    // error that caused it.
    if (!inserted) (void)conn.execute("ROLLBACK TO store_page_vector");
    // Outside a transaction, releasing the outermost savepoint is the commit, so a failure here
    // must replace the row id. After a failed insert the earlier error is kept instead.
    if (auto ok = conn.execute("RELEASE store_page_vector"); !ok && inserted) return db_failure(ok.error());
    return inserted;
  });
}

DbResult<std::vector<PageVector>> select_page_vectors(const CrawlDatabase& db) {
  return db.with_connection([&](SqliteConnection& conn) -> DbResult<std::vector<PageVector>> {
    auto st = conn.prepare(
        "SELECT id, url, title, vector, word_count, ngrams_2, ngrams_3, crawl_session_id, created_at\n"
        "             FROM page_vectors ");
    if (!st) return db_failure(st.error());
    std::vector<PageVector> rows;
    for (;;) {
      // A step has three outcomes: an error, false once the rows are used up, or true with a row
      // that must be mapped before the next step.
      auto has_row = st->step();
      if (!has_row) return db_failure(has_row.error());
      if (!*has_row) break;
      auto row = map_page_vector_row(*st);
      if (!row) return tl::make_unexpected(row.error());
      rows.push_back(std::move(*row));
    }
    return rows;
  });
}

// The rule text is stored as given and is not compiled here, so a successful insert does not show
// that the expression is valid.
DbResult<std::int64_t> insert_segment(const CrawlDatabase& db, std::string_view name, std::string_view rule,
                                      std::string_view crawl_session_id) {
  return db.with_connection([&](SqliteConnection& conn) -> DbResult<std::int64_t> {
    const std::string now = now_timestamp();
    auto st = conn.prepare(
        "INSERT INTO segments (name, rule, crawl_session_id, created_at)\n"
        "             VALUES (?1, ?2, ?3, ?4)");
    if (!st) return db_failure(st.error());
    for (auto ok : {st->bind_text(1, name), st->bind_text(2, rule), st->bind_text(3, crawl_session_id),
                    st->bind_text(4, now)}) {
      if (!ok) return db_failure(ok.error());
    }
    if (auto ok = st->run(); !ok) return db_failure(ok.error());
    return conn.last_insert_rowid();
  });
}

// Parameter numbers run two ahead of the mapper's columns up to the issues, because they start at
// 1 and session_id comes first: title_length is ?4 here and column 2 in map_serp_row.
// search_engine is written as ?16 but not selected on load, so the timestamp goes from ?17 to
// column 14.
DbResult<std::int64_t> insert_serp_analysis(const CrawlDatabase& db, std::string_view session_id,
                                            const SerpAnalysisResult& r, std::string_view search_engine) {
  const std::string issues = serialize_serp_issues(r.issues);
  return db.with_connection([&](SqliteConnection& conn) -> DbResult<std::int64_t> {
    auto st = conn.prepare(
        "INSERT INTO serp_analysis (\n"
        "                session_id, url, title, title_length, title_pixel_width, title_truncated,\n"
        "                meta_description, description_length, description_pixel_width, description_truncated,\n"
        "                og_title, og_description, twitter_title, twitter_description, issues, search_engine, timestamp\n"
        "            ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)");
    if (!st) return db_failure(st.error());
    for (auto ok : {st->bind_text(1, session_id), st->bind_text(2, r.url), st->bind_text(3, r.title),
                    st->bind_int64(4, static_cast<std::int64_t>(r.title_length)),
                    st->bind_double(5, static_cast<double>(r.title_pixel_width)),
                    st->bind_int64(6, r.title_truncated ? 1 : 0), st->bind_text(7, r.meta_description),
                    st->bind_int64(8, static_cast<std::int64_t>(r.description_length)),
                    st->bind_double(9, static_cast<double>(r.description_pixel_width)),
                    st->bind_int64(10, r.description_truncated ? 1 : 0), st->bind_text(11, r.og_title),
                    st->bind_text(12, r.og_description), st->bind_text(13, r.twitter_title),
                    st->bind_text(14, r.twitter_description), st->bind_text(15, issues),
                    st->bind_text(16, search_engine), st->bind_text(17, r.timestamp)}) {
      if (!ok) return db_failure(ok.error());
    }
    if (auto ok = st->run(); !ok) return db_failure(ok.error());
    return conn.last_insert_rowid();
  });
}

// A session without rows gives an empty list, not an error.
DbResult<std::vector<SerpAnalysisResult>> load_serp_analysis(const CrawlDatabase& db, std::string_view session_id) {
  return db.with_connection([&](SqliteConnection& conn) -> DbResult<std::vector<SerpAnalysisResult>> {
    auto st = conn.prepare(
        "SELECT\n"
        "                url, title, title_length, title_pixel_width, title_truncated,\n"
        "                meta_description, description_length, description_pixel_width, description_truncated,\n"
        "                og_title, og_description, twitter_title, twitter_description, issues, timestamp\n"
        "             FROM serp_analysis WHERE session_id = ?1 ORDER BY id");
    if (!st) return db_failure(st.error());
    if (auto ok = st->bind_text(1, session_id); !ok) return db_failure(ok.error());
    std::vector<SerpAnalysisResult> rows;
    for (;;) {
      auto has_row = st->step();
      if (!has_row) return db_failure(has_row.error());
      if (!*has_row) break;
      auto row = map_serp_row(*st);
      if (!row) return tl::make_unexpected(row.error());
      rows.push_back(std::move(*row));
    }
    return rows;
  });
}

}  // namespace corvane::seo_analyzer::storage
