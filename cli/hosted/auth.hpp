#pragma once
// Bearer tokens of the hosted connector: the authorization server's key set kept in
// memory (JwksCache) and the ES256 access-token check (TokenVerifier).
//
// Key set: fetched on demand, never at start-up; stale after an hour; at most one fetch
// at a time (a fetch started by a request finishes even when the request goes away);
// fetch attempts limited to one a minute per kind (stale or missing set, unknown key id),
// every 5 s while no set was ever loaded; a failed fetch keeps the keys loaded before.
// Tokens: ES256 only, the algorithm checked before any key lookup, the key's kind before
// the signature; exp and nbf with 60 s leeway; iss exact; aud one exact text; sub a
// decimal account id. Every clock is injectable for tests.
// The /mcp middleware turns the Authorization header into an AccountContext or a 401/503
// reply, with at most one auth_rejected event per reason a minute; under open discovery,
// unauthenticated discovery requests pass without an account.
// Mechanism: docs/internals/hosted-auth.md. Tested in tests/cli/hosted/auth_test.cpp.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "cli/hosted/account.hpp"
#include "cli/mcp/http.hpp"
#include "platform/http_client.hpp"
#include "platform/jwt.hpp"
#include "platform/postgres.hpp"

namespace corvane::cli::hosted {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
// Seconds since the Unix epoch.
using WallClock = std::function<std::int64_t()>;

struct JwksTimings {
  std::chrono::milliseconds key_refresh_after{std::chrono::seconds(3600)};
  std::chrono::milliseconds min_fetch_interval{std::chrono::seconds(60)};
  std::chrono::milliseconds empty_fetch_interval{std::chrono::seconds(5)};  // while no set is loaded
  std::chrono::milliseconds fetch_timeout{std::chrono::seconds(10)};
  std::size_t max_body_bytes = std::size_t{1} << 20;
  SteadyClock now;  // empty: std::chrono::steady_clock
};

// The outcome of a key lookup.
struct NoUsableKey {};
struct KeysUnavailable {
  std::string text;
};
using KeyLookup = std::variant<platform::jwt::VerificationKey, NoUsableKey, KeysUnavailable>;

class JwksCache {
 public:
  // `client` should carry the hosted user agent and no client-wide time-out of its own.
  JwksCache(std::string url, platform::HttpClient client, JwksTimings timings = {});
  // Waits for a fetch when one is needed; never call it on the HTTP client's driver thread.
  KeyLookup decoding_key_for(const std::string& kid) const;
  // The same without waiting: `done` runs at once when no fetch is needed, else once the
  // fetch (this lookup's or the one in progress) has ended, on the driver thread of the
  // cache's HTTP client. Any number of lookups wait at once and hold no thread.
  void decoding_key_for_async(const std::string& kid, std::function<void(KeyLookup)> done) const;
  // The key when decoding_key_for_async would answer it at once (no fetch needed);
  // none otherwise, also when that answer would be "no usable key".
  std::optional<platform::jwt::VerificationKey> key_at_once(const std::string& kid) const;
  // Fetches finished so far, successful or not.
  std::uint64_t fetches_completed() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

enum class TokenRejection : std::uint8_t {
  malformed,
  unknown_key,
  bad_signature,
  wrong_audience,
  wrong_issuer,
  expired,
  not_yet_valid,
  missing_claim,
  bad_subject,
  account_gone,
};

struct AuthFailure {
  enum class Kind : std::uint8_t { missing_token, rejected, unavailable };
  Kind kind = Kind::missing_token;
  TokenRejection rejection = TokenRejection::malformed;  // kind rejected
  std::string text;  // the missing claim's name (rejected, missing_claim) or why (unavailable)
  static AuthFailure missing() { return {}; }
  static AuthFailure rejected(TokenRejection r, std::string claim = {}) { return {Kind::rejected, r, std::move(claim)}; }
  static AuthFailure unavailable(std::string why) { return {Kind::unavailable, TokenRejection::malformed, std::move(why)}; }
  bool operator==(const AuthFailure&) const = default;
  // For logs and tests: "missing token", "rejected: expired", "unavailable: ...".
  std::string display() const;
};

// The payload members that are read; any other member is ignored.
struct Claims {
  std::string iss;
  std::string sub;
  std::uint64_t exp = 0;
  std::optional<std::string> client_id;
  std::optional<std::string> scope;
  nlohmann::json aud;  // null when absent
};

// Payloads whose signature was already checked, by the exact token text and the key that
// checked it: the same bytes and the same key give the same result, so a token seen
// before skips the signature math (every other check runs again). At most
// `kMaxEntries` tokens of at most `kMaxTokenBytes`; a full memory starts again empty.
class VerifiedTokens {
 public:
  static constexpr std::size_t kMaxEntries = 4096;
  static constexpr std::size_t kMaxTokenBytes = 4096;
  std::shared_ptr<const nlohmann::json> find(std::string_view token, const platform::jwt::VerificationKey& key) const;
  void remember(std::string_view token, const platform::jwt::VerificationKey& key,
                std::shared_ptr<const nlohmann::json> payload) const;
  // Signature checks made through this memory's verifier (for tests and benchmarks).
  std::uint64_t signature_checks() const;
  void count_signature_check() const;

 private:
  struct State;
  std::shared_ptr<State> state_ = make_state();
  static std::shared_ptr<State> make_state();
};

struct TokenVerifier {
  std::string issuer;
  std::string audience;
  std::shared_ptr<const JwksCache> keys;
  WallClock now;  // empty: the system clock
  VerifiedTokens verified;  // shared by copies
};
TokenVerifier new_token_verifier(std::string issuer, std::string audience, std::shared_ptr<const JwksCache> keys);

tl::expected<Claims, AuthFailure> verify_access_token(const TokenVerifier& verifier, std::string_view token);
// The same check with the key lookup waited for by callback (decoding_key_for_async).
void verify_access_token_async(const TokenVerifier& verifier, std::string token,
                               std::function<void(tl::expected<Claims, AuthFailure>)> done);

// The text after a leading "Bearer " (ASCII case ignored, the seventh character a plain
// space); none otherwise. The rest may be empty. One function for both servers' checks.
using mcp::strip_bearer_prefix;

// The token of an Authorization value: the prefix removed and Unicode white space
// trimmed; none when nothing usable is left.
std::optional<std::string> bearer_token(std::optional<std::string_view> authorization);

// Whether the space-separated scope text holds `token` exactly.
bool scope_grants(std::string_view scope, std::string_view token);

// sub as a decimal signed 64-bit integer: one optional sign, digits, nothing else.
std::optional<std::int64_t> parse_account_subject(std::string_view sub);

// ---- accounts and the /mcp middleware -------------------------------------------------

// The authenticated caller of a hosted request, attached to the request for the tools.
struct AccountContext {
  std::string client_id;  // "unknown" when the token names none
  AccountView account;
  std::int64_t account_id = 0;
  bool can_read = false;
  bool can_write = false;
};

// At most one auth_rejected event per (client label, reason) a minute.
class AuthRejectionLog {
 public:
  explicit AuthRejectionLog(std::optional<platform::PgPool> pool, SteadyClock clock = {});
  // Drops entries older than 59 whole seconds, then: false when the key is present, else
  // stores it as of `now` and answers true.
  bool should_record(const std::optional<std::string>& client_label, const std::string& reason,
                     std::chrono::steady_clock::time_point now) const;
  std::chrono::steady_clock::time_point now() const;
  const std::optional<platform::PgPool>& pool() const { return pool_; }

 private:
  std::optional<platform::PgPool> pool_;
  SteadyClock clock_;
  struct Entries;
  std::shared_ptr<Entries> entries_;
};

// Built once at connector start-up; shared read-only by every request.
struct HostedAuthState {
  TokenVerifier verifier;
  AccountClient accounts;
  std::string metadata_url;
  AuthRejectionLog rejections;
  bool open_discovery = false;
  ResolveSchedule resolve_schedule;  // tests shorten it
};

// Authorization value to account context: prefix, token, account id from sub, the fresh
// account cache, else resolve_account with the stale fall-back.
tl::expected<AccountContext, AuthFailure> authenticate_bearer(const HostedAuthState& state,
                                                              std::optional<std::string_view> authorization);

// authenticate_bearer without waiting: the key lookup and the resolve on a cache miss are
// callbacks and timer waits. `done` runs at once on the common path (known key, fresh
// account), else on the HTTP client's driver thread or the timer thread (keep it quick).
using AuthCallback = std::function<void(tl::expected<AccountContext, AuthFailure>)>;
void authenticate_bearer_async(std::shared_ptr<const HostedAuthState> state, std::optional<std::string> authorization,
                               AuthCallback done);

// The caller's context when the request can be accepted right now with no signature
// check and no wait: the token was verified before with the key the set still serves,
// it passes every other check at this instant and its account is in the fresh cache.
// None in every other case (the caller then takes the full path); no side effects.
std::optional<AccountContext> authenticate_at_once(const HostedAuthState& state,
                                                   std::optional<std::string_view> authorization);
AuthFailure auth_failure_from_resolve(const AccountError& error);

// The refusal of a request: status, headers in order, JSON body {"error","message"}.
struct AuthReply {
  int status = 401;
  std::vector<platform::HttpHeader> headers;
  std::string body;
};
// Unavailable also logs "auth could not be completed: {text}" (warn, corvane::hosted::auth);
// the text never reaches the client.
AuthReply auth_failure_reply(const HostedAuthState& state, const AuthFailure& failure);

// The event reason of a failure ("expired", "no_account", "invalid_token",
// "account_service_down"); none for a missing token.
std::optional<std::string> rejection_reason(const AuthFailure& failure);
// Records an auth_rejected event in the background when the log lets it; never waits.
void note_auth_rejection(const HostedAuthState& state, const AuthFailure& failure);

inline constexpr std::size_t kDiscoveryBodyLimit = 65'536;
// One JSON-RPC object whose string "method" is initialize, notifications/initialized,
// ping or tools/list, or a non-empty array of such objects.
bool is_discovery_request(std::string_view body);

// What the middleware needs of a request: its method and the raw Authorization bytes
// (absent when the header is missing).
struct McpRequestHead {
  std::string method;
  std::optional<std::string> authorization;
};
// Pass the request on (with the caller's context, or without one for an open discovery
// request), or answer `reply` instead. `read_body(limit)` gives at most limit + 1 bytes of
// the body, or none when it cannot be read.
struct AuthDecision {
  std::optional<AccountContext> context;
  std::optional<AuthReply> reply;
};
AuthDecision authenticate_mcp_request(const HostedAuthState& state, const McpRequestHead& head,
                                      const std::function<std::optional<std::string>(std::size_t)>& read_body);
// The decision on a request's head alone, before any of its body is read: the caller's
// context; or a refusal to answer with the body unread (after note_auth_rejection where
// authenticate_mcp_request notes one); or, under open discovery, for a POST without a
// token, `discovery`: the body, at most kDiscoveryBodyLimit bytes, must then pass
// is_discovery_request (discovery_body_decision), else the missing-token reply.
struct HeadDecision {
  std::optional<AccountContext> context;
  std::optional<AuthReply> reply;
  bool discovery = false;
};
// By callback; see authenticate_bearer_async for where `done` runs.
void authenticate_mcp_head_async(std::shared_ptr<const HostedAuthState> state, McpRequestHead head,
                                 std::function<void(HeadDecision)> done);
// The second step of a `discovery` decision: pass without an account, or the
// missing-token reply.
AuthDecision discovery_body_decision(const HostedAuthState& state, std::string_view body);

}  // namespace corvane::cli::hosted
