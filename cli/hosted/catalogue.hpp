#pragma once
// The ten tool definitions of the hosted connector: the local names, parameter types and
// input schemas (from the same schema cache) with the hosted descriptions and annotation
// hints (destructiveHint false wherever the local definition leaves it unset). Built afresh
// for every registry. Tested in tests/cli/hosted/catalogue_test.cpp.
#include <string_view>
#include <vector>

#include "platform/mcp/tool.hpp"

namespace corvane::cli::hosted {

// In registration order: check_page, start_crawl, crawl_status, list_crawls,
// issues_summary, query_issues, page_report, compare_crawls, serp_preview, search_docs.
std::vector<platform::mcp::ToolDefinition> hosted_tool_definitions();

// The example address inside the check_page description.
inline constexpr std::string_view kHostedExampleSite = "https://www.example.org/";

// The instructions text of the hosted server information (thirteen lines).
std::string_view hosted_instructions();
inline constexpr std::string_view kHostedServerName = "pelto-hosted";
inline constexpr std::string_view kHostedServerDescription =
    "Technical SEO audits run on our servers: crawl a site, then query its issues, pages and the changes between "
    "crawls.";

}  // namespace corvane::cli::hosted
