#pragma once
// `docs QUERY... [--issue KEY] [--limit N] [--json] [--offline]`: the search_docs tool
// from the terminal, against a documentation source made for the one run (live, or the
// built-in snapshot only with --offline).
//
// Exit codes: 0 for every answer (search results, the page list, a reference page or
// one that could not be fetched, and anything with --json); 2 for an error answer (an
// unknown issue key), whose "code: message" line goes to standard error.
#include <cstdio>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "cli/cli.hpp"
#include "cli/command_output.hpp"

namespace corvane::cli {

namespace docs {
class DocsSource;
}

// The printed form of a search_docs answer; an error answer writes its line to `err`.
CommandOutput render_docs_answer(const DocsArgs& args, std::string_view answer, std::FILE* err = stderr);

// The whole command with a source of the caller's (tests serve the site locally).
tl::expected<int, std::string> run_docs_command(const DocsArgs& args, const docs::DocsSource& source);
tl::expected<int, std::string> run_docs_command(const DocsArgs& args);

}  // namespace corvane::cli
