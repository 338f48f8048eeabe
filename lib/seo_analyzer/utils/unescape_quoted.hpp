#pragma once
// Clean-up of attribute values and URL texts taken from escaped markup (JSON strings
// pasted into HTML, `\"https:\/\/...\"`) before they are parsed or compared.
#include <string>
#include <string_view>

namespace corvane::seo_analyzer::utils {

// Every backslash removed, then every leading and trailing double quote stripped (as
// many as stand at either end).
std::string unescape_quoted(std::string_view text);

}  // namespace corvane::seo_analyzer::utils
