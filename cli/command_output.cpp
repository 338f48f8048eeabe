#include "cli/command_output.hpp"

#include <cstdio>

namespace corvane::cli {

int print_command_output(const CommandOutput& output) {
  if (!output.text.empty()) {
    std::fwrite(output.text.data(), 1, output.text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  return output.exit_code;
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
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

std::string trim_end(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

}  // namespace corvane::cli
