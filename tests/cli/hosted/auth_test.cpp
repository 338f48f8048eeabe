// Hosted authentication: access tokens minted here with OpenSSL keys and checked against
// a key-set server on 127.0.0.1, the key-set cache's fetch rules on a moved clock, the
// account resolution with its retries and stale fall-back against a fake account
// service, the /mcp middleware's replies and its throttled auth_rejected events.
#include "cli/hosted/auth.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "cli/hosted/db.hpp"
#include "seo_analyzer/log.hpp"
#include "support/fake_account_service.hpp"
#include "support/http_test_server.hpp"
#include "support/pg_cluster.hpp"

namespace corvane::cli::hosted {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::jwt::Es256SigningKey;

// Follows a request's credentials from the Authorization header to the reply. A token is taken
// from the header, checked against a key from the key-set cache, its subject is parsed into an
// account id, and the account client resolves that id. AuthSetup wires these parts to fake
// servers. Two clocks are in play: token times are judged against the fixed kNow, while the caches
// and the event throttle run on a ManualClock, so a test can age a cache without its token
// expiring.
constexpr const char* kIssuer = "https://auth.test";
constexpr const char* kAudience = "https://mcp.test/mcp";
constexpr std::int64_t kNow = 1'900'000'000;
const char* kView = R"({"account":{"id":42,"email":"a@test.invalid"},"hosted":{"retention_days":30}})";

// A clock the test moves by hand.
struct ManualClock {
  // Held by shared pointer so that the functions handed out by steady() keep seeing later calls to
  // advance, even after the clock has been copied.
  std::shared_ptr<std::atomic<std::int64_t>> offset_ms = std::make_shared<std::atomic<std::int64_t>>(0);
  // Read once and then kept, so real time passing during a test does not age anything.
  std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  SteadyClock steady() const {
    // Captures the offset and the base by value, not this, so the function may outlive the
    // ManualClock it came from.
    return [o = offset_ms, b = base] { return b + std::chrono::milliseconds(o->load()); };
  }
  void advance(std::chrono::milliseconds d) const { *offset_ms += d.count(); }
};

// Serves a key set at /jwks.json (or an error), counting requests.
class FakeKeySet {
 public:
  FakeKeySet() {
    server_.server().Get("/jwks.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      // Counted before the delay and whatever the status, so failed fetches show up in the total
      // too.
      ++requests_;
      // Sleeps with the lock held: while an answer is delayed, other requests, the setters and
      // requests() wait as well.
      if (delay_ > 0ms) std::this_thread::sleep_for(delay_);
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    // An EXPECT because the fatal ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(server_.start());
  }
  void serve(const std::vector<json>& keys) {
    std::lock_guard lock(mu_);
    status_ = 200;
    body_ = json{{"keys", keys}}.dump();
  }
  // Also used with status 200 to serve a body that is no key set.
  void fail(int status, std::string body = "") {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  void delay(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    delay_ = d;
  }
  int requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string url() const { return server_.url("/jwks.json"); }

 private:
  test::HttpTestServer server_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = R"({"keys":[]})";
  std::chrono::milliseconds delay_{0};
  int requests_ = 0;
};

// exp_offset counts seconds from kNow; a negative one gives a token that has already expired.
json claims(std::int64_t exp_offset = 300) {
  return {{"iss", kIssuer}, {"aud", kAudience}, {"sub", "42"}, {"exp", kNow + exp_offset}, {"client_id", "cli-1"}};
}
json es256(const std::string& kid = "k1") { return {{"alg", "ES256"}, {"typ", "JWT"}, {"kid", kid}}; }

struct AuthSetup {
  // rejections takes its clock from the clock member, which works because members are initialised
  // in the order of their declaration: clock must stay above rejections.
  explicit AuthSetup(std::optional<platform::PgPool> pool = std::nullopt) : rejections(std::move(pool), clock.steady()) {
    keyset.serve({signer.public_jwk("k1")});
    JwksTimings t;
    // The key-set cache, the account cache and the rejection log share this one clock, so a single
    // advance ages them together.
    t.now = clock.steady();
    cache = std::make_shared<JwksCache>(keyset.url(), platform::HttpClient::default_client(), t);
    accounts.answer("/resolve", {200, kView});
  }
  HostedAuthState state() {
    // Each call builds a new account client, while the key-set cache and the rejection log are
    // shared. The tests therefore call state() once and keep the result.
    TokenVerifier v = new_token_verifier(kIssuer, kAudience, cache);
    v.now = [] { return kNow; };
    AccountClientOptions o;
    o.clock = clock.steady();
    ResolveSchedule schedule;
    // One pause for each retry: three pauses mean up to four requests in all. They are cut to 1 ms
    // to keep the retries quick.
    schedule.pauses = {1ms, 1ms, 1ms};
    HostedAuthState s{v, new_account_client(accounts.base(), "acct-key", o), "https://mcp.test/.well-known/oauth-protected-resource/mcp",
                      rejections, open_discovery, schedule};
    return s;
  }
  ManualClock clock;
  Es256SigningKey signer = Es256SigningKey::generate();
  FakeKeySet keyset;
  test::FakeAccountService accounts;
  std::shared_ptr<JwksCache> cache;
  AuthRejectionLog rejections;
  bool open_discovery = false;
};

std::string segment(const std::string& text) { return platform::jwt::base64url_encode(text); }

TEST(AccessToken, TokenTable) {
  AuthSetup s;
  // A key that is never published in the key set, for a token that names k1 but was signed by
  // someone else.
  const auto other = Es256SigningKey::generate();
  // Published under its own kid so that an ES256 token can name a key of the wrong kind.
  const auto rsa_jwk = json{{"kty", "RSA"}, {"kid", "rsa"}, {"n", "sXch"}, {"e", "AQAB"}};
  s.keyset.serve({s.signer.public_jwk("k1"), rsa_jwk});
  const auto& signer = s.signer;
  const std::string good = signer.mint(es256(), claims());
  const auto parts = *platform::jwt::split_token(good);
  const auto with_payload = [&](const json& payload) { return signer.mint(es256(), payload); };
  // with and without change a single claim and sign the result again, so the signature holds and
  // only that claim can cause the rejection.
  const auto with = [&](const char* name, json value) {
    json c = claims();
    c[name] = std::move(value);
    return with_payload(c);
  };
  const auto without = [&](const char* name) {
    json c = claims();
    c.erase(name);
    return with_payload(c);
  };
  // The header asks for HS256, and the last part is a signature over unrelated text.
  const std::string hs256 = segment(R"({"alg":"HS256","kid":"k1"})") + "." + segment(claims().dump()) + "." +
                            segment(signer.sign("anything"));
  struct Case {
    const char* name;
    std::string token;
    std::optional<AuthFailure> want;  // none: accepted
  };
  using R = TokenRejection;
  const auto rejected = [](R r, std::string claim = {}) { return AuthFailure::rejected(r, std::move(claim)); };
  // The leeway is 60 s and inclusive at both ends: exp at kNow - 60 and nbf at kNow + 60 pass, one
  // second more is refused. The audience must be the one exact string, so a trailing slash or a
  // list that holds it is refused. A null aud counts as absent. An unsuitable alg ends as
  // bad_signature, but a key of another kind as malformed.
  const Case kCases[] = {
      {"valid", good, std::nullopt},
      {"expired_by_61s", with_payload(claims(-61)), rejected(R::expired)},
      {"expired_by_60s_is_within_leeway", with_payload(claims(-60)), std::nullopt},
      {"expired_by_59s", with_payload(claims(-59)), std::nullopt},
      {"not_yet_valid", with("nbf", kNow + 61), rejected(R::not_yet_valid)},
      {"nbf_within_leeway", with("nbf", kNow + 60), std::nullopt},
      {"wrong_aud", with("aud", "https://other.test/mcp"), rejected(R::wrong_audience)},
      {"aud_with_slash", with("aud", std::string(kAudience) + "/"), rejected(R::wrong_audience)},
      {"aud_list_holding_it", with("aud", json::array({kAudience})), rejected(R::wrong_audience)},
      {"aud_number", with("aud", 5), rejected(R::wrong_audience)},
      {"aud_absent", without("aud"), rejected(R::missing_claim, "aud")},
      {"aud_null", with("aud", nullptr), rejected(R::missing_claim, "aud")},
      {"wrong_iss", with("iss", "https://auth.test/"), rejected(R::wrong_issuer)},
      {"no_kid", signer.mint({{"alg", "ES256"}}, claims()), rejected(R::unknown_key)},
      {"unknown_kid", signer.mint(es256("k9"), claims()), rejected(R::unknown_key)},
      {"alg_none", segment(R"({"alg":"none","kid":"k1"})") + "." + segment(claims().dump()) + ".", rejected(R::bad_signature)},
      {"hs256", hs256, rejected(R::bad_signature)},
      {"rs256", signer.mint({{"alg", "RS256"}, {"kid", "k1"}}, claims()), rejected(R::bad_signature)},
      {"key_of_another_kind", signer.mint(es256("rsa"), claims()), rejected(R::malformed)},
      {"tampered_payload", std::string(parts.header) + "." + segment(claims(9999).dump()) + "." + std::string(parts.signature),
       rejected(R::bad_signature)},
      {"other_key", other.mint(es256(), claims()), rejected(R::bad_signature)},
      {"one_part", "abc", rejected(R::malformed)},
      {"two_parts", std::string(parts.header) + "." + std::string(parts.payload), rejected(R::malformed)},
      {"four_parts", good + ".x", rejected(R::malformed)},
      {"header_not_base64url", "@@@." + std::string(parts.payload) + "." + std::string(parts.signature), rejected(R::malformed)},
      {"header_not_json", segment("{alg") + "." + std::string(parts.payload) + "." + std::string(parts.signature),
       rejected(R::malformed)},
      {"payload_not_json", signer.mint(es256(), "not an object"), rejected(R::malformed)},
      {"sub_number", with("sub", 42), rejected(R::malformed)},
      {"sub_absent", without("sub"), rejected(R::malformed)},
      {"exp_absent", without("exp"), rejected(R::malformed)},
      {"exp_negative", with("exp", -5), rejected(R::malformed)},
      {"exp_fraction", with("exp", kNow + 0.5), rejected(R::malformed)},
      {"client_id_number", with("client_id", 7), rejected(R::malformed)},
      {"sub_blank", with("sub", "   "), rejected(R::missing_claim, "sub")},
  };
  const auto state = s.state();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = verify_access_token(state.verifier, c.token);
    if (!c.want) {
      EXPECT_TRUE(got.has_value()) << got.error().display();
    } else {
      // Stops here if the token was accepted, since the next line reads an error that would not
      // exist.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.want) << got.error().display();
    }
  }
}

TEST(AccessToken, BearerSubjectsAndScopes) {
  AuthSetup s;
  auto state = s.state();
  const std::string token = s.signer.mint(es256(), claims());
  struct Header {
    const char* name;
    std::optional<std::string> value;
    bool accepted;
  };
  // The scheme matches in any case but must be followed by a space, not a tab. Blanks around the
  // token are trimmed. Whatever fails here counts as no token at all, not as a malformed one.
  const Header kHeaders[] = {
      {"absent", std::nullopt, false},
      {"upper", "BEARER " + token, true},
      {"lower", "bearer " + token, true},
      {"word_alone", "Bearer", false},
      {"no_space", "Bearer" + token, false},
      {"tab", "Bearer\t" + token, false},
      {"spaces_only", "Bearer    ", false},
      {"padded", "Bearer  " + token + " ", true},
      {"other_scheme", "Basic " + token, false},
  };
  for (const auto& h : kHeaders) {
    SCOPED_TRACE(h.name);
    const auto got = authenticate_bearer(state, h.value);
    EXPECT_EQ(got.has_value(), h.accepted) << (got ? "" : got.error().display());
    if (!h.accepted) {
      EXPECT_EQ(got.error(), AuthFailure::missing());
    }
  }

  struct Subject {
    const char* sub;
    std::optional<std::int64_t> id;
  };
  // A sign and digits, with nothing before or after, in the signed 64-bit range:
  // 9223372036854775807 is the largest accepted and one more is refused, while the smallest
  // negative value still parses.
  const Subject kSubjects[] = {{"42", 42},
                               {"+42", 42},
                               {"-42", -42},
                               {" 42", std::nullopt},
                               {"42a", std::nullopt},
                               {"9223372036854775807", 9223372036854775807},
                               {"9223372036854775808", std::nullopt},
                               {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
                               {"+", std::nullopt}};
  for (const auto& c : kSubjects) {
    SCOPED_TRACE(c.sub);
    EXPECT_EQ(parse_account_subject(c.sub), c.id);
  }
  // Verification only asks for a sub that is a string and not blank, so this token passes it. The
  // failure comes one step later, when the subject is parsed as an account id.
  json bad_sub = claims();
  bad_sub["sub"] = " 42";
  EXPECT_EQ(authenticate_bearer(state, "Bearer " + s.signer.mint(es256(), bad_sub)).error(),
            AuthFailure::rejected(TokenRejection::bad_subject));

  struct Scope {
    const char* name;
    json scope;  // null: absent
    bool read, write;
  };
  // A missing or null scope grants both rights, an empty string grants neither. Otherwise the text
  // is split at white space, tabs included, and the words are compared with case; a word such as
  // openid adds nothing.
  const Scope kScopes[] = {
      {"absent", json(), true, true},
      {"null_member", json("null-member"), true, true},
      {"empty", json(""), false, false},
      {"read_only", json("audit:read"), true, false},
      {"write_only", json("audit:write openid"), false, true},
      {"tab_separated", json("audit:read\taudit:write"), true, true},
      {"case_differs", json("Audit:Read AUDIT:WRITE"), false, false},
  };
  for (const auto& c : kScopes) {
    SCOPED_TRACE(c.name);
    json payload = claims();
    // null-member is a marker for this loop and is not sent as a scope. It tells a member that is
    // present but null from one that is left out, which the table writes as a null json.
    if (c.scope.is_string() && c.scope == "null-member") {
      payload["scope"] = nullptr;
      payload["client_id"] = nullptr;
    } else if (c.scope.is_string()) {
      payload["scope"] = c.scope;
    }
    const auto ctx = authenticate_bearer(state, "Bearer " + s.signer.mint(es256(), payload));
    ASSERT_TRUE(ctx) << ctx.error().display();
    EXPECT_EQ(ctx->can_read, c.read);
    EXPECT_EQ(ctx->can_write, c.write);
    EXPECT_EQ(ctx->account_id, 42);
    EXPECT_EQ(ctx->client_id, payload["client_id"].is_null() ? "unknown" : "cli-1");
  }
  // Every request above after the first was served from the fresh account cache.
  EXPECT_EQ(s.accounts.count("/resolve"), 1u);
}

// A token seen before skips only the signature math: the clock checks run again, a key
// swapped under the same kid ends it, and the loop's no-wait check needs all of it plus
// the account in the fresh cache.
TEST(AccessToken, RememberedTokensSkipOnlyTheSignatureCheck) {
  AuthSetup s;
  auto state = s.state();
  auto now = std::make_shared<std::atomic<std::int64_t>>(kNow);
  // Replaces the fixed time so that the token can be made to expire in the middle of the test.
  state.verifier.now = [now] { return now->load(); };
  const std::string token = s.signer.mint(es256(), claims(300));
  const std::string bearer = "Bearer " + token;
  EXPECT_FALSE(authenticate_at_once(state, bearer)) << "never verified";
  ASSERT_TRUE(verify_access_token(state.verifier, token));
  ASSERT_TRUE(verify_access_token(state.verifier, token));
  // Two verifications, one signature check: the second call found the token remembered.
  EXPECT_EQ(state.verifier.verified.signature_checks(), 1u);
  EXPECT_FALSE(authenticate_at_once(state, bearer)) << "account not cached yet";
  // Takes the full path, and by resolving the account puts it into the fresh cache that the
  // no-wait check needs.
  ASSERT_TRUE(authenticate_bearer(state, bearer));
  const auto at_once = authenticate_at_once(state, bearer);
  ASSERT_TRUE(at_once);
  EXPECT_EQ(at_once->account_id, 42);
  EXPECT_EQ(at_once->client_id, "cli-1");
  EXPECT_TRUE(at_once->can_read && at_once->can_write);
  EXPECT_EQ(state.verifier.verified.signature_checks(), 1u);
  EXPECT_FALSE(authenticate_at_once(state, "Bearer " + s.signer.mint(es256(), claims(301)))) << "another token";
  // Only a space may separate the scheme from the token; a control character in its place means no
  // token.
  EXPECT_FALSE(authenticate_at_once(state, "Bearer\x01" + token));

  // Past exp and the leeway: refused as expired, remembered or not.
  now->store(kNow + 361);
  EXPECT_EQ(verify_access_token(state.verifier, token).error(), AuthFailure::rejected(TokenRejection::expired));
  EXPECT_FALSE(authenticate_at_once(state, bearer));
  // Set back so that the failures below can come only from the changed key, not from the time.
  now->store(kNow);

  // The set now holds another key under kid k1: the remembered token is checked again and fails.
  const auto other = Es256SigningKey::generate();
  s.keyset.serve({other.public_jwk("k1")});
  // Just over the hour after which a loaded key set counts as stale.
  s.clock.advance(3601s);
  EXPECT_FALSE(authenticate_at_once(state, bearer)) << "a stale set is refreshed first";
  EXPECT_EQ(verify_access_token(state.verifier, token).error(), AuthFailure::rejected(TokenRejection::bad_signature));
  EXPECT_FALSE(authenticate_at_once(state, bearer));
  // The swapped key forced one more real check. The no-wait calls around it did none.
  EXPECT_EQ(state.verifier.verified.signature_checks(), 2u);
}

TEST(KeySetCache, FetchRulesOnAMovedClock) {
  AuthSetup s;
  // Failing from the start, so that the cache has no earlier keys to fall back on.
  s.keyset.fail(500);
  const JwksCache& cache = *s.cache;
  // Flattens the three possible outcomes into one string, so that a mismatch prints the reason.
  const auto text = [](const KeyLookup& r) {
    if (const auto* u = std::get_if<KeysUnavailable>(&r)) return "unavailable: " + u->text;
    if (std::holds_alternative<NoUsableKey>(r)) return std::string("no usable key");
    return std::string("key");
  };
  // Nothing loaded and the server failing: at most one fetch per 5 s.
  EXPECT_EQ(text(cache.decoding_key_for("k1")), "unavailable: JWKS answered 500 Internal Server Error");
  // Answered from the recorded error: the request count below stays at 1.
  EXPECT_EQ(text(cache.decoding_key_for("k1")), "unavailable: JWKS answered 500 Internal Server Error");
  EXPECT_EQ(s.keyset.requests(), 1);
  // Exactly 5 s is enough for another attempt; the limit is not exclusive.
  s.clock.advance(5s);
  s.keyset.serve({s.signer.public_jwk("k1")});
  EXPECT_EQ(text(cache.decoding_key_for("k1")), "key");
  EXPECT_EQ(s.keyset.requests(), 2);

  // Loaded and fresh: a known kid costs no request; an unknown one one fetch a minute.
  EXPECT_EQ(text(cache.decoding_key_for("k1")), "key");
  EXPECT_EQ(text(cache.decoding_key_for("nope")), "no usable key");
  EXPECT_EQ(s.keyset.requests(), 3);
  // Set to fail so that a forbidden fetch would show in the result as well as in the count. The
  // last fetch succeeded, so the answer is no usable key and not unavailable.
  s.keyset.fail(503);
  EXPECT_EQ(text(cache.decoding_key_for("nope2")), "no usable key") << "no fetch within the minute";
  EXPECT_EQ(s.keyset.requests(), 3);

  // Rotation: a new kid appears; after the minute it is fetched once and found.
  const auto rotated = Es256SigningKey::generate();
  s.keyset.serve({s.signer.public_jwk("k1"), rotated.public_jwk("k2")});
  s.clock.advance(61s);
  EXPECT_EQ(text(cache.decoding_key_for("k2")), "key");
  EXPECT_EQ(s.keyset.requests(), 4);

  // Stale after an hour with the server down: the old key still serves; an unknown kid
  // then reports the recorded error.
  s.keyset.fail(502);
  s.clock.advance(3601s);
  // A stale set is refreshed even for a known kid, hence the fifth request. When that fails, the
  // old keys stay in use.
  EXPECT_EQ(text(cache.decoding_key_for("k1")), "key");
  EXPECT_EQ(s.keyset.requests(), 5);
  // The cache cannot tell whether k3 is new or invented, as its last fetch failed, so it reports
  // that error instead of an unknown key. The failure was just now, so no further request goes
  // out.
  EXPECT_EQ(text(cache.decoding_key_for("k3")), "unavailable: JWKS answered 502 Bad Gateway");
  EXPECT_EQ(s.keyset.requests(), 5);

  // A 2xx body that is no key set fails the fetch and keeps the keys.
  s.clock.advance(61s);
  // Status 200 with the wrong content. It must be treated like a failed fetch and must not replace
  // the keys with an empty set.
  s.keyset.fail(200, R"({"no":"keys"})");
  EXPECT_EQ(text(cache.decoding_key_for("k1")), "key");
  EXPECT_EQ(text(cache.decoding_key_for("k4")), "unavailable: JWKS: the key set has no \"keys\" list");
}

TEST(KeySetCache, UnknownKidBurstFetchesOnceAndFirstKidWins) {
  AuthSetup s;
  const auto second = Es256SigningKey::generate();
  // Two keys under one kid, the signer's first; the order in this list decides which one verifies
  // at the end of the test.
  s.keyset.serve({s.signer.public_jwk("dup"), second.public_jwk("dup")});
  // Keeps the first fetch under way while the other threads arrive, so that they really meet a
  // load in progress.
  s.keyset.delay(100ms);
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int i = 0; i < 100; ++i) {
    threads.emplace_back([&] {
      if (std::holds_alternative<platform::jwt::VerificationKey>(s.cache->decoding_key_for("dup"))) ++found;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(found.load(), 100);
  EXPECT_EQ(s.keyset.requests(), 1);
  // The joined threads have to go before the second burst; joining them again in the loop below
  // would throw.
  threads.clear();
  for (int i = 0; i < 100; ++i) threads.emplace_back([&] { (void)s.cache->decoding_key_for("invented"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(s.keyset.requests(), 2) << "one unknown-kid fetch for the whole burst";

  // The first JWK of the kid is the one used.
  auto state = s.state();
  EXPECT_TRUE(verify_access_token(state.verifier, s.signer.mint(es256("dup"), claims())));
  // A correct signature by the second key still fails, which shows that the cache does not try the
  // keys of a kid one after another.
  EXPECT_EQ(verify_access_token(state.verifier, second.mint(es256("dup"), claims())).error(),
            AuthFailure::rejected(TokenRejection::bad_signature));
}

TEST(AccountResolution, StaleFallBackRetriesAndUnknownAccounts) {
  AuthSetup s;
  auto state = s.state();
  const std::string token = "Bearer " + s.signer.mint(es256(), claims());
  ASSERT_TRUE(authenticate_bearer(state, token));  // fills the cache
  ASSERT_EQ(s.accounts.count("/resolve"), 1u);

  // Down, entry 10 minutes old: one attempt, the cached view.
  s.accounts.answer("/resolve", {503, ""});
  // Past the 60 s for a fresh entry but under the 900 s limit for a stale one. With a usable old
  // view there are no retries, so the count rises by one only.
  s.clock.advance(600s);
  seo_analyzer::LogCapture logs;
  const auto stale = authenticate_bearer(state, token);
  ASSERT_TRUE(stale) << stale.error().display();
  EXPECT_EQ(s.accounts.count("/resolve"), 2u);
  bool warned = false;
  // The outage must leave a trace in the log, because the caller sees an ordinary success.
  for (const auto& e : logs.entries()) {
    warned = warned || e.message == "account service down (the account service answered 503 service_unavailable); "
                                    "using the cached answer for Account(42)";
  }
  EXPECT_TRUE(warned);

  // Entry past 900 s: retried on the (shortened) schedule, then 503 unavailable.
  s.clock.advance(301s);
  // The entry is now 600 + 301 = 901 s old: serving it during the outage did not renew it. Without
  // a view to fall back on, the retries run, and the count goes from 2 to 2 + 1 + 3 = 6.
  const auto down = authenticate_bearer(state, token);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error(), AuthFailure::unavailable("account service 503 service_unavailable"));
  EXPECT_EQ(s.accounts.count("/resolve"), 6u) << "first attempt and three retries";
  EXPECT_EQ(auth_failure_reply(state, down.error()).status, 503);

  // 500 is not retried; 404 unknown_account is the account gone, cache or not.
  s.accounts.answer("/resolve", {500, ""});
  // Status 500 is not transient, so the schedule is not used and the count grows by one.
  EXPECT_FALSE(authenticate_bearer(state, token));
  EXPECT_EQ(s.accounts.count("/resolve"), 7u);
  s.accounts.answer("/resolve", {404, R"({"error":"unknown_account"})"});
  // A definite answer from the service, reported as a rejected token (401) and not as an outage
  // (503).
  EXPECT_EQ(authenticate_bearer(state, token).error(), AuthFailure::rejected(TokenRejection::account_gone));
  EXPECT_EQ(s.accounts.count("/resolve"), 8u);
  const auto req = s.accounts.requests().back();
  EXPECT_EQ(req.body, json({{"account_id", 42}}));
  EXPECT_EQ(req.authorization, "Bearer acct-key");
}

TEST(AuthMiddleware, RepliesAndDiscovery) {
  AuthSetup s;
  auto state = s.state();
  // The bare challenge, sent when there was no token. Replies to a rejected token append
  // error="invalid_token" to it, which lets a client tell the two apart.
  const std::string meta = R"(Bearer resource_metadata="https://mcp.test/.well-known/oauth-protected-resource/mcp")";
  struct Reply {
    const char* name;
    AuthFailure failure;
    int status;
    std::vector<platform::HttpHeader> headers;
    const char* body;
  };
  // Expired and gone have messages of their own; wrong_issuer gets the general one, so the reply
  // does not say which check failed. The detail given to unavailable must not appear in its body.
  const Reply kReplies[] = {
      {"missing", AuthFailure::missing(), 401, {{"WWW-Authenticate", meta}, {"Content-Type", "application/json"}},
       R"({"error":"missing_token","message":"Sign in to the Corvane connector; the authorization server is named in the resource metadata."})"},
      {"expired", AuthFailure::rejected(TokenRejection::expired), 401,
       {{"WWW-Authenticate", meta + R"(, error="invalid_token")"}, {"Content-Type", "application/json"}},
       R"({"error":"invalid_token","message":"The access token has expired; refresh it or sign in again."})"},
      {"gone", AuthFailure::rejected(TokenRejection::account_gone), 401,
       {{"WWW-Authenticate", meta + R"(, error="invalid_token")"}, {"Content-Type", "application/json"}},
       R"({"error":"invalid_token","message":"The token's account no longer exists."})"},
      {"other", AuthFailure::rejected(TokenRejection::wrong_issuer), 401,
       {{"WWW-Authenticate", meta + R"(, error="invalid_token")"}, {"Content-Type", "application/json"}},
       R"({"error":"invalid_token","message":"The access token was not accepted; sign in again."})"},
      {"unavailable", AuthFailure::unavailable("secret detail"), 503,
       {{"Retry-After", "5"}, {"Content-Type", "application/json"}},
       R"({"error":"temporarily_unavailable","message":"The connector could not verify the request right now; retry in a few seconds."})"},
  };
  for (const auto& r : kReplies) {
    SCOPED_TRACE(r.name);
    const auto reply = auth_failure_reply(state, r.failure);
    EXPECT_EQ(reply.status, r.status);
    // Number and order of the headers are fixed too; the loop below relies on equal sizes.
    ASSERT_EQ(reply.headers.size(), r.headers.size());
    for (std::size_t i = 0; i < r.headers.size(); ++i) {
      EXPECT_EQ(reply.headers[i].name, r.headers[i].name);
      EXPECT_EQ(reply.headers[i].value, r.headers[i].value);
    }
    EXPECT_EQ(reply.body, r.body);
  }

  // A valid token passes with its context; a header with a byte over 0x7e counts as none.
  const std::string token = s.signer.mint(es256(), claims());
  const auto body_of = [](std::string b) {
    // Hands over at most one byte more than the limit, which is enough for the caller to tell a
    // body that just fits from one that is too long.
    return [b = std::move(b)](std::size_t limit) -> std::optional<std::string> { return b.substr(0, limit + 1); };
  };
  auto pass = authenticate_mcp_request(state, {"POST", "Bearer " + token}, body_of("{}"));
  ASSERT_TRUE(pass.context);
  EXPECT_FALSE(pass.reply);
  auto high = authenticate_mcp_request(state, {"POST", "Bearer " + token + "\xc3\xa9"}, body_of("{}"));
  ASSERT_TRUE(high.reply);
  // The bare challenge without an error part proves that the header was taken as absent and not as
  // a bad token.
  EXPECT_EQ(high.reply->headers[0].value, meta);

  // Open discovery.
  state.open_discovery = true;
  struct Discovery {
    const char* name;
    std::string method, body;
    bool passes;
  };
  const std::string exact(kDiscoveryBodyLimit - 40, ' ');
  const std::string padded = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // Without a token a POST passes if its body is one discovery message or a batch made up of them.
  // A single tools/call spoils the batch, and an empty batch has nothing to let through. The two
  // padded bodies differ by one trailing space, which JSON permits, so length alone decides.
  const Discovery kDiscovery[] = {
      {"tools_list", "POST", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", true},
      {"batch_of_discovery", "POST", R"([{"method":"initialize"},{"method":"notifications/initialized"}])", true},
      {"batch_with_a_call", "POST", R"([{"method":"initialize"},{"method":"tools/call"}])", false},
      {"empty_batch", "POST", "[]", false},
      {"no_method", "POST", R"({"id":1})", false},
      {"not_json", "POST", "ping", false},
      {"get", "GET", R"({"method":"ping"})", false},
      {"exactly_the_limit", "POST", padded + std::string(kDiscoveryBodyLimit - padded.size(), ' '), true},
      {"one_byte_over", "POST", padded + std::string(kDiscoveryBodyLimit - padded.size() + 1, ' '), false},
  };
  for (const auto& d : kDiscovery) {
    SCOPED_TRACE(d.name);
    const auto got = authenticate_mcp_request(state, {d.method, std::nullopt}, body_of(d.body));
    EXPECT_EQ(!got.reply.has_value(), d.passes);
    // Passing as discovery gives no context: later code must not expect an account there.
    EXPECT_FALSE(got.context);
    if (got.reply) {
      EXPECT_EQ(got.reply->status, 401);
    }
  }
  state.open_discovery = false;
  // The same kind of body that passed above is refused once the switch is off.
  EXPECT_TRUE(authenticate_mcp_request(state, {"POST", std::nullopt}, body_of(R"({"method":"ping"})")).reply);
}

TEST(AuthMiddleware, RejectionEventsOncePerReasonAMinute) {
  const auto& pg = test::shared_postgres();
  // Needs a real PostgreSQL, because the events are read back from their table; without one the
  // test is skipped, not failed.
  if (pg.url.empty()) GTEST_SKIP() << "PostgreSQL unavailable: " << pg.unavailable;
  // A schema of its own keeps the events of other tests and runs out of the query below.
  auto pool = connect_database(pg.url, test::unique_schema_name());
  ASSERT_TRUE(pool) << pool.error();
  ASSERT_TRUE(migrate_schema(*pool, kHostedSchema));
  AuthSetup s(*pool);
  auto state = s.state();
  // Expired by 120 s, well outside the 60 s leeway.
  const auto expired = "Bearer " + s.signer.mint(es256(), claims(-120));
  const auto malformed = std::string("Bearer abc");
  const auto none = [](std::size_t) -> std::optional<std::string> { return std::string(); };
  // The second expired token falls within the same minute as the first and must add no event. The
  // malformed one has another reason and is throttled separately.
  for (const auto& h : {expired, expired, malformed}) {
    const auto got = authenticate_mcp_request(state, {"POST", h}, none);
    ASSERT_TRUE(got.reply);
    EXPECT_EQ(got.reply->status, 401);
  }
  (void)authenticate_mcp_request(state, {"POST", std::nullopt}, none);  // no token: no event
  // A full minute after the first expired event, so the next one is recorded again.
  s.clock.advance(60s);
  (void)authenticate_mcp_request(state, {"POST", expired}, none);

  const auto reasons = [&] {
    std::vector<std::string> out;
    auto conn = pool->get();
    // A failed connection or query gives an empty list, which the polling loop below takes as not
    // there yet and tries again.
    if (!conn) return out;
    auto rows = conn->execute("SELECT detail->>'reason', account_id IS NULL, client_id IS NULL FROM events "
                              "WHERE kind = 'auth_rejected' ORDER BY id");
    if (!rows) return out;
    for (std::size_t i = 0; i < rows->rows(); ++i) {
      const auto r = rows->row(i);
      // A rejected token vouches for nobody, so both ids have to be null; if either is set, the
      // suffix makes the comparison fail visibly.
      out.push_back(r.text(0) + (r.boolean(1) && r.boolean(2) ? "" : " with ids"));
    }
    return out;
  };
  std::vector<std::string> got;
  // The events may reach the table after the reply has gone out, so this polls for up to 2000
  // times 10 ms, about 20 s, and stops once three are there.
  for (int i = 0; i < 2000 && got.size() < 3; ++i) {
    got = reasons();
    if (got.size() < 3) std::this_thread::sleep_for(10ms);
  }
  std::sort(got.begin(), got.end());
  // Two expired events, a minute apart, and one for the malformed token, which is recorded under
  // the reason invalid_token. Sorting first makes the order of insertion irrelevant.
  EXPECT_EQ(got, (std::vector<std::string>{"expired", "expired", "invalid_token"}));
}

}  // namespace
}  // namespace corvane::cli::hosted
