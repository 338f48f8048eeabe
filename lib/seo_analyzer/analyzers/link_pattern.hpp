#pragma once
// Markdown inline links as the llms.txt reader finds them: "[text](target title)".
// The link text is anything up to the first "]" (possibly empty), the target at least
// one character up to the first ")" or white space, then anything up to ")".
// Unanchored, left to right without overlap, so one line may hold several links.
#include <cstddef>
#include <string_view>
#include <vector>

#include "platform/regex.hpp"

namespace corvane::seo_analyzer::analyzers {

// The pattern as a regular expression: group 1 the link text, group 2 the target.
// Compiled on first use; shared read-only by every thread. Its search is quadratic in
// the length of a run of unclosed "[" (every start position scans to the end), so
// outside text goes through find_llms_links instead.
const platform::Regex& llms_link_pattern();

struct MarkdownLink {
  std::string_view text;    // group 1
  std::string_view target;  // group 2
  std::size_t begin = 0;    // byte offsets of the whole match
  std::size_t end = 0;
};

// Exactly the matches of llms_link_pattern, found in one linear pass (checked against
// it in tests/seo_analyzer/analyzers/support_routines_test.cpp). The views borrow
// from `text`.
std::vector<MarkdownLink> find_llms_links(std::string_view text);

}  // namespace corvane::seo_analyzer::analyzers
