#pragma once
// URL segment rules: named regular expressions over page URLs, compiled once per crawl;
// a page's segment is the name of the first rule that finds a match anywhere in its URL.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/regex.hpp"
#include "seo_analyzer/crawl_config.hpp"

namespace corvane::seo_analyzer::utils {

struct SegmentRule {
  std::string name;
  std::string rule;  // regular-expression text
};

struct CompiledSegmentRule {
  std::string name;
  platform::Regex pattern;
};

// All rules in order, or the compile error of the first invalid one (nothing kept).
tl::expected<std::vector<CompiledSegmentRule>, platform::RegexError> compile_segment_rules(
    const std::vector<SegmentRule>& rules);
// The crawl settings' (name, rule) pairs.
tl::expected<std::vector<CompiledSegmentRule>, platform::RegexError> compile_segment_rules(
    const CrawlSegments& rules);

// The name of the first rule whose pattern matches anywhere in `url` (unanchored).
std::optional<std::string> find_first_matching_rule(const std::vector<CompiledSegmentRule>& rules,
                                                    std::string_view url);

}  // namespace corvane::seo_analyzer::utils
