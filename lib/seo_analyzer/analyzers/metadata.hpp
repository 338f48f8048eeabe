#pragma once
// The metadata analyzer: meta tags, title, h1 count, canonical link, Open Graph and
// Twitter Card tags, and JSON-LD or schema.org microdata items of one HTML page. One
// instance per page; `analyze` never fails and returns the issues in the order raised.
// Tested in tests/seo_analyzer/content/metadata_test.cpp.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/html.hpp"
#include "platform/url.hpp"
#include "seo_analyzer/issue.hpp"
#include "seo_analyzer/page_sections.hpp"

namespace corvane::seo_analyzer::analyzers {

struct MetaTagRecord {
  std::string name;     // trimmed, lower case
  std::string content;  // as written; empty when absent
  std::vector<WarningOutput> issues;  // without meta.missing_content
};

struct OpenGraphRecord {
  std::string og_type;
  std::map<std::string, std::string> properties;  // name without "og:" -> content
  std::vector<WarningOutput> issues;
};

struct TwitterCardRecord {
  std::string card_type;
  std::map<std::string, std::string> fields;  // name without "twitter:" -> content
  std::vector<WarningOutput> issues;
};

// One structured-data item: type, members, the issues raised for it.
using SchemaItemRecord = JsonLdItem;

struct MetadataAnalyzer {
  std::vector<MetaTagRecord> meta_tags;
  std::vector<OpenGraphRecord> open_graph;
  std::vector<TwitterCardRecord> twitter_cards;
  std::vector<SchemaItemRecord> schema_items;
  bool check_schema = true;
  bool check_open_graph = true;
  bool check_twitter_card = true;
  bool check_required_properties = true;

  // `page_url` is only the base of a relative canonical URL. The lists are not
  // cleared: a second call sees the records of the first.
  std::vector<WarningOutput> analyze(const platform::HtmlDocument& document, const platform::Url& page_url);

  // One JSON-LD value: arrays and "@graph" members followed to any depth, typed items
  // recorded in `schema_items` and checked for the required properties of their type.
  void check_schema_types(const nlohmann::json& value, std::vector<WarningOutput>& issues);
};

std::vector<WarningOutput> analyze_metadata(MetadataAnalyzer& analyzer, const platform::HtmlDocument& document,
                                            const platform::Url& page_url);

// The href of the first canonical link: emptiness, parse (absolute, else against
// `page_url`), fragment, query and scheme; appends zero to three issues.
void check_canonical_url(std::string_view href, const platform::Url& page_url,
                         std::vector<WarningOutput>& issues);

}  // namespace corvane::seo_analyzer::analyzers
