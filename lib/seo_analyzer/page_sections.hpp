#pragma once
// Section records of the per-page analysis record, filled by individual analyzers,
// with their JSON writers (members in declaration order, absent as null), the two
// readers report writers use on a stored page record, and three small vocabularies
// that travel in stored JSON (snippet-preview issue kinds, form factor, scope).
// Maps and sets are ordered containers so written text is reproducible.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "platform/json_writer.hpp"
#include "seo_analyzer/issue.hpp"
#include "seo_analyzer/record_json.hpp"

namespace corvane::seo_analyzer {

struct LinkInfo {
  std::string url;
  std::string anchor_text;
  bool is_internal = false;
  bool is_file = false;
  bool operator==(const LinkInfo&) const = default;
};

struct PageOutputInternalLinks {
  std::vector<std::string> internal_links;
};

struct ScriptInfo {
  std::optional<std::string> url;
  bool is_async = false;
  bool is_defer = false;
  std::optional<std::string> integrity_hash;
  std::optional<std::string> crossorigin;
};

struct JavaScriptAnalysis {
  std::vector<ScriptInfo> scripts;
  std::set<std::string> third_party_domains;
};

struct JsonLdItem {
  std::string schema_type;
  std::map<std::string, nlohmann::json> properties;  // any JSON value
  std::vector<WarningOutput> issues;
};

struct MicrodataItem {
  std::map<std::string, std::string> properties;
  std::vector<MicrodataItem> nested_items;
  std::vector<WarningOutput> issues;
};

struct RdfaItem {
  std::map<std::string, std::string> properties;
  std::vector<WarningOutput> issues;
};

struct StructuredDataAnalysis {
  std::vector<JsonLdItem> json_ld_items;
  std::vector<MicrodataItem> microdata_items;
  std::vector<RdfaItem> rdfa_items;
};

struct StylesheetInfo {
  std::optional<std::string> url;  // none for CSS held in the page
  std::optional<std::string> media_query;
  bool inline_ = false;  // written as "inline"
  std::optional<std::uint64_t> size;
  std::vector<WarningOutput> issues;
};

struct CssAnalysis {
  std::vector<StylesheetInfo> stylesheets;
  std::uint64_t inline_styles_count = 0;
  std::set<std::string> unique_colors;
  std::set<std::string> used_units;
  std::set<std::string> vendor_prefixes;
  std::set<std::string> media_queries;
  std::vector<WarningOutput> important_declarations;
  std::vector<WarningOutput> potential_duplicates;
  std::vector<WarningOutput> accessibility_issues;
  std::vector<WarningOutput> performance_issues;
};

struct ElementLocation {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::string xpath;
};

struct AccessibilityViolation {
  std::string key;
  std::string guideline;
  std::optional<std::string> link;
  std::string element;
  std::optional<ElementLocation> location;
  std::string message;
};

struct AccessibilityAnalysis {
  std::vector<AccessibilityViolation> violations;
  double score = 0.0;
};

enum class MetricRating : std::uint8_t { good, needs_improvement, poor };
// "Good", "NeedsImprovement", "Poor".
std::string_view metric_rating_name(MetricRating r);

struct WebVitalsMetric {
  std::string name;
  double value = 0.0;
  MetricRating rating = MetricRating::good;
  std::vector<WarningOutput> issues;
};

struct LlmAnalysis {
  std::vector<std::string> recommendations;
  std::string raw_response;
};

enum class SerpIssue : std::uint8_t {
  title_missing,
  title_too_short,
  title_truncated,
  description_missing,
  description_too_short,
  description_truncated,
  og_tags_missing,
  twitter_card_missing,
};

enum class FormFactor : std::uint8_t { all, phone, desktop, tablet };
enum class Scope : std::uint8_t { url, origin };
// "All", "Phone", "Desktop", "Tablet"; "Url", "Origin".
std::string_view form_factor_name(FormFactor f);
std::string_view scope_name(Scope s);

// Writers: one JSON object per record, members in declaration order.
void write_json(platform::JsonWriter& out, const LinkInfo& v);
void write_json(platform::JsonWriter& out, const ScriptInfo& v);
void write_json(platform::JsonWriter& out, const JavaScriptAnalysis& v);
void write_json(platform::JsonWriter& out, const JsonLdItem& v);
void write_json(platform::JsonWriter& out, const MicrodataItem& v);
void write_json(platform::JsonWriter& out, const RdfaItem& v);
void write_json(platform::JsonWriter& out, const StructuredDataAnalysis& v);
void write_json(platform::JsonWriter& out, const StylesheetInfo& v);
void write_json(platform::JsonWriter& out, const CssAnalysis& v);
void write_json(platform::JsonWriter& out, const ElementLocation& v);
void write_json(platform::JsonWriter& out, const AccessibilityViolation& v);
void write_json(platform::JsonWriter& out, const AccessibilityAnalysis& v);
void write_json(platform::JsonWriter& out, const WebVitalsMetric& v);
void write_json(platform::JsonWriter& out, const LlmAnalysis& v);

// Readers: object by member name (unknown members skipped, every known one required,
// none twice) or array by position; any other value is an invalid-type error. The
// text forms also see a member given twice, which a parsed value has already lost.
tl::expected<LinkInfo, RecordReadError> read_link_info(const nlohmann::json& v);
tl::expected<LinkInfo, RecordReadError> read_link_info(std::string_view json_text);
tl::expected<PageOutputInternalLinks, RecordReadError> read_page_output_internal_links(
    const nlohmann::json& v);
tl::expected<PageOutputInternalLinks, RecordReadError> read_page_output_internal_links(
    std::string_view json_text);

// "TitleMissing" ... "TwitterCardMissing".
std::string_view serialize_serp_issue_kind(SerpIssue kind);
// Compact array text of the names; "[]" when empty.
std::string serialize_serp_issues(const std::vector<SerpIssue>& kinds);
// One kind from JSON text: a string naming it, or {"Name":null}.
tl::expected<SerpIssue, RecordReadError> read_serp_issue_kind(std::string_view json_text);
// A stored list; one bad element fails the whole list.
tl::expected<std::vector<SerpIssue>, RecordReadError> read_serp_issues(std::string_view json_text);

}  // namespace corvane::seo_analyzer
