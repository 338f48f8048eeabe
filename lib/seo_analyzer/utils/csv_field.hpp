#pragma once
// Quoting of one CSV field for the report writers.
#include <string>
#include <string_view>

namespace corvane::seo_analyzer::utils {

// Unchanged unless the text holds a comma, a double quote or a line feed; then every
// double quote doubled and the whole wrapped in double quotes. A carriage return alone
// does not cause quoting. Bytes that are no UTF-8 are written as U+FFFD.
std::string escape_csv_field(std::string_view text);

}  // namespace corvane::seo_analyzer::utils
