#pragma once
// The message catalogue: dotted keys to user-facing texts in the built-in locales
// "en", "es" and "zh-CN", named {placeholders}, and help links to the documentation
// site. One process-wide instance; any use before start-up sets one creates it for "en".
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace corvane::seo_analyzer {

// Ordered (name, value) parameters; numbers are passed as decimal text.
using MessageParams = std::vector<std::pair<std::string, std::string>>;

// Makes the process-wide catalogue for `locale`, replacing any earlier one. On error
// (an unknown locale, a built-in document that does not load) the earlier one stays.
tl::expected<void, std::string> init_i18n(std::string_view locale);

// The key's text in the process-wide catalogue's locale; the key itself when missing.
std::string translate(std::string_view key);

// translate(key), then every "{name}" replaced by its value, parameter by parameter.
std::string translate_with_params(std::string_view key, const MessageParams& params);

// The documentation URL of an issue key, when the help-link table has one.
std::optional<std::string> docs_link_for_key(std::string_view key);

// The locale of the process-wide catalogue, if one exists.
std::optional<std::string> current_locale();

}  // namespace corvane::seo_analyzer
