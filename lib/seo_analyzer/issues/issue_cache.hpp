#pragma once
// A process-wide cache of sessions' issue lists (sorted, packed), for callers that read one session's
// issues again and again (an assistant paging or filtering through query_issues). An
// entry is used only while the file at the database path is still the file it was read
// from and nothing has been committed to that file since, by this process or another.
// Tested in tests/seo_analyzer/issues/issue_cache_test.cpp.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "seo_analyzer/issue_line.hpp"
#include "seo_analyzer/issues/packed_lines.hpp"
#include "seo_analyzer/issues/site_checks.hpp"
#include "seo_analyzer/storage/db.hpp"

namespace corvane::seo_analyzer::issues {

using SharedIssueLines = std::shared_ptr<const PackedIssueLines>;

// What collect_packed_session_issues(db, session_id, no filter) gives; `db` must be open on
// `db_path`. Paths given as "file:" URIs are read afresh every time. Thread-safe.
storage::DbResult<SharedIssueLines> cached_session_issues(const std::string& db_path,
                                                          const storage::CrawlDatabase& db,
                                                          std::string_view session_id);

// The positions of the lines that pass `filter`, in their order (the same lines as
// collecting with the filter).
std::vector<std::uint32_t> filter_issue_lines(const PackedIssueLines& lines, const IssueFilter& filter);

// The positions in `lines` of the lines that pass `filter`, in order. The view is kept
// beside the list (for the last few filters, while the list lives), so paging through
// one filter's lines filters the session once, not once per page. Thread-safe.
using SharedLineView = std::shared_ptr<const std::vector<std::uint32_t>>;
SharedLineView cached_filter_view(const SharedIssueLines& lines, const IssueFilter& filter);

}  // namespace corvane::seo_analyzer::issues
