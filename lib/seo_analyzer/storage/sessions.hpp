#pragma once
// Crawl sessions: the rows of `crawl_metadata`, the session id, and the two steps that
// bracket a crawl (`init_crawl_storage` opens the database and records the session,
// `finalize_crawl_storage` records its end and page count).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "seo_analyzer/crawl_config.hpp"
#include "seo_analyzer/storage/db.hpp"

namespace corvane::seo_analyzer::storage {

// The release text stored with every session and page.
inline constexpr std::string_view kAppVersion = "26.11.18";

struct CrawlSessionRow {
  std::optional<std::int64_t> id;  // absent until stored
  std::string crawl_session_id;
  std::string start_url;
  std::string start_time;               // RFC 3339
  std::optional<std::string> end_time;  // absent until the crawl is finalised
  std::int32_t total_pages = 0;
  std::string app_version;
  std::string crawl_config;  // compact JSON settings summary
  bool operator==(const CrawlSessionRow&) const = default;
};

// Unix seconds, "-", and the first 6 characters of a random v4 UUID ("1765000000-3fa9c1").
std::string new_session_id();

// A row with `id` absent, `start_time` now, no end time and 0 pages.
CrawlSessionRow new_crawl_session_row(std::string session_id, std::string start_url,
                                      std::string app_version, std::string crawl_config);

// Returns the new row id; a session id already stored fails with the unique-constraint error.
DbResult<std::int64_t> insert_crawl_session(const CrawlDatabase& db, const CrawlSessionRow& row);
// Sets end time and page count; an unknown session id changes nothing and succeeds.
DbResult<void> finish_crawl_session(const CrawlDatabase& db, std::string_view session_id,
                                    std::string_view end_time, std::int32_t total_pages);
DbResult<std::optional<CrawlSessionRow>> load_crawl_session(const CrawlDatabase& db,
                                                            std::string_view session_id);
// Whether the id names a stored crawl session or a snippet-preview session (which has
// snippet rows and no session row).
DbResult<bool> session_is_stored(const CrawlDatabase& db, std::string_view session_id);
// Every session, latest start first.
DbResult<std::vector<CrawlSessionRow>> list_crawl_sessions(const CrawlDatabase& db);
// The pages a session holds: the stored total of a finalised session; for one without an
// end time (its process was killed, or it still runs) the analysed pages stored so far,
// since its total is written only at its end.
DbResult<std::int64_t> session_page_total(const CrawlDatabase& db, const CrawlSessionRow& row);
// Deletes the session's analyzer outputs, pages and session row in one transaction: on
// failure nothing is deleted. Its vectors, segments, snippet rows and jobs stay.
DbResult<void> delete_crawl_session(const CrawlDatabase& db, std::string_view session_id);
// Returns the space freed by deletions to the file system.
DbResult<void> vacuum_database(const CrawlDatabase& db);

// What the crawl start reads of the crawler state.
struct CrawlStorageSettings {
  std::optional<std::uint64_t> max_pages;  // absent: no page limit
  std::chrono::nanoseconds rate_limit{0};
  std::uint32_t concurrent_requests = 0;
  bool disable_external_links = false;
  CrawlSegments segment_rules;  // (name, rule) in the order the crawl tries them
};

// The stored settings summary: compact JSON with the keys concurrent_requests,
// disable_external_links, max_pages (null without a limit) and rate_limit_ms.
std::string crawl_settings_json(const CrawlStorageSettings& settings);

// The crawler state's database and session slots, each behind its own reader-writer lock.
struct DatabaseSlot {
  mutable std::shared_mutex mutex;
  std::optional<CrawlDatabase> value;
};
struct SessionSlot {
  mutable std::shared_mutex mutex;
  std::optional<std::string> value;
};

// Opens the database, stores a new session row and one segment row per rule, then
// fills both slots and logs "log.database_initialized". The session and segment rows
// are written in one transaction: on failure none of them stays and the slots stay as
// they were.
DbResult<void> init_crawl_storage(const CrawlStorageSettings& settings, std::string_view start_url,
                                  const std::filesystem::path& db_path, DatabaseSlot& db_slot,
                                  SessionSlot& session_slot);

// With both slots filled: records now and `page_result_count()` as the session's end
// and logs "log.database_finalized"; otherwise logs "log.database_not_used".
DbResult<void> finalize_crawl_storage(const DatabaseSlot& db_slot, const SessionSlot& session_slot,
                                      const std::function<std::size_t()>& page_result_count);

// Copies the crawl database's write-ahead log into the file, so that the file alone holds
// the session; fails with the error that kept it from finishing (a full disk, an I/O
// error). Nothing to do without a database.
DbResult<void> checkpoint_crawl_storage(const DatabaseSlot& db_slot);

}  // namespace corvane::seo_analyzer::storage
