#include "seo_analyzer/page/metadata.hpp"

#include <array>
#include <iterator>
#include <string>

#include "platform/css_selector.hpp"
#include "platform/url.hpp"
#include "seo_analyzer/page/content.hpp"

namespace corvane::seo_analyzer::page {
namespace {

// Lower-cases a meta name for comparison with "description" and "author". ASCII folding
// gives the same verdict as Unicode lower-casing here: the only non-ASCII characters that
// lower-case to ASCII letters are the Kelvin sign (to "k") and dotted capital I (to "i"
// plus a combining dot), and neither name has a "k" or can end up with the combining dot.
std::string lower_meta_name(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::optional<std::string> first_meta_content(const platform::HtmlDocument& document, std::string_view attr,
                                              std::string_view value) {
  // The value is a fixed text of this module with no quote or backslash, so the selector
  // always compiles; a failure would be a programming error.
  const std::string text = "meta[" + std::string(attr) + "=\"" + std::string(value) + "\"]";
  auto selector = platform::Selector::compile(text);
  if (!selector) std::abort();
  auto first = document.select_first(*selector);
  if (!first) return std::nullopt;
  auto content = first->attr("content");
  if (!content) return std::nullopt;
  return std::string(trim_white_space(*content));
}

const platform::Selector& title_selector() {
  static const platform::Selector s = *platform::Selector::compile("title");
  return s;
}

std::optional<std::string> non_empty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> meta_content_by_property(const platform::HtmlDocument& document,
                                                    std::string_view property) {
  return first_meta_content(document, "property", property);
}

std::optional<std::string> meta_content_by_name(const platform::HtmlDocument& document, std::string_view name) {
  return first_meta_content(document, "name", name);
}

tl::expected<void, std::string> extract_page_metadata(PageMetadata& m, const platform::HtmlDocument& document,
                                                      std::string_view page_url) {
  // 1. Only the first title element counts, even when it is empty.
  if (auto title = document.select_first(title_selector())) {
    std::string text = element_text(*title);
    if (!text.empty()) m.title = std::move(text);
  }

  // 2.-3. One walk over the meta elements: the first description / author carrying a
  // content attribute wins, whatever the case of its name; for the Open Graph and Twitter
  // values the first element whose property / name is exactly the key counts (its content
  // or nothing), as meta[property="..."] / meta[name="..."] would find it.
  enum Key : std::size_t { site_name, og_title, og_description, og_image, published, tw_title, tw_description,
                           tw_image, tw_image_src, kKeys };
  static constexpr std::string_view kProperties[] = {"og:site_name", "og:title", "og:description", "og:image",
                                                     "article:published_time"};
  static constexpr std::string_view kNames[] = {"twitter:title", "twitter:description", "twitter:image",
                                                "twitter:image:src"};
  std::array<std::optional<platform::ElementRef>, kKeys> first;
  static const platform::Selector meta = *platform::Selector::compile("meta");
  for (const auto& el : document.select(meta)) {
    if (auto property = el.attr("property")) {
      for (std::size_t k = 0; k < std::size(kProperties); ++k)
        if (!first[k] && *property == kProperties[k]) first[k] = el;
    }
    auto name = el.attr("name");
    if (!name) continue;
    for (std::size_t k = 0; k < std::size(kNames); ++k)
      if (!first[tw_title + k] && *name == kNames[k]) first[tw_title + k] = el;
    const std::string lowered = lower_meta_name(*name);
    std::optional<std::string>* field = nullptr;
    if (lowered == "description") field = &m.description;
    else if (lowered == "author") field = &m.author;
    if (field == nullptr || field->has_value()) continue;
    if (auto content = el.attr("content")) *field = std::string(trim_white_space(*content));
  }
  const auto value = [&](Key k) -> std::optional<std::string> {
    if (!first[k]) return std::nullopt;
    auto content = first[k]->attr("content");
    if (!content) return std::nullopt;
    return std::string(trim_white_space(*content));
  };

  // The order decides fall-backs.
  if (auto v = value(site_name)) m.sitename = std::move(v);
  if (auto v = value(og_title)) {
    if (!m.title) m.title = *v;
    m.og_title = std::move(v);
  }
  if (auto v = value(og_description)) {
    if (!m.description) m.description = *v;
    m.og_description = std::move(v);
  }
  if (auto v = value(og_image)) m.og_image = std::move(v);
  if (auto v = value(published)) m.date = std::move(v);
  if (auto v = value(tw_title)) m.twitter_title = std::move(v);
  if (auto v = value(tw_description)) m.twitter_description = std::move(v);
  auto image = value(tw_image);
  if (!image) image = value(tw_image_src);
  if (image) m.twitter_image = std::move(image);

  // 4. Host as the URL standard serialises it; a URL that does not parse leaves it as is.
  if (auto url = platform::Url::parse(page_url)) {
    if (auto host = url->host()) m.hostname = std::string(*host);
    else m.hostname.reset();
  }
  return {};
}

std::optional<std::string> extract_title(std::string_view html) {
  const auto document = platform::HtmlDocument::parse(std::string(html));
  auto title = document.select_first(title_selector());
  if (!title) return std::nullopt;
  return non_empty(element_text(*title));
}

std::optional<std::string> extract_meta_description(std::string_view html) {
  const auto document = platform::HtmlDocument::parse(std::string(html));
  return non_empty(meta_content_by_name(document, "description"));
}

std::optional<std::string> extract_share_image(std::string_view html) {
  const auto document = platform::HtmlDocument::parse(std::string(html));
  if (auto og = non_empty(meta_content_by_property(document, "og:image"))) return og;
  return non_empty(meta_content_by_name(document, "twitter:image"));
}

HeadTexts extract_head_texts(std::string_view html) {
  const auto document = platform::HtmlDocument::parse(std::string(html));
  HeadTexts out;
  if (const auto title = document.select_first(title_selector())) out.title = non_empty(element_text(*title));
  out.description = non_empty(meta_content_by_name(document, "description"));
  out.share_image = non_empty(meta_content_by_property(document, "og:image"));
  if (!out.share_image) out.share_image = non_empty(meta_content_by_name(document, "twitter:image"));
  return out;
}

std::optional<std::string> extract_title(const storage::StoredPage& page) { return extract_title(page.html_content); }
std::optional<std::string> extract_meta_description(const storage::StoredPage& page) {
  return extract_meta_description(page.html_content);
}
std::optional<std::string> extract_share_image(const storage::StoredPage& page) {
  return extract_share_image(page.html_content);
}

}  // namespace corvane::seo_analyzer::page
