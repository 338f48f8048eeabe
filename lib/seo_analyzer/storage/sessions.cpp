/*
 * Stores crawl sessions in SQLite and drives the start and end of a crawl. Each database function
 * does its work inside with_connection, and both ways of reading sessions turn a result row into a
 * struct through one shared mapper. A crawl passes through init_crawl_storage, which commits the
 * session with its segment rules and then fills the two slots, and later through
 * finalize_crawl_storage, which reads those slots to write the end time and page total. Until that
 * end time exists, a session's page total is counted from its stored pages instead of being read
 * from its row.
 */
#include "seo_analyzer/storage/sessions.hpp"

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json.hpp"
#include "platform/random.hpp"
#include "platform/time.hpp"
#include "seo_analyzer/log.hpp"
#include "seo_analyzer/storage/pages.hpp"
#include "seo_analyzer/storage/vectors.hpp"

namespace corvane::seo_analyzer::storage {

namespace {

using platform::SqliteConnection;
using platform::SqliteStatement;

// The column order here and in kListSessions is the one map_session_row reads by index, so a
// column added or moved in one must change in all three places.
constexpr std::string_view kSelectSession =
    "SELECT id, crawl_session_id, start_url, start_time, end_time, total_pages, app_version, crawl_config\n"
    "             FROM crawl_metadata WHERE crawl_session_id = ?1";
// start_time is sorted as text, which matches time order while all rows use the same timestamp
// form. Rows with equal start times come in no set order.
constexpr std::string_view kListSessions =
    "SELECT id, crawl_session_id, start_url, start_time, end_time, total_pages, app_version, crawl_config\n"
    "             FROM crawl_metadata ORDER BY start_time DESC ";

// Needs a statement whose last step gave a row. Columns are read by position, 0 to 7, and the
// first one that cannot be read ends the mapping with its error, so a partly filled row is not
// returned.
DbResult<CrawlSessionRow> map_session_row(const SqliteStatement& st) {
  CrawlSessionRow row;
  auto id = st.int64(0);
  if (!id) return db_failure(id.error());
  row.id = *id;
  auto session = st.text(1);
  if (!session) return db_failure(session.error());
  row.crawl_session_id = std::move(*session);
  auto start_url = st.text(2);
  if (!start_url) return db_failure(start_url.error());
  row.start_url = std::move(*start_url);
  auto start_time = st.text(3);
  if (!start_time) return db_failure(start_time.error());
  row.start_time = std::move(*start_time);
  // The one column read as optional: no end time marks a session that has not been finalised, and
  // session_page_total depends on that difference.
  auto end_time = st.optional_text(4);
  if (!end_time) return db_failure(end_time.error());
  row.end_time = std::move(*end_time);
  auto total = st.int32(5);
  if (!total) return db_failure(total.error());
  row.total_pages = *total;
  auto version = st.text(6);
  if (!version) return db_failure(version.error());
  row.app_version = std::move(*version);
  auto config = st.text(7);
  if (!config) return db_failure(config.error());
  row.crawl_config = std::move(*config);
  return row;
}

// Runs a statement with ?1 bound to `session_id`.
DbResult<void> run_with_session(SqliteConnection& conn, std::string_view sql, std::string_view session_id) {
  // The number of rows changed is not reported, so an id that matches nothing counts as success. A
  // session without pages can therefore still be deleted.
  auto st = conn.prepare(sql);
  if (!st) return db_failure(st.error());
  if (auto ok = st->bind_text(1, session_id); !ok) return db_failure(ok.error());
  if (auto ok = st->run(); !ok) return db_failure(ok.error());
  return {};
}

}  // namespace

DbResult<std::int64_t> session_page_total(const CrawlDatabase& db, const CrawlSessionRow& row) {
  // The end time decides, not the total: a new row holds 0 until it is finalised. With 40 analysed
  // pages stored and no end time the answer is 40, while a finalised row with total 0 gives 0.
  if (row.end_time) return row.total_pages;
  return count_analyzed_pages(db, row.crawl_session_id);
}

std::string new_session_id() {
  // The first six characters of a v4 UUID are random hex digits, 16,777,216 values, so two
  // sessions begun in the same second rarely share an id. If they do, the insert fails on the
  // unique constraint.
  return fmt::format("{}-{}", platform::unix_seconds_now(), platform::uuid_v4().substr(0, 6));
}

CrawlSessionRow new_crawl_session_row(std::string session_id, std::string start_url,
                                      std::string app_version, std::string crawl_config) {
  CrawlSessionRow row;
  row.crawl_session_id = std::move(session_id);
  row.start_url = std::move(start_url);
  row.start_time = now_timestamp();
  row.app_version = std::move(app_version);
  row.crawl_config = std::move(crawl_config);
  return row;
}

DbResult<std::int64_t> insert_crawl_session(const CrawlDatabase& db, const CrawlSessionRow& row) {
  return db.with_connection([&](SqliteConnection& conn) -> DbResult<std::int64_t> {
    auto st = conn.prepare(
        "INSERT INTO crawl_metadata (crawl_session_id, start_url, start_time, end_time, total_pages, "
        "app_version, crawl_config)\n"
        "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!st) return db_failure(st.error());
    // All seven binds run while the list is built, before the loop looks at any of them; the loop
    // then returns the first failure in parameter order.
    for (auto ok : {st->bind_text(1, row.crawl_session_id), st->bind_text(2, row.start_url),
                    st->bind_text(3, row.start_time), st->bind_text(4, row.end_time),
                    st->bind_int64(5, row.total_pages), st->bind_text(6, row.app_version),
                    st->bind_text(7, row.crawl_config)}) {
      if (!ok) return db_failure(ok.error());
    }
    if (auto ok = st->run(); !ok) return db_failure(ok.error());
    // Read in the same hold of the connection as the insert, because another insert on this
    // connection would replace the value.
    return conn.last_insert_rowid();
  });
}

DbResult<void> finish_crawl_session(const CrawlDatabase& db, std::string_view session_id,
                                    std::string_view end_time, std::int32_t total_pages) {
  return db.with_connection([&](SqliteConnection& conn) -> DbResult<void> {
    auto st = conn.prepare("UPDATE crawl_metadata SET end_time = ?1, total_pages = ?2 WHERE crawl_session_id = ?3");
    if (!st) return db_failure(st.error());
    for (auto ok : {st->bind_text(1, end_time), st->bind_int64(2, total_pages), st->bind_text(3, session_id)}) {
      if (!ok) return db_failure(ok.error());
    }
    if (auto ok = st->run(); !ok) return db_failure(ok.error());
    return {};
  });
}

DbResult<std::optional<CrawlSessionRow>> load_crawl_session(const CrawlDatabase& db,
                                                            std::string_view session_id) {
  return db.with_connection([&](SqliteConnection& conn) -> DbResult<std::optional<CrawlSessionRow>> {
    auto st = conn.prepare(kSelectSession);
    if (!st) return db_failure(st.error());
    if (auto ok = st->bind_text(1, session_id); !ok) return db_failure(ok.error());
    // One step is enough, as crawl_session_id is unique.
    auto has_row = st->step();
    if (!has_row) return db_failure(has_row.error());
    // An unknown id is a successful result holding an empty optional, so callers must check both
    // levels.
    if (!*has_row) return std::optional<CrawlSessionRow>{};
    auto row = map_session_row(*st);
    // map_session_row has already turned the failure into a DbError, so it is passed on unchanged;
    // db_failure is for errors straight from the connection or statement.
    if (!row) return tl::make_unexpected(row.error());
    return std::optional<CrawlSessionRow>(std::move(*row));
  });
}

DbResult<bool> session_is_stored(const CrawlDatabase& db, std::string_view session_id) {
  return db.with_connection([&](SqliteConnection& conn) -> DbResult<bool> {
    // Both subqueries share ?1, so one bind serves them. The outer SELECT has no FROM and yields
    // one row holding 0 or 1, which is why the value is tested and not just the presence of a row.
    auto st = conn.prepare(
        "SELECT EXISTS (SELECT 1 FROM crawl_metadata WHERE crawl_session_id = ?1)\n"
        "             OR EXISTS (SELECT 1 FROM serp_analysis WHERE session_id = ?1)");
    if (!st) return db_failure(st.error());
    if (auto ok = st->bind_text(1, session_id); !ok) return db_failure(ok.error());
    auto has_row = st->step();
    if (!has_row) return db_failure(has_row.error());
    if (!*has_row) return false;
    auto found = st->int64(0);
    if (!found) return db_failure(found.error());
    return *found != 0;
  });
}

DbResult<std::vector<CrawlSessionRow>> list_crawl_sessions(const CrawlDatabase& db) {
  return db.with_connection([&](SqliteConnection& conn) -> DbResult<std::vector<CrawlSessionRow>> {
    auto st = conn.prepare(kListSessions);
    if (!st) return db_failure(st.error());
    std::vector<CrawlSessionRow> rows;
    for (;;) {
      auto has_row = st->step();
      // A failure partway drops the rows gathered so far; the caller gets the whole list or an
      // error.
      if (!has_row) return db_failure(has_row.error());
      if (!*has_row) break;
      auto row = map_session_row(*st);
      if (!row) return tl::make_unexpected(row.error());
      rows.push_back(std::move(*row));
    }
    return rows;
  });
}

DbResult<void> delete_crawl_session(const CrawlDatabase& db, std::string_view session_id) {
  return db.with_connection([&](SqliteConnection& conn) -> DbResult<void> {
    // One write transaction around the three deletes: a busy or failing statement rolls
    // back the earlier ones, so a session is never left with its pages gone but its row
    // present (or outputs gone but pages present), even as seen from other connections.
    auto tx = platform::SqliteTransaction::begin_immediate(conn);
    if (!tx) return db_failure(tx.error());
    // The order matters: outputs are found through their pages, so deleting the pages first would
    // leave the subquery nothing to match. The session row goes last.
    for (std::string_view sql :
         {std::string_view("DELETE FROM analyzer_outputs WHERE page_id IN (SELECT id FROM pages WHERE "
                           "crawl_session_id = ?1)"),
          std::string_view("DELETE FROM pages WHERE crawl_session_id = ?1"),
          std::string_view("DELETE FROM crawl_metadata WHERE crawl_session_id = ?1")}) {
      // Returning here leaves the transaction uncommitted, and its destructor rolls back the
      // deletes already run.
      if (auto ok = run_with_session(conn, sql, session_id); !ok) return ok;
    }
    if (auto ok = tx->commit(); !ok) return db_failure(ok.error());
    return {};
  });
}

DbResult<void> vacuum_database(const CrawlDatabase& db) {
  return db.with_connection([](SqliteConnection& conn) -> DbResult<void> {
    // SQLite refuses VACUUM inside an open transaction, so this must not be called while one is
    // held on the same connection.
    if (auto ok = conn.vacuum(); !ok) return db_failure(ok.error());
    return {};
  });
}

std::string crawl_settings_json(const CrawlStorageSettings& settings) {
  // nlohmann::json keeps object members sorted by key, which is the stored order.
  nlohmann::json j = nlohmann::json::object();
  j["concurrent_requests"] = settings.concurrent_requests;
  j["disable_external_links"] = settings.disable_external_links;
  // Both branches are wrapped as json so that the conditional has one type. Without a limit the
  // key stays, with the value null.
  j["max_pages"] = settings.max_pages ? nlohmann::json(*settings.max_pages) : nlohmann::json(nullptr);
  // The cast drops fractions of a millisecond: 1,500,000 ns is stored as 1 and 999,999 ns as 0.
  j["rate_limit_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(settings.rate_limit).count();
  return platform::to_compact(j);
}

DbResult<void> init_crawl_storage(const CrawlStorageSettings& settings, std::string_view start_url,
                                  const std::filesystem::path& db_path, DatabaseSlot& db_slot,
                                  SessionSlot& session_slot) {
  auto db = open_crawl_database(db_path);
  if (!db) return tl::make_unexpected(db.error());
  const std::string session_id = new_session_id();
  const auto row = new_crawl_session_row(session_id, std::string(start_url), std::string(kAppVersion),
                                         crawl_settings_json(settings));
  // The session row and its segment rows go in together or not at all: a failed
  // segment insert must not leave a session behind that no crawl will ever finish.
  // Nobody else holds this new handle, so the transaction may span several locked calls;
  // it rolls back when it goes out of scope uncommitted (before `db` closes).
  auto tx = db->with_connection([](SqliteConnection& conn) { return platform::SqliteTransaction::begin_immediate(conn); });
  if (!tx) return db_failure(tx.error());
  // This call and insert_segment go through the same handle, so their writes fall inside `tx`.
  // Each takes the connection itself, which is why no hold is kept around them.
  if (auto ok = insert_crawl_session(*db, row); !ok) return tl::make_unexpected(ok.error());
  for (const auto& [name, rule] : settings.segment_rules) {
    if (auto ok = insert_segment(*db, name, rule, session_id); !ok) {
      return tl::make_unexpected(ok.error());
    }
  }
  if (auto ok = db->with_connection([&](SqliteConnection&) { return tx->commit(); }); !ok) return db_failure(ok.error());
  {
    // The slots are filled after the commit, so a session id read from them belongs to a stored
    // row. Every earlier return leaves both slots untouched.
    std::unique_lock lock(db_slot.mutex);
    db_slot.value = *db;
  }
  {
    std::unique_lock lock(session_slot.mutex);
    session_slot.value = session_id;
  }
  log_info_with("log.database_initialized", {{"session", session_id}, {"path", db_path.string()}});
  return {};
}

DbResult<void> finalize_crawl_storage(const DatabaseSlot& db_slot, const SessionSlot& session_slot,
                                      const std::function<std::size_t()>& page_result_count) {
  // Both shared locks are held to the end, so neither slot can be replaced between the check and
  // the write.
  std::shared_lock db_lock(db_slot.mutex);
  std::shared_lock session_lock(session_slot.mutex);
  if (!db_slot.value || !session_slot.value) {
    log_info("log.database_not_used");
    return {};
  }
  // An empty function counts as 0 pages. The callback runs under both shared locks, so it must not
  // lock either slot exclusively, which would deadlock.
  const auto pages = static_cast<std::int32_t>(page_result_count ? page_result_count() : 0);
  const std::string end_time = now_timestamp();
  if (auto ok = finish_crawl_session(*db_slot.value, *session_slot.value, end_time, pages); !ok) {
    return tl::make_unexpected(ok.error());
  }
  log_info_with("log.database_finalized", {{"session", *session_slot.value}, {"pages", std::to_string(pages)}});
  return {};
}

DbResult<void> checkpoint_crawl_storage(const DatabaseSlot& db_slot) {
  std::shared_lock db_lock(db_slot.mutex);
  if (!db_slot.value) return {};
  return db_slot.value->with_connection([](platform::SqliteConnection& conn) -> DbResult<void> {
    if (conn.file_name().empty()) return {};  // in memory: no log
    // A passive checkpoint does not wait for readers or writers; it copies what it can at that
    // moment.
    auto left = conn.checkpoint_passive();
    if (!left) {
      DbError e = DbError::from(left.error());
      // Another checkpoint running (SQLITE_BUSY, SQLITE_LOCKED) leaves the log whole for
      // the close's own checkpoint; only a write the disk refused keeps it from the file.
      const int primary = e.sqlite_code & 0xff;
      if (e.is_full() || primary == 10 /* SQLITE_IOERR */) return tl::make_unexpected(std::move(e));
    }
    return {};
  });
}

}  // namespace corvane::seo_analyzer::storage
