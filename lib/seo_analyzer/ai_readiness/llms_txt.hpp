#pragma once
// /llms.txt: a Markdown file that gives assistants a curated map of a site. Parsing
// (title, summary, section titles, link targets) and the checks of a fetched file.
// Pure; linear in the size of the text.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "seo_analyzer/issue.hpp"

namespace corvane::seo_analyzer::ai_readiness {

struct LlmsTxt {
  std::vector<std::string> links;     // every Markdown link target, in file order
  std::vector<std::string> sections;  // "## " headings, in file order
  std::optional<std::string> title;   // the first "# " heading
  std::optional<std::string> summary;  // the first non-empty "> " line
};

// The targets of the Markdown links of one line, left to right without overlap, as
// the pattern \[([^\]]*)\]\(([^)\s]+)[^)]*\) finds them (group 2).
std::vector<std::string_view> markdown_link_targets(std::string_view line);

LlmsTxt parse_llms_txt(std::string_view text);

// Absent: llms_txt_missing. Blank: llms_txt_empty. Otherwise no_title, no_summary, then
// unresolvable_links (targets not starting with "/", "http://" or "https://") or
// no_links.
std::vector<WarningOutput> check_llms_txt(const std::optional<std::string>& llms_txt);

}  // namespace corvane::seo_analyzer::ai_readiness
