#pragma once
// The search_docs tool body, shared by the `docs` command and both MCP servers: one
// issue's reference page by its key, the list of documentation pages, or the best
// sections for a question, always as one JSON text (never an error). Blocking: it may
// wait for the documentation website (at most the source's time-out per request).
// Threads: any number of calls at once over one source.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::cli::docs {

class DocsSource;

// The tool's arguments. The MCP servers read them from a tools/call arguments object;
// the `docs` command fills them from its options.
struct SearchDocsParams {
  std::optional<std::string> query;
  std::optional<std::string> issue_key;
  std::optional<std::uint64_t> max_results;
};

// Where an issue key's help link and fix hint come from: the message catalogue unless a
// test puts its own lookups in.
struct IssueReferenceLookup {
  std::function<std::optional<std::string>(std::string_view key)> help_link;
  std::function<std::optional<std::string>(std::string_view key)> fix_hint;
};
IssueReferenceLookup catalogue_issue_lookup();

// Fixed address named in the search instructions (the build setting
// CORVANE_DOCS_SUPPORT_EMAIL).
std::string_view docs_support_email();

// The SearchDocsAnswer JSON text for `params`: compact for the issue answers and errors,
// pretty (two-space indent, members in byte order, no final line feed) for the page list
// and the search answer.
std::string search_docs_tool(const SearchDocsParams& params, const DocsSource& source);
std::string search_docs_tool(const SearchDocsParams& params, const DocsSource& source,
                             const IssueReferenceLookup& lookup);

// The first `limit_chars` characters (scalar values) of `text`, then "\n\n[truncated; the
// full page is at URL]"; the text unchanged when it has no more characters than that.
std::string truncate_reference_page(std::string_view text, std::size_t limit_chars, std::string_view url);

}  // namespace corvane::cli::docs
