#pragma once
// Structured data analyzer: records the JSON-LD, microdata and RDFa items of a page
// with their properties, and reports items that do not parse, lack a type, lack the
// properties their schema.org type requires or recommends, or use deprecated
// properties. Called by the page driver directly (not registered), for HTML and XML
// pages alike; one fresh analyzer per page; never fails.
#include <cstddef>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/html.hpp"
#include "seo_analyzer/issue.hpp"
#include "seo_analyzer/page_sections.hpp"

namespace corvane::seo_analyzer::analyzers {

// One structured-data item: type, members, the issues raised for it.
using SchemaItemRecord = JsonLdItem;

struct StructuredDataAnalyzer {
  std::vector<SchemaItemRecord> json_ld_items;  // typed JSON-LD items in the order found
  std::vector<MicrodataItem> microdata_items;   // itemscope elements with an itemtype
  std::vector<RdfaItem> rdfa_items;             // typeof elements
  bool check_required_properties = true;        // JSON-LD required and recommended checks
  bool check_deprecated_properties = true;      // JSON-LD deprecated-property check
  bool check_microdata = true;
  bool check_rdfa = true;
};

// Markup items (microdata, nested ones included, and RDFa) recorded per page at most,
// and the bytes of their property values at most. Every nested microdata scope is
// listed under each of its enclosing scopes and every typeof element takes the
// properties of its whole subtree, so deep nesting would otherwise grow the record
// exponentially (microdata) or quadratically (RDFa). Items past a cap are not recorded.
inline constexpr std::size_t kMaxMarkupItems = 2000;
inline constexpr std::size_t kMaxMarkupTextBytes = 8u << 20;
// JSON-LD nested deeper than this is reported as invalid: copying and writing parsed
// values recurses once per level.
inline constexpr std::size_t kMaxJsonLdDepth = 256;

StructuredDataAnalyzer new_structured_data_analyzer();

// Issues of the JSON-LD, microdata and RDFa passes, in that order; fills the three lists.
std::vector<WarningOutput> analyze_structured_data(StructuredDataAnalyzer& analyzer,
                                                   const platform::HtmlDocument& document);

// The `structured_data_analysis` section: copies of the three lists.
StructuredDataAnalysis collect_structured_data_output(const StructuredDataAnalyzer& analyzer);

// The JSON-LD walk: an array's elements or an object are checked as items, anything
// else is reported; typed items are appended to json_ld_items, issues to `issues`.
void check_json_ld_value(StructuredDataAnalyzer& analyzer, const nlohmann::json& value,
                         std::vector<WarningOutput>& issues);
void check_json_ld_item(StructuredDataAnalyzer& analyzer, const nlohmann::json& value,
                        std::vector<WarningOutput>& issues);

// The itemprop values below `element` and its nested scopes (issues left empty),
// within the caps above.
MicrodataItem extract_microdata_item(const platform::ElementRef& element);

}  // namespace corvane::seo_analyzer::analyzers
