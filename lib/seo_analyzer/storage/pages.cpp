/*
 * Stores crawled pages and their analyzer outputs in SQLite and reads them back, whole or in
 * narrow slices. Callers build a row, insert it and get its id; a page inserted with its outputs
 * goes through a batched write, while the other operations run inside `with_connection`. Page
 * inserts also write the page's summary on the same connection, after the rows it describes. Reads
 * pass through shared row mappers that go by column position, so the SQL and the mappers have to
 * change together. A failing SQLite call ends a read and its error is returned in place of the
 * rows gathered so far.
 */
#include "seo_analyzer/storage/pages.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "platform/json.hpp"
#include "platform/json_writer.hpp"
#include "platform/unicode.hpp"
#include "seo_analyzer/storage/jobs.hpp"
#include "seo_analyzer/storage/page_summaries.hpp"

namespace corvane::seo_analyzer::storage {

namespace {

using platform::SqliteConnection;
using platform::SqliteStatement;

// The order of these columns is a contract with `map_page_row`, which reads them by position 0 to
// 11. The text stops before FROM, so a caller appends its own FROM, WHERE and ORDER BY.
// `load_pages_by_ids` spells out a second list of the same shape, to be kept in step with this
// one.
constexpr std::string_view kPageColumns =
    "SELECT id, url, html_content, request_headers, response_headers, status_code, crawl_timestamp, "
    "crawl_config, app_version, redirected_to, outgoing_links, segment_name\n";

// The map is ordered by name as a parsed object is, so the text is written directly: the
// same bytes as the value's dump, and the empty text where that would refuse.
std::string headers_json(const HeaderMap& headers) {
  // Two bytes for the braces, and six per header for four quotes, a colon and a comma. One header
  // a: b reserves 2 + 1 + 1 + 6 = 10 bytes and writes the nine of {"a":"b"}. Escaped characters
  // can need more, in which case the string simply grows.
  std::size_t bytes = 2;
  for (const auto& [name, value] : headers) bytes += name.size() + value.size() + 6;
  std::string out;
  out.reserve(bytes);
  out += '{';
  for (const auto& [name, value] : headers) {
    // One ill-formed name or value gives up the whole text, including headers already written, so
    // the result is either a complete object or empty. A map without headers is a different case
    // and yields "{}".
    if (!platform::is_valid_utf8(name) || !platform::is_valid_utf8(value)) return {};
    // Only the opening brace is there before the first header, so a size above 1 means an entry
    // came before and needs a separator.
    if (out.size() > 1) out += ',';
    platform::append_json_string(out, name);
    out += ':';
    platform::append_json_string(out, value);
  }
  out += '}';
  return out;
}

// Turns the row the statement stands on into a `StoredPage`. The caller must have stepped to a row
// first. The first column that cannot be read ends the mapping with its error, and no half-filled
// page gets out.
DbResult<StoredPage> map_page_row(const SqliteStatement& st) {
  StoredPage p;
  auto fail = [](const platform::SqliteError& e) { return db_failure(e); };
  auto id = st.int64(0);
  if (!id) return fail(id.error());
  p.id = *id;
  // The array order pairs with columns 1 to 4; moving an entry would put one column's text into
  // another's field without any error.
  std::string* texts[] = {&p.url, &p.html_content, &p.request_headers, &p.response_headers};
  for (int i = 0; i < 4; ++i) {
    auto t = st.text(1 + i);
    if (!t) return fail(t.error());
    *texts[i] = std::move(*t);
  }
  auto status = st.int32(5);
  if (!status) return fail(status.error());
  p.status_code = *status;
  // These pair with columns 6 to 8, after the status code in column 5.
  std::string* more[] = {&p.crawl_timestamp, &p.crawl_config, &p.app_version};
  for (int i = 0; i < 3; ++i) {
    auto t = st.text(6 + i);
    if (!t) return fail(t.error());
    *more[i] = std::move(*t);
  }
  // Columns 9 to 11 may be NULL, and that is kept apart from an empty text:
  // `count_analyzed_pages`, for one, tells pages apart by whether `outgoing_links` is NULL.
  std::optional<std::string>* optionals[] = {&p.redirected_to, &p.outgoing_links, &p.segment_name};
  for (int i = 0; i < 3; ++i) {
    auto t = st.optional_text(9 + i);
    if (!t) return fail(t.error());
    *optionals[i] = std::move(*t);
  }
  return p;
}

// Steps the statement and maps its rows until there are none left, or until one is read when
// `first_only` is set. No match gives an empty vector, not an error; an error partway drops the
// pages already mapped.
DbResult<std::vector<StoredPage>> collect_pages(SqliteStatement& st, bool first_only) {
  std::vector<StoredPage> pages;
  for (;;) {
    auto has_row = st.step();
    if (!has_row) return db_failure(has_row.error());
    if (!*has_row) break;
    auto page = map_page_row(st);
    if (!page) return tl::make_unexpected(page.error());
    pages.push_back(std::move(*page));
    // Stopping here leaves the statement in the middle of its run, so it has to be reset before
    // new values can be bound to it.
    if (first_only) break;
  }
  return pages;
}

// Rows of (id, page_id, analyzer_name, output_data, created_at).
DbResult<std::vector<AnalyzerOutputRow>> collect_output_rows(SqliteStatement& st) {
  std::vector<AnalyzerOutputRow> rows;
  for (;;) {
    auto has_row = st.step();
    if (!has_row) return db_failure(has_row.error());
    if (!*has_row) break;
    AnalyzerOutputRow row;
    auto id = st.int64(0);
    if (!id) return db_failure(id.error());
    row.id = *id;
    auto pid = st.int64(1);
    if (!pid) return db_failure(pid.error());
    row.page_id = *pid;
    // These pair with columns 2 to 4 of the row layout named above, after the two ids.
    std::string* texts[] = {&row.analyzer_name, &row.output_data, &row.created_at};
    for (int i = 0; i < 3; ++i) {
      auto t = st.text(2 + i);
      if (!t) return db_failure(t.error());
      *texts[i] = std::move(*t);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Binds a text that outlives the statement's run (NULL for none), without SQLite's copy.
platform::SqliteResult<void> bind_borrowed(SqliteStatement& st, int index, const std::optional<std::string>& value) {
  // The optional itself has to outlive the run. A plain string passed here would be converted to a
  // temporary optional, and the bound text would be gone before the statement reads it.
  return value ? st.bind_text_borrowed(index, *value) : st.bind_null(index);
}

// The rows' texts are bound without a copy: the row outlives the statement's run, which
// ends (reset, bindings cleared) as the cached statement is given back.
DbResult<std::int64_t> insert_page_row(SqliteConnection& conn, const StoredPage& page,
                                       const std::optional<std::string>& session_id) {
  auto st = conn.prepare_cached(
      "INSERT INTO pages (url, html_content, request_headers, response_headers, status_code, "
      "crawl_timestamp, crawl_config, app_version, crawl_session_id, redirected_to, outgoing_links, "
      "segment_name)\n"
      "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
  if (!st) return db_failure(st.error());
  SqliteStatement& s = **st;
  // The braced list makes all twelve binds, left to right, before the loop looks at the first
  // result. A failed bind therefore does not stop the later ones, but it does stop the statement
  // from being run.
  for (auto ok : {s.bind_text_borrowed(1, page.url), s.bind_text_borrowed(2, page.html_content),
                  s.bind_text_borrowed(3, page.request_headers), s.bind_text_borrowed(4, page.response_headers),
                  s.bind_int64(5, page.status_code), s.bind_text_borrowed(6, page.crawl_timestamp),
                  s.bind_text_borrowed(7, page.crawl_config), s.bind_text_borrowed(8, page.app_version),
                  bind_borrowed(s, 9, session_id), bind_borrowed(s, 10, page.redirected_to),
                  bind_borrowed(s, 11, page.outgoing_links), bind_borrowed(s, 12, page.segment_name)}) {
    if (!ok) return db_failure(ok.error());
  }
  if (auto ok = (*st)->run(); !ok) return db_failure(ok.error());
  // The rowid belongs to the connection, not to the statement, so it is read before any other
  // insert on this connection can replace it.
  return conn.last_insert_rowid();
}

// Stores one output under `row.page_id` and returns the id SQLite gave it. `row.id` is not read,
// and filling it in is left to the caller.
DbResult<std::int64_t> insert_output_row(SqliteConnection& conn, const AnalyzerOutputRow& row) {
  auto st = conn.prepare_cached(
      "INSERT INTO analyzer_outputs (page_id, analyzer_name, output_data, created_at)\n"
      "             VALUES (?1, ?2, ?3, ?4)");
  if (!st) return db_failure(st.error());
  for (auto ok : {(*st)->bind_int64(1, row.page_id), (*st)->bind_text_borrowed(2, row.analyzer_name),
                  (*st)->bind_text_borrowed(3, row.output_data), (*st)->bind_text_borrowed(4, row.created_at)}) {
    if (!ok) return db_failure(ok.error());
  }
  if (auto ok = (*st)->run(); !ok) return db_failure(ok.error());
  return conn.last_insert_rowid();
}

}  // namespace

// Makes a page row ready for insertion, with the header maps turned into JSON texts. The crawl
// time is the moment of this call, not one passed in. The id is left unset, and the insert
// functions return the new id rather than writing it into the page.
StoredPage build_page_row(std::string url, std::string html_content, const HeaderMap& request_headers,
                          const HeaderMap& response_headers, std::int32_t status_code,
                          const std::string& crawl_config, std::string app_version,
                          std::optional<std::string> redirected_to,
                          std::optional<std::string> outgoing_links,
                          std::optional<std::string> segment_name) {
  StoredPage p;
  p.request_headers = headers_json(request_headers);
  p.response_headers = headers_json(response_headers);
  p.crawl_timestamp = now_timestamp();
  p.crawl_config = crawl_config;
  p.url = std::move(url);
  p.html_content = std::move(html_content);
  p.app_version = std::move(app_version);
  p.redirected_to = std::move(redirected_to);
  p.outgoing_links = std::move(outgoing_links);
  p.segment_name = std::move(segment_name);
  p.status_code = status_code;
  return p;
}

// Stores a page that has no outputs yet, with a summary whose title, description and warnings are
// therefore empty. Without a session id the column is NULL, and the session queries here, which
// compare it with =, do not find such a page.
DbResult<std::int64_t> insert_page(const CrawlDatabase& db, const StoredPage& page,
                                   const std::optional<std::string>& session_id) {
  return db.with_connection([&](SqliteConnection& conn) -> DbResult<std::int64_t> {
    auto id = insert_page_row(conn, page, session_id);
    // Outputs stored later take the summary away again (the table's triggers). A summary
    // that cannot be written only leaves the page to be read from its row.
    if (id) (void)write_page_summary(conn, *id, encode_page_summary(page, AnalysisTexts{}, {}));
    return id;
  });
}

// Stores a page and its outputs in one batched write. `outputs` is changed in place: a stored row
// receives its page id and its own id, while a refused one keeps its old id and has its error at
// the same index of `output_errors`. So a successful result can still carry failed outputs, and
// the new ids mean something only when the result is a success.
DbResult<StoredPageWithOutputs> insert_page_with_outputs(const CrawlDatabase& db, const StoredPage& page,
                                                         const std::optional<std::string>& session_id,
                                                         std::vector<AnalyzerOutputRow>& outputs,
                                                         std::span<const std::optional<AnalysisTexts>> known_texts) {
  // Begins as an error, so that a write which never ran cannot be taken for a stored page.
  DbResult<StoredPageWithOutputs> result = tl::make_unexpected(DbError{DbError::Kind::sqlite, 0, -1, "not written"});
  bool ran = false;
  // The page's summary as it is when every output goes in, made before the write holds
  // the handle (the analysis is many kilobytes to scan, the summary to compress).
  std::vector<AnalysisTexts> analysis(outputs.size());
  // `analysis` runs parallel to `outputs`, with empty entries for other analyzers. `known_texts`
  // may be shorter or have gaps: with three complete analyses and one known entry, the first uses
  // that entry and the other two are parsed from their output text.
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (outputs[i].analyzer_name != "complete_analysis") continue;
    analysis[i] = i < known_texts.size() && known_texts[i] ? *known_texts[i] : analysis_texts(outputs[i].output_data);
  }
  const std::string summary = encode_page_summary(page, outputs, analysis, {});
  BatchedWrite w;
  // Returns whether the page row went in. Refused outputs do not make it false, since they are
  // reported one by one in `output_errors`.
  w.write = [&](SqliteConnection& conn) {
    ran = true;
    auto page_id = insert_page_row(conn, page, session_id);
    if (!page_id) {
      result = tl::make_unexpected(page_id.error());
      return false;  // none of its outputs either
    }
    StoredPageWithOutputs stored;
    stored.page_id = *page_id;
    stored.output_errors.resize(outputs.size());
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      // Set before the insert because the statement binds the page id from the row itself.
      outputs[i].page_id = *page_id;
      // A failed statement is undone on its own; the page goes on with the rest.
      if (auto id = insert_output_row(conn, outputs[i]); !id) {
        stored.output_errors[i] = id.error();
      } else {
        outputs[i].id = *id;
      }
    }
    // The summary holds what was stored: made again without an output SQLite refused.
    std::vector<bool> kept(outputs.size());
    // The summary is written after the last output, since an output inserted later would make the
    // table's triggers remove it. If the second of three outputs was refused, `kept` is true,
    // false, true and the summary is encoded again from the first and third. With no outputs at
    // all, `all_of` is true for the empty list and the prepared summary is used.
    for (std::size_t i = 0; i < outputs.size(); ++i) kept[i] = !stored.output_errors[i];
    const bool all_kept = std::all_of(kept.begin(), kept.end(), [](bool k) { return k; });
    (void)write_page_summary(conn, *page_id, all_kept ? summary : encode_page_summary(page, outputs, analysis, kept));
    // Set only now, so that `result` holds a value exactly when the page row was written.
    result = std::move(stored);
    return true;
  };
  // A failed batch loses a written page too; a page that failed keeps its own reason.
  w.committed = [&](const DbResult<void>& outcome) {
    // With a failed outcome there are three cases. If the write never ran, the outcome's error
    // replaces the initial "not written". If it ran and the page went in, the success is turned
    // into that error. If it ran and the page insert failed, `result` already holds the more exact
    // error and is left alone.
    if (!outcome && (!ran || result)) result = tl::make_unexpected(outcome.error());
  };
  // Both callbacks hold this function's locals by reference, so neither may be called once
  // `write_batched` has returned.
  db.write_batched(w);
  return result;
}

// Loads a session's pages complete with their HTML, so the whole session is in memory at once.
// Pages with the same crawl time are put in id order, which keeps the order the same from one read
// to the next.
DbResult<std::vector<StoredPage>> load_session_pages(const CrawlDatabase& db, std::string_view session_id) {
  return db.with_connection([&](SqliteConnection& conn) -> DbResult<std::vector<StoredPage>> {
    auto st = conn.prepare(std::string(kPageColumns) +
                           "             FROM pages WHERE crawl_session_id = ?1 ORDER BY crawl_timestamp, id");
    if (!st) return db_failure(st.error());
    if (auto ok = st->bind_text(1, session_id); !ok) return db_failure(ok.error());
    return collect_pages(*st, false);
  });
}

namespace {

// The ids of a session's pages in the order the query names.
DbResult<std::vector<std::int64_t>> session_page_ids(const CrawlDatabase& db, std::string_view session_id,
                                                     const char* sql) {
  // Any query given here must take the session id as ?1 and return the page id as its first
  // column. A session without pages yields an empty vector.
  return db.with_connection([&](SqliteConnection& conn) -> DbResult<std::vector<std::int64_t>> {
    auto st = conn.prepare(sql);
    if (!st) return db_failure(st.error());
    if (auto ok = st->bind_text(1, session_id); !ok) return db_failure(ok.error());
    std::vector<std::int64_t> ids;
    for (;;) {
      auto has_row = st->step();
      if (!has_row) return db_failure(has_row.error());
      if (!*has_row) break;
      auto id = st->int64(0);
      if (!id) return db_failure(id.error());
      ids.push_back(*id);
    }
    return ids;
  });
}

}  // namespace

// Gives the same order as `load_session_pages`, so a caller can fetch the pages in portions
// through `load_pages_by_ids`, which follows the order of the ids it is given, and still see them
// in crawl order.
DbResult<std::vector<std::int64_t>> load_session_page_ids(const CrawlDatabase& db, std::string_view session_id) {
  return session_page_ids(db, session_id,
                          "SELECT id FROM pages WHERE crawl_session_id = ?1 ORDER BY crawl_timestamp, id");
}

// Returns pages in the order of `ids`. An id without a row is left out, so the result may be
// shorter and its positions need not match those of `ids`; an id given twice yields its page
// twice.
DbResult<std::vector<PageWithOutputRows>> load_pages_by_ids(const CrawlDatabase& db, std::span<const std::int64_t> ids,
                                                             const PageReadParts& parts) {
  // Both forms of the query return twelve columns in the same order, as `map_page_row` needs. The
  // literal '' holds the place of the HTML, so `html_content` comes back empty and the later
  // columns keep their positions.
  return db.with_connection([&](SqliteConnection& conn) -> DbResult<std::vector<PageWithOutputRows>> {
    // Without the HTML the column is still read past (SQLite walks its overflow pages
    // to reach the later columns) but never copied.
    auto st = conn.prepare(parts.html ? std::string(kPageColumns) + " FROM pages WHERE id = ?1"
                                      : std::string("SELECT id, url, '', request_headers, response_headers, "
                                                    "status_code, crawl_timestamp, crawl_config, app_version, "
                                                    "redirected_to, outgoing_links, segment_name FROM pages "
                                                    "WHERE id = ?1"));
    if (!st) return db_failure(st.error());
    std::string output_sql = "SELECT id, page_id, analyzer_name, output_data, created_at FROM analyzer_outputs WHERE page_id = ?1";
    // An empty list of names means no filter, not no outputs; whether outputs are read at all is
    // decided by `parts.outputs` further down.
    if (!parts.output_names.empty()) {
      output_sql += " AND analyzer_name IN (";
      // Numbering starts at ?2 because ?1 is the page id. Two names give "IN (?2, ?3)": i = 0 adds
      // "?2" and i = 1 adds ", ?3". The bind loop below uses the same offset of 2.
      for (std::size_t i = 0; i < parts.output_names.size(); ++i) output_sql += i == 0 ? "?" + std::to_string(i + 2) : ", ?" + std::to_string(i + 2);
      output_sql += ')';
    }
    output_sql += " ORDER BY analyzer_name, id";
    auto out = conn.prepare(output_sql);
    if (!out) return db_failure(out.error());
    // The names are bound once for all pages. This relies on `reset` leaving bindings in place, as
    // sqlite3_reset does, so that only ?1 changes in the loop.
    for (std::size_t i = 0; i < parts.output_names.size(); ++i) {
      if (auto ok = out->bind_text(static_cast<int>(i) + 2, parts.output_names[i]); !ok) return db_failure(ok.error());
    }
    std::vector<PageWithOutputRows> pages;
    pages.reserve(ids.size());
    for (const std::int64_t id : ids) {
      // The previous page's read stopped at its first row, and SQLite refuses to bind to a
      // statement that is still in the middle of a run.
      st->reset();
      if (auto ok = st->bind_int64(1, id); !ok) return db_failure(ok.error());
      auto found = collect_pages(*st, true);
      if (!found) return tl::make_unexpected(found.error());
      if (found->empty()) continue;
      PageWithOutputRows entry{std::move(found->front()), {}};
      if (parts.outputs) {
        out->reset();
        if (auto ok = out->bind_int64(1, id); !ok) return db_failure(ok.error());
        auto rows = collect_output_rows(*out);
        if (!rows) return tl::make_unexpected(rows.error());
        entry.outputs = std::move(*rows);
      }
      pages.push_back(std::move(entry));
    }
    return pages;
  });
}

// Ascending ids let a caller cut the list into runs and pass the first and last id of each as the
// bounds of the range reads below.
DbResult<std::vector<std::int64_t>> load_session_page_ids_in_id_order(const CrawlDatabase& db,
                                                                      std::string_view session_id) {
  return session_page_ids(db, session_id, "SELECT id FROM pages WHERE crawl_session_id = ?1 ORDER BY id");
}

// Reads the issue columns of a session's pages with ids from first to last, both included. The
// session is still part of the condition because ids of other sessions can lie in between: if a
// session owns 3, 5 and 9, the range 3 to 5 returns 3 and 5 and passes over another session's 4.
// Bounds in the wrong order match nothing.
DbResult<std::vector<SessionIssuePage>> load_session_issue_rows(const CrawlDatabase& db, std::string_view session_id,
                                                                std::int64_t first_page_id, std::int64_t last_page_id) {
  return db.with_connection([&](SqliteConnection& conn) -> DbResult<std::vector<SessionIssuePage>> {
    // The later columns are reached by walking past the HTML's overflow pages, which is
    // most of this read: one reason large sessions are read in runs, side by side.
    auto st = conn.prepare(
        "SELECT id, url, status_code, redirected_to, outgoing_links, crawl_timestamp FROM pages "
        "WHERE crawl_session_id = ?1 AND id BETWEEN ?2 AND ?3 ORDER BY id");
    if (!st) return db_failure(st.error());
    if (auto ok = st->bind_text(1, session_id); !ok) return db_failure(ok.error());
    if (auto ok = st->bind_int64(2, first_page_id); !ok) return db_failure(ok.error());
    if (auto ok = st->bind_int64(3, last_page_id); !ok) return db_failure(ok.error());
    std::vector<SessionIssuePage> pages;
    for (;;) {
      auto has_row = st->step();
      if (!has_row) return db_failure(has_row.error());
      if (!*has_row) break;
      // This query has a column order of its own, with the status in column 2 and the crawl time
      // last, so `map_page_row` cannot be used on it.
      SessionIssuePage page;
      auto id = st->int64(0);
      if (!id) return db_failure(id.error());
      page.id = *id;
      auto url = st->text(1);
      if (!url) return db_failure(url.error());
      page.url = std::move(*url);
      auto status = st->int32(2);
      if (!status) return db_failure(status.error());
      page.status_code = *status;
      auto redirect = st->optional_text(3);
      if (!redirect) return db_failure(redirect.error());
      page.redirected_to = std::move(*redirect);
      auto links = st->optional_text(4);
      if (!links) return db_failure(links.error());
      page.outgoing_links = std::move(*links);
      auto stamp = st->text(5);
      if (!stamp) return db_failure(stamp.error());
      page.crawl_timestamp = std::move(*stamp);
      pages.push_back(std::move(page));
    }
    return pages;
  });
}

// Hands over the analysis and warnings outputs of the pages in the range, one row at a time. The
// order is not fixed, so a visitor that needs the newest analysis or the warnings in sequence must
// compare the row ids. An error can come after some rows were already visited, and whatever the
// visitor gathered is then incomplete.
DbResult<void> visit_session_issue_outputs(const CrawlDatabase& db, std::string_view session_id,
                                           std::int64_t first_page_id, std::int64_t last_page_id,
                                           const std::function<void(const SessionIssueOutput&)>& visit) {
  return db.with_connection([&](SqliteConnection& conn) -> DbResult<void> {
    // No ORDER BY: sorting megabytes of output text would spill SQLite's sorter to
    // disk; the texts are visited where SQLite holds them, without a copy.
    auto out = conn.prepare(
        "SELECT o.page_id, o.id, o.analyzer_name, o.output_data FROM pages p JOIN analyzer_outputs o "
        "ON o.page_id = p.id WHERE p.crawl_session_id = ?1 AND p.id BETWEEN ?2 AND ?3 "
        "AND o.analyzer_name IN ('complete_analysis', 'warnings')");
    if (!out) return db_failure(out.error());
    if (auto ok = out->bind_text(1, session_id); !ok) return db_failure(ok.error());
    if (auto ok = out->bind_int64(2, first_page_id); !ok) return db_failure(ok.error());
    if (auto ok = out->bind_int64(3, last_page_id); !ok) return db_failure(ok.error());
    for (;;) {
      auto has_row = out->step();
      if (!has_row) return db_failure(has_row.error());
      if (!*has_row) break;
      auto page_id = out->int64(0);
      if (!page_id) return db_failure(page_id.error());
      auto row_id = out->int64(1);
      if (!row_id) return db_failure(row_id.error());
      // The name and the data are views into the statement's current row and end with the next
      // step, so a visitor that keeps any text must copy it.
      auto name = out->text_view(2);
      if (!name) return db_failure(name.error());
      auto data = out->text_view(3);
      if (!data) return db_failure(data.error());
      visit(SessionIssueOutput{*page_id, *row_id, *name, *data});
    }
    return {};
  });
}

// Finds a page by the exact text of its URL within one session. When the URL was stored more than
// once, the row with the lowest id is returned. No match is an empty optional, distinct from a
// database error.
DbResult<std::optional<StoredPage>> load_page_by_url(const CrawlDatabase& db, std::string_view url,
                                                     std::string_view session_id) {
  return db.with_connection([&](SqliteConnection& conn) -> DbResult<std::optional<StoredPage>> {
    auto st = conn.prepare(std::string(kPageColumns) +
                           "             FROM pages WHERE url = ?1 AND crawl_session_id = ?2 ORDER BY id");
    if (!st) return db_failure(st.error());
    if (auto ok = st->bind_text(1, url); !ok) return db_failure(ok.error());
    if (auto ok = st->bind_text(2, session_id); !ok) return db_failure(ok.error());
    auto pages = collect_pages(*st, true);
    if (!pages) return tl::make_unexpected(pages.error());
    if (pages->empty()) return std::optional<StoredPage>{};
    return std::optional<StoredPage>(std::move(pages->front()));
  });
}

// Counts the pages with a nonzero status and a link text that is not NULL. An empty link text
// still counts.
DbResult<std::int64_t> count_analyzed_pages(const CrawlDatabase& db, std::string_view session_id) {
  return db.with_connection([&](SqliteConnection& conn) -> DbResult<std::int64_t> {
    auto st = conn.prepare(
        "SELECT COUNT(*) FROM pages WHERE crawl_session_id = ?1 AND status_code <> 0 AND outgoing_links IS NOT NULL");
    if (!st) return db_failure(st.error());
    if (auto ok = st->bind_text(1, session_id); !ok) return db_failure(ok.error());
    auto has_row = st->step();
    if (!has_row) return db_failure(has_row.error());
    // COUNT(*) without GROUP BY returns exactly one row even when nothing matches, so only the
    // step's error needs a check and not whether there is a row.
    auto n = st->int64(0);
    if (!n) return db_failure(n.error());
    return *n;
  });
}

// Makes an output row without storing it. `insert_page_with_outputs` overwrites the page id, so an
// output made before its page has one can carry a placeholder.
AnalyzerOutputRow new_analyzer_output(std::int64_t page_id, std::string analyzer_name,
                                      const nlohmann::json& value) {
  AnalyzerOutputRow row;
  row.page_id = page_id;
  row.analyzer_name = std::move(analyzer_name);
  // Ill-formed UTF-8 becomes U+FFFD: an empty text would not read back as JSON.
  row.output_data = platform::to_compact(value);
  row.created_at = now_timestamp();
  return row;
}

// Adds an output to a page already stored. The page's summary is not written again here: the
// triggers remove it, and the page is read from its records from then on.
DbResult<std::int64_t> insert_analyzer_output(const CrawlDatabase& db, const AnalyzerOutputRow& row) {
  return db.with_connection([&](SqliteConnection& conn) { return insert_output_row(conn, row); });
}

// Replaces an output's text and leaves its creation time as it was. The result is the number of
// rows changed, so an unknown id gives 0 and not an error. As with an insert, the page loses its
// summary.
DbResult<std::int64_t> update_analyzer_output(const CrawlDatabase& db, std::int64_t row_id,
                                              std::string_view output_data) {
  return db.with_connection([&](SqliteConnection& conn) -> DbResult<std::int64_t> {
    auto st = conn.prepare("UPDATE analyzer_outputs SET output_data = ?1 WHERE id = ?2");
    if (!st) return db_failure(st.error());
    if (auto ok = st->bind_text(1, output_data); !ok) return db_failure(ok.error());
    if (auto ok = st->bind_int64(2, row_id); !ok) return db_failure(ok.error());
    if (auto ok = st->run(); !ok) return db_failure(ok.error());
    return conn.changes();
  });
}

// Outputs of the same analyzer stand together in id order, so the last one of a name has the
// highest id.
DbResult<std::vector<AnalyzerOutputRow>> load_analyzer_outputs(const CrawlDatabase& db, std::int64_t page_id) {
  return db.with_connection([&](SqliteConnection& conn) -> DbResult<std::vector<AnalyzerOutputRow>> {
    auto st = conn.prepare(
        "SELECT id, page_id, analyzer_name, output_data, created_at\n"
        "             FROM analyzer_outputs WHERE page_id = ?1 ORDER BY analyzer_name, id");
    if (!st) return db_failure(st.error());
    if (auto ok = st->bind_int64(1, page_id); !ok) return db_failure(ok.error());
    return collect_output_rows(*st);
  });
}

// Never reports an error: a failed lookup, an unknown job and a job without a session all give the
// same default status. When only the count fails, the session id is still returned and
// `analyzed_pages` keeps its default.
JobStatus read_job_status_blocking(const CrawlDatabase& db, std::string_view job_id) {
  auto job = load_job(db, job_id);
  if (!job || !*job || !(*job)->session_id) return {};
  JobStatus status;
  status.session_id = (*job)->session_id;
  auto count = count_analyzed_pages(db, *status.session_id);
  // The count has 64 bits and the field 32. A value above 2147483647 leaves the field unset
  // instead of being cut to a wrong number.
  if (count && *count >= 0 && *count <= std::numeric_limits<std::int32_t>::max()) {
    status.analyzed_pages = static_cast<std::int32_t>(*count);
  }
  return status;
}

}  // namespace corvane::seo_analyzer::storage
