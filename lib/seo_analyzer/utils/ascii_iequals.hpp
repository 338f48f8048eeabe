#pragma once
// Byte-wise comparison that folds only the ASCII letters A-Z to a-z; every other byte
// (UTF-8 included) must match exactly.
#include <string_view>

namespace corvane::seo_analyzer::utils {

bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace corvane::seo_analyzer::utils
