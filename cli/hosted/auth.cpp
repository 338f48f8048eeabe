/*
 * Turns an Authorization header into an account context or a failure reply. The token's header
 * names a key, a shared JWKS cache supplies it, the signature and claims are checked, and the
 * numeric subject is looked up in the account cache or at the account service. Blocking and
 * callback forms run the same checks in the same order; a third form answers from memory alone and
 * gives none otherwise. The JWKS cache lets one fetch run at a time and queues the lookups that
 * depend on it. Its mutex guards the state but is released before callbacks run or a request is
 * sent.
 */
#include "cli/hosted/auth.hpp"

#include <atomic>
#include <charconv>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "platform/async_http_client.hpp"
#include "cli/hosted/db.hpp"
#include "platform/unicode.hpp"
#include "seo_analyzer/log.hpp"
#include "platform/json.hpp"

namespace corvane::cli::hosted {

namespace {

using nlohmann::json;
using platform::jwt::VerificationKey;
using TimePoint = std::chrono::steady_clock::time_point;

// One JWK of the set, with the key built from it when the fetch stored the set.
struct LoadedKey {
  // Empty when the JWK has no "kid" or one that is not a string; find() passes over such an entry,
  // so no token can select it.
  std::optional<std::string> kid;
  std::optional<VerificationKey> key;  // none: this JWK makes no verification key
};

// Not found, or the first JWK with that kid (its key, or none when it makes no key).
using FindResult = std::optional<std::optional<VerificationKey>>;

}  // namespace

// What lookups and the fetch share. Everything from `fetching` down is guarded by `mutex`; `url`,
// `client` and `timings` are set during construction and are read without it by start_fetch.
struct JwksCache::State {
  State(std::string u, platform::HttpClient c, JwksTimings t) : url(std::move(u)), timings(std::move(t)) {
    // The fetches need a callback client, built here with the configuration of the blocking one.
    // When that fails `client` stays empty and start_fetch ends each fetch at once with an error.
    if (auto a = platform::AsyncHttpClient::build(c.config())) client = std::move(*a);
  }
  std::string url;
  std::optional<platform::AsyncHttpClient> client;
  JwksTimings timings;

  // A lookup waiting for the fetch in progress (what the fetch lock's queue was).
  struct Waiter {
    std::string kid;
    // The value of fetches_completed when the lookup began. A different value later tells decide()
    // and settle() that a fetch ended in the meantime.
    std::uint64_t start_count = 0;
    bool fetched = false;  // this lookup started the fetch
    std::function<void(KeyLookup)> done;
  };

  mutable std::mutex mutex;
  bool fetching = false;  // the single fetch lock: a fetch is in progress
  std::vector<Waiter> waiters;
  // Set by a failed fetch and cleared by a successful one. Keys from an earlier fetch stay beside
  // it, so both can be present.
  std::optional<std::string> last_error;
  std::optional<std::vector<LoadedKey>> keys;
  // The end of the last successful fetch; a failure leaves it alone, so a stale set stays stale.
  std::optional<TimePoint> fetched_at;
  // Set when a fetch is decided on, not when it ends, so failed attempts are spaced out as well.
  std::optional<TimePoint> last_attempt;
  // Spaces the fetches that an unknown kid causes while the set is fresh. Kept apart from
  // last_attempt so that a recent routine refresh does not hold back the search for a newly
  // published key.
  std::optional<TimePoint> last_unknown_kid_fetch;
  // Counts failed fetches too: waiting lookups need to know that a fetch ended, not that it
  // worked.
  std::uint64_t fetches_completed = 0;

  TimePoint now() const { return timings.now ? timings.now() : std::chrono::steady_clock::now(); }

  // With `mutex` held.
  FindResult find(const std::string& kid) const {
    // Before the first successful fetch this gives the same answer as an unknown kid; callers look
    // at `keys` to tell the two apart.
    if (!keys) return std::nullopt;
    for (const auto& k : *keys) {
      // With a repeated kid the first entry decides, even if it has no key and a later one does.
      if (k.kid && *k.kid == kid) return FindResult(k.key);
    }
    return std::nullopt;
  }
  bool stale(TimePoint t) const { return !fetched_at || t - *fetched_at >= timings.key_refresh_after; }
  // True when enough time has passed since `since`, or when there was no earlier attempt. While no
  // key set is held the shorter of the two intervals applies: with 60 s and 5 s, a lookup 10 s
  // after a failed first fetch is due, but it would not be if keys were held.
  bool due(TimePoint t, const std::optional<TimePoint>& since) const {
    if (!since) return true;
    auto limit = timings.min_fetch_interval;
    if (!keys && limit > timings.empty_fetch_interval) limit = timings.empty_fetch_interval;
    return t - *since >= limit;
  }
};

namespace {

using JwksState = JwksCache::State;

// A known kid without a key is a definite answer, not an outage: verify_with_key rejects the token
// as unknown_key.
KeyLookup to_lookup(const std::optional<VerificationKey>& found) {
  if (found) return *found;
  return NoUsableKey{};
}

// A set of the wrong shape fails as a whole, and fetch_done then keeps the previous keys. A JWK
// that is an object but yields no key does not fail the set.
tl::expected<std::vector<LoadedKey>, std::string> parse_key_set(std::string_view body) {
  json set = platform::json_or_discarded(body);
  if (set.is_discarded()) return tl::make_unexpected(std::string("the key set is not JSON"));
  if (!set.is_object()) return tl::make_unexpected(std::string("the key set is not a JSON object"));
  const auto it = set.find("keys");
  if (it == set.end() || !it->is_array()) return tl::make_unexpected(std::string("the key set has no \"keys\" list"));
  std::vector<LoadedKey> out;
  for (const auto& jwk : *it) {
    if (!jwk.is_object()) return tl::make_unexpected(std::string("a key of the set is not a JSON object"));
    LoadedKey k;
    if (const auto kid = jwk.find("kid"); kid != jwk.end() && kid->is_string()) k.kid = kid->get<std::string>();
    // The entry is stored even when no key results. A later lookup of its kid then gets
    // NoUsableKey from the fresh set instead of counting as unknown and causing another fetch.
    if (auto key = VerificationKey::from_jwk(jwk)) k.key = *std::move(key);
    out.push_back(std::move(k));
  }
  return out;
}

// Tests the outcome from the outside in: transport, status, body read, size, then content. The
// first failure gives the text that lookups later carry in KeysUnavailable.
tl::expected<std::vector<LoadedKey>, std::string> read_key_set(
    const tl::expected<platform::HttpResponse, platform::HttpError>& answer, std::size_t cap) {
  if (!answer) return tl::make_unexpected("JWKS: " + answer.error().display());
  if (answer->status() < 200 || answer->status() > 299) {
    const auto phrase = platform::reason_phrase(answer->status());
    return tl::make_unexpected(fmt::format("JWKS answered {} {}", answer->status(),
                                           phrase ? *phrase : std::string_view("<unknown status code>")));
  }
  if (answer->body_error) return tl::make_unexpected("JWKS: " + answer->body_error->display());
  if (answer->body.size() > cap) return tl::make_unexpected(fmt::format("JWKS: the key set is larger than {} bytes", cap));
  auto parsed = parse_key_set(answer->body);
  if (!parsed) return tl::make_unexpected("JWKS: " + parsed.error());
  return parsed;
}

// Step 7 of a lookup, with `mutex` held: the answer once the lock is ours and any fetch done.
KeyLookup settle(const JwksState& s, const std::string& kid, std::uint64_t start_count, bool fetched) {
  // A key that is present wins over a recorded error, so an old set goes on serving while
  // refreshes fail.
  if (const FindResult found = s.find(kid)) return to_lookup(*found);
  // Decides whether last_error belongs to this lookup. If the set is fresh and this lookup did not
  // fetch, the error counts only when a fetch ended since it began. Suppose the set loads at 0 s
  // and a search for an unknown kid fails at 30 s: a lookup of another unknown kid at 31 s, not
  // yet due, gets NoUsableKey and not the old error.
  bool report = true;
  if (s.keys && !s.stale(s.now()) && !fetched) report = s.fetches_completed != start_count;
  if (s.last_error && report) return KeysUnavailable{*s.last_error};
  if (s.keys) return NoUsableKey{};
  return KeysUnavailable{"JWKS not available yet"};
}

// Step 5, with `mutex` held and the fetch lock ours: the answer at once, or none when
// this lookup is to fetch (its attempt instants are then set).
std::optional<KeyLookup> decide(JwksState& s, const std::string& kid, std::uint64_t start_count) {
  // A fetch that ended since this lookup began stands in for its own. Lookups that queued behind
  // one fetch are therefore answered from its outcome instead of sending a request apiece.
  const bool changed = s.fetches_completed != start_count;
  const TimePoint now = s.now();
  if (s.fetched_at && !s.stale(now)) {
    if (const FindResult found = s.find(kid)) return to_lookup(*found);
    // On a fresh set only a kid that was not found may cause a fetch, and it has its own spacing.
    // Without that, tokens with invented kids could trigger a request per lookup.
    if (!changed && s.due(now, s.last_unknown_kid_fetch)) {
      // Both instants are set, so this fetch also delays the next routine refresh attempt.
      s.last_attempt = now;
      s.last_unknown_kid_fetch = now;
      return std::nullopt;
    }
  } else if (!changed && s.due(now, s.last_attempt)) {
    // Reached with no set or a stale one. If a fetch is not allowed now, settle() below still
    // returns a stale key when it has one.
    s.last_attempt = now;
    return std::nullopt;
  }
  return settle(s, kid, start_count, false);
}

// Declared early because fetch_done and start_fetch call each other.
void start_fetch(const std::shared_ptr<JwksState>& s);

// A fetch has ended (`mutex` not held): every waiter takes the lock in turn, as the fetch
// lock's queue did; one that needs another fetch starts it and the rest wait again.
void fetch_done(const std::shared_ptr<JwksState>& s, tl::expected<std::vector<LoadedKey>, std::string> result) {
  // Answers are collected under the mutex and delivered after its release: a callback may start
  // another lookup, which takes the same mutex.
  std::vector<std::pair<std::function<void(KeyLookup)>, KeyLookup>> answers;
  bool again = false;
  {
    std::lock_guard lock(s->mutex);
    // Raised before the waiters are handled, so that their start_count differs and decide() sees
    // the change.
    ++s->fetches_completed;
    if (result) {
      s->keys = std::move(*result);
      s->fetched_at = s->now();
      s->last_error.reset();
    } else {
      // `keys` and `fetched_at` are left as they were: the old keys stay usable and the set keeps
      // its age.
      s->last_error = result.error();
    }
    s->fetching = false;
    std::vector<JwksState::Waiter> waiting;
    waiting.swap(s->waiters);
    for (auto& w : waiting) {
      if (again) {
        s->waiters.push_back(std::move(w));
        continue;
      }
      // The lookup that started this fetch takes its result as final; passing `true` makes
      // settle() report a failure even when the set still counts as fresh.
      if (w.fetched) {
        answers.emplace_back(std::move(w.done), settle(*s, w.kid, w.start_count, true));
        continue;
      }
      if (auto now_answer = decide(*s, w.kid, w.start_count)) {
        answers.emplace_back(std::move(w.done), std::move(*now_answer));
        continue;
      }
      w.fetched = true;
      s->fetching = true;
      again = true;
      s->waiters.push_back(std::move(w));
    }
  }
  if (again) start_fetch(s);
  for (auto& [done, answer] : answers) done(std::move(answer));
}

// The fetch runs on the HTTP client's driver thread and ends even when every waiter has
// gone; it owns a reference to the state.
void start_fetch(const std::shared_ptr<JwksState>& s) {
  // The caller must have set `fetching`, queued its waiter and released the mutex, because this
  // branch runs fetch_done, and with it the callbacks, on the calling thread.
  if (!s->client) {
    fetch_done(s, tl::make_unexpected(std::string("JWKS fetch did not complete")));
    return;
  }
  platform::HttpRequest request;
  request.url = s->url;
  request.timeout = s->timings.fetch_timeout;
  // One byte above the cap, so that a body of exactly the cap is accepted and the size check in
  // read_key_set can notice a longer one.
  request.max_body_bytes = s->timings.max_body_bytes + 1;
  s->client->send(std::move(request), [s](tl::expected<platform::HttpResponse, platform::HttpError> answer) {
    // This error stands if reading the answer throws. fetch_done has to run in that case too:
    // otherwise `fetching` would stay true and the queued lookups would get no answer.
    tl::expected<std::vector<LoadedKey>, std::string> result = tl::make_unexpected(std::string("JWKS fetch did not complete"));
    try {
      result = read_key_set(answer, s->timings.max_body_bytes);
    } catch (...) {
    }
    fetch_done(s, std::move(result));
  });
}

}  // namespace

JwksCache::JwksCache(std::string url, platform::HttpClient client, JwksTimings timings)
    : state_(std::make_shared<State>(std::move(url), std::move(client), std::move(timings))) {}

std::uint64_t JwksCache::fetches_completed() const {
  std::lock_guard lock(state_->mutex);
  return state_->fetches_completed;
}

// The lookup for callers that cannot wait: it neither starts a fetch nor joins the queue. None
// covers an unknown kid, a JWK without a key, and a stale key whose refresh is due; in the last
// case the full lookup has to run so that the refresh starts.
std::optional<VerificationKey> JwksCache::key_at_once(const std::string& kid) const {
  const auto& s = state_;
  std::lock_guard lock(s->mutex);
  const FindResult found = s->find(kid);
  if (!found || !*found) return std::nullopt;
  // The first case of decoding_key_for_async: the key serves without a fetch.
  const TimePoint now = s->now();
  if (!s->stale(now) || !s->due(now, s->last_attempt) || s->fetching) return **found;
  return std::nullopt;
}

// Remembers tokens whose signature has been verified, by their full text, with the decoded
// payload. It says nothing about the claims, which check_payload tests again on each use.
struct VerifiedTokens::State {
  struct Entry {
    VerificationKey key;  // held, so the key object compared against stays the same one
    std::shared_ptr<const json> payload;
  };
  mutable std::mutex mutex;
  std::unordered_map<std::string, Entry> entries;
  // Atomic because it is counted and read without the mutex.
  std::atomic<std::uint64_t> signature_checks{0};
};

std::shared_ptr<VerifiedTokens::State> VerifiedTokens::make_state() { return std::make_shared<State>(); }

// A hit needs the same token text and the same key object, compared by ec_key(). If a refresh of
// the set brings another object for the kid, the signature is checked again.
std::shared_ptr<const json> VerifiedTokens::find(std::string_view token, const VerificationKey& key) const {
  // Tokens over the limit are neither looked up nor stored, which bounds the memory that the
  // entries can take.
  if (token.size() > kMaxTokenBytes) return nullptr;
  std::lock_guard lock(state_->mutex);
  const auto it = state_->entries.find(std::string(token));
  if (it == state_->entries.end() || it->second.key.ec_key() != key.ec_key()) return nullptr;
  return it->second.payload;
}

void VerifiedTokens::remember(std::string_view token, const VerificationKey& key,
                              std::shared_ptr<const json> payload) const {
  // A key without an ec_key is not stored, since in find() it would equal any other key without
  // one.
  if (token.size() > kMaxTokenBytes || key.ec_key() == nullptr) return;
  std::lock_guard lock(state_->mutex);
  // A full table is emptied rather than trimmed. The cost is one more signature check for each
  // token still in use; the gain is a fixed bound without tracking age or use.
  if (state_->entries.size() >= kMaxEntries) state_->entries.clear();
  state_->entries.insert_or_assign(std::string(token), State::Entry{key, std::move(payload)});
}

std::uint64_t VerifiedTokens::signature_checks() const { return state_->signature_checks.load(); }
void VerifiedTokens::count_signature_check() const { state_->signature_checks.fetch_add(1, std::memory_order_relaxed); }

// `done` runs on the calling thread, before this returns, when the state already holds the answer.
// Otherwise the lookup is queued and fetch_done calls it when the fetch ends.
void JwksCache::decoding_key_for_async(const std::string& kid, std::function<void(KeyLookup)> done) const {
  const auto& s = state_;
  std::optional<KeyLookup> answer;
  bool fetch = false;
  {
    std::lock_guard lock(s->mutex);
    const std::uint64_t start_count = s->fetches_completed;
    const FindResult found = s->find(kid);
    const TimePoint now = s->now();
    if (found && (!s->stale(now) || !s->due(now, s->last_attempt) || s->fetching)) {
      // Fresh; or stale but not due, or being refreshed by another: the key serves.
      answer = to_lookup(*found);
    } else if (s->fetching) {
      // The kid is unknown and a fetch is under way, so its result is awaited. A known kid does
      // not get here: the branch above serves it, even from a stale set.
      s->waiters.push_back(State::Waiter{kid, start_count, false, std::move(done)});
      return;
    } else if (found) {
      // Stale and due: this lookup refreshes.
      s->last_attempt = now;
      fetch = true;
    } else {
      answer = decide(*s, kid, start_count);
      fetch = !answer;
    }
    // Marking and queueing happen under the lock that made the decision. Otherwise two lookups
    // could both start a fetch, or the fetch could end before its starter is in the queue.
    if (fetch) {
      s->fetching = true;
      s->waiters.push_back(State::Waiter{kid, start_count, true, std::move(done)});
    }
  }
  // Called with the mutex released, because start_fetch can complete immediately and lock it
  // again.
  if (fetch) return start_fetch(s);
  done(std::move(*answer));
}

// Blocks until the callback form answers. It must not be called on the HTTP client's driver
// thread: the fetch completes there, so a wait on that thread would not end. The promise is shared
// because std::function needs a copyable callable.
KeyLookup JwksCache::decoding_key_for(const std::string& kid) const {
  auto promise = std::make_shared<std::promise<KeyLookup>>();
  auto future = promise->get_future();
  decoding_key_for_async(kid, [promise](KeyLookup answer) { promise->set_value(std::move(answer)); });
  return future.get();
}

std::string AuthFailure::display() const {
  // Indexed by the value of the rejection, so the names must stay in the order of the
  // TokenRejection enumerators.
  static constexpr std::string_view kNames[] = {"malformed",     "unknown_key", "bad_signature", "wrong_audience",
                                                "wrong_issuer",  "expired",     "not_yet_valid", "missing_claim",
                                                "bad_subject",   "account_gone"};
  switch (kind) {
    case Kind::missing_token: return "missing token";
    case Kind::rejected: {
      std::string out = fmt::format("rejected: {}", kNames[static_cast<std::size_t>(rejection)]);
      // The claim's name follows, as in "rejected: missing_claim aud".
      if (rejection == TokenRejection::missing_claim) out += " " + text;
      return out;
    }
    case Kind::unavailable: return "unavailable: " + text;
  }
  return "missing token";
}

// The last two members start out empty: without a clock of its own the verifier reads system time
// in check_payload.
TokenVerifier new_token_verifier(std::string issuer, std::string audience, std::shared_ptr<const JwksCache> keys) {
  return TokenVerifier{std::move(issuer), std::move(audience), std::move(keys), {}, {}};
}

namespace {

// Only visible ASCII and tab count as a header value; anything else is no header.
bool visible_header_value(std::string_view value) {
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    // The range includes the space, which a "Bearer" header needs between scheme and token.
    // Control characters other than tab, and bytes from 0x7f up, make the whole value unusable.
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7e))) return false;
  }
  return true;
}

std::int64_t system_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An optional text member: absent and null give none; any other type fails.
bool optional_text(const json& payload, const char* name, std::optional<std::string>& out) {
  const auto it = payload.find(name);
  if (it == payload.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// A JSON number that is a whole, non-negative value within 64 bits.
std::optional<std::uint64_t> whole_seconds(const json& v) {
  // The type of the JSON number decides, not its value: 1700000000.0 is held as a floating-point
  // number and gives none, though it is whole.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

// Checks presence and type; the values are judged in check_payload. A token without iss, sub or
// exp is malformed, whereas a missing aud stays null here and is reported later as a missing
// claim.
tl::expected<Claims, AuthFailure> read_claims(const json& payload) {
  const auto malformed = tl::make_unexpected(AuthFailure::rejected(TokenRejection::malformed));
  if (!payload.is_object()) return malformed;
  Claims c;
  const auto iss = payload.find("iss");
  const auto sub = payload.find("sub");
  const auto exp = payload.find("exp");
  if (iss == payload.end() || !iss->is_string()) return malformed;
  if (sub == payload.end() || !sub->is_string()) return malformed;
  if (exp == payload.end()) return malformed;
  const auto exp_value = whole_seconds(*exp);
  if (!exp_value) return malformed;
  c.iss = iss->get<std::string>();
  c.sub = sub->get<std::string>();
  c.exp = *exp_value;
  if (!optional_text(payload, "client_id", c.client_id) || !optional_text(payload, "scope", c.scope)) return malformed;
  if (const auto aud = payload.find("aud"); aud != payload.end()) c.aud = *aud;
  return c;
}

bool audience_holds(const json& aud, const std::string& audience) {
  if (aud.is_string()) return aud.get_ref<const std::string&>() == audience;
  if (!aud.is_array()) return false;
  bool holds = false;
  for (const auto& a : aud) {
    if (!a.is_string()) return false;  // a list of texts only
    holds = holds || a.get_ref<const std::string&>() == audience;
  }
  return holds;
}

}  // namespace

namespace {

// The header checks made before any key lookup: the key id, or the failure.
tl::expected<std::string, AuthFailure> token_key_id(const TokenVerifier& verifier, std::string_view token) {
  // The order of the checks fixes the reason given: an unreadable header is malformed, another
  // algorithm is a bad signature, and a missing kid is an unknown key. None of these costs a key
  // lookup.
  const auto header = platform::jwt::decode_header(token);
  if (!header) return tl::make_unexpected(AuthFailure::rejected(TokenRejection::malformed));
  // The algorithm is fixed here and not taken from the token, since the later check is ES256
  // alone.
  if (header->alg != "ES256") return tl::make_unexpected(AuthFailure::rejected(TokenRejection::bad_signature));
  if (!header->kid) return tl::make_unexpected(AuthFailure::rejected(TokenRejection::unknown_key));
  // No key cache is an outage and not a fault of the token, so it leads to 503 instead of 401. It
  // also means that callers may dereference `keys` once this function has succeeded.
  if (!verifier.keys) return tl::make_unexpected(AuthFailure::unavailable("JWKS not available yet"));
  return *header->kid;
}

tl::expected<Claims, AuthFailure> check_payload(const TokenVerifier& verifier, const json& parsed);

// The rest of the check, once the key lookup has answered.
tl::expected<Claims, AuthFailure> verify_with_key(const TokenVerifier& verifier, std::string_view token,
                                                  const KeyLookup& lookup) {
  using platform::jwt::JwtError;
  const auto rejected = [](TokenRejection r, std::string claim = {}) {
    return tl::make_unexpected(AuthFailure::rejected(r, std::move(claim)));
  };
  // No usable key blames the token (401); unavailable keys leave the question open (503).
  if (std::holds_alternative<NoUsableKey>(lookup)) return rejected(TokenRejection::unknown_key);
  if (const auto* down = std::get_if<KeysUnavailable>(&lookup)) {
    return tl::make_unexpected(AuthFailure::unavailable(down->text));
  }
  const auto& key = std::get<platform::jwt::VerificationKey>(lookup);
  // A remembered token skips the signature check and the decoding, but not check_payload below: a
  // token accepted a minute ago may have expired since.
  std::shared_ptr<const json> parsed = verifier.verified.find(token, key);
  if (!parsed) {
    verifier.verified.count_signature_check();
    const auto payload = platform::jwt::verify_es256(token, key);
    if (!payload) {
      return rejected(payload.error() == JwtError::bad_signature ? TokenRejection::bad_signature
                                                                  : TokenRejection::malformed);
    }
    auto decoded = std::make_shared<json>(platform::json_or_discarded(*payload));
    if (decoded->is_discarded()) return rejected(TokenRejection::malformed);
    // Stored before the claims are looked at, so expired tokens and those for another audience are
    // remembered too. A hit in this table therefore proves the signature and nothing more.
    verifier.verified.remember(token, key, decoded);
    parsed = std::move(decoded);
  }
  return check_payload(verifier, *parsed);
}

// The first failing check names the reason: an expired token from a foreign issuer is reported as
// expired. Callers must have verified the signature before they pass the payload in.
tl::expected<Claims, AuthFailure> check_payload(const TokenVerifier& verifier, const json& parsed) {
  const auto rejected = [](TokenRejection r, std::string claim = {}) {
    return tl::make_unexpected(AuthFailure::rejected(r, std::move(claim)));
  };
  auto claims = read_claims(parsed);
  if (!claims) return tl::make_unexpected(claims.error());

  // An absent aud and an explicit null both arrive here as null.
  if (claims->aud.is_null()) return rejected(TokenRejection::missing_claim, "aud");
  const std::int64_t now = verifier.now ? verifier.now() : system_seconds();
  // Allows for clocks that differ, in both directions and with the limits included. At now = 1000
  // an exp of 940 passes and 939 is expired; an nbf of 1060 passes and 1061 is not yet valid.
  constexpr std::int64_t kLeewaySeconds = 60;
  // Compared wide, so an exp past the signed range is simply far in the future.
  if (static_cast<__int128>(claims->exp) < static_cast<__int128>(now) - kLeewaySeconds) {
    return rejected(TokenRejection::expired);
  }
  // nbf is checked as RFC 7519 4.1.5 asks, with the same leeway.
  if (const auto nbf = parsed.find("nbf"); nbf != parsed.end() && !nbf->is_null()) {
    const auto value = whole_seconds(*nbf);
    if (!value) return rejected(TokenRejection::malformed);
    if (static_cast<__int128>(*value) > static_cast<__int128>(now) + kLeewaySeconds) {
      return rejected(TokenRejection::not_yet_valid);
    }
  }
  if (claims->iss != verifier.issuer) return rejected(TokenRejection::wrong_issuer);
  if (!audience_holds(claims->aud, verifier.audience)) return rejected(TokenRejection::wrong_audience);
  // A list is refused even when it holds the right audience: the claim has to be a single text.
  if (!claims->aud.is_string()) return rejected(TokenRejection::wrong_audience);
  // A subject of white space alone counts as missing. Whether it is an account number is left to
  // parse_account_subject.
  if (platform::trim_white_space(claims->sub).empty()) return rejected(TokenRejection::missing_claim, "sub");
  return *std::move(claims);
}

}  // namespace

// May block for as long as a key fetch takes; the callback form below does not.
tl::expected<Claims, AuthFailure> verify_access_token(const TokenVerifier& verifier, std::string_view token) {
  const auto kid = token_key_id(verifier, token);
  if (!kid) return tl::make_unexpected(kid.error());
  return verify_with_key(verifier, token, verifier.keys->decoding_key_for(*kid));
}

void verify_access_token_async(const TokenVerifier& verifier, std::string token,
                               std::function<void(tl::expected<Claims, AuthFailure>)> done) {
  const auto kid = token_key_id(verifier, token);
  if (!kid) return done(tl::make_unexpected(kid.error()));
  // The callback may run long after the caller has returned, so it owns copies of the verifier and
  // the token instead of references.
  verifier.keys->decoding_key_for_async(
      *kid, [verifier, token = std::move(token), done = std::move(done)](KeyLookup lookup) {
        done(verify_with_key(verifier, token, lookup));
      });
}

// An absent header, another scheme and a blank token all give none, which callers report as a
// missing token and not as a bad one.
std::optional<std::string> bearer_token(std::optional<std::string_view> authorization) {
  if (!authorization) return std::nullopt;
  const auto rest = strip_bearer_prefix(*authorization);
  if (!rest) return std::nullopt;
  const auto token = platform::trim_white_space(*rest);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

// Compares whole words, so "audit:readonly" does not grant "audit:read", and an empty scope grants
// nothing.
bool scope_grants(std::string_view scope, std::string_view token) {
  for (const auto piece : platform::split_white_space(scope)) {
    if (piece == token) return true;
  }
  return false;
}

// Accepts a decimal 64-bit number with at most one sign and no spaces: "42", "+42" and "042" all
// give 42, while " 42", "4.2" and a lone "-" give none.
std::optional<std::int64_t> parse_account_subject(std::string_view sub) {
  std::string_view digits = sub;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Accumulate as unsigned so that the most negative value parses too.
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // Digits that do not fit even 64 unsigned bits end here.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // The magnitude 9223372036854775808 has no positive signed counterpart to negate, so the
    // minimum is returned directly; smaller magnitudes are converted first and then negated.
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// ---- accounts and the /mcp middleware -------------------------------------------------

namespace {

constexpr std::string_view kAuthTarget = "corvane::hosted::auth";

using RejectionKey = std::pair<std::optional<std::string>, std::string>;

}  // namespace

// Held through a shared pointer, so copies of the log share one table. It maps a client label and
// reason to the moment that pair was last let through.
struct AuthRejectionLog::Entries {
  std::mutex mutex;
  std::map<RejectionKey, std::chrono::steady_clock::time_point> seen;
};

AuthRejectionLog::AuthRejectionLog(std::optional<platform::PgPool> pool, SteadyClock clock)
    : pool_(std::move(pool)), clock_(std::move(clock)), entries_(std::make_shared<Entries>()) {}

std::chrono::steady_clock::time_point AuthRejectionLog::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// Lets one rejection per label and reason through in each 60 s. A repeat within that time does not
// renew the entry, so a steady stream of rejections is still recorded about once a minute instead
// of falling silent.
bool AuthRejectionLog::should_record(const std::optional<std::string>& client_label, const std::string& reason,
                                     std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(entries_->mutex);
  // Ages are cut to whole seconds: at 59.9 s an entry counts as 59 and stays, at 60 s it goes.
  // Removing old entries first lets the insertion below serve as the whole test and keeps the
  // table small.
  std::erase_if(entries_->seen, [&](const auto& e) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - e.second).count() > 59;
  });
  const auto [it, inserted] = entries_->seen.try_emplace(RejectionKey{client_label, reason}, now);
  (void)it;
  return inserted;
}

// Only a missing account rejects the token. Any other failure leaves the token undecided and
// becomes unavailable, with a text such as "account service 403 forbidden".
AuthFailure auth_failure_from_resolve(const AccountError& error) {
  switch (error.kind) {
    case AccountError::Kind::no_such_account: return AuthFailure::rejected(TokenRejection::account_gone);
    case AccountError::Kind::status:
      return AuthFailure::unavailable(fmt::format("account service {} {}", error.status, error.code));
    case AccountError::Kind::unreachable: return AuthFailure::unavailable(error.message);
  }
  return AuthFailure::unavailable(error.display());
}

namespace {

AccountContext context_of(const Claims& claims, AccountView view) {
  AccountContext ctx;
  ctx.client_id = claims.client_id.value_or("unknown");
  // Read before the view is moved into the context on the next line.
  ctx.account_id = view.account.id;
  ctx.account = std::move(view);
  // A token without a scope claim gets both rights. Once the claim is present, even empty, only
  // what it names is granted: "audit:read" alone gives reading without writing.
  if (!claims.scope) {
    ctx.can_read = true;
    ctx.can_write = true;
  } else {
    ctx.can_read = scope_grants(*claims.scope, "audit:read");
    ctx.can_write = scope_grants(*claims.scope, "audit:write");
  }
  return ctx;
}

}  // namespace

// The blocking path: it can wait for a key fetch and then for the account service with its
// retries. The steps run from cheap to costly, so a bad token causes no account request.
tl::expected<AccountContext, AuthFailure> authenticate_bearer(const HostedAuthState& state,
                                                              std::optional<std::string_view> authorization) {
  const auto token = bearer_token(authorization);
  if (!token) return tl::make_unexpected(AuthFailure::missing());
  auto claims = verify_access_token(state.verifier, *token);
  if (!claims) return tl::make_unexpected(claims.error());
  const auto account_id = parse_account_subject(claims->sub);
  if (!account_id) return tl::make_unexpected(AuthFailure::rejected(TokenRejection::bad_subject));

  const AccountKey key = AccountKey::account(*account_id);
  std::optional<AccountView> view = state.accounts.cache_get_fresh(key);
  if (!view) {
    // The `true` allows an older cache entry to answer while the account service is failing. A
    // successful answer is stored by resolve_account itself, so nothing is inserted here.
    auto resolved = resolve_account(state.accounts, key, nlohmann::json{{"account_id", *account_id}}, true,
                                    state.resolve_schedule);
    if (!resolved) return tl::make_unexpected(auth_failure_from_resolve(resolved.error()));
    view = *std::move(resolved);
  }
  return context_of(*claims, *std::move(view));
}

// Answers when the key, the verified token and the account are all in memory. None is not a
// rejection: it covers failures as well as cache misses, and nothing is logged or recorded, so the
// full path has to decide.
std::optional<AccountContext> authenticate_at_once(const HostedAuthState& state,
                                                   std::optional<std::string_view> authorization) {
  if (!authorization || !visible_header_value(*authorization)) return std::nullopt;
  const auto token = bearer_token(authorization);
  if (!token) return std::nullopt;
  const TokenVerifier& verifier = state.verifier;
  const auto kid = token_key_id(verifier, *token);
  if (!kid) return std::nullopt;
  const auto key = verifier.keys->key_at_once(*kid);
  if (!key) return std::nullopt;
  // No signature is computed here; a token that the full path has not yet verified gives none.
  const auto parsed = verifier.verified.find(*token, *key);
  if (!parsed) return std::nullopt;
  auto claims = check_payload(verifier, *parsed);
  if (!claims) return std::nullopt;
  const auto account_id = parse_account_subject(claims->sub);
  if (!account_id) return std::nullopt;
  std::optional<AccountView> view = state.accounts.cache_get_fresh(AccountKey::account(*account_id));
  if (!view) return std::nullopt;
  return context_of(*claims, *std::move(view));
}

void authenticate_bearer_async(std::shared_ptr<const HostedAuthState> state, std::optional<std::string> authorization,
                               AuthCallback done) {
  const auto token = bearer_token(authorization ? std::optional<std::string_view>(*authorization) : std::nullopt);
  if (!token) return done(tl::make_unexpected(AuthFailure::missing()));
  // The reference stays valid although `state` is moved below: the pointer moves, not the object,
  // and the callback that receives it keeps the object alive.
  const TokenVerifier& verifier = state->verifier;
  verify_access_token_async(verifier, *token, [state = std::move(state), done = std::move(done)](
                                                  tl::expected<Claims, AuthFailure> claims) mutable {
    if (!claims) return done(tl::make_unexpected(claims.error()));
    const auto account_id = parse_account_subject(claims->sub);
    if (!account_id) return done(tl::make_unexpected(AuthFailure::rejected(TokenRejection::bad_subject)));
    const AccountKey key = AccountKey::account(*account_id);
    // A fresh entry finishes on whichever thread delivered the key, which can be the caller's own.
    if (std::optional<AccountView> view = state->accounts.cache_get_fresh(key)) {
      return done(context_of(*claims, *std::move(view)));
    }
    // A miss waits for the account service on its own: timers and callbacks, no thread.
    resolve_account_async(state->accounts, key, nlohmann::json{{"account_id", *account_id}}, true,
                          state->resolve_schedule,
                          [claims = *std::move(claims), done = std::move(done)](
                              tl::expected<AccountView, AccountError> resolved) {
                            if (!resolved) return done(tl::make_unexpected(auth_failure_from_resolve(resolved.error())));
                            done(context_of(claims, *std::move(resolved)));
                          });
  });
}

// The short reason stored with a recorded rejection; none means that nothing is recorded, as for a
// request without a token. Key set failures share "account_service_down" with those of the account
// service, since both are unavailable.
std::optional<std::string> rejection_reason(const AuthFailure& failure) {
  switch (failure.kind) {
    case AuthFailure::Kind::missing_token: return std::nullopt;
    case AuthFailure::Kind::unavailable: return "account_service_down";
    case AuthFailure::Kind::rejected:
      if (failure.rejection == TokenRejection::expired) return "expired";
      if (failure.rejection == TokenRejection::account_gone) return "no_account";
      return "invalid_token";
  }
  return std::nullopt;
}

void note_auth_rejection(const HostedAuthState& state, const AuthFailure& failure) {
  const auto reason = rejection_reason(failure);
  if (!reason) return;
  // No client label is given, so the limit holds per reason across all clients: a hundred expired
  // tokens within a minute make one record, and a missing account in the same minute makes a
  // second.
  if (!state.rejections.should_record(std::nullopt, *reason, state.rejections.now())) return;
  // The result is dropped on purpose: a record that cannot be written does not change the reply to
  // the client.
  if (state.rejections.pool()) (void)record_auth_rejected_event(*state.rejections.pool(), *reason);
}

AuthReply auth_failure_reply(const HostedAuthState& state, const AuthFailure& failure) {
  const std::string challenge = fmt::format("Bearer resource_metadata=\"{}\"", state.metadata_url);
  const auto body = [](std::string_view error, std::string_view message) {
    // The ordered type keeps "error" ahead of "message"; the plain one would sort the members by
    // name.
    nlohmann::ordered_json b;
    b["error"] = error;
    b["message"] = message;
    return b.dump();
  };
  AuthReply reply;
  switch (failure.kind) {
    case AuthFailure::Kind::missing_token:
      reply.status = 401;
      reply.headers.push_back({"WWW-Authenticate", challenge});
      reply.body = body("missing_token",
                        "Sign in to the Corvane connector; the authorization server is named in the resource metadata.");
      break;
    case AuthFailure::Kind::rejected: {
      reply.status = 401;
      // The error parameter is added only when a token was presented; a request without one gets
      // the bare challenge, which points to the metadata.
      reply.headers.push_back({"WWW-Authenticate", challenge + ", error=\"invalid_token\""});
      std::string_view message = "The access token was not accepted; sign in again.";
      if (failure.rejection == TokenRejection::expired) message = "The access token has expired; refresh it or sign in again.";
      if (failure.rejection == TokenRejection::account_gone) message = "The token's account no longer exists.";
      reply.body = body("invalid_token", message);
      break;
    }
    case AuthFailure::Kind::unavailable:
      // The detailed cause goes to the log alone; the client gets a general message and a time to
      // retry.
      seo_analyzer::log_dev_warn(kAuthTarget, "auth could not be completed: " + failure.text);
      reply.status = 503;
      reply.headers.push_back({"Retry-After", "5"});
      reply.body = body("temporarily_unavailable",
                        "The connector could not verify the request right now; retry in a few seconds.");
      break;
  }
  reply.headers.push_back({"Content-Type", "application/json"});
  return reply;
}

// Tells whether a body holds nothing but the four methods that open discovery allows without a
// token. In a batch one other method is enough to refuse it: "ping" together with "tools/call"
// gives false.
bool is_discovery_request(std::string_view body) {
  const json parsed = platform::json_or_discarded(body);
  if (parsed.is_discarded()) return false;
  const auto discovery = [](const json& m) {
    if (!m.is_object()) return false;
    const auto it = m.find("method");
    if (it == m.end() || !it->is_string()) return false;
    const auto& name = it->get_ref<const std::string&>();
    return name == "initialize" || name == "notifications/initialized" || name == "ping" || name == "tools/list";
  };
  if (parsed.is_array()) {
    // Without this an empty batch would pass the loop below and count as discovery.
    if (parsed.empty()) return false;
    for (const auto& m : parsed) {
      if (!discovery(m)) return false;
    }
    return true;
  }
  return discovery(parsed);
}

namespace {

// A header with unusable bytes is treated as absent, so the request is handled as one without a
// token and may still qualify for open discovery.
std::optional<std::string> visible_authorization(const McpRequestHead& head) {
  if (!head.authorization || !visible_header_value(*head.authorization)) return std::nullopt;
  return head.authorization;
}

AuthDecision decide_on(const HostedAuthState& state, const McpRequestHead& head,
                       tl::expected<AccountContext, AuthFailure> ctx,
                       const std::function<std::optional<std::string>(std::size_t)>& read_body) {
  if (ctx) return AuthDecision{*std::move(ctx), std::nullopt};
  const AuthFailure& failure = ctx.error();
  if (failure.kind == AuthFailure::Kind::missing_token) {
    // The body is read only for a POST without a token while open discovery is on. A token that
    // was presented and failed is refused even for a discovery method.
    if (state.open_discovery && head.method == "POST" && read_body) {
      const auto body = read_body(kDiscoveryBodyLimit);
      // An empty decision carries neither an account nor a reply, so the request goes on without
      // an account. The size is tested again because the reader may return more than it was asked
      // for.
      if (body && body->size() <= kDiscoveryBodyLimit && is_discovery_request(*body)) return AuthDecision{};
    }
    return AuthDecision{std::nullopt, auth_failure_reply(state, failure)};
  }
  note_auth_rejection(state, failure);
  return AuthDecision{std::nullopt, auth_failure_reply(state, failure)};
}

}  // namespace

AuthDecision authenticate_mcp_request(const HostedAuthState& state, const McpRequestHead& head,
                                      const std::function<std::optional<std::string>(std::size_t)>& read_body) {
  // Kept in a local because the call below receives only a view of it.
  const std::optional<std::string> authorization = visible_authorization(head);
  auto ctx = authenticate_bearer(state, authorization ? std::optional<std::string_view>(*authorization) : std::nullopt);
  return decide_on(state, head, std::move(ctx), read_body);
}

void authenticate_mcp_head_async(std::shared_ptr<const HostedAuthState> state, McpRequestHead head,
                                 std::function<void(HeadDecision)> done) {
  // Taken before the method is moved out of `head` for the callback.
  std::optional<std::string> authorization = visible_authorization(head);
  auto finish = [state, method = std::move(head.method),
                 done = std::move(done)](tl::expected<AccountContext, AuthFailure> ctx) {
    if (ctx) return done(HeadDecision{*std::move(ctx), std::nullopt, false});
    const AuthFailure& failure = ctx.error();
    if (failure.kind == AuthFailure::Kind::missing_token) {
      // The `true` asks for the body, which is not at hand yet; discovery_body_decision then
      // completes the decision.
      if (state->open_discovery && method == "POST") return done(HeadDecision{std::nullopt, std::nullopt, true});
    } else {
      note_auth_rejection(*state, failure);
    }
    done(HeadDecision{std::nullopt, auth_failure_reply(*state, failure), false});
  };
  // `finish` already holds its own reference to the state, so this one can be given away.
  authenticate_bearer_async(std::move(state), std::move(authorization), std::move(finish));
}

// The second half of the callback path, for a request that authenticate_mcp_head_async left open.
// Only a missing token leads here, so a body that does not qualify gets the missing-token reply.
AuthDecision discovery_body_decision(const HostedAuthState& state, std::string_view body) {
  if (body.size() <= kDiscoveryBodyLimit && is_discovery_request(body)) return AuthDecision{};
  return AuthDecision{std::nullopt, auth_failure_reply(state, AuthFailure::missing())};
}

}  // namespace corvane::cli::hosted
