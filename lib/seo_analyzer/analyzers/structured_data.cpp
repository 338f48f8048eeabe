/*
 * Collects a page's JSON-LD, microdata and RDFa items on the analyzer and returns the issues found
 * on the way. JSON-LD runs first: check_json_ld_value and check_json_ld_item call each other to
 * open arrays and @graph containers until single items are left. The microdata and RDFa passes
 * follow if switched on and draw on one MarkupBudget, so what the first takes is gone for the
 * second. All three formats look up missing names in the same required table through check_names.
 * Issues of a stored item are kept both in its record and in the returned list.
 */
#include "seo_analyzer/analyzers/structured_data.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json.hpp"
#include "seo_analyzer/analyzers/fixed_selector.hpp"
#include "seo_analyzer/analyzers/lookup_sets.hpp"
#include "seo_analyzer/utils/unescape_quoted.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

using platform::ElementRef;
using platform::HtmlDocument;
using platform::Selector;

// A row lists its names from the front of `names`; the places behind them stay empty views.
// `count` is kept by hand and must equal the number listed: a larger one would report an empty
// property name, a smaller one would leave names unchecked.
struct PropertyRow {
  std::string_view type;
  std::array<std::string_view, 6> names;
  std::size_t count;
};

constexpr std::array<PropertyRow, 10> kRequiredProperties = {{
    {"Product", {"name"}, 1},
    {"Article", {"headline"}, 1},
    {"Recipe", {"name", "image"}, 2},
    {"Event", {"name", "startDate", "location"}, 3},
    {"Organization", {"name"}, 1},
    {"Person", {"name"}, 1},
    {"LocalBusiness", {"name", "address"}, 2},
    {"Review", {"itemReviewed", "reviewRating", "author"}, 3},
    {"BreadcrumbList", {"itemListElement"}, 1},
    {"FAQPage", {"mainEntity"}, 1},
}};

// Read for JSON-LD items only. BreadcrumbList and FAQPage have required names but no row here, so
// they get no recommendations.
constexpr std::array<PropertyRow, 8> kRecommendedProperties = {{
    {"Product", {"image", "description", "offers", "brand", "review", "aggregateRating"}, 6},
    {"Article", {"author", "datePublished", "dateModified", "image"}, 4},
    {"Recipe", {"recipeIngredient", "recipeInstructions", "cookTime", "prepTime", "recipeYield"}, 5},
    {"Event", {"endDate", "performer", "offers", "description"}, 4},
    {"Organization", {"logo", "url", "sameAs"}, 3},
    {"Person", {"url", "image", "jobTitle"}, 3},
    {"LocalBusiness", {"telephone", "openingHours", "priceRange", "geo"}, 4},
    {"Review", {"datePublished", "reviewBody", "publisher"}, 3},
}};

template <std::size_t N>
const PropertyRow* row_for(const std::array<PropertyRow, N>& table, std::string_view type) {
  for (const auto& row : table) {
    if (row.type == type) return &row;
  }
  return nullptr;
}

// Raises `key` for each name of the type's row, in table order, that `has` denies.
template <std::size_t N, class Has>
void check_names(const std::array<PropertyRow, N>& table, std::string_view key, const std::string& type,
                 const Has& has, std::vector<WarningOutput>& issues) {
  const PropertyRow* row = row_for(table, type);
  // A type without a row passes with no issue; the match is by exact spelling, case included.
  if (!row) return;
  // For a Recipe holding only "name" the required row has count 2: "name" is skipped and one issue
  // is raised for "image".
  for (std::size_t i = 0; i < row->count; ++i) {
    if (has(row->names[i])) continue;
    issues.push_back(new_issue_with_params(key, {{"prop", std::string(row->names[i])}, {"type", type}}));
  }
}

struct Selectors {
  Selector json_ld = fixed_selector("script[type='application/ld+json']");
  Selector itemscope = fixed_selector("[itemscope]");
  Selector itemprop = fixed_selector("[itemprop]");
  Selector nested_scope = fixed_selector("[itemscope][itemprop]");
  Selector typeof_ = fixed_selector("[typeof]");
  Selector property = fixed_selector("[property]");
};

const Selectors& selectors() {
  static const Selectors kSelectors;
  return kSelectors;
}

// Counts what the markup passes have recorded against the two caps.
class MarkupBudget {
 public:
  bool exhausted() const { return exhausted_; }
  // Takes one item; false (and exhausted from then on) when the item cap is reached.
  bool take_item() {
    if (exhausted_ || items_ >= kMaxMarkupItems) {
      exhausted_ = true;
      return false;
    }
    ++items_;
    return true;
  }
  // Takes the bytes of one property value; false when they no longer fit.
  bool take_text(std::size_t bytes) {
    // text_bytes_ never passes the cap, so the subtraction cannot wrap, whereas adding `bytes`
    // first could overflow. One value that does not fit closes the budget for good: later values
    // and items are refused, however small.
    if (exhausted_ || bytes > kMaxMarkupTextBytes - text_bytes_) {
      exhausted_ = true;
      return false;
    }
    text_bytes_ += bytes;
    return true;
  }

 private:
  std::size_t items_ = 0;
  std::size_t text_bytes_ = 0;
  bool exhausted_ = false;
};

// The type after the last "/" of a schema.org vocabulary URL ("https://schema.org/Product").
std::string type_after_last_slash(std::string_view text) {
  const auto slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

std::string microdata_value(const ElementRef& e) {
  // The tag decides where the value sits. If the chosen attribute is missing, the value is an
  // empty string, not the element's text, and the property still counts as present in the required
  // check.
  const std::string_view name = e.tag_name();
  if (name == "a" || name == "link") return utils::unescape_quoted(e.attr("href").value_or(""));
  if (name == "img") return utils::unescape_quoted(e.attr("src").value_or(""));
  if (name == "meta") return std::string(e.attr("content").value_or(""));
  if (name == "time") return std::string(e.attr("datetime").value_or(""));
  return e.text();
}

MicrodataItem extract_item(const ElementRef& element, MarkupBudget& budget) {
  const auto& sel = selectors();
  MicrodataItem item;
  // The select reaches into nested scopes too, so an inner scope's properties also land on the
  // outer item. A repeated name keeps its last value.
  for (const auto& prop : element.select(sel.itemprop)) {
    std::string value = microdata_value(prop);
    if (!budget.take_text(value.size())) break;
    item.properties.insert_or_assign(std::string(prop.attr("itemprop").value_or("")), std::move(value));
  }
  for (const auto& nested : element.select(sel.nested_scope)) {
    // The item is taken before the recursion, so the budget bounds the whole tree. With scope A
    // holding B and B holding C, A lists both B and C, and B lists C again: three items taken for
    // two nested elements.
    if (!budget.take_item()) break;
    item.nested_items.push_back(extract_item(nested, budget));
  }
  return item;
}

std::vector<WarningOutput> microdata_pass(StructuredDataAnalyzer& analyzer, const HtmlDocument& document,
                                          MarkupBudget& budget) {
  std::vector<WarningOutput> out;
  for (const auto& scope : document.select(selectors().itemscope)) {
    const auto itemtype = scope.attr("itemtype");
    // A scope without itemtype is passed over before the budget is touched; it can still appear
    // among the nested items of an enclosing scope.
    if (!itemtype) continue;
    if (!budget.take_item()) break;
    MicrodataItem item = extract_item(scope, budget);
    // Only the required names, whatever check_required_properties says.
    if (itemtype->find("schema.org") != std::string_view::npos) {
      check_names(kRequiredProperties, "structured_data.missing_required_property", type_after_last_slash(*itemtype),
                  [&](std::string_view n) { return item.properties.contains(std::string(n)); }, item.issues);
      out.insert(out.end(), item.issues.begin(), item.issues.end());
    }
    analyzer.microdata_items.push_back(std::move(item));
  }
  return out;
}

std::vector<WarningOutput> rdfa_pass(StructuredDataAnalyzer& analyzer, const HtmlDocument& document,
                                     MarkupBudget& budget) {
  const auto& sel = selectors();
  std::vector<WarningOutput> out;
  for (const auto& element : document.select(sel.typeof_)) {
    if (!budget.take_item()) break;
    RdfaItem item;
    // Nested typeof elements are no boundary: their properties count here too.
    for (const auto& prop : element.select(sel.property)) {
      // A content attribute wins over the element's text, even when it is empty.
      const auto content = prop.attr("content");
      std::string value = content ? std::string(*content) : prop.text();
      if (!budget.take_text(value.size())) break;
      item.properties.insert_or_assign(std::string(prop.attr("property").value_or("")), std::move(value));
    }
    // The selector matched on [typeof], so the attribute is there to dereference. An item whose
    // typeof lacks the text "schema.org" is recorded without a check.
    const std::string_view type_of = *element.attr("typeof");
    if (type_of.find("schema.org") != std::string_view::npos) {
      check_names(kRequiredProperties, "structured_data.missing_required_property", type_after_last_slash(type_of),
                  [&](std::string_view n) { return item.properties.contains(std::string(n)); }, item.issues);
      out.insert(out.end(), item.issues.begin(), item.issues.end());
    }
    analyzer.rdfa_items.push_back(std::move(item));
  }
  return out;
}

}  // namespace

StructuredDataAnalyzer new_structured_data_analyzer() { return StructuredDataAnalyzer{}; }

void check_json_ld_value(StructuredDataAnalyzer& analyzer, const nlohmann::json& value,
                         std::vector<WarningOutput>& issues) {
  // An empty array yields neither item nor issue. Elements go straight to check_json_ld_item, so
  // an array or number inside an array is reported as an item without type, not as a wrong kind of
  // value.
  if (value.is_array()) {
    for (const auto& element : value) check_json_ld_item(analyzer, element, issues);
  } else if (value.is_object()) {
    check_json_ld_item(analyzer, value, issues);
  } else {
    issues.push_back(new_issue("structured_data.json_ld_not_an_object_or_array"));
  }
}

void check_json_ld_item(StructuredDataAnalyzer& analyzer, const nlohmann::json& value,
                        std::vector<WarningOutput>& issues) {
  if (value.is_object()) {
    // A graph container stands for its members; its own members, @type too, are ignored.
    if (const auto graph = value.find("@graph"); graph != value.end()) {
      check_json_ld_value(analyzer, *graph, issues);
      return;
    }
  }
  std::optional<std::string> type;
  if (value.is_object()) {
    if (const auto t = value.find("@type"); t != value.end()) {
      if (t->is_string()) {
        type = t->get<std::string>();
      } else if (t->is_array()) {
        // The first string in the list becomes the type and the rest are not looked at:
        // ["Product", "Thing"] is checked as Product.
        for (const auto& candidate : *t) {
          if (candidate.is_string()) {
            type = candidate.get<std::string>();
            break;
          }
        }
      }
    }
  }
  if (!type) {
    issues.push_back(new_issue("structured_data.json_ld_item_missing_type"));
    return;
  }

  SchemaItemRecord item;
  item.schema_type = *type;
  for (const auto& [name, member] : value.items()) {
    // Names with a leading "@" are JSON-LD keywords and stay out of the properties. The empty test
    // comes first because front() needs at least one character.
    if (name.empty() || name.front() != '@') item.properties.emplace(name, member);
  }
  const auto has = [&](std::string_view n) { return item.properties.contains(std::string(n)); };
  if (analyzer.check_required_properties) {
    check_names(kRequiredProperties, "structured_data.missing_required_property", *type, has, item.issues);
    check_names(kRecommendedProperties, "structured_data.missing_recommended_property", *type, has, item.issues);
  }
  if (analyzer.check_deprecated_properties) {
    for (const auto& [name, member] : item.properties) {
      if (is_member(kDeprecatedSchemaTerms, name)) {
        item.issues.push_back(new_issue_with_params("structured_data.deprecated_property_usage", {{"prop", name}}));
      }
    }
  }
  // The copy must come before the move, after which the contents of `item` can no longer be relied
  // on.
  issues.insert(issues.end(), item.issues.begin(), item.issues.end());
  analyzer.json_ld_items.push_back(std::move(item));
}

MicrodataItem extract_microdata_item(const ElementRef& element) {
  // Each call gets a fresh budget, so calls do not share the caps. The outer element itself is not
  // counted, only its nested scopes and the text.
  MarkupBudget budget;
  return extract_item(element, budget);
}

std::vector<WarningOutput> analyze_structured_data(StructuredDataAnalyzer& analyzer, const HtmlDocument& document) {
  std::vector<WarningOutput> out;
  // The three lists are appended to and not cleared, so a second run on the same analyzer would
  // add to the records of the first.
  for (const auto& script : document.select(selectors().json_ld)) {
    // The text as written: no trimming, no unescaping, one JSON document.
    const std::string text = script.text();
    auto parsed = platform::parse_json(text, std::size_t{64} << 20, kMaxJsonLdDepth);
    if (!parsed) {
      // A script that does not parse costs one issue; the scripts after it are still read.
      out.push_back(new_issue_with_params("structured_data.invalid_json_ld", {{"error", parsed.error().display()}}));
      continue;
    }
    check_json_ld_value(analyzer, *parsed, out);
  }
  MarkupBudget budget;
  if (analyzer.check_microdata) {
    append_issues(out, microdata_pass(analyzer, document, budget));
  }
  if (analyzer.check_rdfa) {
    append_issues(out, rdfa_pass(analyzer, document, budget));
  }
  return out;
}

StructuredDataAnalysis collect_structured_data_output(const StructuredDataAnalyzer& analyzer) {
  return StructuredDataAnalysis{analyzer.json_ld_items, analyzer.microdata_items, analyzer.rdfa_items};
}

}  // namespace corvane::seo_analyzer::analyzers
