/*
 * Writes the request bodies as JSON. Each serializer builds a complete object in its own writer
 * and appends the text to the caller's buffer in one step at the end, leaving what the buffer
 * already held in place. Two of the formats share the plain role-and-content message list; the
 * other two nest their texts in arrays of parts or blocks.
 */
#include "seo_analyzer/llm_request.hpp"

#include "platform/json_writer.hpp"

namespace corvane::seo_analyzer {

namespace {

using platform::JsonWriter;

// Writes only the array value, so the caller must have written its key just before. An empty list
// still gives an array, [].
void write_chat_messages(JsonWriter& out, const std::vector<ChatMessage>& messages) {
  out.begin_array();
  for (const auto& m : messages) {
    out.begin_object();
    out.key("role").string(m.role);
    out.key("content").string(m.content);
    out.end_object();
  }
  out.end_array();
}

void append(std::string& out, JsonWriter& writer) { out.append(writer.text()); }

}  // namespace

void serialize_gemini_contents(const GeminiRequest& request, std::string& out) {
  JsonWriter w;
  w.begin_object().key("contents").begin_array();
  for (const auto& content : request.contents) {
    w.begin_object().key("parts").begin_array();
    // One content with one part "Hi" ends up as {"contents":[{"parts":[{"text":"Hi"}]}]}.
    for (const auto& part : content.parts) w.begin_object().key("text").string(part.text).end_object();
    w.end_array().end_object();
  }
  w.end_array().end_object();
  append(out, w);
}

void serialize_openai_request(const OpenAIRequest& request, std::string& out) {
  JsonWriter w;
  w.begin_object().key("model").string(request.model);
  // Presence decides, not the value: a limit set to 0 is written as 0, and both limits appear if
  // both are set.
  if (request.max_tokens) w.key("max_tokens").u64(*request.max_tokens);
  if (request.max_completion_tokens) w.key("max_completion_tokens").u64(*request.max_completion_tokens);
  w.key("messages");
  write_chat_messages(w, request.messages);
  w.end_object();
  append(out, w);
}

void serialize_deepseek_request(const DeepSeekRequest& request, std::string& out) {
  JsonWriter w;
  w.begin_object().key("model").string(request.model);
  // Not optional here, so an unset limit goes out as its default 0.
  w.key("max_tokens").u64(request.max_tokens);
  w.key("messages");
  write_chat_messages(w, request.messages);
  w.end_object();
  append(out, w);
}

void serialize_anthropic_request(const AnthropicRequest& request, std::string& out) {
  JsonWriter w;
  w.begin_object().key("model").string(request.model);
  w.key("max_tokens").u64(request.max_tokens);
  w.key("messages").begin_array();
  for (const auto& m : request.messages) {
    w.begin_object().key("role").string(m.role).key("content").begin_array();
    for (const auto& block : m.content) {
      w.begin_object().key("type").string(block.type).key("text").string(block.text).end_object();
    }
    w.end_array().end_object();
  }
  w.end_array().end_object();
  append(out, w);
}

}  // namespace corvane::seo_analyzer
