#pragma once
// Reading the 2xx answers of the four language-model services into an LlmAnalysis, and
// the recommendations in a model's answer text. Bodies are read strictly: one JSON value
// and nothing after it, no key twice in one object, required members present and of
// their type; members a record does not name are ignored.
// Tested in tests/seo_analyzer/llm/requests_test.cpp.
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "seo_analyzer/analysis_settings.hpp"
#include "seo_analyzer/page_sections.hpp"

namespace corvane::seo_analyzer::analyzers {

using AnswerResult = tl::expected<LlmAnalysis, std::string>;

AnswerResult read_gemini_answer(std::string_view body);
AnswerResult read_openai_answer(std::string_view body);
AnswerResult read_deepseek_answer(std::string_view body);
AnswerResult read_anthropic_answer(std::string_view body);
AnswerResult read_llm_answer(LlmProvider provider, std::string_view body);

// The strings of an answer that is a JSON array of strings; otherwise the "-" and "*"
// lines with those markers taken off. Never fails.
std::vector<std::string> parse_recommendations(std::string_view answer);

}  // namespace corvane::seo_analyzer::analyzers
