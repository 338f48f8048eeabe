/*
 * Prepares the process-wide logger and message catalogue before a crawl, treating their failures
 * differently. A logger that cannot be installed ends the set-up with an error for the caller. A
 * catalogue that cannot be loaded is only reported, and the command goes on.
 */
#include "cli/setup.hpp"

#include <fmt/format.h>

#include "seo_analyzer/i18n.hpp"
#include "seo_analyzer/log.hpp"

namespace corvane::cli {

namespace sa = corvane::seo_analyzer;

namespace {
constexpr std::string_view kTarget = "corvane";
}

tl::expected<void, std::string> init_crawl_logging(const std::optional<std::string>& log_file) {
  if (log_file) {
    if (auto installed = sa::install_file_logger(*log_file); !installed) {
      return tl::make_unexpected(installed.error());
    }
    // Set before the first record, so that the info line below does not depend on the level in
    // force earlier.
    sa::set_max_log_level(sa::LogLevel::info);
    sa::log_record(sa::LogLevel::info, kTarget, fmt::format("Logging to file: {}", *log_file));
    return {};
  }
  if (auto installed = sa::install_terminal_logger(); !installed) {
    return tl::make_unexpected(installed.error());
  }
  sa::set_max_log_level(sa::LogLevel::info);
  sa::log_record(sa::LogLevel::info, kTarget, "Logging to standard output");
  return {};
}

void init_i18n_with_fallback(const std::string& locale) {
  if (auto made = sa::init_i18n(locale); !made) {
    sa::print_setup_line(sa::LogLevel::error,
                         fmt::format("Failed to initialize i18n system with locale '{}': {}", locale, made.error()));
    // A failed request for "en" itself also comes here, so "en" is then tried twice.
    if (auto fallback = sa::init_i18n("en"); !fallback) {
      sa::print_setup_line(sa::LogLevel::error,
                           fmt::format("Failed to initialize i18n system with fallback locale 'en': {}", fallback.error()));
    } else {
      sa::print_setup_line(sa::LogLevel::info, "Initialized i18n system with fallback locale 'en'.");
    }
  }
  // Reached even when both attempts failed.
  sa::log_info_with("log.init_i18n", {{"locale", locale}});
}

}  // namespace corvane::cli
