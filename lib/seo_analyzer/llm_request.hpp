#pragma once
// Request bodies posted to the four language-model providers: compact JSON, keys in
// declaration order, appended to the caller's byte buffer. Writing cannot fail.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::seo_analyzer {

struct GeminiPart {
  std::string text;
};
struct GeminiContent {
  std::vector<GeminiPart> parts;
};
struct GeminiRequest {
  std::vector<GeminiContent> contents;  // the model travels in the request address
};

struct ChatMessage {
  std::string role;
  std::string content;
};

struct OpenAIRequest {
  std::string model;
  std::optional<std::uint32_t> max_tokens;             // left out when none
  std::optional<std::uint32_t> max_completion_tokens;  // left out when none
  std::vector<ChatMessage> messages;
};

struct DeepSeekRequest {
  std::string model;
  std::uint32_t max_tokens = 0;
  std::vector<ChatMessage> messages;
};

struct AnthropicContentBlock {
  std::string type;
  std::string text;
};
struct AnthropicMessage {
  std::string role;
  std::vector<AnthropicContentBlock> content;
};
struct AnthropicRequest {
  std::string model;
  std::uint32_t max_tokens = 0;
  std::vector<AnthropicMessage> messages;
};

void serialize_gemini_contents(const GeminiRequest& request, std::string& out);
void serialize_openai_request(const OpenAIRequest& request, std::string& out);
void serialize_deepseek_request(const DeepSeekRequest& request, std::string& out);
void serialize_anthropic_request(const AnthropicRequest& request, std::string& out);

}  // namespace corvane::seo_analyzer
