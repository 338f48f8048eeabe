#pragma once
// The account service: the outside HTTP service that knows the accounts, meters usage and
// receives the event log. `AccountClient` is its one client per hosted process, with an
// account cache; `WorkerContext` is what a worker's job runners share.
//
// Every call is one POST of JSON to {base URL}{path} with "Authorization: Bearer {key}",
// the hosted user agent, a 10 s time-out for the whole exchange and no retry; the answer
// is read up to 1 MiB. The key is sent only in that header: no log line or error text
// holds it. Tested in tests/cli/hosted/account_test.cpp.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "cli/hosted/observe.hpp"
#include "platform/async_http_client.hpp"
#include "platform/http_client.hpp"
#include "platform/postgres.hpp"
#include "platform/runtime/cancel.hpp"

namespace corvane::cli::hosted {

// "Corvane-Hosted/26.11.18 (+{crawler information URL})": sent to the account service
// and by the hosted crawls.
std::string hosted_user_agent();
// A client configuration with only the hosted user agent set; callers add the rest.
platform::HttpClientConfig hosted_http_client_config();

// The account record of a resolve answer ("account" member).
struct Account {
  std::int64_t id = 0;
  std::string email;
  std::string locale;      // empty when absent
  std::string created_at;  // empty when absent
  bool operator==(const Account&) const = default;
};

// The decoded answer of /resolve.
struct AccountView {
  Account account;
  std::int64_t retention_days = 0;  // "hosted"."retention_days", 0 when absent
  bool operator==(const AccountView&) const = default;
};

// The answer of /usage.
struct UsageReceipt {
  bool recorded = false;
};

// The answer of /events.
struct ForwardReceipt {
  std::int64_t accepted = 0;
  std::int64_t skipped = 0;
  std::int64_t last_id = 0;
};

// Decoders of the three answers; the error is the decoder's text (a missing member, a
// member of the wrong type, for ForwardReceipt also a repeated member).
tl::expected<AccountView, std::string> decode_account_view(std::string_view body);
tl::expected<UsageReceipt, std::string> decode_usage_receipt(std::string_view body);
tl::expected<ForwardReceipt, std::string> decode_forward_receipt(std::string_view body);

// Why a call failed.
struct AccountError {
  enum class Kind : std::uint8_t {
    no_such_account,  // 404 with the code "unknown_account"
    status,           // any other status outside 200..299
    unreachable,      // not sent, timed out, body unreadable, or a 2xx answer that does not decode
  };
  Kind kind = Kind::unreachable;
  int status = 0;        // status
  std::string code;      // status: the body's "error" string, else the reason phrase in snake case, else "error"
  std::string message;   // unreachable
  bool transient = false;  // worth retrying: send, time-out and body failures; 502, 503, 504

  // "no such account", "the account service answered {status} {code}",
  // "the account service could not be reached: {message}".
  std::string display() const;
};

// A key of the account cache: an account id, or a text (never equal to an id key).
class AccountKey {
 public:
  static AccountKey account(std::int64_t id) { return AccountKey(id); }
  static AccountKey text(std::string key) { return AccountKey(std::move(key)); }
  std::optional<std::int64_t> account_id() const;
  // "Account(42)" or "Text(\"...\")", as log lines print the key.
  std::string debug_text() const;
  auto operator<=>(const AccountKey&) const = default;

 private:
  explicit AccountKey(std::int64_t id) : value_(id) {}
  explicit AccountKey(std::string t) : value_(std::move(t)) {}
  std::variant<std::int64_t, std::string> value_;
};

struct AccountClientOptions {
  std::chrono::milliseconds timeout{10'000};  // each whole request
  std::chrono::seconds cache_ttl{60};         // a fresh entry
  std::chrono::seconds stale_window{900};     // an entry kept as a fall-back (pruned after)
  std::size_t max_answer_bytes = 1024 * 1024;
  // The cache's clock; tests move it.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// Copies share the HTTP client and the cache. Threads: every member may be called from
// any thread; the cache mutex is held only for a lookup, a prune-and-insert or a removal.
class AccountClient {
 public:
  const std::string& base_url() const;
  std::chrono::seconds cache_ttl() const;
  // max(cache_ttl, stale_window): the age at which inserts prune entries.
  std::chrono::seconds prune_age() const;

  // A copy of the entry when it is younger than `max_age` (strictly); never removes one.
  std::optional<AccountView> cache_lookup_within(const AccountKey& key, std::chrono::nanoseconds max_age) const;
  std::optional<AccountView> cache_get_fresh(const AccountKey& key) const;
  // Prunes entries at least prune_age() old, then stores the view under `key` as of now.
  void cache_insert(const AccountKey& key, AccountView view) const;
  // Removes the entry of that account id, if any (text keys stay).
  void forget_cached_account(std::int64_t account_id) const;
  std::size_t cache_size() const;

  // POST /resolve with `body` ({"account_id": id} from both callers); one attempt.
  tl::expected<AccountView, AccountError> request_resolve(const nlohmann::json& body) const;
  // The same without waiting: `done` runs on the client's driver thread when the answer
  // is in (keep it quick).
  void request_resolve_async(const nlohmann::json& body,
                             std::function<void(tl::expected<AccountView, AccountError>)> done) const;
  // POST /usage with {"account_id", "job_id", "pages"}.
  tl::expected<UsageReceipt, AccountError> report_usage(std::int64_t account_id, std::string_view job_id,
                                                        std::int64_t pages) const;
  // POST /events with {"events": [...]} in the given order.
  tl::expected<ForwardReceipt, AccountError> forward_events(const std::vector<EventRecord>& events) const;

  struct State;

 private:
  friend AccountClient new_account_client(std::string_view, std::string, AccountClientOptions);
  explicit AccountClient(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // The 2xx answer's body, or the classified failure.
  tl::expected<std::string, AccountError> post(std::string_view path, const nlohmann::json& body) const;
  std::shared_ptr<State> state_;
};

// The retry schedule of resolve_account; tests shorten it.
struct ResolveSchedule {
  // Pauses before the second to seventh attempt.
  std::vector<std::chrono::milliseconds> pauses{std::chrono::milliseconds(500), std::chrono::seconds(1),
                                                std::chrono::seconds(2),        std::chrono::seconds(4),
                                                std::chrono::seconds(8),        std::chrono::seconds(8)};
  // A further attempt only while (time since the first + the coming pause), in whole
  // seconds, is at most this.
  std::chrono::seconds budget{24};
  std::function<void(std::chrono::milliseconds)> sleep;           // empty: this thread sleeps
  std::function<std::chrono::steady_clock::time_point()> clock;  // empty: steady_clock
  // The pause of resolve_account_async: runs the callback after the pause, holding no
  // thread meanwhile; empty: the process's timer queue.
  std::function<void(std::chrono::milliseconds, std::function<void()>)> after;
};

// /resolve with retries of transient failures inside the budget. With `allow_stale`, a
// failure that is transient, unreachable or a 5xx status is answered from a cache entry
// younger than prune_age() (one warn line), without further attempts. A success goes into
// the cache. Never answers from the cache without asking the service first.
tl::expected<AccountView, AccountError> resolve_account(const AccountClient& client, const AccountKey& key,
                                                        const nlohmann::json& body, bool allow_stale,
                                                        const ResolveSchedule& schedule = {});

// resolve_account as a chain of callbacks: the attempts are requests of the client's
// driver thread, the pauses timer waits, so a resolve in progress holds no thread. `done`
// runs once, on the driver thread or the timer thread (keep it quick).
using ResolveCallback = std::function<void(tl::expected<AccountView, AccountError>)>;
void resolve_account_async(const AccountClient& client, const AccountKey& key, nlohmann::json body, bool allow_stale,
                           ResolveSchedule schedule, ResolveCallback done);

// Trailing '/' of `base_url` removed. Never fails: should the HTTP client not build, a
// default client is used instead.
AccountClient new_account_client(std::string_view base_url, std::string api_key, AccountClientOptions options = {});

// The state a worker's job runners and its maintenance pass share, built once after the
// pool is connected and the schema migrated. No member is replaced after construction.
struct WorkerContext {
  std::filesystem::path data_dir;
  std::chrono::milliseconds heartbeat_period{30'000};
  AccountClient accounts;
  platform::PgPool pool;
  platform::CancelToken shutdown;  // cancelled: runners stop their crawl and hand the job back
  std::shared_ptr<std::atomic<std::uint64_t>> handed_back = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> not_handed_back = std::make_shared<std::atomic<std::uint64_t>>(0);
};

std::shared_ptr<const WorkerContext> build_worker_context(platform::PgPool pool, AccountClient accounts,
                                                          std::filesystem::path data_dir);

}  // namespace corvane::cli::hosted
