#pragma once
// Page metadata: title, description, author, host name and the Open Graph and Twitter card
// values of a parsed page, in the page record's fields (absent and empty are distinct).
// Also the stricter read-only extractors reports use on stored HTML.
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/html.hpp"
#include "seo_analyzer/storage/pages.hpp"

namespace corvane::seo_analyzer::page {

struct PageMetadata {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> author;
  std::optional<std::string> hostname;
  std::optional<std::string> sitename;
  std::optional<std::string> date;
  std::optional<std::string> og_title;
  std::optional<std::string> og_description;
  std::optional<std::string> og_image;
  std::optional<std::string> twitter_title;
  std::optional<std::string> twitter_description;
  std::optional<std::string> twitter_image;
};

// The trimmed `content` of the first meta[property="..."] / meta[name="..."] element in
// document order; absent when none matches or the first match has no content attribute.
std::optional<std::string> meta_content_by_property(const platform::HtmlDocument& document,
                                                    std::string_view property);
std::optional<std::string> meta_content_by_name(const platform::HtmlDocument& document, std::string_view name);

// Sets or replaces fields of `metadata` (never clears one); `page_url` gives the host.
// Always succeeds: the error type exists for the driver's uniform step handling.
tl::expected<void, std::string> extract_page_metadata(PageMetadata& metadata,
                                                      const platform::HtmlDocument& document,
                                                      std::string_view page_url);

// Stored-HTML extractors: each parses `html` on its own and takes the first match only;
// trimmed, an empty value is absent. No Open Graph title fall-back, exact meta name match,
// share image og:image then twitter:image (no twitter:image:src).
std::optional<std::string> extract_title(std::string_view html);
std::optional<std::string> extract_meta_description(std::string_view html);
std::optional<std::string> extract_share_image(std::string_view html);
// The same over a stored page row's html_content.
std::optional<std::string> extract_title(const storage::StoredPage& page);
std::optional<std::string> extract_meta_description(const storage::StoredPage& page);
std::optional<std::string> extract_share_image(const storage::StoredPage& page);
// The three from one parse of the page's HTML, for a reader that needs them all.
struct HeadTexts {
  std::optional<std::string> title, description, share_image;
};
HeadTexts extract_head_texts(std::string_view html);

}  // namespace corvane::seo_analyzer::page
