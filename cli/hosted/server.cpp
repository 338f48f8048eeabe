/*
 * Holds the steps that hosted tools share around their real work. prepare_reading_tool chains the
 * first ones: find the account, check its scope, open its crawl database. finish_tool_call closes
 * a call by redacting the reply, writing the observation line and recording an event. Crawl
 * targets pass the resolver check and then the deny list. Refusals travel as finished reply texts,
 * in the error side of an expected or in an optional, so a caller can hand them on unchanged.
 * Clock, database pool, rate limiter and recent reads come from the HostedToolState passed in.
 */
#include "cli/hosted/server.hpp"

#include <cstdio>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "cli/hosted/db.hpp"
#include "cli/hosted/observe.hpp"
#include "cli/hosted/tenant.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/unicode.hpp"
#include "seo_analyzer/log.hpp"

namespace corvane::cli::hosted {

using platform::PgParam;
using SteadyInstant = std::chrono::steady_clock::time_point;

// When each session read was last entered for writing. The account is part of the key, so equal
// session ids of two accounts do not suppress each other.
struct HostedToolState::RecentReads {
  std::mutex mutex;
  std::map<std::pair<std::int64_t, std::string>, SteadyInstant, std::less<>> written;
};

namespace {

void write_observation_line(std::string_view line) {
  // One mutex for the process keeps the text and its newline together when several threads finish
  // calls at once. The flush sends the line out immediately even if stdout is a pipe, which is
  // normally buffered in blocks.
  static std::mutex stdout_mutex;
  std::lock_guard lock(stdout_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::optional<nlohmann::json> parse_object(std::string_view text) {
  // The false turns exceptions off, so bad JSON comes back as a discarded value. Arrays and plain
  // values are turned away too, because the callers look members up by name.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

}  // namespace

// Call starts, durations, rate limiting and session reads have to be measured on this one clock;
// an instant taken from another would make the differences meaningless once `clock` is set.
SteadyInstant HostedToolState::now() const { return clock ? clock() : std::chrono::steady_clock::now(); }

HostedToolState build_hosted_state(SharedHostedContext context) {
  HostedToolState state;
  // Must come before the body budget below, which reads its size through state.context; the
  // context must not be null.
  state.context = std::move(context);
  state.recent_reads = std::make_shared<HostedToolState::RecentReads>();
  state.rate_limiter = RateLimiter(kRateLimitCalls, kRateLimitWindow);
  state.docs = docs::new_live_docs_source();
  state.resolver = seo_analyzer::new_guarded_resolver();
  state.serp_fetches = std::make_shared<HostedToolState::SerpFetches>();
  state.body_budget = platform::BodyBudget::make(static_cast<std::size_t>(state.context->settings.limits.body_budget_bytes),
                                                 platform::kDefaultMaxBodyBytes);
  return state;
}

// ---- plumbing ------------------------------------------------------------------------

std::optional<AccountContext> account_from_request(const ToolRequestContext& request) {
  if (!request.http) return std::nullopt;
  return request.http->account;
}

std::string no_account_reply() {
  return mcp::tool_error_result("no_account", "This request carries no account; the connector's auth layer did not run.");
}

std::optional<std::string> rate_limit_gate(const HostedToolState& state, const AccountContext& account,
                                           std::string_view tool) {
  // An admitted call is recorded at once and counts against the budget even if the tool fails
  // later, so the gate should be passed once per call.
  auto wait = state.rate_limiter.check(account.account_id, state.now());
  if (!wait) return std::nullopt;
  return rate_limited_reply(tool, *wait);
}

std::string calls_in_flight_reply(std::string_view tool, std::size_t cap) {
  // The wait is a fixed second, not worked out from the calls in flight.
  return platform::to_compact(nlohmann::json{
      {"error", "too_many_calls"},
      {"message", fmt::format("{} was not started: this account already has {} tool calls running; retry once one of "
                              "them has finished.",
                              tool, cap)},
      {"retry_after_seconds", 1}});
}

std::string write_scope_refusal(std::string_view tool) {
  return mcp::tool_error_result(
      "insufficient_scope",
      fmt::format("{} needs the audit:write scope, which this connector's token does not have. Sign in again and "
                  "grant write access.",
                  tool));
}

std::string cancelled_reply() {
  return mcp::tool_error_result("cancelled", "The client went away before the answer, so the call was stopped.");
}

tl::expected<mcp::LocalMcpServer, std::string> open_account_tools(const HostedToolState& state,
                                                                  const AccountContext& account,
                                                                  std::stop_token stop) {
  // On failure the detailed reason goes to the log with paths redacted, while the client gets a
  // general sentence.
  auto path = account_crawl_db_path(state.data_dir(), account.account_id);
  if (!path) {
    // The reason may name the directory; the log must not.
    seo_analyzer::log_dev_error(kHostedServerTarget,
                                redact_data_paths(fmt::format("account {}: {}", account.account_id, path.error()),
                                                  state.data_dir(), std::nullopt));
    return tl::unexpected(mcp::tool_error_result("database_error", "The account's crawl database could not be opened."));
  }
  // The crawl settings are the same for each account; what differs is the key of the body
  // allowance and the stop token.
  mcp::CrawlOverrides overrides;
  overrides.concurrent_requests = 2;
  overrides.rate_limit_ms = 500;
  overrides.user_agent = hosted_user_agent();
  overrides.guarded = true;
  overrides.external_links_off = true;
  overrides.lightweight = true;
  // The allowance is keyed by the account id, so servers opened for one account draw under the
  // same key. Without a budget the override is left unset.
  if (state.body_budget) overrides.body_budget = platform::BodyAllowance{state.body_budget, std::to_string(account.account_id)};
  overrides.stop = std::move(stop);
  mcp::LocalMcpServer server = mcp::new_account_mcp_server(platform::utf8_lossy(path->native()), std::move(overrides));
  // Replaces the server's own crawl function if the state supplies one.
  if (state.run_crawl) server.run_crawl = state.run_crawl;
  return server;
}

// Counts a reply as an error when it has a "message" and a string "error". {"error":"x"} alone
// gives nothing, so a result that merely has a field of that name is not logged as failed.
std::optional<std::string> reply_error_code(std::string_view reply) {
  auto value = parse_object(reply);
  if (!value || !value->contains("message")) return std::nullopt;
  auto code = value->find("error");
  if (code == value->end() || !code->is_string()) return std::nullopt;
  return code->get<std::string>();
}

std::string finish_tool_call(const HostedToolState& state, const AccountContext& account, std::string_view tool,
                             SteadyInstant started, std::string_view reply, std::optional<std::int64_t> pages) {
  // Redacted first, so that the error code in the log and the event comes from the same text the
  // client receives.
  std::string redacted = redact_data_paths(reply, state.data_dir(), account.account_id);
  std::optional<std::string> error = reply_error_code(redacted);
  // `started` must come from state.now() as well.
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(state.now() - started);
  const std::string line = tool_call_record(account.account_id, account.client_id, tool, elapsed, pages, error);
  if (state.observe) {
    state.observe(line);
  } else {
    write_observation_line(line);
  }
  const std::int64_t duration_ms = std::chrono::floor<std::chrono::milliseconds>(elapsed).count();
  // `error` is moved away here, so the observation line has to be built before this.
  record_event(state, account, "tool_call", tool_call_detail(tool, duration_ms, pages, std::move(error)));
  return redacted;
}

void record_event(const HostedToolState& state, const AccountContext& account, std::string kind,
                  nlohmann::json detail) {
  // Qualified, with the pool as first argument, to reach the overload that does the write. Its
  // handle is detached, and the outcome is not looked at here.
  hosted::record_event(state.pool(), account.account_id, account.client_id, std::move(kind), std::move(detail))
      .detach();
}

// ---- tool context --------------------------------------------------------------------

std::optional<std::string> check_tool_scope(std::string_view tool, bool needs_write, const AccountContext& account) {
  // A writing tool is judged by can_write alone; can_read is not consulted for it.
  if (needs_write) {
    if (account.can_write) return std::nullopt;
    return write_scope_refusal(tool);
  }
  if (account.can_read) return std::nullopt;
  return mcp::tool_error_result(
      "insufficient_scope",
      fmt::format("{} needs the audit:read scope, which this connector's token does not have.", tool));
}

tl::expected<ReadingTool, std::string> prepare_reading_tool(const HostedToolState& state, std::string_view tool,
                                                            SteadyInstant started, const ToolRequestContext& request) {
  auto account = account_from_request(request);
  // This refusal skips finish_tool_call, which needs an account to log under. The two below have
  // been through it already, so a caller that finished them again would log the call twice.
  if (!account) return tl::unexpected(no_account_reply());
  // Checked before the database is opened, so a token without the scope does not get that far.
  if (auto refusal = check_tool_scope(tool, false, *account))
    return tl::unexpected(finish_tool_call(state, *account, tool, started, *refusal));
  auto tools = open_account_tools(state, *account);
  if (!tools) return tl::unexpected(finish_tool_call(state, *account, tool, started, tools.error()));
  return ReadingTool{std::move(*account), std::move(*tools)};
}

void mark_reply_session_read(const HostedToolState& state, const AccountContext& account, std::string_view reply) {
  auto value = parse_object(reply);
  // Stricter than reply_error_code: an "error" member rules the reply out even without a
  // "message".
  if (!value || value->contains("error")) return;
  auto session = value->find("session_id");
  if (session == value->end() || !session->is_string()) return;
  record_session_read(state, account, session->get<std::string>());
}

void record_session_read(const HostedToolState& state, const AccountContext& account, const std::string& session_id) {
  {
    // The lock covers the map alone. It is released before the database is used, so a slow write
    // does not hold up other reads.
    auto& reads = *state.recent_reads;
    const SteadyInstant now = state.now();
    std::lock_guard lock(reads.mutex);
    // Sweeps the entries of all accounts, which keeps the map down to sessions read within the
    // last interval. An entry exactly that old is dropped, and its session may be written again.
    std::erase_if(reads.written, [&](const auto& entry) { return now - entry.second >= kSessionReadInterval; });
    // Entered before the write: a failed write is not retried until the entry expires,
    // and two concurrent reads of one session write once.
    if (!reads.written.try_emplace({account.account_id, session_id}, now).second) return;
  }
  auto conn = state.pool().get();
  // A failure is logged and goes no further; the caller is not told, so its reply does not depend
  // on this bookkeeping.
  if (!conn) {
    seo_analyzer::log_dev_warn(kHostedServerTarget, "session read not recorded: " + conn.error().message);
    return;
  }
  // The stored time is the database's now(); the steady clock above just spaces the writes and has
  // no calendar meaning.
  auto r = conn->execute(
      "INSERT INTO session_reads (account_id, session_id, last_read_at) VALUES ($1, $2, now()) "
      "ON CONFLICT (account_id, session_id) DO UPDATE SET last_read_at = now()",
      {PgParam::bigint(account.account_id), PgParam::text(session_id)});
  if (!r) seo_analyzer::log_dev_warn(kHostedServerTarget, "session read not recorded: " + r.error().message);
}

// Lists the host and each parent domain, longest first: " A.B.Test. " gives "a.b.test", "b.test"
// and "test". Trimming, dropping final dots and lowercasing make different spellings of a host
// compare equal; the deny list entries must be stored in that form to match.
std::vector<std::string> host_candidates(std::string_view host) {
  std::string h(platform::trim_white_space(host));
  while (!h.empty() && h.back() == '.') h.pop_back();
  for (char& c : h)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::vector<std::string> out{h};
  for (std::size_t dot = h.find('.'); dot != std::string::npos; dot = h.find('.', dot + 1))
    out.push_back(h.substr(dot + 1));
  return out;
}

// The resolver check comes first and supplies the parsed URL, so a target it refuses costs no
// database query.
tl::expected<platform::Url, std::string> check_crawl_target(const HostedToolState& state, std::string_view url) {
  auto parsed = seo_analyzer::check_resolved_target(url, state.resolver);
  if (!parsed) return tl::unexpected(guard_refusal_reply(parsed.error()));
  return check_deny_list(state, std::move(*parsed));
}

std::string guard_refusal_reply(const seo_analyzer::NetGuardError& error) {
  return mcp::tool_error_result("blocked_target", error.display());
}

tl::expected<platform::Url, std::string> check_deny_list(const HostedToolState& state, platform::Url parsed) {
  const std::string host(parsed.host().value_or(""));

  // If the list cannot be read, the target is refused rather than let through. The code is
  // database_error, not blocked_target, so the client can tell that a retry may help.
  const auto unavailable = [](const std::string& why) {
    seo_analyzer::log_dev_error(kHostedServerTarget, "deny list unavailable: " + why);
    return tl::unexpected(
        mcp::tool_error_result("database_error", "The connector could not check the deny list; try again shortly."));
  };
  auto conn = state.pool().get();
  if (!conn) return unavailable(conn.error().message);
  // An entry for a parent domain also blocks its subdomains. If "test" and "b.test" are both
  // listed, "a.b.test" gets the reason of "b.test", the longer match.
  auto rows = conn->execute("SELECT reason FROM blocked_targets WHERE host = ANY($1) ORDER BY length(host) DESC LIMIT 1",
                            {PgParam::text_array(host_candidates(host))});
  if (!rows) return unavailable(rows.error().message);
  if (rows->empty()) return parsed;
  // The stored reason goes to the log; the reply names just the host.
  seo_analyzer::log_dev_info(kHostedServerTarget,
                             fmt::format("refused {}: on the deny list ({})", host, rows->row(0).text(0)));
  return tl::unexpected(mcp::tool_error_result(
      "blocked_target",
      fmt::format("'{}' has asked not to be crawled by the hosted connector. Audit it locally with the pelto CLI "
                  "instead.",
                  host)));
}

}  // namespace corvane::cli::hosted
