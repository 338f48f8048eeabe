#pragma once
// Pre-scan used by HtmlDocument::parse: estimates the open-element stack of HTML
// tree construction without building a tree, so that pathological nesting can be
// cut off before tree construction spends quadratic time on it. Internal to the html module.
#include <cstddef>
#include <string_view>

namespace corvane::platform::html_detail {

// Offset of the first token at which the estimated number of open elements would
// exceed `max_open`, or `source.size()` when it never does.
std::size_t depth_cut_offset(std::string_view source, std::size_t max_open);

}  // namespace corvane::platform::html_detail
