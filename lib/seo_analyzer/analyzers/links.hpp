#pragma once
// The link analyzer: every link of a page (a[href] targets, then location targets in
// onclick handlers) as a LinkInfo (resolved URL, anchor text, internal, file), with
// the issues of each link's URL and anchor text. Called directly by the page driver
// for every page, XML included; its `links` become the page's link_analysis.
// Never fails. Tested in tests/seo_analyzer/content/links_test.cpp.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/html.hpp"
#include "platform/url.hpp"
#include "seo_analyzer/issue.hpp"
#include "seo_analyzer/page_sections.hpp"
#include "seo_analyzer/utils/text_map.hpp"

namespace corvane::seo_analyzer::analyzers {

// The raw anchor texts of one URL's links on a page, as far as the inconsistent-anchor
// test needs them: the first text, and whether any later one differs from it.
struct AnchorTexts {
  std::string first;
  bool several = false;  // two or more distinct texts
};

struct LinkAnalyzer {
  std::vector<LinkInfo> links;          // of the last analysis, in discovery order
  std::optional<std::string> base_url;  // set by the first analysis
  // Resolved URL -> the anchor texts of its links on this page (a URL seen before is
  // looked up without a copy of its text).
  utils::TextMap<AnchorTexts> anchor_texts_by_url;
  bool anchor_checks_enabled = true;
};

LinkAnalyzer new_link_analyzer();

// Replaces `links`; issues link by link, URL issues before anchor issues.
std::vector<WarningOutput> analyze_links(LinkAnalyzer& analyzer, const platform::HtmlDocument& document,
                                         const platform::Url& page_url);

// The target resolved against `base_url` (kept as written when that fails), with its
// internal and file flags.
LinkInfo build_link_info(const LinkAnalyzer& analyzer, std::string_view target, std::string anchor_text);

// URL issues of one link; `raw_target` is the address as written (for default ports).
void check_link_url(const LinkAnalyzer& analyzer, const LinkInfo& link, std::string_view raw_target,
                    std::vector<WarningOutput>& issues);

// Anchor issues of one link; records its anchor text under its URL. `image_alt`, the alt
// text of an image inside the link, stands in for an empty anchor text in the
// empty-anchor test alone (the stored anchor text stays as it is).
void check_anchor_text(LinkAnalyzer& analyzer, const LinkInfo& link, std::vector<WarningOutput>& issues,
                       std::string_view image_alt = {});

}  // namespace corvane::seo_analyzer::analyzers
