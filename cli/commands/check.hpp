#pragma once
// `check`: audit one URL (a crawl session limited to that page), print its issues, and
// exit 4 when one reaches --fail-on.
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "cli/cli.hpp"
#include "cli/command_output.hpp"
#include "seo_analyzer/issue_line.hpp"

namespace corvane::cli {

// Lines "<severity> <key> <message>" (or JSON with --json); "No issues found for <url>"
// when there are none. An unknown --fail-on word writes its message to standard error
// and gives empty text with exit code 2.
tl::expected<CommandOutput, std::string> render_check_output(const CheckArgs& args,
                                                             const std::vector<seo_analyzer::IssueLine>& issues);

tl::expected<int, std::string> run_check_command(const CheckArgs& args);

}  // namespace corvane::cli
