#pragma once
// The tool server object every MCP tool body runs against, and the pieces the bodies
// share: the crawl settings of a tool run, opening the crawl database, resolving an
// omitted session id, the error result {error, message}, the reply writers and the text
// of a task that ended abnormally.
//
// The local server builds one `LocalMcpServer` at start-up and shares it (read only) with
// every call; the hosted connector builds one per call for an account's database. Every
// tool call that reads the crawl database opens its own connection and drops it when the
// call returns; only the job manager keeps one. Tested in tests/cli/mcp/.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "cli/docs/source.hpp"
#include "cli/mcp/jobs.hpp"
#include "platform/runtime/task.hpp"
#include "seo_analyzer/crawl_config.hpp"
#include "seo_analyzer/storage/db.hpp"

namespace corvane::cli::mcp {

inline constexpr std::string_view kServerTarget = "corvane::mcp::server";

// Settings a server imposes on every crawl it starts; the local server sets none.
struct CrawlOverrides {
  std::optional<std::uint64_t> concurrent_requests;
  std::optional<std::uint64_t> rate_limit_ms;
  std::optional<std::string> user_agent;
  bool guarded = false;             // network guard on, robots.txt obeyed
  bool external_links_off = false;  // disable_external_links on
  bool lightweight = false;         // no browser, no semantic analysis, no CrUX key
  // Page bodies' bytes (check_page's crawl, serp_preview's fetches) drawn from it.
  std::optional<platform::BodyAllowance> body_budget;
  // Their fetches stop once this is asked for.
  std::stop_token stop;
};

struct LocalMcpServer {
  CrawlOverrides crawl_overrides;
  docs::DocsSource docs_source;  // kept for the server's life; every search_docs call uses it
  std::string db_path;
  std::string db_label;  // how messages name the database
  std::string locale;
  JobManager jobs;
  // The crawl of check_page and of every job; crawl_logic::run_crawl by default.
  CrawlRunner run_crawl;
};

// Database path and label both `db_path` as given, no overrides, a fresh documentation
// source. Opens nothing and does not fail.
LocalMcpServer new_local_mcp_server(std::string db_path, std::string locale);
// The same for an account's database: label "your account's crawl database", locale "en".
LocalMcpServer new_account_mcp_server(std::string db_path, CrawlOverrides overrides);

// The defaults for `url` with the server's locale, database path and overrides.
seo_analyzer::CrawlConfig tool_crawl_config(const LocalMcpServer& server, std::string url);

// Opens (creating when missing) the server's crawl database; the error is the open
// error's text.
tl::expected<seo_analyzer::storage::CrawlDatabase, std::string> open_tool_database(const LocalMcpServer& server);

// The given id when it is stored; without one, the newest session that is not a
// single-page check (the newest check when there is nothing else). The error is the
// message for the assistant ("No crawl session '...' in ...", "No crawls have been
// recorded in ... yet. ...") or the session list's read error.
tl::expected<std::string, std::string> resolve_session(const LocalMcpServer& server,
                                                       const seo_analyzer::storage::CrawlDatabase& db,
                                                       const std::optional<std::string>& session_id);

// {"error":code,"message":message}, compact.
std::string tool_error_result(std::string_view code, std::string_view message);
// `value` pretty-printed with two-space indentation (members in name order); the error
// result "serialization_failed" when it cannot be written.
std::string tool_json_result(const nlohmann::json& value);

// "{context} was cancelled", "{context} stopped unexpectedly: {text}" or
// "{context} stopped unexpectedly".
std::string panic_payload_text(std::string_view context, const platform::TaskFailure& failure);

}  // namespace corvane::cli::mcp
