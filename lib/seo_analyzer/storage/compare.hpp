#pragma once
// Crawl comparison: which issues a later crawl has that an earlier one lacks (new),
// which the earlier had that the later lacks (fixed), and how many (page, key) pairs
// both have (persisting). Pages are matched on a normalised URL, issues by key.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "seo_analyzer/issue_line.hpp"
#include "seo_analyzer/storage/db.hpp"

namespace corvane::seo_analyzer::storage {

struct DiffReport {
  std::string schema{kIssueSchema};
  std::string base_session;
  std::string compare_session;
  std::vector<IssueLine> new_issues;    // critical first, then by key, then by URL
  std::vector<IssueLine> fixed_issues;  // same order
  std::uint64_t persisting = 0;         // distinct (page, key) pairs in both crawls
};

// The URL as the comparison sees it: host in ASCII lower case and one final "/" dropped
// from a path longer than "/", serialised by the URL standard (so default ports and
// dot segments normalise too). Text that does not parse as an absolute URL comes back
// unchanged.
std::string normalize_url_for_compare(std::string_view url);

// Compares two lists of issue lines; the first line of each (page, key) pair is kept.
// The report's session ids are left empty. Lines keep their URLs as given.
DiffReport compute_issue_diff(const std::vector<IssueLine>& base, const std::vector<IssueLine>& compare);

// The issue lines of one stored session (unfiltered), or the error of the first read.
using SessionIssueCollector =
    std::function<DbResult<std::vector<IssueLine>>(const CrawlDatabase& db, std::string_view session_id)>;

// Collects the base session's issues, then the compare session's, then the base
// session's again, holding one list at a time; should another connection commit to the
// file meanwhile, both sessions are collected once more and compared holding both. The
// report is that of compute_issue_diff over the two lists. The first collection error is
// returned and no partial report is made.
DbResult<DiffReport> diff_sessions(const CrawlDatabase& db, std::string_view base_session,
                                   std::string_view compare_session, const SessionIssueCollector& collect);

// The same over each session's issues as the issue commands see them (stored warnings
// and site checks, unfiltered).
DbResult<DiffReport> diff_sessions(const CrawlDatabase& db, std::string_view base_session,
                                   std::string_view compare_session);

}  // namespace corvane::seo_analyzer::storage
