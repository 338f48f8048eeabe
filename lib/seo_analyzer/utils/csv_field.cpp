#include "seo_analyzer/utils/csv_field.hpp"

#include "platform/http_client.hpp"
#include "platform/unicode.hpp"

namespace corvane::seo_analyzer::utils {

std::string escape_csv_field(std::string_view text) {
  // A report is UTF-8 text: bytes that are no UTF-8 (a stored URL of a damaged
  // database) are written as U+FFFD.
  if (!platform::is_valid_utf8(text)) return escape_csv_field(platform::utf8_lossy(text));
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
