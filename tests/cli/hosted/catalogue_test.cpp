// The hosted tool definitions against the local ones, and the hosted instructions.
#include "cli/hosted/catalogue.hpp"

#include <gtest/gtest.h>

#include "cli/mcp/catalogue.hpp"

namespace corvane::cli::hosted {
namespace {

TEST(HostedCatalogue, DefinitionsBesideTheLocalOnes) {
  const auto defs = hosted_tool_definitions();
  const std::vector<platform::mcp::ToolDefinition> local = {
      mcp::check_page_definition(),     mcp::start_crawl_definition(), mcp::crawl_status_definition(),
      mcp::list_crawls_definition(),    mcp::issues_summary_definition(), mcp::query_issues_definition(),
      mcp::page_report_definition(),    mcp::compare_crawls_definition(), mcp::serp_preview_definition(),
      mcp::search_docs_definition()};
  ASSERT_EQ(defs.size(), local.size());
  struct Hints {
    const char* name;
    bool read_only;
    std::optional<bool> idempotent;
    bool open_world;
    bool local_description;
  };
  const Hints kHints[] = {
      {"check_page", false, false, true, false},       {"start_crawl", false, false, true, false},
      {"crawl_status", true, std::nullopt, false, false}, {"list_crawls", true, std::nullopt, false, false},
      {"issues_summary", true, std::nullopt, false, false}, {"query_issues", true, std::nullopt, false, true},
      {"page_report", true, std::nullopt, false, true},  {"compare_crawls", true, std::nullopt, false, true},
      {"serp_preview", true, true, true, false},         {"search_docs", true, true, false, false},
  };
  for (std::size_t i = 0; i < defs.size(); ++i) {
    SCOPED_TRACE(kHints[i].name);
    EXPECT_EQ(defs[i].name, kHints[i].name);
    EXPECT_EQ(defs[i].name, local[i].name);
    EXPECT_EQ(*defs[i].input_schema, *local[i].input_schema) << "same parameter type, same schema";
    EXPECT_EQ(defs[i].annotations.title, local[i].annotations.title);
    EXPECT_EQ(defs[i].annotations.destructive_hint, false);
    EXPECT_EQ(defs[i].annotations.read_only_hint, kHints[i].read_only);
    EXPECT_EQ(defs[i].annotations.idempotent_hint, kHints[i].idempotent);
    EXPECT_EQ(defs[i].annotations.open_world_hint, kHints[i].open_world);
    EXPECT_EQ(defs[i].description == local[i].description, kHints[i].local_description);
  }
  EXPECT_NE(defs[0].description.find("(\"check https://www.example.org/ for SEO problems\")"), std::string::npos);
}

TEST(HostedCatalogue, Instructions) {
  const std::string text(hosted_instructions());
  EXPECT_EQ(text.rfind("Corvane (pelto), hosted connector:", 0), 0u);
  EXPECT_EQ(text.substr(text.size() - 26), "No tool returns page HTML.");
  std::size_t lines = 1, empty = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    ++lines;
    empty += i + 1 < text.size() && text[i + 1] == '\n';
  }
  EXPECT_EQ(lines, 13u);
  EXPECT_EQ(empty, 4u);
}

}  // namespace
}  // namespace corvane::cli::hosted
