#pragma once
// `list`: the crawl sessions of one crawl database, newest first, as text or JSON.
#include <string>

#include <tl/expected.hpp>

#include "cli/cli.hpp"
#include "cli/command_output.hpp"

namespace corvane::cli {

// Opens (creating when missing) the database at `args.db_path` and lists its sessions.
// Errors are the database's own texts.
tl::expected<CommandOutput, std::string> build_list_output(const ListArgs& args);

tl::expected<int, std::string> run_list_command(const ListArgs& args);

}  // namespace corvane::cli
