#pragma once
// `issues`: the issues of one stored crawl session, filtered, as lines, JSON or a summary.
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "cli/cli.hpp"
#include "cli/command_output.hpp"
#include "seo_analyzer/storage/db.hpp"

namespace corvane::cli {

// The session with the greatest start time (the last listed among equal ones); none
// when there is none or the sessions cannot be listed.
std::optional<std::string> latest_session_id(const seo_analyzer::storage::CrawlDatabase& db);

// A rejected input (no session, unknown severity word) writes its message to standard
// error and gives empty text with exit code 2. Errors are the database's texts.
tl::expected<CommandOutput, std::string> build_issues_output(const IssuesArgs& args);

tl::expected<int, std::string> run_issues_command(const IssuesArgs& args);

}  // namespace corvane::cli
