#pragma once
// The issues of one stored crawl session: every warning stored with its pages (pages
// answered 300-599 excepted), plus the cross-page checks (error statuses, redirect
// chains, links to redirects or failing pages, shared titles and descriptions),
// filtered and sorted. The one road by which commands and tools read a session's
// issues. Reads the crawl database, stores nothing.
// Tested in tests/seo_analyzer/site_checks/.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "seo_analyzer/issue.hpp"
#include "seo_analyzer/issue_line.hpp"
#include "seo_analyzer/issues/packed_lines.hpp"
#include "seo_analyzer/storage/db.hpp"

namespace corvane::seo_analyzer::issues {

// What the checks know of one stored page row.
struct SitePage {
  std::string url;
  std::vector<std::string> outgoing_links;
  std::optional<std::string> redirected_to;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::int32_t status_code = 0;
};

// How a session is read: by up to `readers` connections at once (0: as many as the
// machine's processors allow, at most eight), each over a run of at least
// `pages_per_reader` pages.
struct CollectOptions {
  unsigned readers = 0;
  std::size_t pages_per_reader = 1000;
};

// Stored warnings first (page order, array order), then the site checks; the lines
// that pass `filter`, stably sorted by severity (critical first), key, URL. Fails with
// the first failing database read; a session without pages gives an empty list.
storage::DbResult<PackedIssueLines> collect_packed_session_issues(const storage::CrawlDatabase& db,
                                                                  std::string_view session_id,
                                                                  const IssueFilter& filter,
                                                                  const CollectOptions& options = {});
// The same lines, each with its own texts.
storage::DbResult<std::vector<IssueLine>> collect_session_issues(const storage::CrawlDatabase& db,
                                                                 std::string_view session_id,
                                                                 const IssueFilter& filter);

// The cross-page checks over the pages in crawl order; `start_url` decides which hosts
// belong to the site (without it every fetched page does). Unsorted, unfiltered.
std::vector<IssueLine> run_site_checks(const std::vector<SitePage>& pages, const std::optional<std::string>& start_url);

// Parsed, fragment removed, serialised; one final "/" dropped unless the path is "/"
// or the URL has a query. None when the text is not an absolute URL.
std::optional<std::string> normalize_page_url(std::string_view url);

// The host in ASCII lower case without one leading "www."; none without a host.
std::optional<std::string> site_host_key(std::string_view url);

// Stable: severity from critical down, then key, then URL in byte order.
void sort_issue_lines(std::vector<IssueLine>& lines);

}  // namespace corvane::seo_analyzer::issues
