#pragma once
// Logging for the whole program.
//
// Keyed front end: user-facing log lines are catalogue keys with named parameters,
// translated and emitted under the target kKeyedLogTarget. Developer lines are plain
// English under their module's own target (such as "corvane_lib::seo_analyzer::storage::db").
//
// Facade: one maximum level for the process (off until start-up raises it), one
// installed logger (terminal, stderr-only or file; a second install fails), and
// LogCapture, which lets tests see every record the level admits.
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "seo_analyzer/i18n.hpp"

namespace corvane::seo_analyzer {

inline constexpr std::string_view kKeyedLogTarget = "corvane_lib::seo_analyzer::log";

// ---- keyed front end ----------------------------------------------------------------
// The text is built first, whatever the level, so a missing key still yields the
// catalogue's own error record.
// The text a keyed record carries: the catalogue text without the colour markers a few
// English texts hold as the plain characters "\x1b[92m" ... "\x1b[0m".
std::string without_colour_markers(std::string_view text);

void log_info_with(std::string_view key, const MessageParams& params);
void log_warn_with(std::string_view key, const MessageParams& params);
void log_error_with(std::string_view key, const MessageParams& params);
void log_info(std::string_view key);
void log_warn(std::string_view key);

// ---- developer lines ---------------------------------------------------------------
// `target` is the caller's module path. Nothing is formatted when the level is off.
void log_debug(std::string_view target, std::string_view text);
void log_trace(std::string_view target, std::string_view text,
               std::source_location where = std::source_location::current());
void log_dev_info(std::string_view target, std::string_view text);
void log_dev_warn(std::string_view target, std::string_view text);
void log_dev_error(std::string_view target, std::string_view text);

// ---- facade ------------------------------------------------------------------------
// Ordered from "nothing" to "everything": a record of level L is admitted when
// L != off and L <= max_log_level().
enum class LogLevel : std::uint8_t { off, error, warn, info, debug, trace };

std::string_view level_word(LogLevel level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE", "OFF"

void set_max_log_level(LogLevel level);
LogLevel max_log_level();
bool log_enabled(LogLevel level);

// Emits one record if the level admits it: to the installed logger (if any) and to
// every live LogCapture. `message` is written as given, nothing added.
void log_record(LogLevel level, std::string_view target, std::string_view message,
                const std::source_location* where = nullptr);

// Line layout of every installed logger, one line per record:
//   "HH:MM:SS [LEVEL] message" (UTC time of day); debug and trace lines put
//   "(thread-id) target: " before the message, trace lines also "[file:line] ".
// Each install returns "attempted to set a logger after the logging system was already
// initialized" when a logger is already installed. Installing never changes the maximum
// level: start-up sets it (info) with set_max_log_level.

// Terminal: error lines to standard error, all others to standard output; only the
// level word coloured, and only when the stream is a terminal.
tl::expected<void, std::string> install_terminal_logger();
// Standard error only, no colour (the MCP server and the hosted commands).
tl::expected<void, std::string> install_stderr_logger();
// `path` opened for writing, created or truncated; the system error text on failure.
// Each line is flushed before the next one starts.
tl::expected<void, std::string> install_file_logger(const std::string& path);
bool logger_installed();

// Set-up messages written before a logger exists: "[INFO] text", "[WARN] text" or
// "[ERROR] text" and a newline, straight to standard error.
void print_setup_line(LogLevel level, std::string_view text);

struct LogEntry {
  LogLevel level;
  std::string target;
  std::string message;
  bool operator==(const LogEntry&) const = default;
};

// Collects every admitted record while it lives and sets the maximum level to `level`
// for that time (restored on destruction). Thread-safe; captures may nest.
class LogCapture {
 public:
  explicit LogCapture(LogLevel level = LogLevel::trace);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogEntry> entries() const;
  // The entries whose target is `target`, in order.
  std::vector<LogEntry> entries_for(std::string_view target) const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
  LogLevel previous_level_;
};

}  // namespace corvane::seo_analyzer
