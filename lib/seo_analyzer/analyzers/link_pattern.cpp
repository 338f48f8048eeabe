#include "seo_analyzer/analyzers/link_pattern.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

// Byte length of the Unicode White_Space character that starts at `i` (what the
// regex layer's \s matches), 0 for anything else, ill-formed bytes included.
std::size_t white_space_bytes(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  const unsigned b0 = byte(i);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  if (b0 == 0xC2) {
    const unsigned b1 = byte(i + 1);
    return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
  }
  const unsigned b1 = byte(i + 1);
  const unsigned b2 = byte(i + 2);
  if (b0 == 0xE1) return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;  // U+1680
  if (b0 == 0xE2 && b1 == 0x80) {
    // U+2000..U+200A, U+2028, U+2029, U+202F
    return ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) ? 3 : 0;
  }
  if (b0 == 0xE2 && b1 == 0x81) return b2 == 0x9F ? 3 : 0;     // U+205F
  if (b0 == 0xE3 && b1 == 0x80) return b2 == 0x80 ? 3 : 0;     // U+3000
  return 0;
}

}  // namespace

const platform::Regex& llms_link_pattern() {
  // [^)]* after the target swallows a quoted title such as ' "Docs"'; the target
  // itself stops at the first blank.
  static const platform::Regex kPattern = platform::Regex::fixed(R"(\[([^\]]*)\]\(([^)\s]+)[^)]*\))");
  return kPattern;
}

// Why this equals the pattern: from a "[" at p, [^\]]* can only end at the first "]"
// after p (q), so the text is fixed and "(" must follow q. The target is the longest
// run of non-")" non-blank characters from r = q + 2, and [^)]* then reaches the first
// ")" at or after r whatever the target's length, so backtracking never changes the
// outcome: a match exists exactly when text[r] starts the target and some ")" follows.
// Every "[" between p and q shares q, so a failure skips to q; a missing "]" or ")"
// fails every later start as well.
std::vector<MarkdownLink> find_llms_links(std::string_view text) {
  std::vector<MarkdownLink> links;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t p = text.find('[', pos);
    if (p == std::string_view::npos) break;
    const std::size_t q = text.find(']', p + 1);
    if (q == std::string_view::npos) break;
    const std::size_t r = q + 2;
    if (r >= text.size() || text[q + 1] != '(' || text[r] == ')' || white_space_bytes(text, r) != 0) {
      pos = q + 1;
      continue;
    }
    const std::size_t t = text.find(')', r);
    if (t == std::string_view::npos) break;
    std::size_t s = r;
    while (s < t && white_space_bytes(text, s) == 0) ++s;
    links.push_back({text.substr(p + 1, q - p - 1), text.substr(r, s - r), p, t + 1});
    pos = t + 1;
  }
  return links;
}

}  // namespace corvane::seo_analyzer::analyzers
