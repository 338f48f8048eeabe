#pragma once
// The markdown inline-link pattern with which the llms.txt reader finds links:
// "[text](target optional-title)". Group 1 is the link text (possibly empty), group 2
// the target (at least one character, no ")" and no white space). Unanchored, so a
// line with several links gives several matches.
#include "platform/regex.hpp"

namespace corvane::seo_analyzer::analyzers {

// Compiled on first use; shared read-only by every thread.
const platform::Regex& llms_link_pattern();

}  // namespace corvane::seo_analyzer::analyzers
