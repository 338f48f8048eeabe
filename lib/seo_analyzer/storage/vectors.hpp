#pragma once
// What a crawl stores beside its pages: page vectors with their n-gram counts (one row
// per URL), the session's URL segment rules, and snippet-preview rows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "seo_analyzer/page_sections.hpp"
#include "seo_analyzer/storage/db.hpp"

namespace corvane::seo_analyzer::storage {

using NgramCounts = std::unordered_map<std::string, std::uint32_t>;

struct PageVector {
  std::optional<std::int64_t> id;  // the row id once stored
  std::string url;                 // unique in the table
  std::string title;
  std::vector<float> vector;
  std::int64_t word_count = 0;
  NgramCounts ngrams_2;
  NgramCounts ngrams_3;
  std::string crawl_session_id;
  std::string created_at;  // RFC 3339
  bool operator==(const PageVector&) const = default;
};

// A record with `id` absent and `created_at` now.
PageVector new_page_vector(std::string url, std::string title, std::vector<float> vector,
                           std::int64_t word_count, NgramCounts ngrams_2, NgramCounts ngrams_3,
                           std::string crawl_session_id);

// Compact JSON texts as stored: shortest float32 text per component, n-gram objects.
std::string vector_json(const std::vector<float>& vector);
tl::expected<std::string, DbError> ngrams_json(const NgramCounts& counts);

// Returns the new row id. A URL already stored (by any session) has its row replaced
// by this one, so the table holds each URL's newest vector; a component that is not
// finite is refused (Kind::invalid_value) before anything is written, since it could
// never be read back.
DbResult<std::int64_t> insert_page_vector(const CrawlDatabase& db, const PageVector& record);
// Every row of every session, in SQLite's order. One unreadable row fails the whole load.
DbResult<std::vector<PageVector>> select_page_vectors(const CrawlDatabase& db);

// Stores one segment rule of a session with now as its creation time; returns the row id.
DbResult<std::int64_t> insert_segment(const CrawlDatabase& db, std::string_view name, std::string_view rule,
                                      std::string_view crawl_session_id);

// The snippet preview of one URL.
struct SerpAnalysisResult {
  std::string url;
  std::optional<std::string> title;
  std::uint64_t title_length = 0;
  float title_pixel_width = 0;
  bool title_truncated = false;
  std::optional<std::string> meta_description;
  std::uint64_t description_length = 0;
  float description_pixel_width = 0;
  bool description_truncated = false;
  std::optional<std::string> og_title;
  std::optional<std::string> og_description;
  std::optional<std::string> twitter_title;
  std::optional<std::string> twitter_description;
  std::vector<SerpIssue> issues;  // stored as their names
  std::string timestamp;  // RFC 3339, when the preview was made
  bool operator==(const SerpAnalysisResult&) const = default;
};

// Returns the new row id.
DbResult<std::int64_t> insert_serp_analysis(const CrawlDatabase& db, std::string_view session_id,
                                            const SerpAnalysisResult& result, std::string_view search_engine);
// The session's rows in insertion order. A damaged issues text costs only that row's
// issue list (with a warning line on standard error); other unreadable values fail the load.
DbResult<std::vector<SerpAnalysisResult>> load_serp_analysis(const CrawlDatabase& db, std::string_view session_id);

}  // namespace corvane::seo_analyzer::storage
