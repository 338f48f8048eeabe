#include "seo_analyzer/utils/unescape_quoted.hpp"

namespace corvane::seo_analyzer::utils {

std::string unescape_quoted(std::string_view text) {
  // Most texts hold no backslash: their quotes are trimmed from the text itself.
  if (text.find('\\') == std::string_view::npos) {
    const auto first = text.find_first_not_of('"');
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of('"');
    return std::string(text.substr(first, last - first + 1));
  }
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != '\\') out.push_back(c);
  }
  const auto first = out.find_first_not_of('"');
  if (first == std::string::npos) return {};
  const auto last = out.find_last_not_of('"');
  return out.substr(first, last - first + 1);
}

}  // namespace corvane::seo_analyzer::utils
