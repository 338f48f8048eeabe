/*
 * Pins the exact JSON text of the graph, word cloud and URL tree records and of the request bodies
 * for language models. The visualization records are checked mostly in the indented layout, the
 * request bodies in the compact one. Expected texts are compared byte for byte, so key order,
 * number form and omitted members all count as part of the format.
 */
#include <string>

#include <gtest/gtest.h>

#include "records_helpers.hpp"
#include "seo_analyzer/llm_request.hpp"
#include "seo_analyzer/visualization.hpp"

namespace corvane::seo_analyzer {
namespace {

using testing::pretty;

TEST(VisualizationJson, GraphAndWordCloudRecordsIndented) {
  // A whole float keeps its fraction part, 5.0 and not 5, while the integer group is written bare.
  EXPECT_EQ(pretty(GraphNode{"https://e.x/a", 3, 5.0f}),
            "{\n  \"id\": \"https://e.x/a\",\n  \"group\": 3,\n  \"radius\": 5.0\n}");
  EXPECT_EQ(pretty(GraphLink{"https://e.x/", "https://e.x/a", 2.0f}),
            "{\n  \"source\": \"https://e.x/\",\n  \"target\": \"https://e.x/a\",\n  \"value\": 2.0\n}");
  EXPECT_EQ(pretty(WordCloudEntry{"blog post", 7}), "{\n  \"text\": \"blog post\",\n  \"value\": 7\n}");
  // A 32-bit value is written by its own shortest text, not widened.
  EXPECT_EQ(testing::compact(GraphNode{"a", 0, 5.1f}), R"({"id":"a","group":0,"radius":5.1})");
}

// A leaf has no "children" key at all rather than an empty list, and a node without a URL has no
// "url" key rather than null.
TEST(VisualizationJson, TreeNodesLeaveOutEmptyChildrenAndMissingUrl) {
  UrlTreeNode root{"root", "/", {}, std::nullopt, 2};
  UrlTreeNode blog{"blog", "blog", {}, std::nullopt, 2};
  blog.children.push_back({"a", "blog/a", {}, "https://e.x/blog/a", 1});
  blog.children.push_back({"b", "blog/b", {}, "https://e.x/blog/b", 1});
  // The push copies blog with its children, so both leaves must be added to it first; later
  // additions would not reach root.
  root.children.push_back(blog);
  platform::JsonWriter out(platform::JsonLayout::pretty);
  serialize_tree_node(out, root);
  EXPECT_EQ(out.text(),
            "{\n"
            "  \"name\": \"root\",\n"
            "  \"path\": \"/\",\n"
            "  \"children\": [\n"
            "    {\n"
            "      \"name\": \"blog\",\n"
            "      \"path\": \"blog\",\n"
            "      \"children\": [\n"
            "        {\n"
            "          \"name\": \"a\",\n"
            "          \"path\": \"blog/a\",\n"
            "          \"url\": \"https://e.x/blog/a\",\n"
            "          \"size\": 1\n"
            "        },\n"
            "        {\n"
            "          \"name\": \"b\",\n"
            "          \"path\": \"blog/b\",\n"
            "          \"url\": \"https://e.x/blog/b\",\n"
            "          \"size\": 1\n"
            "        }\n"
            "      ],\n"
            "      \"size\": 2\n"
            "    }\n"
            "  ],\n"
            "  \"size\": 2\n"
            "}");
}

TEST(LanguageModelBodies, CompactKeysInOrderWithOmissions) {
  const std::string prompt = "Say \"hi\" \\ now\nplease: 标题";
  // The same prompt as it must stand inside a JSON string: quotes, backslash and line feed are
  // escaped, the Chinese characters stay as plain UTF-8.
  const std::string escaped = R"(Say \"hi\" \\ now\nplease: 标题)";
  struct Case { const char* name; std::string body; std::string want; };
  // Runs one serializer on one request; both are template parameters because each provider has its
  // own request type and function.
  auto body = [](auto serialize, const auto& request) {
    std::string out = "prefix:";  // appended, not replaced
    serialize(request, out);
    return out;
  };
  const Case cases[] = {
      {"gemini", body(serialize_gemini_contents, GeminiRequest{{GeminiContent{{GeminiPart{prompt}}}}}),
       "prefix:{\"contents\":[{\"parts\":[{\"text\":\"" + escaped + "\"}]}]}"},
      {"openai_completion_limit",
       body(serialize_openai_request, OpenAIRequest{"gpt-x", std::nullopt, 4096, {{"user", prompt}}}),
       "prefix:{\"model\":\"gpt-x\",\"max_completion_tokens\":4096,\"messages\":[{\"role\":\"user\",\"content\":\"" +
           escaped + "\"}]}"},
      {"openai_token_limit",
       body(serialize_openai_request, OpenAIRequest{"gpt-y", 1000, std::nullopt, {{"user", "p"}}}),
       R"(prefix:{"model":"gpt-y","max_tokens":1000,"messages":[{"role":"user","content":"p"}]})"},
      {"deepseek", body(serialize_deepseek_request, DeepSeekRequest{"deepseek-flash", 1024, {{"user", "p"}}}),
       R"(prefix:{"model":"deepseek-flash","max_tokens":1024,"messages":[{"role":"user","content":"p"}]})"},
      {"anthropic_content_is_list",
       body(serialize_anthropic_request,
            AnthropicRequest{"claude-haiku-4-5", 4096, {{"user", {{"text", "p"}}}}}),
       R"(prefix:{"model":"claude-haiku-4-5","max_tokens":4096,"messages":[{"role":"user","content":[{"type":"text","text":"p"}]}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.body, c.want);
    // The prompt holds a real line feed, so this catches one that reaches the body unescaped as
    // well as any indented layout.
    EXPECT_EQ(c.body.find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace corvane::seo_analyzer
