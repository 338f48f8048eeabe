/*
 * Groups the page's preload links by href once, at construction, then answers each question by
 * climbing from the links with that href towards the given scope.
 */
#include "seo_analyzer/analyzers/preload_links.hpp"

#include "seo_analyzer/analyzers/fixed_selector.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

const platform::Selector& preload_selector() {
  static const platform::Selector kSelector = fixed_selector("link[rel='preload']");
  return kSelector;
}

// The walk is bounded by the document's nesting cap.
bool is_descendant(const platform::ElementRef& ancestor, platform::ElementRef e) {
  // Starts at the parent, so an element is not its own descendant; within() therefore compares the
  // link with the scope separately.
  while (auto parent = e.parent()) {
    if (*parent == ancestor) return true;
    e = *parent;
  }
  return false;
}

}  // namespace

PreloadLinks::PreloadLinks(const platform::HtmlDocument& document) {
  for (const auto& link : document.select(preload_selector())) {
    // Links sharing an href are all kept, since they may sit in different subtrees; a link without
    // href is left out.
    if (const auto href = link.attr("href")) by_href_[std::string(*href)].push_back(link);
  }
}

bool PreloadLinks::within(const platform::ElementRef& scope, std::string_view href, bool include_scope) const {
  const auto it = by_href_.find(std::string(href));
  if (it == by_href_.end()) return false;
  for (const auto& link : it->second) {
    if ((include_scope && link == scope) || is_descendant(scope, link)) return true;
  }
  return false;
}

}  // namespace corvane::seo_analyzer::analyzers
