#include "seo_analyzer/analyzers/link_pattern.hpp"

namespace corvane::seo_analyzer::analyzers {

const platform::Regex& llms_link_pattern() {
  // [^)]* after the target swallows a quoted title such as ' "Docs"'; the target
  // itself stops at the first blank.
  static const platform::Regex kPattern = platform::Regex::fixed(R"(\[([^\]]*)\]\(([^)\s]+)[^)]*\))");
  return kPattern;
}

}  // namespace corvane::seo_analyzer::analyzers
