#pragma once
// `diff`: new, fixed and persisting issues between two stored crawl sessions.
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "cli/cli.hpp"
#include "cli/command_output.hpp"
#include "seo_analyzer/issue.hpp"
#include "seo_analyzer/storage/compare.hpp"

namespace corvane::cli {

// The highest severity among the report's new issues; none without new issues.
std::optional<seo_analyzer::Severity> highest_issue_severity(const seo_analyzer::storage::DiffReport& report);

// The report as JSON: schema, base_session, compare_session, new_issues, fixed_issues,
// persisting, in that order.
std::string serialize_diff_report(const seo_analyzer::storage::DiffReport& report, bool pretty);

// Exit code 4 when a new issue reaches --fail-on; an unknown --fail-on word writes its
// message to standard error and gives empty text with exit code 2.
tl::expected<CommandOutput, std::string> build_diff_output(const DiffArgs& args,
                                                           const seo_analyzer::storage::DiffReport& report);

// A session id not stored writes "No crawl session '<id>' in <db>" to standard error
// (base first) and gives exit code 2.
tl::expected<int, std::string> run_diff_command(const DiffArgs& args);

}  // namespace corvane::cli
