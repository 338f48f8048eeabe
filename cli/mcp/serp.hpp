#pragma once
// The serp_preview tool: at most 50 URLs previewed with the snippet rules of the chosen
// engine, and the JSON form of each preview (fifteen members in name order, absent
// texts and non-finite widths as null). Tested in tests/cli/mcp/tools_test.cpp.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/mcp/params.hpp"
#include "cli/mcp/server.hpp"
#include "seo_analyzer/crawl_config.hpp"
#include "seo_analyzer/page_sections.hpp"
#include "seo_analyzer/storage/vectors.hpp"

namespace corvane::cli::mcp {

inline constexpr std::size_t kSerpPreviewMaxUrls = 50;

nlohmann::json serp_issue_to_json(seo_analyzer::SerpIssue issue);
nlohmann::json serp_preview_to_json(const seo_analyzer::storage::SerpAnalysisResult& result);
nlohmann::json serp_preview_to_json(const std::vector<seo_analyzer::storage::SerpAnalysisResult>& results);

std::string serp_preview_tool(const LocalMcpServer& server, const SerpPreviewParams& params);

// What serp_preview_tool runs with: the server's crawl settings for the first URL, the
// chosen engine (absent: "google") and snippet mode; and the reply it makes of the previews.
seo_analyzer::CrawlConfig serp_tool_settings(const LocalMcpServer& server, const SerpPreviewParams& params);
std::string serp_engine_name(const SerpPreviewParams& params);
std::string serp_preview_reply(const std::string& engine,
                               const std::vector<seo_analyzer::storage::SerpAnalysisResult>& previews);

}  // namespace corvane::cli::mcp
