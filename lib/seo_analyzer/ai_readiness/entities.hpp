#pragma once
// What a page's structured data says about who wrote and published it and when, and
// the entity issues that follow: no sameAs link, and articles without author (or a
// visible byline), publisher, datePublished or dateModified. Blocks that are not valid
// JSON are skipped. Pure and stateless.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/html.hpp"
#include "seo_analyzer/issue.hpp"

namespace corvane::seo_analyzer::ai_readiness {

struct EntitySignals {
  std::vector<std::string> types;  // every "@type" found, in visit order
  bool has_author = false;
  bool has_publisher = false;
  bool has_date_published = false;
  bool has_date_modified = false;
  bool has_same_as = false;
  bool author_visible = false;  // a byline element with text
};

// The parsed JSON-LD blocks of the document, in document order; a block that does not
// parse (or nests deeper than the structured-data limit) is left out.
std::vector<nlohmann::json> json_ld_values(const platform::HtmlDocument& document);

// Adds the types and flags of one JSON value: its own "@type" first, then its members
// in ascending byte order of their names, at any depth.
void visit_entity_json(const nlohmann::json& value, EntitySignals& signals);

EntitySignals gather_entity_signals(const platform::HtmlDocument& document);

// Nothing for a page without structured-data types.
std::vector<WarningOutput> check_entities(const platform::HtmlDocument& document);
// The same with the document's json_ld_values already parsed.
std::vector<WarningOutput> check_entities(const platform::HtmlDocument& document,
                                          const std::vector<nlohmann::json>& json_ld);

}  // namespace corvane::seo_analyzer::ai_readiness
