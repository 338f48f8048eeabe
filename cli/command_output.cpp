/*
 * Shared text layout, argument checks and final printing for commands. A renderer builds its rows
 * with issue_row and drops the last line break with trim_end, so that print_command_output can add
 * the single closing newline itself. The two check functions report a bad value on standard error
 * and return only a bool, which leaves the choice of exit code to the caller.
 */
#include "cli/command_output.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "platform/standard_output.hpp"
#include "seo_analyzer/i18n.hpp"
#include "seo_analyzer/issue.hpp"
#include "seo_analyzer/log.hpp"

namespace corvane::cli {

tl::expected<int, std::string> print_command_output(const CommandOutput& output) {
  // Empty text prints nothing, not even the newline, so a result such as {{}, 2} leaves standard
  // output untouched.
  if (output.text.empty()) return output.exit_code;
  std::string line;
  line.reserve(output.text.size() + 1);
  line += output.text;
  line += '\n';
  if (auto written = platform::write_standard_output(line); !written) return tl::make_unexpected(written.error());
  return output.exit_code;
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  // The comparison must come before the subtraction: sizes are unsigned, so width 3 minus a size
  // of 5 would wrap to a huge count.
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

std::string pad_left(std::string_view text, std::size_t width) {
  std::string out;
  if (text.size() < width) out.append(width - text.size(), ' ');
  out += text;
  return out;
}

std::string issue_row(std::string_view severity, std::string_view key, std::string_view tail) {
  std::string out = pad_right(severity, 8);
  out += ' ';
  out += pad_right(key, 48);
  out += ' ';
  out += tail;
  return out;
}

std::string unknown_severity_message(std::string_view word) {
  return "Unknown severity '" + std::string(word) + "'. Use low, medium, high, or critical.";
}

bool check_severity_word(const std::optional<std::string>& word) {
  // An option that was not given passes.
  if (!word || seo_analyzer::parse_severity(*word)) return true;
  std::fprintf(stderr, "%s\n", unknown_severity_message(*word).c_str());
  return false;
}

bool check_locale(std::string_view locale) {
  auto catalogue = seo_analyzer::new_i18n(locale);
  if (catalogue) return true;
  seo_analyzer::print_setup_line(seo_analyzer::LogLevel::error,
                                 fmt::format("Failed to initialize i18n system with locale '{}': {}", locale,
                                             catalogue.error()));
  return false;
}

std::string trim_end(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

}  // namespace corvane::cli
