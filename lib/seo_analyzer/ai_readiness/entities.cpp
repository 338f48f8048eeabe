/*
 * Parses a page's JSON-LD blocks and folds them into one set of signals, from which the entity
 * issues are decided. Parsing is separate from the checks, so a caller can parse once and hand the
 * same values to several of them. The walk over the JSON merges all blocks, and the HTML itself is
 * searched only for a byline.
 */
#include "seo_analyzer/ai_readiness/entities.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/json.hpp"
#include "platform/unicode.hpp"
#include "seo_analyzer/analyzers/fixed_selector.hpp"
#include "seo_analyzer/analyzers/structured_data.hpp"

namespace corvane::seo_analyzer::ai_readiness {
namespace {

struct Selectors {
  platform::Selector json_ld = analyzers::fixed_selector(R"(script[type="application/ld+json"])");
  platform::Selector byline = analyzers::fixed_selector(
      R"([rel="author"], [itemprop="author"], .author, .byline, .post-author, address)");
};

// Built on the first call and then shared, so the selectors are not set up again for each page.
const Selectors& selectors() {
  static const Selectors s;
  return s;
}

constexpr std::array<std::string_view, 6> kArticleTypes = {"Article",   "NewsArticle",      "BlogPosting",
                                                           "TechArticle", "ScholarlyArticle", "Report"};

// Decides whether a member counts as filled in. Null, a blank string, {} and [] do not, while
// false and 0 do. Only the outer level is looked at, so [""] counts as present.
bool is_present(const nlohmann::json& v) {
  if (v.is_string()) return !platform::trim_white_space(v.get_ref<const std::string&>()).empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return v.is_boolean() || v.is_number();
}

}  // namespace

std::vector<nlohmann::json> json_ld_values(const platform::HtmlDocument& document) {
  std::vector<nlohmann::json> values;
  for (const auto& script : document.select(selectors().json_ld)) {
    // A script's text is its content as served; the walks below recurse, so blocks
    // nested past the structured-data limit count as unreadable.
    const std::string text = script.text();
    // The depth is measured on the text before a tree is built. A block exactly at the limit is
    // still accepted.
    if (platform::json_nesting_depth(text, analyzers::kMaxJsonLdDepth) > analyzers::kMaxJsonLdDepth) continue;
    if (auto parsed = platform::parse_json(text)) values.push_back(std::move(*parsed));
  }
  return values;
}

// Flags are only ever set, never cleared, so one EntitySignals can collect several values in turn.
// An author found in one block therefore also serves an article described in another.
void visit_entity_json(const nlohmann::json& value, EntitySignals& signals) {
  if (value.is_array()) {
    for (const auto& element : value) visit_entity_json(element, signals);
    return;
  }
  if (!value.is_object()) return;
  if (const auto type = value.find("@type"); type != value.end()) {
    if (type->is_string()) {
      signals.types.push_back(type->get<std::string>());
    } else if (type->is_array()) {
      for (const auto& t : *type)
        if (t.is_string()) signals.types.push_back(t.get<std::string>());
    }
  }
  // nlohmann::json keeps object members sorted by name.
  for (const auto& [name, member] : value.items()) {
    if (is_present(member)) {
      if (name == "author") signals.has_author = true;
      else if (name == "publisher") signals.has_publisher = true;
      else if (name == "datePublished") signals.has_date_published = true;
      else if (name == "dateModified") signals.has_date_modified = true;
      else if (name == "sameAs") signals.has_same_as = true;
    }
    // Members that are not present are visited too, at no cost, since scalars and empty containers
    // return at once. The strings under "@type" are not recorded twice, because a bare string adds
    // nothing.
    visit_entity_json(member, signals);
  }
}

namespace {

// One matching element with text is enough; an empty author element does not end the search.
bool has_visible_byline(const platform::HtmlDocument& document) {
  for (const auto& element : document.select(selectors().byline)) {
    if (!platform::trim_white_space(element.text()).empty()) return true;
  }
  return false;
}

}  // namespace

EntitySignals gather_entity_signals(const platform::HtmlDocument& document) {
  EntitySignals signals;
  for (const auto& value : json_ld_values(document)) visit_entity_json(value, signals);
  signals.author_visible = has_visible_byline(document);
  return signals;
}

std::vector<WarningOutput> check_entities(const platform::HtmlDocument& document) {
  return check_entities(document, json_ld_values(document));
}

std::vector<WarningOutput> check_entities(const platform::HtmlDocument& document,
                                          const std::vector<nlohmann::json>& json_ld) {
  EntitySignals s;
  for (const auto& value : json_ld) visit_entity_json(value, s);
  std::vector<WarningOutput> issues;
  // Without a type there is nothing to judge, so even a missing sameAs goes unreported.
  if (s.types.empty()) return issues;
  if (!s.has_same_as) issues.push_back(new_issue("ai_readiness.no_same_as"));
  const bool article = std::any_of(s.types.begin(), s.types.end(), [](const std::string& t) {
    return std::find(kArticleTypes.begin(), kArticleTypes.end(), t) != kArticleTypes.end();
  });
  if (!article) return issues;
  // For a WebPage whose mainEntity is an Article without author, the types are WebPage, Article
  // and the issue names WebPage.
  if (!s.has_author) {
    // The first type of the page, which need not be the article type.
    issues.push_back(new_issue_with_params("ai_readiness.article_without_author", {{"type", s.types.front()}}));
  } else if (!has_visible_byline(document)) {  // looked for only when it decides an issue
    issues.push_back(new_issue("ai_readiness.author_not_visible"));
  }
  if (!s.has_publisher) issues.push_back(new_issue("ai_readiness.article_without_publisher"));
  if (!s.has_date_published) issues.push_back(new_issue("ai_readiness.article_without_date"));
  if (!s.has_date_modified) issues.push_back(new_issue("ai_readiness.article_without_modified_date"));
  return issues;
}

}  // namespace corvane::seo_analyzer::ai_readiness
