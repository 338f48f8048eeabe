#pragma once
// The page's links (internal and external, first occurrence order, no repeats) and its
// stylesheet, script and image addresses (document order, repeats kept). References are
// resolved as a browser resolves them: against the page's <base href> when it has an
// http(s) one, else against the page's own URL (the site address when that is unknown).
// Internal or external is decided against the crawl's site address.
//
// Link lists keep what the page wrote, so a "javascript:", "mailto:" or "tel:" href and a
// value that resolves to no URL are stored as they are. Such texts must never be fetched or
// offered as clickable links: page_links hands the crawl loop only is_fetchable_link texts.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/html.hpp"
#include "platform/url.hpp"
#include "seo_analyzer/utils/unescape_quoted.hpp"

namespace corvane::seo_analyzer::page {

struct PageResources {
  std::vector<std::string> internal_links;
  std::vector<std::string> external_links;
  std::vector<std::string> stylesheets;
  std::vector<std::string> scripts;
  std::vector<std::string> images;
  platform::Url base_url;                 // the site address: scheme, "://", base domain
  std::optional<platform::Url> page_url;  // the page's own address, when it parses
  std::optional<platform::Url> document_base;  // set by extract_resources from <base href>
};

PageResources new_page_resources(platform::Url base_url, std::optional<platform::Url> page_url = std::nullopt);

// Appends to the five lists; a repeated call adds no repeated link. Always succeeds.
tl::expected<void, std::string> extract_resources(PageResources& resources, const platform::HtmlDocument& document);

// "javascript:", "mailto:", "tel:" values unchanged; an absolute http(s) URL normalised;
// anything else joined with the document base (see above); a value that parses neither
// way unchanged.
std::string resolve_resource_url(const PageResources& resources, std::string_view value);

// Same scheme as base_url and the same host after dropping one leading "www." from each;
// a text that is no URL is internal unless it contains "://".
bool is_internal_link(const PageResources& resources, std::string_view text);

// internal_links then external_links, as stored.
std::vector<std::string> all_page_links(const PageResources& resources);

// True when `text` is an absolute http or https URL: the only links that may be fetched,
// enqueued or rendered as a clickable target.
bool is_fetchable_link(std::string_view text);

// Every backslash removed, then every double quote at either end stripped: the one in
// utils, under the name this module's callers use.
using utils::unescape_quoted;

}  // namespace corvane::seo_analyzer::page
