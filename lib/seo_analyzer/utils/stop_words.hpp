#pragma once
// The 153 common English words (and contraction fragments such as "don", "ll", "ve")
// that the semantic text processor leaves out. Lower-case ASCII, exact lookups.
#include <string_view>
#include <unordered_set>

namespace corvane::seo_analyzer::utils {

// Built once on first use, read-only afterwards.
const std::unordered_set<std::string_view>& stop_words();

// Exact and case-sensitive: "the" is a stop word, "The" and "don't" are not.
bool is_stop_word(std::string_view word);

}  // namespace corvane::seo_analyzer::utils
