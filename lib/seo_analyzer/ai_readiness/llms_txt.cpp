#include "seo_analyzer/ai_readiness/llms_txt.hpp"

#include "platform/unicode.hpp"

namespace corvane::seo_analyzer::ai_readiness {
namespace {

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The end of the run of characters that are neither ")" nor white space from `at`.
std::size_t target_end(std::string_view line, std::size_t at) {
  while (at < line.size()) {
    std::size_t next = at;
    const char32_t c = platform::next_code_point(line, next);
    if (c == ')' || platform::is_white_space(c)) break;
    at = next;
  }
  return at;
}

}  // namespace

// A hand-written scan with the regular expression's leftmost-match semantics, in one
// pass (a backtracking engine takes quadratic time on a line of many "[" characters).
// From a "[" the text group can only end at the next "]", so a failed start also fails
// every start before that "]"; without a later ")" no further match is possible.
std::vector<std::string_view> markdown_link_targets(std::string_view line) {
  std::vector<std::string_view> targets;
  std::size_t from = 0;
  while (true) {
    const std::size_t open = line.find('[', from);
    if (open == std::string_view::npos) break;
    const std::size_t close = line.find(']', open + 1);
    if (close == std::string_view::npos) break;
    from = close + 1;
    if (close + 1 >= line.size() || line[close + 1] != '(') continue;
    const std::size_t start = close + 2;
    const std::size_t end = target_end(line, start);
    if (end == start) continue;  // the target needs one character
    const std::size_t paren = line.find(')', end);
    if (paren == std::string_view::npos) break;
    targets.push_back(line.substr(start, end - start));
    from = paren + 1;
  }
  return targets;
}

LlmsTxt parse_llms_txt(std::string_view text) {
  LlmsTxt out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    std::string_view raw = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? text.size() : eol + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string_view line = platform::trim_white_space(raw);

    if (starts_with(line, "# ")) {
      if (!out.title) out.title = std::string(platform::trim_white_space(line.substr(2)));
    } else if (starts_with(line, "## ")) {
      out.sections.emplace_back(platform::trim_white_space(line.substr(3)));
    } else if (starts_with(line, ">")) {
      const std::string_view rest = platform::trim_white_space(line.substr(1));
      if (!out.summary && !rest.empty()) out.summary = std::string(rest);
    }
    for (const auto target : markdown_link_targets(line)) out.links.emplace_back(target);
  }
  return out;
}

std::vector<WarningOutput> check_llms_txt(const std::optional<std::string>& llms_txt) {
  if (!llms_txt) return {new_issue("ai_readiness.llms_txt_missing")};
  if (platform::trim_white_space(*llms_txt).empty()) return {new_issue("ai_readiness.llms_txt_empty")};
  const LlmsTxt parsed = parse_llms_txt(*llms_txt);
  std::vector<WarningOutput> issues;
  if (!parsed.title) issues.push_back(new_issue("ai_readiness.llms_txt_no_title"));
  if (!parsed.summary) issues.push_back(new_issue("ai_readiness.llms_txt_no_summary"));
  if (parsed.links.empty()) {
    issues.push_back(new_issue("ai_readiness.llms_txt_no_links"));
  } else {
    std::size_t unresolvable = 0;
    for (const auto& link : parsed.links) {
      if (!(starts_with(link, "/") || starts_with(link, "http://") || starts_with(link, "https://"))) ++unresolvable;
    }
    if (unresolvable >= 1)
      issues.push_back(
          new_issue_with_params("ai_readiness.llms_txt_unresolvable_links", {{"count", std::to_string(unresolvable)}}));
  }
  return issues;
}

}  // namespace corvane::seo_analyzer::ai_readiness
