#pragma once
// Per-command set-up: the crawl command's logger and the message catalogue.
#include <optional>
#include <string>

#include <tl/expected.hpp>

namespace corvane::cli {

// With a path: creates or truncates the log file and logs to it at level info ("Logging
// to file: <path>"). Without: the terminal at level info, errors on standard error
// ("Logging to standard output"). Fails with the system's error text, or when a
// logger is already installed.
tl::expected<void, std::string> init_crawl_logging(const std::optional<std::string>& log_file);

// Installs the catalogue for `locale`; an unknown locale is reported on standard error
// and "en" is used instead. Then logs "log.init_i18n" with the requested locale.
void init_i18n_with_fallback(const std::string& locale);

}  // namespace corvane::cli
