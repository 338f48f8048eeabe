/*
 * Answers small questions about URLs, hosts and agent names by looking at their bytes, without
 * parsing or decoding. The suffix test first cuts the query and fragment, and the vector image
 * test falls back on that suffix test when no data URL prefix matches. Functions that return a
 * view copy nothing, so the caller's text must outlive the result; the agent token is a new
 * string.
 */
#include "seo_analyzer/utils/url_path.hpp"

#include <cstdint>

namespace corvane::seo_analyzer::utils {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Length in bytes of the Unicode White_Space character that starts `s`, or 0. The
// property's 25 code points: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
std::size_t white_space_length(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  if (s.empty()) return 0;
  // Sizes are checked in steps, so no byte past the end is read: one byte here, two for the C2
  // pairs, three for the rest.
  if ((b(0) >= 0x09 && b(0) <= 0x0D) || b(0) == 0x20) return 1;
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (b(0) == 0xE2 && b(1) == 0x80 &&
      (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
    // The range test above has no lower bound; a third byte under 0x80 continues no character and
    // gives 0.
    return b(2) >= 0x80 ? 3 : 0;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

std::string_view strip_query_and_fragment(std::string_view url) {
  // With neither mark present the search gives npos, and substr then returns the whole text.
  return url.substr(0, url.find_first_of("?#"));
}

std::string_view without_fragment(std::string_view url) { return url.substr(0, url.find('#')); }

bool url_path_ends_with(std::string_view url, std::string_view suffix) {
  const std::string_view path = strip_query_and_fragment(url);
  // Without this check the subtraction below would wrap around for a suffix longer than the path.
  // For "/a.SVG?x=1" and ".svg" the path has 6 bytes, so the tail starts at 2.
  if (suffix.size() > path.size()) return false;
  const std::string_view tail = path.substr(path.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (ascii_lower(tail[i]) != ascii_lower(suffix[i])) return false;
  }
  return true;
}

bool is_vector_image_source(std::string_view src) {
  while (!src.empty() && (src.front() == ' ' || src.front() == '\t' || src.front() == '\n' || src.front() == '\r'))
    src.remove_prefix(1);
  constexpr std::string_view data_svg = "data:image/svg+xml";
  if (src.size() >= data_svg.size()) {
    bool same = true;
    // Only the source is lowered, so the literal has to stay in lower case.
    for (std::size_t i = 0; i < data_svg.size() && same; ++i) same = ascii_lower(src[i]) == data_svg[i];
    if (same) return true;
  }
  return url_path_ends_with(src, ".svg") || url_path_ends_with(src, ".svgz");
}

std::string user_agent_product_token(std::string_view user_agent) {
  // Only the leading run survives, so trimming the end changes nothing.
  while (std::size_t n = white_space_length(user_agent)) user_agent.remove_prefix(n);
  std::string token;
  for (char c : user_agent) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // A digit, space or non-ASCII byte ends the token: "My-Bot2" gives "my-bot", and "2bot" gives
    // an empty one.
    if (!letter && c != '-' && c != '_') break;
    token.push_back(ascii_lower(c));
  }
  return token;
}

std::string_view without_www(std::string_view host) {
  if (host.starts_with("www.")) host.remove_prefix(4);
  return host;
}

}  // namespace corvane::seo_analyzer::utils
