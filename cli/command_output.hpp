#pragma once
// What a local command computes before anything reaches standard output.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace corvane::cli {

struct CommandOutput {
  std::string text;  // without a trailing newline
  int exit_code = 0;
};

// Writes the text and one newline to standard output when the text is not empty
// (platform::write_standard_output); gives back the exit code, or the error of a failed
// write ("could not write to standard output: No space left on device").
tl::expected<int, std::string> print_command_output(const CommandOutput& output);

// Pads `text` with blanks on the right (left) to `width` bytes; longer text stays whole.
std::string pad_right(std::string_view text, std::size_t width);
std::string pad_left(std::string_view text, std::size_t width);

// "<severity padded to 8> <key padded to 48> <tail>": the issue line of check, issues
// and diff; longer values are written whole.
std::string issue_row(std::string_view severity, std::string_view key, std::string_view tail);

// The message every severity option gives for a word that is no severity.
std::string unknown_severity_message(std::string_view word);

// The checks a command makes of its fixed-set values before it sends any request or
// writes any row. Each returns false after writing its message to standard error (the
// command then ends with exit code 2).
// --fail-on and the --min-severity of `issues`: a word parse_severity knows.
bool check_severity_word(const std::optional<std::string>& word);
// --locale: one of the built-in catalogues; otherwise the catalogue's own
// "[ERROR] Failed to initialize i18n system with locale '{}': {}" line.
bool check_locale(std::string_view locale);

// Removes trailing white space (the text forms of check, issues and diff end clean).
std::string trim_end(std::string text);

}  // namespace corvane::cli
