#pragma once
// What every hosted tool body runs around its own work: the tool state the connector
// builds once, the caller's account taken from the request, scope checks, the per-account
// rate limit, the account's own tool server, recorded session reads, the crawl-target
// check (network guard, then the deny list) and the completion of a call (data paths
// hidden, one observation line on standard output, a tool_call event).
//
// Every step is blocking and runs on the calling thread; database work takes one pooled
// connection per statement. Replies are the compact error results {error, message} of
// the local tools, never protocol errors. Mechanism: docs/internals/hosted-tools.md.
// Tested in tests/cli/hosted/server_test.cpp.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "cli/hosted/account.hpp"
#include "cli/hosted/auth.hpp"
#include "cli/hosted/hosted.hpp"
#include "cli/hosted/rate_limit.hpp"
#include "cli/docs/source.hpp"
#include "cli/mcp/jobs.hpp"
#include "cli/mcp/params.hpp"
#include "cli/mcp/server.hpp"
#include "platform/async_http_client.hpp"
#include "platform/http_client.hpp"
#include "platform/postgres.hpp"
#include "platform/url.hpp"
#include "seo_analyzer/net_guard.hpp"

namespace corvane::cli::hosted {

inline constexpr std::string_view kHostedServerTarget = "corvane::hosted::server";
// Target checks one serp_preview call runs at once.
inline constexpr std::size_t kUrlCheckPermits = 10;
// Threads shared by the URL checks of every serp_preview call of the process (on the
// connector's pools, only their deny-list queries: the lookups hold no thread).
inline constexpr std::size_t kUrlCheckThreads = 32;
// A recorded session read is not written again for this long.
inline constexpr std::chrono::seconds kSessionReadInterval{60};

// What every hosted process shares: the settings, the account-service client, the pool.
struct HostedContext {
  HostedConfig settings;
  AccountClient accounts;
  platform::PgPool pool;
};
using SharedHostedContext = std::shared_ptr<const HostedContext>;

// The parts of the HTTP request a tool call came in, as the transport hands them on;
// `account` is what the authentication layer attached.
// Runs a tool call's next step as a job of the call's account on the connector's pool.
using ToolResume = std::function<void(std::function<void()>)>;
struct HttpRequestParts {
  std::string method;
  std::string uri;
  platform::HttpHeaders headers;
  std::optional<AccountContext> account;
  // Set by the connector when the account already had this many tool calls in flight:
  // the tool calls of this request are refused with the too_many_calls reply.
  std::optional<std::size_t> calls_refused_at;
  // Set by the connector for a call on its tool pool: a tool that waits on outside
  // sites without a thread goes on through this once they answered.
  ToolResume resume;
  // Asked for by the connector once the call's client has gone: the call stops (its
  // fetches cancelled, its later steps not run) and answers `cancelled`.
  std::stop_token gone;
};
struct ToolRequestContext {
  std::optional<HttpRequestParts> http;  // none: the call did not come over HTTP
};

// Built once at connector start-up; copies share the tables. The members after `docs`
// are seams for tests: production leaves them as build_hosted_state sets them.
struct HostedToolState {
  SharedHostedContext context;
  struct RecentReads;
  std::shared_ptr<RecentReads> recent_reads;
  RateLimiter rate_limiter{kRateLimitCalls, kRateLimitWindow};
  docs::DocsSource docs = docs::docs_offline_source();  // build_hosted_state: a live source
  // The resolver of the target checks (the system resolver, 5 s).
  seo_analyzer::GuardedResolver resolver;
  // The monotonic clock of the rate limit, the session reads and call durations.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Where observation lines go; empty: standard output.
  std::function<void(std::string_view line)> observe;
  // The crawl of check_page on the account's tool server; empty: the local default.
  mcp::CrawlRunner run_crawl;
  // The local serp_preview body; empty: mcp::serp_preview_tool (or, for a call made
  // through the connector's pools, the fetches on `serp_fetches`).
  std::function<std::string(const mcp::LocalMcpServer&, const mcp::SerpPreviewParams&)> serp_body;
  // The guarded asynchronous client of serp_preview's page fetches, shared by every call
  // and made on first use with `resolver`; none: the blocking body.
  struct SerpFetches {
    std::mutex mutex;
    std::optional<platform::AsyncHttpClient> client;
  };
  std::shared_ptr<SerpFetches> serp_fetches;
  // The body bytes of every outside fetch of the tools (snippet pages, check_page's
  // crawl), shared fairly among the accounts; none: only each body's cap bounds them.
  std::shared_ptr<platform::BodyBudget> body_budget;

  std::chrono::steady_clock::time_point now() const;
  const platform::PgPool& pool() const { return context->pool; }
  const std::filesystem::path& data_dir() const { return context->settings.data_dir; }
};

HostedToolState build_hosted_state(SharedHostedContext context);

// The handler of one MCP session; every tool body receives it.
struct HostedMcpServer {
  HostedToolState state;
};

// ---- plumbing ------------------------------------------------------------------------

std::optional<AccountContext> account_from_request(const ToolRequestContext& request);

// {"error":"no_account",...}: the reply of a call without an account, never finished.
std::string no_account_reply();

// None when the account may make one more limited call now, else the rate_limited reply.
std::optional<std::string> rate_limit_gate(const HostedToolState& state, const AccountContext& account,
                                           std::string_view tool);

std::string write_scope_refusal(std::string_view tool);

// {"error":"too_many_calls",...,"retry_after_seconds":1}: the reply of a call made while
// the account already had `cap` tool calls in flight.
std::string calls_in_flight_reply(std::string_view tool, std::size_t cap);

// The local tool server bound to {data_dir}/{account id}/crawl.db with the hosted crawl
// overrides (the page bodies drawn from the state's budget under the account, the
// fetches stopped by `stop`), or the database_error reply (the reason is logged, without
// the data path).
tl::expected<mcp::LocalMcpServer, std::string> open_account_tools(const HostedToolState& state,
                                                                  const AccountContext& account,
                                                                  std::stop_token stop = {});

// {"error":"cancelled",...}: the reply of a call whose client went away before its answer.
std::string cancelled_reply();

// Hides the account's data paths in `reply`, writes the observation line, records the
// tool_call event in the background and returns the reply to send.
std::string finish_tool_call(const HostedToolState& state, const AccountContext& account, std::string_view tool,
                             std::chrono::steady_clock::time_point started, std::string_view reply,
                             std::optional<std::int64_t> pages = std::nullopt);

// The event on a detached task; a failure is one warn line.
void record_event(const HostedToolState& state, const AccountContext& account, std::string kind,
                  nlohmann::json detail);

// The code of an error result: the text `error` member of a JSON object that also has
// a `message` member; none for anything else.
std::optional<std::string> reply_error_code(std::string_view reply);

// ---- tool context --------------------------------------------------------------------

// None when the account holds the scope: audit:write for crawling tools, else audit:read.
std::optional<std::string> check_tool_scope(std::string_view tool, bool needs_write, const AccountContext& account);

// The account with its tool server, or the finished refusal (no_account unfinished).
struct ReadingTool {
  AccountContext account;
  mcp::LocalMcpServer tools;
};
tl::expected<ReadingTool, std::string> prepare_reading_tool(const HostedToolState& state, std::string_view tool,
                                                            std::chrono::steady_clock::time_point started,
                                                            const ToolRequestContext& request);

// Marks the `session_id` of a successful JSON object reply as read.
void mark_reply_session_read(const HostedToolState& state, const AccountContext& account, std::string_view reply);

// Writes the session_reads row unless this process wrote it in the last minute; a
// failure is one warn line and never reaches the caller.
void record_session_read(const HostedToolState& state, const AccountContext& account, const std::string& session_id);

// The texts a host is looked up under in the deny list: trimmed, trailing dots removed,
// ASCII lower case, then the host and each suffix after a dot, longest first.
std::vector<std::string> host_candidates(std::string_view host);

// The network guard (scheme, address literals, the guarded lookup), then the deny list;
// the parsed URL, or the blocked_target / database_error reply. Fails closed: a deny list
// that cannot be read refuses the target.
tl::expected<platform::Url, std::string> check_crawl_target(const HostedToolState& state, std::string_view url);
// Its two halves: the blocked_target reply of a guard refusal, and the deny list's
// verdict on a URL the guard passed.
std::string guard_refusal_reply(const seo_analyzer::NetGuardError& error);
tl::expected<platform::Url, std::string> check_deny_list(const HostedToolState& state, platform::Url parsed);

}  // namespace corvane::cli::hosted
