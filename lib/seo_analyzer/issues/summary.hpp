#pragma once
// The summary of a list of issue lines: totals by severity and category, and per key
// the count and the first five URLs. Pure counting; never fails.
#include <vector>

#include "seo_analyzer/issue_line.hpp"
#include "seo_analyzer/issues/packed_lines.hpp"

namespace corvane::seo_analyzer::issues {

// by_key sorted by severity (critical first), count (largest first), key; a key's
// category and severity are those of its first line.
IssueSummary summarize_packed_issues(const PackedIssueLines& lines);
IssueSummary summarize_issues_by_severity(const std::vector<IssueLine>& lines);

}  // namespace corvane::seo_analyzer::issues
