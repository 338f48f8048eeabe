#pragma once
// The page's link[rel='preload'] elements indexed by their href as written, for the
// per-resource "is this URL preloaded within that subtree" tests of the JavaScript and
// performance analyzers: one lookup and a walk up from the few links with that href,
// instead of a subtree search per resource. Values are compared directly; no selector
// text is built from page content.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/html.hpp"

namespace corvane::seo_analyzer::analyzers {

class PreloadLinks {
 public:
  explicit PreloadLinks(const platform::HtmlDocument& document);

  // A preload link whose href equals `href` exactly is a descendant of `scope` (or
  // `scope` itself when `include_scope`).
  bool within(const platform::ElementRef& scope, std::string_view href, bool include_scope) const;

 private:
  std::unordered_map<std::string, std::vector<platform::ElementRef>> by_href_;
};

}  // namespace corvane::seo_analyzer::analyzers
