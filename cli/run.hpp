#pragma once
// Dispatch of a parsed command line to the command bodies.
#include <string>

#include <tl/expected.hpp>

#include "cli/cli.hpp"

namespace corvane::cli {

// Runs the chosen sub-command: an exit code (0 to 255), or an error whose text the
// caller prints after "Error: " with exit code 1.
tl::expected<int, std::string> run_command(const Cli& cli);

}  // namespace corvane::cli
