/*
 * Talks to the account service over HTTP: resolves accounts, reports page usage and forwards
 * events. service_request builds a request, classify sorts the response into a body or an
 * AccountError, and decoded turns the body into a typed value. Resolving adds a series of
 * attempts, either blocking or driven by callbacks, in which after_failure chooses between a
 * cached answer, a pause and giving up. The client's State holds settings fixed in
 * new_account_client and a cache of resolved accounts that is reached under its mutex.
 */
#include "cli/hosted/account.hpp"


#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "platform/json.hpp"
#include "platform/runtime/timer.hpp"
#include "seo_analyzer/i18n.hpp"
#include "seo_analyzer/log.hpp"

namespace corvane::cli::hosted {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// A JSON object member as a signed 64-bit integer.
tl::expected<std::int64_t, std::string> int_member(const json& obj, const char* name, bool required,
                                                   std::int64_t fallback = 0) {
  // Null counts as absent for an optional member only; a required member that is null goes on to
  // the type error at the end.
  const auto it = obj.find(name);
  if (it == obj.end() || (!required && it->is_null())) {
    if (required) return tl::unexpected(fmt::format("missing field `{}`", name));
    return fallback;
  }
  // nlohmann keeps non-negative integers as unsigned, and counts them as integers too.
  if (it->is_number_unsigned()) {
    // A larger value, such as 9223372036854775808, skips this return and ends in the type error
    // instead of wrapping to a negative number. Fractions, even 3.0, end there too.
    if (it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
      return static_cast<std::int64_t>(it->get<std::uint64_t>());
  } else if (it->is_number_integer()) {
    return it->get<std::int64_t>();
  }
  return tl::unexpected(fmt::format("invalid type for `{}`: {}, expected a 64-bit integer", name, it->dump()));
}

// An optional member that is absent or null comes back as an empty string, so the caller cannot
// tell it from "".
tl::expected<std::string, std::string> text_member(const json& obj, const char* name, bool required) {
  const auto it = obj.find(name);
  if (it == obj.end() || (!required && it->is_null())) {
    if (required) return tl::unexpected(fmt::format("missing field `{}`", name));
    return std::string();
  }
  if (!it->is_string()) return tl::unexpected(fmt::format("invalid type for `{}`: {}, expected a string", name, it->dump()));
  return it->get<std::string>();
}

// `what` only words the error for a body that is valid JSON but not an object.
tl::expected<json, std::string> parse_object(std::string_view body, std::string_view what) {
  auto v = platform::parse_json(body);
  if (!v) return tl::unexpected(v.error().display());
  if (!v->is_object()) return tl::unexpected(fmt::format("invalid type: {}, expected {}", v->type_name(), what));
  return std::move(*v);
}

// The members of the top-level object, in order, repeats included.
std::vector<std::string> top_level_members(std::string_view body) {
  std::vector<std::string> keys;
  // A parsed object keeps one value per key, so repeats show up only in the parser's key events.
  // Keys of the outermost object arrive at depth 1: {"a":{"b":1},"a":2} gives a, a and leaves out
  // b.
  json::parser_callback_t cb = [&keys](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1) keys.push_back(parsed.get<std::string>());
    return true;
  };
  // The last argument turns exceptions off, so malformed text ends the parse quietly; the result
  // is dropped because only the callback's list matters.
  const json ignored = json::parse(body, cb, false);
  return keys;
}

// Makes an error code from the standard phrase of a status: 502, "Bad Gateway", gives bad_gateway.
// A status without a phrase gives "error". The cast to unsigned char is needed because tolower is
// undefined for negative values.
std::string snake_reason(int status) {
  const auto phrase = platform::reason_phrase(status);
  if (!phrase) return "error";
  std::string out;
  for (char c : *phrase) out += c == ' ' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string hosted_user_agent() {
  return fmt::format("Corvane-Hosted/26.11.18 (+{}crawler)", seo_analyzer::docs_site_base());
}

platform::HttpClientConfig hosted_http_client_config() {
  platform::HttpClientConfig c;
  c.user_agent = hosted_user_agent();
  return c;
}

// ---- answers -----------------------------------------------------------------------

tl::expected<AccountView, std::string> decode_account_view(std::string_view body) {
  auto v = parse_object(body, "an account view object");
  if (!v) return tl::unexpected(v.error());
  const auto acc = v->find("account");
  if (acc == v->end()) return tl::unexpected(std::string("missing field `account`"));
  if (!acc->is_object()) return tl::unexpected(fmt::format("invalid type for `account`: {}, expected an object", acc->dump()));
  AccountView view;
  auto id = int_member(*acc, "id", true);
  if (!id) return tl::unexpected(id.error());
  auto email = text_member(*acc, "email", true);
  if (!email) return tl::unexpected(email.error());
  auto locale = text_member(*acc, "locale", false);
  if (!locale) return tl::unexpected(locale.error());
  auto created = text_member(*acc, "created_at", false);
  if (!created) return tl::unexpected(created.error());
  // Filled by position; the last three values are all strings, so a wrong order would compile and
  // mix them up.
  view.account = {*id, std::move(*email), std::move(*locale), std::move(*created)};
  // Without a `hosted` object the view keeps its default retention; with one that lacks
  // retention_days, or has it null, the value becomes 0.
  if (const auto hosted = v->find("hosted"); hosted != v->end() && !hosted->is_null()) {
    if (!hosted->is_object())
      return tl::unexpected(fmt::format("invalid type for `hosted`: {}, expected an object", hosted->dump()));
    auto days = int_member(*hosted, "retention_days", false);
    if (!days) return tl::unexpected(days.error());
    view.retention_days = *days;
  }
  return view;
}

tl::expected<UsageReceipt, std::string> decode_usage_receipt(std::string_view body) {
  auto v = parse_object(body, "struct UsageReceipt");
  if (!v) return tl::unexpected(v.error());
  const auto it = v->find("recorded");
  if (it == v->end()) return tl::unexpected(std::string("missing field `recorded`"));
  if (!it->is_boolean()) return tl::unexpected(fmt::format("invalid type for `recorded`: {}, expected a boolean", it->dump()));
  return UsageReceipt{it->get<bool>()};
}

tl::expected<ForwardReceipt, std::string> decode_forward_receipt(std::string_view body) {
  auto v = parse_object(body, "struct ForwardReceipt");
  if (!v) return tl::unexpected(v.error());
  // A repeated member would let the last copy decide silently which events count as taken.
  std::set<std::string> seen;
  for (auto& k : top_level_members(body))
    if (!seen.insert(k).second) return tl::unexpected(fmt::format("duplicate field `{}`", k));
  ForwardReceipt r;
  // Each name is paired with the address of its field in `r`. All three are required, and the
  // first bad one ends the decoding, so a partly filled receipt is never returned.
  for (auto [name, slot] : {std::pair{"accepted", &r.accepted}, {"skipped", &r.skipped}, {"last_id", &r.last_id}}) {
    auto n = int_member(*v, name, true);
    if (!n) return tl::unexpected(n.error());
    *slot = *n;
  }
  return r;
}

// ---- errors and keys ---------------------------------------------------------------

std::string AccountError::display() const {
  switch (kind) {
    case Kind::no_such_account: return "no such account";
    case Kind::status: return fmt::format("the account service answered {} {}", status, code);
    case Kind::unreachable: break;
  }
  return "the account service could not be reached: " + message;
}

std::optional<std::int64_t> AccountKey::account_id() const {
  if (const auto* id = std::get_if<std::int64_t>(&value_)) return *id;
  return std::nullopt;
}

// A text key is written as a JSON string, so quotes and line breaks in it are escaped and the log
// entry stays on one line.
std::string AccountKey::debug_text() const {
  if (const auto* id = std::get_if<std::int64_t>(&value_)) return fmt::format("Account({})", *id);
  return "Text(" + json(std::get<std::string>(value_)).dump() + ")";
}

// ---- client ------------------------------------------------------------------------

struct AccountClient::State {
  std::string base_url;
  std::string api_key;
  platform::HttpClient http = platform::HttpClient::default_client();
  // Stays empty when the client could not be built; request_resolve_async then reports a failure
  // without sending anything.
  std::optional<platform::AsyncHttpClient> async_http;  // built with the same settings
  AccountClientOptions options;
  struct Entry {
    Clock::time_point stored;
    AccountView view;
  };
  // Guards `cache` alone. The other members are set before the client is handed out and are only
  // read afterwards.
  mutable std::mutex mu;
  std::map<AccountKey, Entry> cache;

  // Dates the cache entries. The retry budget runs on the separate clock in ResolveSchedule, so a
  // test that moves time by hand and needs both must set both.
  Clock::time_point now() const { return options.clock ? options.clock() : Clock::now(); }
};

AccountClient new_account_client(std::string_view base_url, std::string api_key, AccountClientOptions options) {
  auto st = std::make_shared<AccountClient::State>();
  // Request paths begin with a slash, so every trailing slash of the base is dropped: a base
  // ending in "/v1//" and "/resolve" join as "/v1/resolve".
  st->base_url = std::string(base_url);
  while (!st->base_url.empty() && st->base_url.back() == '/') st->base_url.pop_back();
  st->api_key = std::move(api_key);
  platform::HttpClientConfig config = hosted_http_client_config();
  config.timeout = options.timeout;
  // Connecting may not take longer than the whole request is allowed, so a short time-out also
  // shortens this one.
  config.connect_timeout = std::min(options.timeout, config.connect_timeout);
  config.redirect = platform::RedirectPolicy::none();  // a redirect would carry the key elsewhere
  // The asynchronous client is built from a copy of the settings, and must come first because the
  // next build moves `config` away. `options` is moved later still, after its time-out has been
  // read.
  if (auto async = platform::AsyncHttpClient::build(config)) st->async_http = std::move(*async);
  if (auto http = platform::HttpClient::build(std::move(config))) st->http = std::move(*http);
  st->options = std::move(options);
  return AccountClient(std::move(st));
}

const std::string& AccountClient::base_url() const { return state_->base_url; }
std::chrono::seconds AccountClient::cache_ttl() const { return state_->options.cache_ttl; }
// Entries are kept for the longer of the two ages. With a cache_ttl of 60 s and a stale_window of
// 600 s, an entry stops being fresh at 60 s but can stand in for a failed resolve until 600 s.
std::chrono::seconds AccountClient::prune_age() const {
  return std::max(state_->options.cache_ttl, state_->options.stale_window);
}

std::optional<AccountView> AccountClient::cache_lookup_within(const AccountKey& key,
                                                              std::chrono::nanoseconds max_age) const {
  const auto now = state_->now();
  std::lock_guard lock(state_->mu);
  const auto it = state_->cache.find(key);
  // An entry exactly max_age old is already a miss. The view is returned as a copy, so the caller
  // can use it after the lock is released.
  if (it == state_->cache.end() || now - it->second.stored >= max_age) return std::nullopt;
  return it->second.view;
}

std::optional<AccountView> AccountClient::cache_get_fresh(const AccountKey& key) const {
  return cache_lookup_within(key, cache_ttl());
}

// Entries are removed by age only here, on insertion; a lookup just passes over old ones. Storing
// a key again replaces its view and restarts its age. The clock is read before the lock is taken,
// so a clock supplied in the options never runs under the mutex.
void AccountClient::cache_insert(const AccountKey& key, AccountView view) const {
  const auto now = state_->now();
  const auto prune = prune_age();
  std::lock_guard lock(state_->mu);
  std::erase_if(state_->cache, [&](const auto& e) { return now - e.second.stored >= prune; });
  state_->cache.insert_or_assign(key, State::Entry{now, std::move(view)});
}

// Drops the entry stored under the account's id. Entries stored under a text key are not touched,
// whichever account they resolved to.
void AccountClient::forget_cached_account(std::int64_t account_id) const {
  std::lock_guard lock(state_->mu);
  state_->cache.erase(AccountKey::account(account_id));
}

std::size_t AccountClient::cache_size() const {
  std::lock_guard lock(state_->mu);
  return state_->cache.size();
}

namespace {

platform::HttpRequest service_request(const AccountClient::State& st, std::string_view path, const nlohmann::json& body) {
  platform::HttpRequest req;
  req.method = platform::HttpMethod::post;
  req.url = st.base_url + std::string(path);
  req.headers = {{"Authorization", "Bearer " + st.api_key}, {"Content-Type", "application/json"}};
  // Invalid UTF-8 in the body is replaced, because the default handling would throw from a
  // function whose callers expect failures as values.
  req.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  req.max_body_bytes = st.options.max_answer_bytes;
  return req;
}

// The 2xx answer's body, or the classified failure.
tl::expected<std::string, AccountError> classify(tl::expected<platform::HttpResponse, platform::HttpError> res,
                                                 std::string_view path, std::size_t cap) {
  using Kind = AccountError::Kind;
  // A response whose body broke off is treated like no response at all, even when its status was
  // 200. Both cases are transient, so after_failure may allow another attempt.
  if (!res) return tl::unexpected(AccountError{Kind::unreachable, 0, {}, res.error().display(), true});
  if (res->body_error) return tl::unexpected(AccountError{Kind::unreachable, 0, {}, res->body_error->display(), true});

  const int status = res->status();
  if (status < 200 || status > 299) {
    std::string code;
    // The service's own `error` text is preferred as the code. When the body is cut short, is not
    // JSON or has no such text, the code comes from the status: 503 gives service_unavailable.
    if (!res->body_truncated)
      if (auto v = platform::parse_json(res->body); v && v->is_object())
        if (const auto e = v->find("error"); e != v->end() && e->is_string()) code = e->get<std::string>();
    if (code.empty()) code = snake_reason(status);
    // The status alone is not enough: a 404 without this code, as a wrong path might produce,
    // stays a plain status error and is not reported as a missing account.
    if (status == 404 && code == "unknown_account")
      return tl::unexpected(AccountError{Kind::no_such_account, status, std::move(code), {}, false});
    const bool transient = status == 502 || status == 503 || status == 504;
    return tl::unexpected(AccountError{Kind::status, status, std::move(code), {}, transient});
  }
  // Tested after the status, so an oversized error answer still reports its status. Here the body
  // would be incomplete; asking again is not expected to help, hence not transient.
  if (res->body_truncated)
    return tl::unexpected(AccountError{Kind::unreachable, 0, {},
                                       fmt::format("unexpected answer from {}: larger than {} bytes", path, cap), false});
  return std::move(res->body);
}

}  // namespace

tl::expected<std::string, AccountError> AccountClient::post(std::string_view path, const nlohmann::json& body) const {
  return classify(state_->http.send(service_request(*state_, path, body)), path, state_->options.max_answer_bytes);
}

namespace {

// Passes a failure on unchanged and otherwise runs `decode`. An answer that cannot be decoded gets
// the unreachable kind but is not transient, so a resolve does not repeat the request, though it
// may fall back to a cached view.
template <class T>
tl::expected<T, AccountError> decoded(tl::expected<std::string, AccountError> body, std::string_view path,
                                      tl::expected<T, std::string> (*decode)(std::string_view)) {
  if (!body) return tl::unexpected(std::move(body.error()));
  auto v = decode(*body);
  if (!v)
    return tl::unexpected(AccountError{AccountError::Kind::unreachable, 0, {},
                                       fmt::format("unexpected answer from {}: {}", path, v.error()), false});
  return std::move(*v);
}

}  // namespace

tl::expected<AccountView, AccountError> AccountClient::request_resolve(const nlohmann::json& body) const {
  return decoded(post("/resolve", body), "/resolve", &decode_account_view);
}

void AccountClient::request_resolve_async(const nlohmann::json& body,
                                          std::function<void(tl::expected<AccountView, AccountError>)> done) const {
  // On this path `done` runs on the calling thread before the function returns, so a caller must
  // not hold a lock that `done` also takes.
  if (!state_->async_http) {
    done(tl::unexpected(AccountError{AccountError::Kind::unreachable, 0, {}, "the HTTP client could not be built", true}));
    return;
  }
  // The callback captures this number instead of the client, so it does not depend on the client
  // object still existing when the answer arrives.
  const std::size_t cap = state_->options.max_answer_bytes;
  state_->async_http->send(service_request(*state_, "/resolve", body),
                           [done = std::move(done), cap](tl::expected<platform::HttpResponse, platform::HttpError> res) {
                             done(decoded(classify(std::move(res), "/resolve", cap), "/resolve", &decode_account_view));
                           });
}

tl::expected<UsageReceipt, AccountError> AccountClient::report_usage(std::int64_t account_id, std::string_view job_id,
                                                                     std::int64_t pages) const {
  return decoded(post("/usage", {{"account_id", account_id}, {"job_id", job_id}, {"pages", pages}}), "/usage",
                 &decode_usage_receipt);
}

// Sends the events as one request, in the order given; an empty vector still sends a request with
// an empty list.
tl::expected<ForwardReceipt, AccountError> AccountClient::forward_events(const std::vector<EventRecord>& events) const {
  json list = json::array();
  for (const auto& e : events) list.push_back(e.to_json());
  return decoded(post("/events", {{"events", std::move(list)}}), "/events", &decode_forward_receipt);
}

namespace {
constexpr std::string_view kAccountLogTarget = "corvane::hosted::account";
}  // namespace

namespace {

using ResolveClock = std::chrono::steady_clock;

ResolveClock::time_point schedule_now(const ResolveSchedule& schedule) {
  return schedule.clock ? schedule.clock() : ResolveClock::now();
}

// What follows a failed attempt: a stale answer, a pause before the next attempt, or
// (neither) the failure itself.
struct AfterFailure {
  std::optional<AccountView> stale;
  std::optional<std::chrono::milliseconds> pause;
};

// The one retry policy behind both resolve forms. `next_pause` is the caller's position in
// schedule.pauses and moves on with each pause taken from it, so the same variable must be passed
// for all attempts of one resolve.
AfterFailure after_failure(const AccountClient& client, const AccountKey& key, const AccountError& e, bool allow_stale,
                           const ResolveSchedule& schedule, ResolveClock::time_point start, std::size_t& next_pause) {
  // A 500 is not transient and so is never retried, but it still allows a cached answer. A 4xx
  // answer or a missing account allows neither, so old data cannot hide a refusal.
  const bool server_side = e.kind == AccountError::Kind::status && e.status >= 500 && e.status <= 599;
  if (allow_stale && (e.transient || e.kind == AccountError::Kind::unreachable || server_side)) {
    // The cache is tried before any pause: when a usable entry exists, the first such failure ends
    // the resolve at once instead of waiting for another attempt.
    if (auto cached = client.cache_lookup_within(key, client.prune_age())) {
      seo_analyzer::log_dev_warn(kAccountLogTarget, "account service down (" + e.display() +
                                                        "); using the cached answer for " + key.debug_text());
      return AfterFailure{std::move(cached), std::nullopt};
    }
  }
  // The list of pauses limits the attempts: two pauses allow at most three requests.
  if (next_pause >= schedule.pauses.size() || !e.transient) return {};
  const auto pause = schedule.pauses[next_pause++];
  // The coming pause counts towards the budget, and the sum is cut to whole seconds. With a budget
  // of 10 s, 9.8 s spent plus a pause of 0.9 s is cut to 10 and goes ahead, while a sum of 11 s
  // gives up.
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(schedule_now(schedule) - start + pause);
  if (elapsed > schedule.budget) return {};
  return AfterFailure{std::nullopt, pause};
}

// One resolve in progress: the attempts and pauses hand it on from callback to callback.
struct ResolveChain : std::enable_shared_from_this<ResolveChain> {
  // The client and the key are copies, because the caller's own objects may be gone before the
  // last callback runs.
  AccountClient client;
  AccountKey key;
  nlohmann::json body;
  bool allow_stale = false;
  ResolveSchedule schedule;
  ResolveCallback done;
  ResolveClock::time_point start;
  std::size_t next_pause = 0;

  ResolveChain(AccountClient c, AccountKey k, nlohmann::json b, bool stale, ResolveSchedule s, ResolveCallback d)
      : client(std::move(c)), key(std::move(k)), body(std::move(b)), allow_stale(stale), schedule(std::move(s)),
        done(std::move(d)) {}

  // The pointer held by the pending callback keeps the chain alive between steps, so the chain
  // must be owned by a shared_ptr before this is called. The next attempt starts only after the
  // previous answer was handled, which is why the fields need no lock.
  void attempt() {
    client.request_resolve_async(body, [self = shared_from_this()](tl::expected<AccountView, AccountError> answer) {
      self->answered(std::move(answer));
    });
  }

  // Every path either ends in `done` or arranges one further attempt, never both. A success is
  // cached before `done` runs, so the callback already finds it there.
  void answered(tl::expected<AccountView, AccountError> answer) {
    if (answer) {
      client.cache_insert(key, *answer);
      return done(std::move(answer));
    }
    AfterFailure next = after_failure(client, key, answer.error(), allow_stale, schedule, start, next_pause);
    if (next.stale) return done(*std::move(next.stale));
    if (!next.pause) return done(std::move(answer));
    // The pause is handed to a timer instead of being slept through, so the thread that delivered
    // the answer is not held up.
    auto resume = [self = shared_from_this()] { self->attempt(); };
    if (schedule.after) {
      schedule.after(*next.pause, std::move(resume));
    } else {
      platform::TimerQueue::shared().after(*next.pause, std::move(resume));
    }
  }
};

}  // namespace

// Blocks the calling thread through all attempts and pauses. It does not look for a fresh entry
// first; a caller that wants to save the request asks cache_get_fresh beforehand. The cache serves
// here only as a fallback after a failure.
tl::expected<AccountView, AccountError> resolve_account(const AccountClient& client, const AccountKey& key,
                                                        const nlohmann::json& body, bool allow_stale,
                                                        const ResolveSchedule& schedule) {
  const auto start = schedule_now(schedule);
  std::size_t next_pause = 0;
  for (;;) {
    auto answer = client.request_resolve(body);
    if (answer) {
      client.cache_insert(key, *answer);
      return answer;
    }
    AfterFailure next = after_failure(client, key, answer.error(), allow_stale, schedule, start, next_pause);
    if (next.stale) return *std::move(next.stale);
    if (!next.pause) return answer;
    if (schedule.sleep) {
      schedule.sleep(*next.pause);
    } else {
      std::this_thread::sleep_for(*next.pause);
    }
  }
}

// The callback form of resolve_account, with the same policy. The local pointer goes away on
// return, and the pending callbacks own the chain from then on.
void resolve_account_async(const AccountClient& client, const AccountKey& key, nlohmann::json body, bool allow_stale,
                           ResolveSchedule schedule, ResolveCallback done) {
  auto chain = std::make_shared<ResolveChain>(client, key, std::move(body), allow_stale, std::move(schedule), std::move(done));
  // `schedule` was moved into the chain, so its clock is read from there. The start must be set
  // before the first attempt, since the budget is measured from it.
  chain->start = schedule_now(chain->schedule);
  chain->attempt();
}

// Hands out a pointer to const, so the holders share one context and cannot replace its members
// through it.
std::shared_ptr<const WorkerContext> build_worker_context(platform::PgPool pool, AccountClient accounts,
                                                          std::filesystem::path data_dir) {
  return std::make_shared<const WorkerContext>(
      WorkerContext{std::move(data_dir), std::chrono::milliseconds(30'000), std::move(accounts), std::move(pool), {}});
}

}  // namespace corvane::cli::hosted
