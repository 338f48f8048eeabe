/*
 * Connects tool names to the code that answers them. A call enters through call_local_tool, which
 * finds the route by name and runs its wrapper; the wrapper reads the parameter record, hands it
 * with the server to the tool body and wraps the reply text. No state is kept here between calls.
 */
#include "cli/mcp/router.hpp"

#include "cli/mcp/catalogue.hpp"
#include "cli/mcp/jobs.hpp"
#include "cli/mcp/params.hpp"
#include "cli/mcp/serp.hpp"
#include "cli/mcp/tools.hpp"

namespace corvane::cli::mcp {

namespace {

using platform::mcp::ToolCall;
using platform::mcp::ToolOutcome;

// Params cannot be deduced from the arguments, so callers name it explicitly; Body is deduced. The
// server pointer is dereferenced unchecked and must not be null.
template <class Params, class Body>
ToolOutcome read_then_run(const ServerRef& server, const ToolCall& call, Body body) {
  // Absent arguments read as an empty object: a SessionParams call then goes on without a
  // session_id, while a CheckPageParams call stops with "missing field `url`".
  auto params = parse_tool_params<Params>(call.arguments);
  if (!params) return tl::make_unexpected(std::move(params.error()));
  return tool_call_to_result(body(*server, *params));
}

}  // namespace

platform::mcp::ToolResult tool_call_to_result(std::string reply) { return platform::mcp::text_result(std::move(reply)); }

ToolOutcome call_check_page(const ServerRef& server, const ToolCall& call) {
  return read_then_run<CheckPageParams>(server, call, check_page_tool);
}
ToolOutcome call_start_crawl(const ServerRef& server, const ToolCall& call) {
  return read_then_run<StartCrawlParams>(server, call, start_crawl_tool);
}
ToolOutcome call_crawl_status(const ServerRef& server, const ToolCall& call) {
  return read_then_run<CrawlStatusParams>(server, call, crawl_status_tool);
}
// The arguments are not read at all, so nothing in them can make this call fail.
ToolOutcome call_list_crawls(const ServerRef& server, const ToolCall&) {
  return tool_call_to_result(list_crawls_tool(*server));
}
ToolOutcome call_issues_summary(const ServerRef& server, const ToolCall& call) {
  return read_then_run<SessionParams>(server, call, issues_summary_tool);
}
ToolOutcome call_query_issues(const ServerRef& server, const ToolCall& call) {
  return read_then_run<QueryIssuesParams>(server, call, query_issues_tool);
}
ToolOutcome call_page_report(const ServerRef& server, const ToolCall& call) {
  return read_then_run<PageReportParams>(server, call, page_report_tool);
}
ToolOutcome call_compare_crawls(const ServerRef& server, const ToolCall& call) {
  return read_then_run<CompareCrawlsParams>(server, call, compare_crawls_tool);
}
ToolOutcome call_serp_preview(const ServerRef& server, const ToolCall& call) {
  return read_then_run<SerpPreviewParams>(server, call, serp_preview_tool);
}
ToolOutcome call_search_docs(const ServerRef& server, const ToolCall& call) {
  return read_then_run<SearchDocsParams>(server, call, search_docs_local);
}

LocalToolRouter new_tool_router() { return LocalToolRouter{}; }

LocalToolRouter build_local_tool_router() {
  // The pairing on each line decides which body a published name runs, so a definition and its
  // wrapper must change together.
  LocalToolRouter router = new_tool_router();
  router.add(check_page_definition(), call_check_page);
  router.add(start_crawl_definition(), call_start_crawl);
  router.add(crawl_status_definition(), call_crawl_status);
  router.add(list_crawls_definition(), call_list_crawls);
  router.add(issues_summary_definition(), call_issues_summary);
  router.add(query_issues_definition(), call_query_issues);
  router.add(page_report_definition(), call_page_report);
  router.add(compare_crawls_definition(), call_compare_crawls);
  router.add(serp_preview_definition(), call_serp_preview);
  router.add(search_docs_definition(), call_search_docs);
  return router;
}

LocalToolRouter list_local_tools() { return build_local_tool_router(); }

std::optional<platform::mcp::ToolDefinition> get_local_tool(std::string_view name) {
  const LocalToolRouter router = build_local_tool_router();
  // The route points into the local router, so the definition is copied into the result before the
  // router is destroyed.
  if (const auto* route = router.find(name)) return route->definition;
  return std::nullopt;
}

// An empty optional means the name has no route; a parameter failure is a filled optional holding
// the error object. The local router must stay alive until the wrapper returns, since the route
// belongs to it.
std::optional<ToolOutcome> call_local_tool(const ServerRef& server, const ToolCall& call) {
  const LocalToolRouter router = build_local_tool_router();
  const auto* route = router.find(call.name);
  if (route == nullptr) return std::nullopt;
  return route->call(server, call);
}

}  // namespace corvane::cli::mcp
