#pragma once
// The documentation search behind the search_docs tool, as the tool server holds it:
// one function giving the tool's reply text for its parameters, bound to the server's
// own documentation source.
#include <functional>
#include <string>

#include "cli/mcp/params.hpp"

namespace corvane::cli::mcp {

using DocsSearch = std::function<std::string(const SearchDocsParams& params)>;

// A search over a fresh live documentation source (nothing fetched yet).
DocsSearch new_live_docs_search();

}  // namespace corvane::cli::mcp
