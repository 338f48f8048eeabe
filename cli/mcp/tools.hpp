#pragma once
// The tool bodies that read stored crawls (list_crawls, page_report, query_issues,
// issues_summary, compare_crawls), the single-page check, the snippet preview and the
// documentation search, with the reply shapes they write. Each body takes the server
// and its parameter record and returns one text: the reply JSON or an error result
// {error, message}; none fails at the protocol level. Tested in tests/cli/mcp/tools_test.cpp.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "cli/mcp/params.hpp"
#include "cli/mcp/server.hpp"
#include "seo_analyzer/issue_line.hpp"

namespace corvane::cli::mcp {

// Issues a query_issues page holds when no limit (or more than this) is asked for.
inline constexpr std::uint64_t kIssuePageMax = 100;

// What page_report says of one stored page, written in this order.
struct PageReport {
  std::string session_id;
  std::string url;
  std::int32_t status_code = 0;
  std::optional<std::string> redirected_to;
  std::string crawled_at;
  std::optional<std::string> segment;
  std::optional<std::string> title;
  std::optional<std::string> meta_description;
  std::optional<std::string> og_title;
  std::optional<std::string> og_description;
  std::optional<std::uint64_t> word_count;
  std::optional<std::uint64_t> internal_link_count;
  std::optional<std::uint64_t> external_link_count;
  std::optional<std::uint64_t> image_count;
  std::optional<std::uint64_t> script_count;
  std::optional<std::uint64_t> stylesheet_count;
  nlohmann::json headings;  // null when absent
  std::optional<std::uint64_t> ttfb_millis;
  std::optional<double> web_vitals_score;
  std::vector<seo_analyzer::IssueLine> issues;
};

// Fills the analysis members from a "complete_analysis" value; a member that is missing
// or of another JSON type stays null.
void fill_page_analysis(PageReport& report, const nlohmann::json& analysis);
// Pretty, in declared order; issue lines in their direct form.
std::string page_report_text(const PageReport& report);

std::string list_crawls_tool(const LocalMcpServer& server);
std::string page_report_tool(const LocalMcpServer& server, const PageReportParams& params);
std::string query_issues_tool(const LocalMcpServer& server, const QueryIssuesParams& params);
std::string issues_summary_tool(const LocalMcpServer& server, const SessionParams& params);
std::string compare_crawls_tool(const LocalMcpServer& server, const CompareCrawlsParams& params);

// The crawl of check_page: one page, external links off (what marks a single-page
// check), then the new session's issues. The error is the message of check_failed.
tl::expected<std::pair<std::string, std::vector<seo_analyzer::IssueLine>>, std::string> single_page_check_task(
    const LocalMcpServer& server, seo_analyzer::CrawlConfig settings);
std::string check_page_tool(const LocalMcpServer& server, const CheckPageParams& params);

std::string search_docs_local(const LocalMcpServer& server, const SearchDocsParams& params);

}  // namespace corvane::cli::mcp
