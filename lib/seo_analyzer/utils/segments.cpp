/*
 * Compiles named patterns in list order and returns the name of the first one that matches a URL,
 * so the order of the rules decides which segment wins.
 */
#include "seo_analyzer/utils/segments.hpp"

namespace corvane::seo_analyzer::utils {

namespace {

// `name` and `rule` are accessors, which lets one loop serve both the SegmentRule structs and the
// pairs of the crawl settings.
template <class Rules, class Name, class Rule>
tl::expected<std::vector<CompiledSegmentRule>, platform::RegexError> compile_each(const Rules& rules, Name name,
                                                                                  Rule rule) {
  std::vector<CompiledSegmentRule> out;
  out.reserve(rules.size());
  for (const auto& r : rules) {
    auto compiled = platform::Regex::compile(rule(r));
    if (!compiled) return tl::make_unexpected(compiled.error());
    out.push_back(CompiledSegmentRule{name(r), *std::move(compiled)});
  }
  return out;
}

}  // namespace

tl::expected<std::vector<CompiledSegmentRule>, platform::RegexError> compile_segment_rules(
    const std::vector<SegmentRule>& rules) {
  return compile_each(
      rules, [](const SegmentRule& r) { return r.name; }, [](const SegmentRule& r) { return r.rule; });
}

tl::expected<std::vector<CompiledSegmentRule>, platform::RegexError> compile_segment_rules(
    const CrawlSegments& rules) {
  return compile_each(
      rules, [](const auto& r) { return r.first; }, [](const auto& r) { return r.second; });
}

// If "/blog" is listed before "/blog/news", a URL holding "/blog/news" gets the first rule's name,
// so narrower patterns belong ahead of broader ones. An empty list gives nullopt.
std::optional<std::string> find_first_matching_rule(const std::vector<CompiledSegmentRule>& rules,
                                                    std::string_view url) {
  for (const auto& r : rules) {
    if (r.pattern.is_match(url)) return r.name;
  }
  return std::nullopt;
}

}  // namespace corvane::seo_analyzer::utils
