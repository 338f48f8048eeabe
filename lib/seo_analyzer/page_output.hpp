#pragma once
// The complete analysis of one page as written to JSON (stored as the analyzer output
// "complete_analysis"): 45 members in a fixed order, absent values as null. A plain
// value built once from the page's working record, written once and dropped.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/json_writer.hpp"
#include "seo_analyzer/issue.hpp"
#include "seo_analyzer/page_sections.hpp"
#include "seo_analyzer/record_json.hpp"

namespace corvane::seo_analyzer {

using TextListMap = std::map<std::string, std::vector<std::string>>;
using NgramCounts = std::map<std::string, std::uint32_t>;

struct PageOutput {
  std::string url;
  std::string base_domain;
  std::string encoding;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> author;
  std::optional<std::string> hostname;
  std::optional<std::string> sitename;
  std::optional<std::string> date;
  std::optional<std::string> og_title;
  std::optional<std::string> og_description;
  std::optional<std::string> og_image;
  std::optional<std::string> twitter_title;
  std::optional<std::string> twitter_description;
  std::optional<std::string> twitter_image;
  std::vector<WarningOutput> warnings;
  std::vector<std::string> internal_links;
  std::vector<std::string> external_links;
  std::uint64_t total_word_count = 0;
  std::optional<std::string> content_hash;
  std::optional<TextListMap> headings;         // keys "h1" to "h6"
  std::optional<TextListMap> additional_info;  // keys "blockquote", "pre", "code", ...
  std::optional<std::uint64_t> ttfb_millis;
  std::optional<std::uint64_t> total_load_time_millis;
  std::vector<std::string> stylesheets;
  std::vector<std::string> scripts;
  std::vector<std::string> images;
  std::map<std::string, WebVitalsMetric> web_vitals_metrics;  // by metric name
  double web_vitals_score = 0.0;
  std::vector<std::string> web_vitals_recommendations;
  std::optional<CssAnalysis> css_analysis;
  std::optional<StructuredDataAnalysis> structured_data_analysis;
  std::optional<JavaScriptAnalysis> javascript_analysis;
  std::optional<LlmAnalysis> anthropic_analysis;
  std::optional<LlmAnalysis> deepseek_analysis;
  std::optional<LlmAnalysis> openai_analysis;
  std::optional<LlmAnalysis> gemini_analysis;
  std::optional<AccessibilityAnalysis> accessibility_analysis;
  std::optional<std::vector<LinkInfo>> link_analysis;
  std::optional<std::string> ssl_expiration_date;  // "%Y-%m-%d"
  std::optional<std::string> ssl_issuer_name;
  std::optional<NgramCounts> ngrams_1;
  std::optional<NgramCounts> ngrams_2;
  std::optional<NgramCounts> ngrams_3;
  std::optional<std::string> redirected_to;
};

// The same 45 members, borrowed from where they are kept (a page's working record), so
// that the record is written without copying its lists first. Valid while what they
// refer to lives.
struct PageOutputRefs {
  const std::string& url;
  const std::string& base_domain;
  const std::string& encoding;
  const std::optional<std::string>& title;
  const std::optional<std::string>& description;
  const std::optional<std::string>& author;
  const std::optional<std::string>& hostname;
  const std::optional<std::string>& sitename;
  const std::optional<std::string>& date;
  const std::optional<std::string>& og_title;
  const std::optional<std::string>& og_description;
  const std::optional<std::string>& og_image;
  const std::optional<std::string>& twitter_title;
  const std::optional<std::string>& twitter_description;
  const std::optional<std::string>& twitter_image;
  const std::vector<WarningOutput>& warnings;
  const std::vector<std::string>& internal_links;
  const std::vector<std::string>& external_links;
  std::uint64_t total_word_count;
  const std::optional<std::string>& content_hash;
  const std::optional<TextListMap>& headings;
  const std::optional<TextListMap>& additional_info;
  const std::optional<std::uint64_t>& ttfb_millis;
  const std::optional<std::uint64_t>& total_load_time_millis;
  const std::vector<std::string>& stylesheets;
  const std::vector<std::string>& scripts;
  const std::vector<std::string>& images;
  const std::map<std::string, WebVitalsMetric>& web_vitals_metrics;
  double web_vitals_score;
  const std::vector<std::string>& web_vitals_recommendations;
  const std::optional<CssAnalysis>& css_analysis;
  const std::optional<StructuredDataAnalysis>& structured_data_analysis;
  const std::optional<JavaScriptAnalysis>& javascript_analysis;
  const std::optional<LlmAnalysis>& anthropic_analysis;
  const std::optional<LlmAnalysis>& deepseek_analysis;
  const std::optional<LlmAnalysis>& openai_analysis;
  const std::optional<LlmAnalysis>& gemini_analysis;
  const std::optional<AccessibilityAnalysis>& accessibility_analysis;
  const std::optional<std::vector<LinkInfo>>& link_analysis;
  const std::optional<std::string>& ssl_expiration_date;
  const std::optional<std::string>& ssl_issuer_name;
  const std::optional<NgramCounts>& ngrams_1;
  const std::optional<NgramCounts>& ngrams_2;
  const std::optional<NgramCounts>& ngrams_3;
  const std::optional<std::string>& redirected_to;
};

// Appends the record as one JSON object in the writer's layout.
void serialize_page_output(const PageOutput& page, platform::JsonWriter& out);
void serialize_page_output(const PageOutputRefs& page, platform::JsonWriter& out);

// The pretty text: two-space indent, members in declaration order.
std::string page_output_pretty_text(const PageOutput& page);

inline constexpr int kStoredJsonMaxDepth = 128;

// The stored form of a record's JSON text: read back as a generic value (at most 128
// levels of nesting, nothing but blanks after it) and written compactly, so every
// object's members come sorted by name; numbers keep their text forms.
tl::expected<std::string, RecordReadError> to_stored_json(std::string_view json_text);

}  // namespace corvane::seo_analyzer
