#pragma once
// How easy a page's text is to quote: on pages of 300 words or more, whether some
// heading reads as a question and whether any list or table exists; on every page,
// whether the FAQ questions of its structured data also appear in its visible text.
// Pure and stateless.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/html.hpp"
#include "seo_analyzer/issue.hpp"

namespace corvane::seo_analyzer::ai_readiness {

// no_question_headings, no_extractable_structure, faq_markup_not_visible, in this order.
std::vector<WarningOutput> check_answerability(const platform::HtmlDocument& document);
// The same with the document's json_ld_values (entities.hpp) already parsed.
std::vector<WarningOutput> check_answerability(const platform::HtmlDocument& document,
                                               const std::vector<nlohmann::json>& json_ld);

// Whether a heading text reads as a question: it ends with "?", or its first word,
// stripped to its letters and digits and lower-cased, is a question word.
bool is_question_heading(std::string_view heading);

// Appends the "name" of every object whose "@type" is exactly "Question", at any
// depth, members visited in ascending byte order of their names.
void collect_faq_questions(const nlohmann::json& value, std::vector<std::string>& questions);

// Letters, digits and white space kept, white space collapsed, lower-cased.
std::string normalize_for_match(std::string_view text);

}  // namespace corvane::seo_analyzer::ai_readiness
