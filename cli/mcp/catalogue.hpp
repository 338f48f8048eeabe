#pragma once
// The ten tool definitions of the local server: fixed names and descriptions, the
// annotation hints, and the input schemas from the schema cache. Built afresh for every
// registry; only the small title texts are allocated. Tested in tests/cli/mcp/catalogue_test.cpp.
#include "platform/mcp/tool.hpp"

namespace corvane::cli::mcp {

platform::mcp::ToolDefinition check_page_definition();
platform::mcp::ToolDefinition start_crawl_definition();
platform::mcp::ToolDefinition crawl_status_definition();
platform::mcp::ToolDefinition list_crawls_definition();
platform::mcp::ToolDefinition issues_summary_definition();
platform::mcp::ToolDefinition query_issues_definition();
platform::mcp::ToolDefinition page_report_definition();
platform::mcp::ToolDefinition compare_crawls_definition();
platform::mcp::ToolDefinition serp_preview_definition();
platform::mcp::ToolDefinition search_docs_definition();

}  // namespace corvane::cli::mcp
