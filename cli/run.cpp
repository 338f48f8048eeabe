#include "cli/run.hpp"

#include <fmt/format.h>

namespace corvane::cli {

tl::expected<int, std::string> run_command(const Cli& cli) {
  // The command bodies land one by one; until then a command says plainly that it
  // is not available in this build.
  return tl::make_unexpected(
      fmt::format("the '{}' command is not available in this build yet", command_name(cli.command)));
}

}  // namespace corvane::cli
