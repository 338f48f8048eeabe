#pragma once
// Stored pages (rows of `pages`) and the named JSON outputs stored per page (rows of
// `analyzer_outputs`): building, storing, updating and reading them, the count of a
// session's analyzed pages, and the job-progress probe built on that count.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "seo_analyzer/storage/db.hpp"

namespace corvane::seo_analyzer::storage {

// Header name to value, written as a compact JSON object.
using HeaderMap = std::map<std::string, std::string>;

// The crawl_config text of the rows that the crawl's site steps store beside the
// fetched pages: the AI-readiness audit's robots.txt and llms.txt rows, and the
// origin's field-data row. They are findings about the site, not pages of it.
inline constexpr std::string_view kSiteAuditRowConfig = R"({"ai_readiness":true})";
inline constexpr std::string_view kFieldDataRowConfig = R"({"field_vitals":true})";

struct StoredPage {
  std::optional<std::int64_t> id;  // absent until stored
  std::string url;
  std::string html_content;
  std::string request_headers;   // JSON object text
  std::string response_headers;  // JSON object text
  std::int32_t status_code = 0;  // 0 for records that are not fetched pages
  std::string crawl_timestamp;   // RFC 3339
  std::string crawl_config;
  std::string app_version;
  std::optional<std::string> redirected_to;
  std::optional<std::string> outgoing_links;  // JSON text of the page's links
  std::optional<std::string> segment_name;
  bool operator==(const StoredPage&) const = default;
  bool is_site_step_row() const { return crawl_config == kSiteAuditRowConfig || crawl_config == kFieldDataRowConfig; }
};

struct AnalyzerOutputRow {
  std::optional<std::int64_t> id;  // absent until stored
  std::int64_t page_id = 0;
  std::string analyzer_name;  // "complete_analysis", "warnings", "field_vitals", ...
  std::string output_data;    // compact JSON, object members in key order
  std::string created_at;     // RFC 3339
  bool operator==(const AnalyzerOutputRow&) const = default;
};

// A page row with `id` absent and `crawl_timestamp` now. A header map that cannot be
// written as JSON (text that is not UTF-8) gives the empty text. Never fails.
StoredPage build_page_row(std::string url, std::string html_content, const HeaderMap& request_headers,
                          const HeaderMap& response_headers, std::int32_t status_code,
                          const std::string& crawl_config, std::string app_version,
                          std::optional<std::string> redirected_to,
                          std::optional<std::string> outgoing_links,
                          std::optional<std::string> segment_name);

// Stores the page under `session_id` (NULL when absent); returns the new page id. A
// session id without a session row fails with the foreign-key error.
DbResult<std::int64_t> insert_page(const CrawlDatabase& db, const StoredPage& page,
                                   const std::optional<std::string>& session_id);
// The session's pages, oldest crawl_timestamp first (equal times in id order).
DbResult<std::vector<StoredPage>> load_session_pages(const CrawlDatabase& db, std::string_view session_id);

// For reading a large session a few pages at a time: the ids of its pages in the order
// of load_session_pages, then the pages of a run of those ids, each with its outputs.
DbResult<std::vector<std::int64_t>> load_session_page_ids(const CrawlDatabase& db, std::string_view session_id);

// What a windowed read loads of each page.
struct PageReadParts {
  bool html = true;                       // else html_content stays empty
  bool outputs = true;                    // else no output is read
  std::vector<std::string> output_names;  // only these outputs; empty: every one
};

struct PageWithOutputRows {
  StoredPage page;
  std::vector<AnalyzerOutputRow> outputs;  // as load_analyzer_outputs orders them
};

// The pages of `ids` in that order (an id without a row is left out), in one hold of
// the connection.
DbResult<std::vector<PageWithOutputRows>> load_pages_by_ids(const CrawlDatabase& db, std::span<const std::int64_t> ids,
                                                             const PageReadParts& parts);
// The page of exactly that URL in the session; the first stored when stored twice.
DbResult<std::optional<StoredPage>> load_page_by_url(const CrawlDatabase& db, std::string_view url,
                                                     std::string_view session_id);
// Pages of the session with a status other than 0 and a link list.
DbResult<std::int64_t> count_analyzed_pages(const CrawlDatabase& db, std::string_view session_id);

// An output row with `id` absent, `output_data` the compact text of `value` (ill-formed
// UTF-8 written as U+FFFD) and `created_at` now. Never fails.
AnalyzerOutputRow new_analyzer_output(std::int64_t page_id, std::string analyzer_name,
                                      const nlohmann::json& value);
// Returns the new row id; a page id without a page row fails with the foreign-key error.
DbResult<std::int64_t> insert_analyzer_output(const CrawlDatabase& db, const AnalyzerOutputRow& row);
// One page and its analyzer outputs (their `page_id` is set here) in one transaction, so
// a page costs one commit. An output SQLite refuses is reported in `output_errors` (same
// order as `outputs`) and the page still goes in with the rest; a failed page insert or
// commit stores nothing and is the result's error.
// The page's summary (page_summaries.hpp) goes in with them; it takes the title and
// description of a "complete_analysis" output from `known_texts` (same order as
// `outputs`) where given, which must be what analysis_texts reads of its text (a writer
// that built the text has them at hand), and reads the others' from their text.
struct AnalysisTexts {
  std::optional<std::string> title, description;
};
struct StoredPageWithOutputs {
  std::int64_t page_id = 0;
  std::vector<std::optional<DbError>> output_errors;
};
DbResult<StoredPageWithOutputs> insert_page_with_outputs(
    const CrawlDatabase& db, const StoredPage& page, const std::optional<std::string>& session_id,
    std::vector<AnalyzerOutputRow>& outputs, std::span<const std::optional<AnalysisTexts>> known_texts = {});
// Replaces `output_data` of one row; returns the rows changed (0 or 1).
DbResult<std::int64_t> update_analyzer_output(const CrawlDatabase& db, std::int64_t row_id,
                                              std::string_view output_data);
// The page's outputs ordered by analyzer_name.
DbResult<std::vector<AnalyzerOutputRow>> load_analyzer_outputs(const CrawlDatabase& db, std::int64_t page_id);

// What the issue collection reads of one page of a session, without its HTML and
// headers: the row's id, URL, status, redirect and links.
struct SessionIssuePage {
  std::int64_t id = 0;
  std::string url;
  std::int32_t status_code = 0;
  std::optional<std::string> redirected_to;
  std::optional<std::string> outgoing_links;
  std::string crawl_timestamp;
};

// The ids of the session's pages in id order, read from the index alone.
DbResult<std::vector<std::int64_t>> load_session_page_ids_in_id_order(const CrawlDatabase& db,
                                                                      std::string_view session_id);

// The session's pages whose ids lie in [first_page_id, last_page_id], in id order (the
// crawl order of load_session_pages is by crawl_timestamp, then id).
DbResult<std::vector<SessionIssuePage>> load_session_issue_rows(const CrawlDatabase& db, std::string_view session_id,
                                                                std::int64_t first_page_id, std::int64_t last_page_id);

// One "warnings" or "complete_analysis" output; the texts are borrowed for the visit only.
struct SessionIssueOutput {
  std::int64_t page_id = 0;
  std::int64_t id = 0;
  std::string_view analyzer_name;
  std::string_view data;
};

// Those two outputs of the session's pages whose ids lie in [first_page_id,
// last_page_id], in no set order, each handed to `visit`; in one statement.
DbResult<void> visit_session_issue_outputs(const CrawlDatabase& db, std::string_view session_id,
                                           std::int64_t first_page_id, std::int64_t last_page_id,
                                           const std::function<void(const SessionIssueOutput&)>& visit);

struct JobStatus {
  std::optional<std::string> session_id;
  std::int32_t analyzed_pages = 0;
  bool operator==(const JobStatus&) const = default;
};

// The job's session and its analyzed-page count. Never fails: a failed read, a missing
// job or a job without a session give (none, 0); a failed or oversized count gives 0.
// Blocking; run it on the blocking pool.
JobStatus read_job_status_blocking(const CrawlDatabase& db, std::string_view job_id);

}  // namespace corvane::seo_analyzer::storage
