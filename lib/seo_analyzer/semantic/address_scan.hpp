#pragma once
// Linear-time replacements for two patterns of the word pipeline. A backtracking regex
// engine retries every start position, which is quadratic on hostile text such as one
// long run of "a%a%a%..." before an "@" (30 s for 100 KB); these scans give the same
// leftmost, non-overlapping matches in one pass.
//   e-mail: \b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Z|a-z]{2,}\b
//   domain: \b([a-z0-9]+(-[a-z0-9]+)*\.)+[a-z]{2,}\b
// Word boundaries are the regex engine's (platform::is_word_char). Each match is replaced by
// one space. Tested against the regex engine in tests/seo_analyzer/semantic/.
#include <string>
#include <string_view>

namespace corvane::seo_analyzer::semantic {

std::string blank_email_addresses(std::string_view text);
std::string blank_domain_names(std::string_view text);

}  // namespace corvane::seo_analyzer::semantic
