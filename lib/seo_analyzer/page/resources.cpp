#include "seo_analyzer/page/resources.hpp"

#include <unordered_set>
#include <utility>

#include "platform/css_selector.hpp"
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

}  // namespace

PageResources new_page_resources(platform::Url base_url, std::optional<platform::Url> page_url) {
  return PageResources{{}, {}, {}, {}, {}, std::move(base_url), std::move(page_url), std::nullopt};
}

std::string resolve_resource_url(const PageResources& r, std::string_view value) {
  for (std::string_view prefix : {"javascript:", "mailto:", "tel:"})
    if (value.substr(0, prefix.size()) == prefix) return std::string(value);
  if (auto absolute = platform::Url::parse(value)) {
    if (absolute->scheme() == "http" || absolute->scheme() == "https") return absolute->href();
  }
  // Relative references resolve the way the browser resolves them, so the crawler is
  // offered the pages the site really links to ("contact" on /sale/spring is
  // /sale/contact, not /contact).
  const platform::Url& base = r.document_base ? *r.document_base : r.page_url ? *r.page_url : r.base_url;
  if (auto joined = platform::Url::parse(value, &base)) return joined->href();
  return std::string(value);
}

bool is_internal_link(const PageResources& r, std::string_view text) {
  auto url = platform::Url::parse(text);
  if (!url) return text.find("://") == std::string_view::npos;
  if (url->scheme() != r.base_url.scheme()) return false;
  const std::string_view host = url->host().value_or("");
  const std::string_view base_host = r.base_url.host().value_or("");
  return utils::without_www(host) == utils::without_www(base_host);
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
      if (base && (base->scheme() == "http" || base->scheme() == "https")) r.document_base = std::move(*base);
    }
  }
  std::unordered_set<std::string> seen_internal(r.internal_links.begin(), r.internal_links.end());
  std::unordered_set<std::string> seen_external(r.external_links.begin(), r.external_links.end());
  for (const auto& el : document.select(compiled("a"))) {
    auto href = el.attr("href");
    if (!href) continue;
    std::string resolved = resolve_resource_url(r, unescape_quoted(*href));
    if (is_internal_link(r, resolved)) {
      if (seen_internal.insert(resolved).second) r.internal_links.push_back(std::move(resolved));
    } else if (seen_external.insert(resolved).second) {
      r.external_links.push_back(std::move(resolved));
    }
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
  auto url = platform::Url::parse(text);
  return url && (url->scheme() == "http" || url->scheme() == "https");
}

}  // namespace corvane::seo_analyzer::page
