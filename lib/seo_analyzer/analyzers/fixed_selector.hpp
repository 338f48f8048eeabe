#pragma once
// The analyzers' own selector texts, compiled once: a text that does not compile is a
// programming error, reported on standard error before the process aborts.
#include <string_view>

#include "platform/css_selector.hpp"

namespace corvane::seo_analyzer::analyzers {

platform::Selector fixed_selector(std::string_view text);

}  // namespace corvane::seo_analyzer::analyzers
