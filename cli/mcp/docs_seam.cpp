#include "cli/mcp/docs_seam.hpp"

#include "cli/mcp/server.hpp"

namespace corvane::cli::mcp {

DocsSearch new_live_docs_search() {
  // The documentation search is not part of this build yet.
  return [](const SearchDocsParams&) {
    return tool_error_result("not_available", "The documentation search is not available in this build.");
  };
}

}  // namespace corvane::cli::mcp
