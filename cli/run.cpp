/*
 * Hands a parsed command line to the one command body that matches it and passes that body's exit
 * code or error text straight back.
 */
#include "cli/run.hpp"

#include <fmt/format.h>

#include "cli/commands/check.hpp"
#include "cli/commands/docs.hpp"
#include "cli/crawl.hpp"
#include "cli/diff.hpp"
#include "cli/export.hpp"
#include "cli/hosted/sweep.hpp"
#include "cli/hosted/worker.hpp"
#include "cli/issues.hpp"
#include "cli/list.hpp"
#include "cli/mcp/mcp.hpp"

namespace corvane::cli {

// The command is a variant that holds one alternative at a time, so at most one test succeeds and
// their order does not affect the result. Each argument record is passed by reference into the
// parsed command line, which must therefore outlive the call.
tl::expected<int, std::string> run_command(const Cli& cli) {
  if (const auto* crawl = std::get_if<CrawlArgs>(&cli.command)) return run_crawl_command(*crawl);
  if (const auto* check = std::get_if<CheckArgs>(&cli.command)) return run_check_command(*check);
  if (const auto* exp = std::get_if<ExportArgs>(&cli.command)) return run_export_command(*exp);
  if (const auto* issues = std::get_if<IssuesArgs>(&cli.command)) return run_issues_command(*issues);
  if (const auto* diff = std::get_if<DiffArgs>(&cli.command)) return run_diff_command(*diff);
  if (const auto* list = std::get_if<ListArgs>(&cli.command)) return run_list_command(*list);
  // No logger and no catalogue for docs: its answers are fixed English texts.
  if (const auto* docs = std::get_if<DocsArgs>(&cli.command)) return run_docs_command(*docs);
  if (const auto* mcp = std::get_if<McpArgs>(&cli.command)) return mcp::run_mcp_command(*mcp);
  if (const auto* worker = std::get_if<WorkerArgs>(&cli.command)) return hosted::run_worker_command(*worker);
  if (const auto* sweep = std::get_if<SweepArgs>(&cli.command)) return hosted::run_sweep_command(*sweep);
  // An alternative without a test above ends here as an error naming the command, so a newly added
  // sub-command needs its own line before this one.
  return tl::make_unexpected(
      fmt::format("the '{}' command is not available in this build yet", command_name(cli.command)));
}

}  // namespace corvane::cli
