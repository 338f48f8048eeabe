#pragma once
// Small text helpers the analyzers share when reading elements and their attribute
// texts. Exact, byte-wise and case-sensitive.
#include <optional>
#include <string>
#include <string_view>

#include "platform/html.hpp"

namespace corvane::seo_analyzer::analyzers {

// The attribute's text as written, absent when the element has no such attribute.
inline std::optional<std::string> attr_text(const platform::ElementRef& e, std::string_view name) {
  if (const auto v = e.attr(name)) return std::string(*v);
  return std::nullopt;
}

// Whether `part` occurs anywhere in `text` (the empty part always does).
inline bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace corvane::seo_analyzer::analyzers
