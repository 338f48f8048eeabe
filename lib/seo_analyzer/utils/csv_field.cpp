#include "seo_analyzer/utils/csv_field.hpp"

namespace corvane::seo_analyzer::utils {

std::string escape_csv_field(std::string_view text) {
  if (text.find_first_of(",\"\n") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace corvane::seo_analyzer::utils
