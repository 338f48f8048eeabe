#pragma once
// Reading sitemaps: the "loc" entries of a sitemap index or URL set, whether an entry
// names another sitemap, the base domain a sitemap crawl gets, and how an entry joins
// the URL queue. Both crawler kinds share these; their intakes live in
// request_crawler and browser_crawler, the dispatch by kind in factory.
//
// Limits of our own (the sitemap protocol's): a sitemap body is read up to 50 MiB and
// gives at most 50,000 entries; one crawl fetches at most 1,000 sitemap files. Past a
// limit the intake logs it and goes on with what it has.
// Tested in tests/seo_analyzer/crawler/sitemap/.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/xml.hpp"
#include "seo_analyzer/crawler/request_crawler.hpp"
#include "seo_analyzer/crawler/crawler_state/state.hpp"

namespace corvane::seo_analyzer::crawler {

inline constexpr std::size_t kMaxSitemapBytes = kMaxSitemapBodyBytes;
inline constexpr std::size_t kMaxSitemapLocs = 50'000;
inline constexpr std::size_t kMaxSitemapFiles = 1'000;
struct SitemapLimits {
  std::size_t max_bytes = kMaxSitemapBytes;  // of one body
  std::size_t max_locs = kMaxSitemapLocs;    // of one sitemap
  std::size_t max_files = kMaxSitemapFiles;  // of one crawl
};
inline constexpr std::string_view kSitemapTarget = "corvane_lib::seo_analyzer::crawler::sitemap";

// The text of every un-prefixed "loc" element in document order: text and CDATA inside
// it (child elements' text included), character references and the five predefined
// entities resolved, other references kept as written, Unicode white space trimmed,
// empty ones dropped. A reader error fails the whole document. Reading stops after
// `max_locs` entries; `capped` (when given) then becomes true.
tl::expected<std::vector<std::string>, platform::XmlError> parse_sitemap_locs(std::string_view xml,
                                                                            std::size_t max_locs = kMaxSitemapLocs,
                                                                            bool* capped = nullptr);

// Why a body that parsed is no sitemap: its first element is neither "urlset" nor
// "sitemapindex" (a namespace prefix allowed), or it has no element. None for a sitemap.
std::optional<std::string> not_a_sitemap_reason(std::string_view xml);

// True when the entry's path (of the whole text, when it is no absolute URL), fully
// lower-cased, ends with ".xml".
bool is_nested_sitemap(std::string_view entry);

// The host as the URL parser writes it, plus ":port" for a non-default port; none when
// the text is no absolute URL with a host.
std::optional<std::string> host_with_port(std::string_view url);

// Appends the entry at the back of the queue unless it is in the visited set; true when
// appended. Nothing else is checked (host, page limit, duplicates in the queue).
bool offer_sitemap_entry(const CrawlerState& state, const std::string& entry);

// The status as "404 Not Found" ("<unknown status code>" for a code without a phrase).
std::string status_display(int status);

}  // namespace corvane::seo_analyzer::crawler
