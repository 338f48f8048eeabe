#pragma once
// Text helpers over URLs and agent names as written (no URL parsing, no decoding).
#include <string>
#include <string_view>

namespace corvane::seo_analyzer::utils {

// The part of `url` before its first "?" or "#"; a view into the argument.
std::string_view strip_query_and_fragment(std::string_view url);

// The part of `url` before its first "#": the document a fragment link points into, which
// is what a server is asked for. A view into the argument.
std::string_view without_fragment(std::string_view url);

// Whether strip_query_and_fragment(url) ends with `suffix`, ignoring ASCII case
// (".woff2" matches "/f/A.WOFF2?v=1"). An empty suffix matches every text.
bool url_path_ends_with(std::string_view url, std::string_view suffix);

// Whether an image source as written names a vector image: a path ending in ".svg" or
// ".svgz", or a "data:image/svg+xml" URL (ASCII case ignored). Raster checks (modern
// format, srcset, responsive sizes, compression) do not apply to such images.
bool is_vector_image_source(std::string_view src);

// The robots.txt product token of a user agent: trimmed of Unicode white space, the
// leading run of ASCII letters, "-" and "_", lower-cased ("Mozilla/5.0" -> "mozilla").
std::string user_agent_product_token(std::string_view user_agent);

// The host without one leading "www." (how the crawl tells its own site's hosts apart).
std::string_view without_www(std::string_view host);

}  // namespace corvane::seo_analyzer::utils
