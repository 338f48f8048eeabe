// The local server's answers through handle_mcp_request: its information and
// instructions, the ten tools in name order, and tool calls that fail before a body runs.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/mcp/dispatch.hpp"
#include "cli/mcp/server.hpp"
#include "support/temp_dir.hpp"

namespace mcp = corvane::cli::mcp;
namespace pm = corvane::platform::mcp;
using nlohmann::json;

// Sends a chain of requests through one session, so initialize comes first and the later calls
// build on it. Expected values are written out in full, because clients see these names, texts and
// error codes.
TEST(McpDispatch, LocalServerAnswers) {
  corvane::test::TempDir dir;
  auto server = std::make_shared<const mcp::LocalMcpServer>(mcp::new_local_mcp_server(dir.file("c.db").string(), "en"));
  pm::Session session;
  // Folds both outcomes into one JSON value: the result as it is, or an object with code and
  // message for a protocol error. That lets each check below compare plain JSON.
  auto ask = [&](std::string method, json params) {
    auto a = mcp::handle_mcp_request(server, session, pm::Request{1, std::move(method), std::move(params)});
    return a ? *a : json{{"code", a.error().code}, {"message", a.error().message}};
  };
  json init = ask("initialize", {{"protocolVersion", "2026-07-28"}, {"capabilities", json::object()}});
  // The client asks for 2026-07-28 and is answered with 2025-11-25: a version the server does not
  // speak gets the server's own choice instead of an error.
  EXPECT_EQ(init["protocolVersion"], "2025-11-25");
  EXPECT_EQ(init["capabilities"], json({{"tools", json::object()}}));
  const json& info = init["serverInfo"];
  EXPECT_EQ(info["name"], "pelto");
  EXPECT_EQ(info["title"], "Corvane");
  EXPECT_EQ(info["version"], "26.11.18");
  // The address must have no slash at its end, since the icon addresses are built by appending
  // "/static/..." to it.
  const std::string site = info["websiteUrl"];
  EXPECT_TRUE(site.starts_with("https://") && !site.ends_with("/"));
  EXPECT_EQ(info["icons"][0], json({{"src", site + "/static/images/corvane.png"}, {"mimeType", "image/png"}, {"sizes", {"1024x1024"}}}));
  EXPECT_EQ(info["icons"][1], json({{"src", site + "/static/images/corvane.svg"}, {"mimeType", "image/svg+xml"}, {"sizes", {"any"}}}));
  const std::string instructions = init["instructions"];
  EXPECT_TRUE(instructions.starts_with("Corvane (pelto) runs technical SEO audits locally"));
  EXPECT_TRUE(instructions.ends_with("if you need the markup."));
  std::size_t empty_lines = 0;
  // The search moves on by one character after each hit, so three line breaks in a row would count
  // as two empty lines.
  for (std::size_t at = 0; (at = instructions.find("\n\n", at)) != std::string::npos; ++at) ++empty_lines;
  EXPECT_EQ(empty_lines, 3u);
  // A repeated initialize in the same session, this time without capabilities, is accepted and
  // gives the same answer.
  EXPECT_EQ(ask("initialize", {{"protocolVersion", "2026-07-28"}}), init);

  json listed = ask("tools/list", nullptr);
  ASSERT_TRUE(listed.contains("tools")) << listed;
  json names = json::array();
  for (const auto& t : listed["tools"]) names.push_back(t["name"]);
  // JSON arrays compare element by element, so a tool listed out of name order fails here as well
  // as a missing one.
  EXPECT_EQ(names, json({"check_page", "compare_crawls", "crawl_status", "issues_summary", "list_crawls", "page_report",
                         "query_issues", "search_docs", "serp_preview", "start_crawl"}));

  // A wrong argument type is reported inside a normal result with isError set, so the caller of
  // the tool can read the text. Unknown tools and methods, checked further down, come back as
  // protocol errors with a code.
  json bad = ask("tools/call", {{"name", "check_page"}, {"arguments", {{"url", 42}}}});
  EXPECT_EQ(bad["isError"], true);
  EXPECT_TRUE(bad["content"][0]["text"].get<std::string>().starts_with("failed to deserialize parameters: "));
  // Leaving out the arguments altogether must still lead to a message that names the missing url
  // field.
  json missing = ask("tools/call", {{"name", "check_page"}});
  EXPECT_NE(missing["content"][0]["text"].get<std::string>().find("url"), std::string::npos);
  // Tool names are case-sensitive: CHECK_PAGE is not check_page, and gives -32602, the JSON-RPC
  // code for invalid params.
  EXPECT_EQ(ask("tools/call", {{"name", "CHECK_PAGE"}}), json({{"code", -32602}, {"message", "tool not found"}}));
  // An unknown method gives -32601, with the method's name as the whole message.
  EXPECT_EQ(ask("tasks/cancel", nullptr), json({{"code", -32601}, {"message", "tasks/cancel"}}));
}

// Arguments the parameter reader refuses, whatever their JSON kind, are the tool's answer
// (isError true), never a protocol error; list_crawls never reads its arguments.
TEST(McpDispatch, ArgumentsThatAreNoObjectAreParameterErrors) {
  corvane::test::TempDir dir;
  auto server = std::make_shared<const mcp::LocalMcpServer>(mcp::new_local_mcp_server(dir.file("c.db").string(), "en"));
  struct Case {
    const char* name;
    const char* tool;
    json arguments;
    const char* text;  // nullptr: the tool ran
  };
  // The expected texts name both the JSON kind with its value and the parameter struct of the
  // tool, so a tool wired to another tool's parameters would fail its row.
  const Case kCases[] = {
      {"array", "check_page", json::array({1}), "invalid type: sequence, expected struct CheckPageParams"},
      {"number", "check_page", 5, "invalid type: integer `5`, expected struct CheckPageParams"},
      {"string", "crawl_status", "job-1", "invalid type: string \"job-1\", expected struct CrawlStatusParams"},
      {"boolean", "issues_summary", true, "invalid type: boolean `true`, expected struct SessionParams"},
      {"huge float", "query_issues", 1e300, "invalid type: floating point `1e300`, expected struct QueryIssuesParams"},
      {"list_crawls ignores an array", "list_crawls", json::array({1, 2}), nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new session for each row keeps one case from affecting the next; it has to be initialized
    // before the tool call.
    pm::Session session;
    ASSERT_TRUE(mcp::handle_mcp_request(server, session,
                                        pm::Request{0, "initialize", {{"protocolVersion", "2025-06-18"}}}));
    auto a = mcp::handle_mcp_request(server, session,
                                     pm::Request{1, "tools/call", {{"name", c.tool}, {"arguments", c.arguments}}});
    ASSERT_TRUE(a) << a.error().message;
    // The row without a text expects a tool that ran, so just the error flag is checked and not
    // its output.
    if (c.text == nullptr) {
      EXPECT_EQ((*a)["isError"], false) << *a;
      continue;
    }
    // The whole answer is compared, so an extra field would fail too. The nested braces make
    // content an array holding one object.
    EXPECT_EQ(*a, json({{"content", {{{"text", std::string("failed to deserialize parameters: ") + c.text},
                                      {"type", "text"}}}},
                        {"isError", true}}));
  }
}
