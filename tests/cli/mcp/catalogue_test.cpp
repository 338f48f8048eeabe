// The input schemas, the ten tool definitions and the registry: golden documents, one
// shared document per record, the root check, and the call wrappers' outcomes.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/mcp/router.hpp"
#include "cli/mcp/schema.hpp"
#include "mcp_helpers.hpp"
#include "platform/json.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace corvane::cli::mcp;
using nlohmann::json;
namespace pm = corvane::platform::mcp;

// The result is unwrapped twice, first the outcome and then the shared pointer. On failure it
// records the error and returns null, so the table of schemas can still be built.
template <class T>
json schema_value() {
  auto s = input_schema_of<T>();
  EXPECT_TRUE(s.has_value());
  return s ? **s : json(nullptr);
}

TEST(InputSchemas, GoldenDocuments) {
  // Pairs that start with a string make nlohmann::json build an object here, not an array. The
  // keys are the record names, which the title check below relies on.
  const json all{
      {"CheckPageParams", schema_value<CheckPageParams>()},
      {"StartCrawlParams", schema_value<StartCrawlParams>()},
      {"CrawlStatusParams", schema_value<CrawlStatusParams>()},
      {"SessionParams", schema_value<SessionParams>()},
      {"QueryIssuesParams", schema_value<QueryIssuesParams>()},
      {"PageReportParams", schema_value<PageReportParams>()},
      {"CompareCrawlsParams", schema_value<CompareCrawlsParams>()},
      {"SerpPreviewParams", schema_value<SerpPreviewParams>()},
      {"SearchDocsParams", schema_value<SearchDocsParams>()},
      {"list_crawls", *empty_input_schema()},
  };
  test::expect_golden("input_schemas.json", corvane::platform::to_pretty(all) + "\n");

  // The compact text as a client receives it (the documented example).
  EXPECT_EQ(corvane::platform::to_compact(all["CrawlStatusParams"]),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"job_id":{"description":)"
            R"("The job id returned by start_crawl.","type":"string"}},"required":["job_id"],)"
            R"("title":"CrawlStatusParams","type":"object"})");
  EXPECT_EQ(corvane::platform::to_compact(all["list_crawls"]), R"({"properties":{},"type":"object"})");
  for (const auto& [name, doc] : all.items()) {
    SCOPED_TRACE(name);
    // The root title is the parameter record's name; list_crawls's bare document has none.
    if (name == "list_crawls") {
      EXPECT_FALSE(doc.contains("title"));
    } else {
      EXPECT_EQ(doc["title"], name);
    }
    // An empty required list must be left out altogether; SessionParams, checked after the loop,
    // is such a case.
    if (doc.contains("required")) {
      EXPECT_FALSE(doc["required"].empty());
    }
  }
  EXPECT_FALSE(all["SessionParams"].contains("required"));
  EXPECT_EQ(all["CompareCrawlsParams"]["required"], json::parse(R"(["base_session","compare_session"])"));
}

TEST(InputSchemas, GeneratedOncePerProcessAndShared) {
  const auto first = input_schema_of<QueryIssuesParams>();
  const auto again = input_schema_of<QueryIssuesParams>();
  ASSERT_TRUE(first && again);
  // Compares addresses, not contents: a second, equal copy of the schema would fail here.
  EXPECT_EQ(first->get(), again->get());
  const void* elsewhere = nullptr;
  // A cache kept per thread would pass the check above but not this one. The join comes before
  // elsewhere is read, so the pointer is written by then.
  std::thread([&] { elsewhere = input_schema_of<QueryIssuesParams>()->get(); }).join();
  EXPECT_EQ(elsewhere, first->get());
  EXPECT_EQ(empty_input_schema().get(), empty_input_schema().get());
  // Calling the generator directly, past the cache, also yields the record's name as the title.
  EXPECT_EQ(generate_input_schema(params_spec<QueryIssuesParams>())["title"], "QueryIssuesParams");
}

TEST(InputSchemas, RootCheck) {
  // One input document and the message expected for it; the accepted case has no message.
  struct Case {
    const char* name;
    const char* doc;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"object_kept_without_description", R"({"type":"object","title":"T","description":"D","x":1})", nullptr},
      {"no_type", R"({"title":"T"})", "the schema has no \"type\" member"},
      {"type_not_text", R"({"type":["object"]})", "the schema's \"type\" is not a text"},
      {"other_type", R"({"type":"array"})", "the schema's \"type\" is \"array\", not \"object\""},
      {"not_an_object", R"([1])", "the schema is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto prepared = prepare_input_schema(json::parse(c.doc));
    if (c.error == nullptr) {
      ASSERT_TRUE(prepared.has_value());
      // Of the accepted document only the root description is dropped. The title and even the
      // unknown member x come through unchanged.
      EXPECT_EQ(**prepared, json::parse(R"({"type":"object","title":"T","x":1})"));
    } else {
      ASSERT_FALSE(prepared.has_value());
      EXPECT_EQ(prepared.error(), c.error);
    }
  }
}

TEST(ToolCatalogue, ToolsListGoldenAndOrder) {
  const auto router = build_local_tool_router();
  // The list holds pointers to definitions, so the router stays a local variable for as long as
  // defs is used.
  const auto defs = router.definitions();
  std::vector<std::string> names;
  for (const auto* d : defs) names.emplace_back(d->name);
  // The order is alphabetical by name, and the index used further down depends on it.
  EXPECT_EQ(names, (std::vector<std::string>{"check_page", "compare_crawls", "crawl_status", "issues_summary",
                                             "list_crawls", "page_report", "query_issues", "search_docs",
                                             "serp_preview", "start_crawl"}));
  const std::string listed = pm::tools_list_json(defs, corvane::platform::JsonLayout::pretty);
  test::expect_golden("tools_list.json", listed + "\n");
  // Every build gives the same answer, and definitions share the cached schemas.
  EXPECT_EQ(pm::tools_list_json(build_local_tool_router().definitions()), pm::tools_list_json(defs));
  // Equal addresses show that the router holds the cached schema itself and not a copy.
  EXPECT_EQ(router.find("check_page")->definition.input_schema.get(), input_schema_of<CheckPageParams>()->get());

  const auto listed_value = json::parse(listed);
  for (const auto& d : listed_value) {
    SCOPED_TRACE(d["name"].get<std::string>());
    EXPECT_EQ(d.size(), 4u);  // name, description, inputSchema, annotations only
  }
  // Index 4 is list_crawls in the sorted order checked above; a new tool with an earlier name
  // would shift it.
  const auto& list_crawls = listed_value[4];
  EXPECT_EQ(list_crawls["annotations"], json::parse(R"({"title":"List crawls","readOnlyHint":true,)"
                                                    R"("openWorldHint":false})"));
}

TEST(ToolCatalogue, LookupByName) {
  const auto found = get_local_tool("check_page");
  ASSERT_TRUE(found.has_value());
  // The two definitions are compared by their written JSON, that is, by what a client would
  // receive.
  corvane::platform::JsonWriter a, b;
  pm::write_json(a, *found);
  pm::write_json(b, build_local_tool_router().find("check_page")->definition);
  EXPECT_EQ(a.text(), b.text());
  EXPECT_FALSE(get_local_tool("no_such_tool").has_value());
  // Names match exactly, so a difference in case alone finds nothing.
  EXPECT_FALSE(get_local_tool("Check_Page").has_value());
}

// A call's outcome has three levels: no value at all for an unknown tool name, a protocol error
// when the parameters do not fit, and otherwise a tool result, which may itself describe a failure
// in its text.
TEST(ToolRouter, CallOutcomes) {
  test::TestRuntime runtime;
  corvane::test::TempDir dir;
  const auto server = std::make_shared<const LocalMcpServer>(
      new_local_mcp_server(dir.file("crawl.db").string(), "en"));

  // A parameter failure is the protocol error, and the body never runs: no database.
  const auto bad = call_local_tool(server, pm::ToolCall{"check_page", std::nullopt});
  ASSERT_TRUE(bad.has_value());
  ASSERT_FALSE(bad->has_value());
  EXPECT_EQ(bad->error(), (pm::ErrorObject{-32602, "failed to deserialize parameters: missing field `url`", {}}));
  // The server was given this path, so the absent file shows that the call stopped before any
  // database was opened.
  EXPECT_FALSE(std::filesystem::exists(dir.file("crawl.db")));

  // list_crawls never reads its arguments.
  const auto plain = call_local_tool(server, pm::ToolCall{"list_crawls", std::nullopt});
  // Arguments of an unexpected shape must give the same result as none, hence the nested values
  // that fit no parameter.
  const auto odd = call_local_tool(server, pm::ToolCall{"list_crawls", json::parse(R"({"x":[1,{"y":null}]})")});
  ASSERT_TRUE(plain && odd && plain->has_value() && odd->has_value());
  EXPECT_EQ(**plain, **odd);
  // The tool's answer is a JSON document carried as a string inside the content entry, which is
  // why its quotes and line breaks are escaped. With no crawl stored, the count is 0 and the list
  // is empty.
  EXPECT_EQ(pm::to_json(**plain), json::parse(R"({"content":[{"text":"{\n  \"count\": 0,\n  \"crawls\": []\n}",)"
                                              R"("type":"text"}],"isError":false})"));

  // A tool's own failure is a successful call whose text is the error result.
  const auto unknown = call_local_tool(server, pm::ToolCall{"issues_summary", json::parse(R"({"session_id":"x"})")});
  ASSERT_TRUE(unknown && unknown->has_value());
  // The error flag stays false, so a client has to look at the text to learn that the session is
  // unknown.
  EXPECT_EQ((*unknown)->is_error, false);
  ASSERT_EQ((*unknown)->content.size(), 1u);
  EXPECT_EQ((*unknown)->content[0].text,
            R"({"error":"unknown_session","message":"No crawl session 'x' in )" + dir.file("crawl.db").string() +
                R"(. Call list_crawls to see what is available."})");

  // An unknown tool name yields an empty outer value, which sets it apart from the protocol error
  // in the first case.
  EXPECT_FALSE(call_local_tool(server, pm::ToolCall{"nope", std::nullopt}).has_value());
}

}  // namespace
