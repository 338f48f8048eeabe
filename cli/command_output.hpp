#pragma once
// What a local command computes before anything reaches standard output.
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::cli {

struct CommandOutput {
  std::string text;  // without a trailing newline
  int exit_code = 0;
};

// Writes the text and one newline to standard output when the text is not empty;
// gives back the exit code.
int print_command_output(const CommandOutput& output);

// Pads `text` with blanks on the right (left) to `width` bytes; longer text stays whole.
std::string pad_right(std::string_view text, std::size_t width);
std::string pad_left(std::string_view text, std::size_t width);

// "<severity padded to 8> <key padded to 48> <tail>": the issue line of check, issues
// and diff; longer values are written whole.
std::string issue_row(std::string_view severity, std::string_view key, std::string_view tail);

// The message every severity option gives for a word that is no severity.
std::string unknown_severity_message(std::string_view word);

// Removes trailing white space (the text forms of check, issues and diff end clean).
std::string trim_end(std::string text);

}  // namespace corvane::cli
