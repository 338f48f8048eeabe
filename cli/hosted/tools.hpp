#pragma once
// The ten hosted tool bodies. Each takes the session's server, the request context of the
// call and its parameter record, and returns the reply text: the local body's reply run
// on the account's own tool server, or a hosted refusal. Every reply but no_account passes
// through finish_tool_call. start_crawl only queues a row in PostgreSQL (one active job per
// account, enforced by the jobs table's unique partial index) and crawl_status reads it
// back; workers run the crawls. Blocking, run on the caller's thread, except the *_async
// forms.
// Tested in tests/cli/hosted/tools_test.cpp.
#include <functional>
#include <memory>
#include <string>

#include "cli/hosted/server.hpp"
#include "cli/mcp/params.hpp"

namespace corvane::cli::hosted {

inline constexpr std::uint64_t kHostedDefaultMaxPages = 500;
inline constexpr std::uint64_t kHostedMaxPages = 2000;

// max_pages as stored: 500 when absent, then clamped to 1..2000.
std::int32_t hosted_page_limit(const std::optional<std::uint64_t>& max_pages);

std::string hosted_start_crawl(const HostedMcpServer& server, const ToolRequestContext& request,
                               const mcp::StartCrawlParams& params);
std::string hosted_crawl_status(const HostedMcpServer& server, const ToolRequestContext& request,
                                const mcp::CrawlStatusParams& params);

std::string hosted_check_page(const HostedMcpServer& server, const ToolRequestContext& request,
                              const mcp::CheckPageParams& params);
// start_crawl and check_page for a call on the connector's pool, as hosted_serp_preview_async
// below: the URL check waits on the shared check threads instead of this thread, and the
// rest is a job given to the resume function (check_page's one-page crawl still holds that
// job's thread). Without a resume function, the blocking body, here.
void hosted_start_crawl_async(std::shared_ptr<const HostedMcpServer> server, const ToolRequestContext& request,
                              const mcp::StartCrawlParams& params, std::function<void(std::string)> done);
void hosted_check_page_async(std::shared_ptr<const HostedMcpServer> server, const ToolRequestContext& request,
                             const mcp::CheckPageParams& params, std::function<void(std::string)> done);
std::string hosted_list_crawls(const HostedMcpServer& server, const ToolRequestContext& request);
std::string hosted_page_report(const HostedMcpServer& server, const ToolRequestContext& request,
                               const mcp::PageReportParams& params);
std::string hosted_search_docs(const HostedMcpServer& server, const ToolRequestContext& request,
                               const mcp::SearchDocsParams& params);

std::string hosted_query_issues(const HostedMcpServer& server, const ToolRequestContext& request,
                                const mcp::QueryIssuesParams& params);
std::string hosted_issues_summary(const HostedMcpServer& server, const ToolRequestContext& request,
                                  const mcp::SessionParams& params);
std::string hosted_compare_crawls(const HostedMcpServer& server, const ToolRequestContext& request,
                                  const mcp::CompareCrawlsParams& params);
std::string hosted_serp_preview(const HostedMcpServer& server, const ToolRequestContext& request,
                                const mcp::SerpPreviewParams& params);
// serp_preview for a call on the connector's pool (request.http->resume set): the same
// checks and reply, but the page fetches wait on the shared asynchronous client instead
// of this thread, and the previews and the reply are made in jobs given to the resume
// function. `done` gets the reply exactly once, possibly before this returns. Without a
// resume function or the shared client, the blocking body, here.
void hosted_serp_preview_async(std::shared_ptr<const HostedMcpServer> server, const ToolRequestContext& request,
                               const mcp::SerpPreviewParams& params, std::function<void(std::string)> done);

}  // namespace corvane::cli::hosted
