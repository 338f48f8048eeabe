#include "seo_analyzer/page/resources.hpp"

#include <optional>
#include <string>
#include <utility>

#include "platform/css_selector.hpp"
#include "seo_analyzer/utils/text_places.hpp"
#include "seo_analyzer/utils/url_path.hpp"

namespace corvane::seo_analyzer::page {
namespace {

const platform::Selector& compiled(std::string_view text) {
  // The four selectors are fixed texts; they always compile.
  static const platform::Selector links = *platform::Selector::compile("a[href]");
  static const platform::Selector sheets = *platform::Selector::compile("link[rel='stylesheet']");
  static const platform::Selector scripts = *platform::Selector::compile("script[src]");
  static const platform::Selector images = *platform::Selector::compile("img[src]");
  if (text == "a") return links;
  if (text == "link") return sheets;
  if (text == "script") return scripts;
  return images;
}

void append_resolved(const PageResources& r, const platform::HtmlDocument& document, std::string_view which,
                     std::string_view attr, std::vector<std::string>& into) {
  for (const auto& el : document.select(compiled(which))) {
    auto value = el.attr(attr);
    if (!value) continue;
    into.push_back(resolve_resource_url(r, unescape_quoted(*value)));
  }
}

// A reference resolved as resolve_resource_url resolves it, with the URL it parsed to when
// that is an http(s) one: is_internal_link would parse the same URL again from its text
// (an http(s) URL reads back from its text as itself), and a page of a few hundred links
// spent a third of its resources step in those second parses.
struct Resolved {
  std::string text;
  std::optional<platform::Url> url;
};

bool is_web(const platform::Url& url) { return url.scheme() == "http" || url.scheme() == "https"; }

Resolved resolve(const PageResources& r, std::string_view value) {
  for (std::string_view prefix : {"javascript:", "mailto:", "tel:"})
    if (value.substr(0, prefix.size()) == prefix) return {std::string(value), std::nullopt};
  if (auto absolute = platform::Url::parse(value); absolute && is_web(*absolute)) {
    std::string text = absolute->href();
    return {std::move(text), std::move(*absolute)};
  }
  // Relative references resolve the way the browser resolves them, so the crawler is
  // offered the pages the site really links to ("contact" on /sale/spring is
  // /sale/contact, not /contact).
  const platform::Url& base = r.document_base ? *r.document_base : r.page_url ? *r.page_url : r.base_url;
  if (auto joined = platform::Url::parse(value, &base)) {
    std::string text = joined->href();
    if (!is_web(*joined)) return {std::move(text), std::nullopt};
    return {std::move(text), std::move(*joined)};
  }
  return {std::string(value), std::nullopt};
}

// is_internal_link of a text that parses as `url`: the site's scheme, and its host but
// for a leading "www.".
bool is_internal_url(const PageResources& r, const platform::Url& url) {
  if (url.scheme() != r.base_url.scheme()) return false;
  return utils::without_www(url.host().value_or("")) == utils::without_www(r.base_url.host().value_or(""));
}

bool is_internal(const PageResources& r, const Resolved& link) {
  return link.url ? is_internal_url(r, *link.url) : is_internal_link(r, link.text);
}

struct LinkOf {
  const std::vector<std::string>* links;
  std::string_view operator()(std::size_t at) const { return (*links)[at]; }
};
using LinksSeen = utils::TextPlaces<LinkOf>;

}  // namespace

PageResources new_page_resources(platform::Url base_url, std::optional<platform::Url> page_url) {
  return PageResources{{}, {}, {}, {}, {}, std::move(base_url), std::move(page_url), std::nullopt};
}

std::string resolve_resource_url(const PageResources& r, std::string_view value) { return resolve(r, value).text; }

bool is_internal_link(const PageResources& r, std::string_view text) {
  const auto url = platform::Url::parse(text);
  if (!url) return text.find("://") == std::string_view::npos;
  return is_internal_url(r, *url);
}

tl::expected<void, std::string> extract_resources(PageResources& r, const platform::HtmlDocument& document) {
  // The first <base> with an href sets the document's base URL (HTML's "frozen base
  // URL"), itself resolved against the page; only an http(s) result is taken.
  static const platform::Selector base_selector = *platform::Selector::compile("base[href]");
  if (!r.document_base) {
    const auto bases = document.select(base_selector);
    if (!bases.empty()) {
      const platform::Url& page = r.page_url ? *r.page_url : r.base_url;
      auto base = platform::Url::parse(unescape_quoted(*bases.front().attr("href")), &page);
      if (base && is_web(*base)) r.document_base = std::move(*base);
    }
  }
  // The links met so far, by their place in the lists (a link is looked up by its text).
  const auto anchors = document.select(compiled("a"));
  LinksSeen seen_internal(LinkOf{&r.internal_links}, r.internal_links.size() + anchors.size());
  LinksSeen seen_external(LinkOf{&r.external_links}, r.external_links.size() + anchors.size());
  for (std::size_t i = 0; i < r.internal_links.size(); ++i) seen_internal.insert(i);
  for (std::size_t i = 0; i < r.external_links.size(); ++i) seen_external.insert(i);
  for (const auto& el : anchors) {
    auto href = el.attr("href");
    if (!href) continue;
    Resolved resolved = resolve(r, unescape_quoted(*href));
    const bool internal = is_internal(r, resolved);
    std::vector<std::string>& list = internal ? r.internal_links : r.external_links;
    LinksSeen& seen = internal ? seen_internal : seen_external;
    const std::size_t hash = LinksSeen::hash(resolved.text);
    if (seen.contains(resolved.text, hash)) continue;
    list.push_back(std::move(resolved.text));
    seen.add(list.size() - 1, hash);
  }
  append_resolved(r, document, "link", "href", r.stylesheets);
  append_resolved(r, document, "script", "src", r.scripts);
  append_resolved(r, document, "img", "src", r.images);
  return {};
}

std::vector<std::string> all_page_links(const PageResources& r) {
  std::vector<std::string> out;
  out.reserve(r.internal_links.size() + r.external_links.size());
  out.insert(out.end(), r.internal_links.begin(), r.internal_links.end());
  out.insert(out.end(), r.external_links.begin(), r.external_links.end());
  return out;
}

bool is_fetchable_link(std::string_view text) {
  const auto url = platform::Url::parse(text);
  return url && is_web(*url);
}

}  // namespace corvane::seo_analyzer::page
