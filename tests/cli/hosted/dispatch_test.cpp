// The hosted request handling: the local request layer over the hosted server
// information and registry, with the caller's HTTP request (and account) handed to the
// tool bodies. Real PostgreSQL and the fake account service through the tool fixture.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/hosted/connector.hpp"
#include "tools_helpers.hpp"

namespace corvane::cli::hosted {
namespace {

namespace pm = platform::mcp;
using nlohmann::json;

class HostedDispatch : public test::HostedToolsTest {
 protected:
  // The answer as JSON: the result, or {"code", "message"}.
  json answer(pm::Session& session, std::string method, json params = nullptr) {
    HostedToolServer handler(std::make_shared<const HostedMcpServer>(*server_));
    auto a = pm::answer_request(handler, session, pm::Request{1, std::move(method), std::move(params)}, {});
    if (a) return *a;
    return json{{"code", a.error().code}, {"message", a.error().message}};
  }
  json initialized(pm::Session& session, std::string_view version) {
    return answer(session, "initialize",
                  {{"protocolVersion", version}, {"capabilities", json::object()}, {"clientInfo", {{"name", "t"}, {"version", "1"}}}});
  }
  json call(pm::Session& session, std::string name, std::optional<json> arguments) {
    json params{{"name", std::move(name)}};
    if (arguments) params["arguments"] = *arguments;
    return answer(session, "tools/call", params);
  }
};

TEST_F(HostedDispatch, HandshakeAndListing) {
  struct Case {
    const char* asked;
    const char* agreed;
  };
  for (const Case& c : {Case{"2025-06-18", "2025-06-18"}, Case{"2024-11-05", "2024-11-05"},
                        Case{"2026-07-28", "2025-11-25"}, Case{"1999-01-01", "2025-11-25"}}) {
    SCOPED_TRACE(c.asked);
    pm::Session session;
    json init = initialized(session, c.asked);
    EXPECT_EQ(init["protocolVersion"], c.agreed);
    EXPECT_EQ(init["serverInfo"]["name"], "pelto-hosted");
    EXPECT_EQ(init["serverInfo"]["title"], "Corvane");
    EXPECT_EQ(init["serverInfo"]["version"], "26.11.18");
    EXPECT_EQ(init["capabilities"], json({{"tools", json::object()}}));
    const std::string instructions = init["instructions"];
    EXPECT_TRUE(instructions.starts_with("Corvane (pelto), hosted connector:"));
  }
  pm::Session session;
  initialized(session, "2025-11-25");
  json listed = answer(session, "tools/list");
  std::vector<std::string> names;
  for (const auto& t : listed["tools"]) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"check_page", "compare_crawls", "crawl_status", "issues_summary",
                                             "list_crawls", "page_report", "query_issues", "search_docs",
                                             "serp_preview", "start_crawl"}));
  EXPECT_FALSE(listed.contains("nextCursor"));
  EXPECT_EQ(answer(session, "ping"), json::object());
  for (const char* method : {"tasks/get", "resources/subscribe", "prompts/get", "no/such/method"}) {
    EXPECT_EQ(answer(session, method), json({{"code", -32601}, {"message", method}}));
  }
  EXPECT_EQ(answer(session, "prompts/list")["prompts"], json::array());
}

TEST_F(HostedDispatch, ToolCallsTakeTheAccountOfTheCurrentHttpRequest) {
  pm::Session session;
  initialized(session, "2025-11-25");
  const std::string not_found = R"({"code":-32602,"message":"tool not found"})";
  EXPECT_EQ(call(session, "Check_page", json::object()).dump(), not_found);

  // Bad arguments: an error result; no body ran, so no rate-limit slot went.
  json bad = call(session, "check_page", std::nullopt);
  EXPECT_EQ(bad["isError"], true);
  EXPECT_TRUE(bad["content"][0]["text"].get<std::string>().starts_with("failed to deserialize parameters: "));

  // Without an HTTP request the body still runs and answers no_account.
  json anonymous = call(session, "list_crawls", json::object());
  EXPECT_EQ(anonymous["isError"], false);
  EXPECT_EQ(json::parse(anonymous["content"][0]["text"].get<std::string>())["error"], "no_account");

  // With the account of the request: list_crawls ignores whatever arguments it gets.
  const ToolRequestContext req = request(5);
  const ScopedHttpRequest scoped(*req.http);
  for (const json& args : {json::object(), json{{"junk", 1}, {"session_id", 7}}}) {
    json listed = call(session, "list_crawls", args);
    EXPECT_EQ(listed["isError"], false);
    const json reply = json::parse(seen(listed["content"][0]["text"].get<std::string>()));
    EXPECT_FALSE(reply.contains("error")) << reply;
  }
  EXPECT_EQ(ScopedHttpRequest::current(), &*req.http);
}

}  // namespace
}  // namespace corvane::cli::hosted
