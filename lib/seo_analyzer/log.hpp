#pragma once
// Keyed logging front end: user-facing log lines are catalogue keys with named
// parameters, translated and emitted under the target "corvane_lib::seo_analyzer::log".
// Developer lines are plain English under their module's own target.
#include <string_view>

#include "seo_analyzer/i18n.hpp"

namespace corvane::seo_analyzer {

void log_info_with(std::string_view key, const MessageParams& params);
void log_warn_with(std::string_view key, const MessageParams& params);
void log_error_with(std::string_view key, const MessageParams& params);
void log_info(std::string_view key);
void log_warn(std::string_view key);

// Developer lines: `target` is the caller's module path, such as
// "corvane_lib::seo_analyzer::storage::db".
void log_debug(std::string_view target, std::string_view text);
void log_trace(std::string_view target, std::string_view text);
void log_dev_warn(std::string_view target, std::string_view text);
void log_dev_error(std::string_view target, std::string_view text);

}  // namespace corvane::seo_analyzer
