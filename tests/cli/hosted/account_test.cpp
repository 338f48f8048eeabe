// The account-service client against a fake service on 127.0.0.1, and its account cache.
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/hosted/account.hpp"
#include "seo_analyzer/log.hpp"
#include "support/fake_account_service.hpp"

namespace corvane::cli::hosted {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Sends the client's three calls to a fake service and checks both directions: the requests as the
// service received them, and the values or classified errors the caller gets back. Failures carry
// a kind, a transient flag and a display text, and the key must not turn up in display texts or
// logs. The account cache is tested without any network, on a clock the test moves by hand. The
// last tests cover the decoders on their own and the starting values of a worker context.
constexpr const char* kKey = "sk-live-5f0e1d2c3b4a";

using test::FakeAccountService;

// plan, other and extra are members the client does not keep. They are here to show that unknown
// members are passed over rather than refused.
const char* kView = R"({"account":{"id":42,"email":"a@test.invalid","locale":"es","created_at":"2026-01-02",
                        "plan":"pro"},"hosted":{"retention_days":30,"other":1},"extra":true})";

TEST(AccountClient, EachCallSendsItsRequest) {
  // Declared before the first call so that the loop at the end of the test sees what the client
  // logged on the way.
  seo_analyzer::LogCapture logs;
  FakeAccountService svc;
  svc.answer("/resolve", {200, kView});
  svc.answer("/usage", {200, R"({"recorded":false})"});
  svc.answer("/events", {200, R"({"accepted":2,"skipped":0,"last_id":12})"});
  const AccountClient client = new_account_client(svc.base(), kKey);
  // The fake's base ends in a slash and the client drops it, so that joining it with /resolve does
  // not give a double slash.
  EXPECT_EQ(client.base_url(), svc.base().substr(0, svc.base().size() - 1));

  auto view = client.request_resolve({{"account_id", 42}});
  ASSERT_TRUE(view) << view.error().display();
  EXPECT_EQ(*view, (AccountView{{42, "a@test.invalid", "es", "2026-01-02"}, 30}));
  auto usage = client.report_usage(42, "job-0123456789ab", 17);
  ASSERT_TRUE(usage) << usage.error().display();
  EXPECT_FALSE(usage->recorded);
  // The first event has neither account nor client id and falls on a whole second; the second has
  // both and 250 ms, to test the absent members and the fraction in the time.
  const std::vector<EventRecord> events = {
      {11, platform::SystemTime(1'767'225'600s), std::nullopt, std::nullopt, "auth_rejected", {{"reason", "expired"}}},
      {12, platform::SystemTime(1'767'225'600'250ms), 42, "c1", "tool_call", {{"tool", "check_page"}}}};
  auto receipt = client.forward_events(events);
  ASSERT_TRUE(receipt) << receipt.error().display();
  EXPECT_EQ(receipt->accepted, 2);
  EXPECT_EQ(receipt->last_id, 12);

  const auto reqs = svc.requests();
  // Has to stop the test on a mismatch, as the loop below indexes three requests.
  ASSERT_EQ(reqs.size(), 3u);
  const json bodies[] = {
      {{"account_id", 42}},
      {{"account_id", 42}, {"job_id", "job-0123456789ab"}, {"pages", 17}},
      {{"events", json::array({events[0].to_json(), events[1].to_json()})}},
  };
  const char* paths[] = {"/resolve", "/usage", "/events"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(paths[i]);
    EXPECT_EQ(reqs[i].path, paths[i]);
    EXPECT_EQ(reqs[i].authorization, std::string("Bearer ") + kKey);
    EXPECT_EQ(reqs[i].user_agent, hosted_user_agent());
    EXPECT_EQ(reqs[i].content_type, "application/json");
    EXPECT_EQ(reqs[i].body, bodies[i]);
  }
  // The expected bodies above come from the same to_json as the ones sent, so they would agree
  // even if the format changed. These two lines pin the format itself: an absent id is sent as
  // null, and the time keeps its milliseconds.
  EXPECT_EQ(reqs[2].body["events"][0]["account_id"], nullptr);
  EXPECT_EQ(reqs[2].body["events"][1]["at"], "2026-01-01T00:00:00.250Z");
  EXPECT_EQ(hosted_user_agent().rfind("Corvane-Hosted/26.11.18 (+https://", 0), 0u);
  for (const auto& e : logs.entries()) EXPECT_EQ(e.message.find(kKey), std::string::npos) << e.message;
}

TEST(AccountClient, FailuresAreClassified) {
  using Kind = AccountError::Kind;
  struct Case {
    const char* name;
    const char* path;
    FakeAccountService::Answer answer;
    Kind kind;
    bool transient;
    // Left empty where the text ends in the JSON parser's own words; then only the fixed beginning
    // is compared.
    std::string display;
  };
  // Well-formed apart from its size: the address alone fills 1 MiB, so with the JSON around it the
  // body is over the limit and nothing else can cause the refusal.
  const std::string huge = R"({"account":{"id":1,"email":")" + std::string(1024 * 1024, 'x') + R"("}})";
  // The code shown is the body's error member if that is a string, else the reason phrase in snake
  // case: 502 with an empty body gives bad_gateway, 429 with the number 5 gives too_many_requests,
  // and 599, which has no phrase, gives error. A 404 means no such account only with the code
  // unknown_account. Among the statuses here 502, 503 and 504 are transient; a 200 that cannot be
  // decoded counts as unreachable but not transient.
  const Case cases[] = {
      {"unknown account", "/resolve", {404, R"({"error":"unknown_account"})"}, Kind::no_such_account, false,
       "no such account"},
      {"404 without a code", "/resolve", {404, "nothing here"}, Kind::status, false,
       "the account service answered 404 not_found"},
      {"404 with another code", "/resolve", {404, R"({"error":"gone","message":"x"})"}, Kind::status, false,
       "the account service answered 404 gone"},
      {"502", "/resolve", {502, ""}, Kind::status, true, "the account service answered 502 bad_gateway"},
      {"503 with a code", "/usage", {503, R"({"error":"maintenance"})"}, Kind::status, true,
       "the account service answered 503 maintenance"},
      {"503", "/events", {503, ""}, Kind::status, true, "the account service answered 503 service_unavailable"},
      {"504", "/resolve", {504, "<html>"}, Kind::status, true, "the account service answered 504 gateway_timeout"},
      {"500 is not transient", "/resolve", {500, ""}, Kind::status, false,
       "the account service answered 500 internal_server_error"},
      {"401", "/usage", {401, R"({"error":"bad_key"})"}, Kind::status, false, "the account service answered 401 bad_key"},
      {"a code that is no string", "/resolve", {429, R"({"error":5})"}, Kind::status, false,
       "the account service answered 429 too_many_requests"},
      {"a status without a reason phrase", "/resolve", {599, ""}, Kind::status, false,
       "the account service answered 599 error"},
      {"a redirect is not followed", "/resolve", {302, ""}, Kind::status, false, "the account service answered 302 found"},
      {"2xx that is no JSON", "/resolve", {200, "ok"}, Kind::unreachable, false, ""},
      {"account without email", "/resolve", {200, R"({"account":{"id":1}})"}, Kind::unreachable, false,
       "the account service could not be reached: unexpected answer from /resolve: missing field `email`"},
      {"id of the wrong type", "/resolve", {200, R"({"account":{"id":"1","email":"e"}})"}, Kind::unreachable, false,
       "the account service could not be reached: unexpected answer from /resolve: invalid type for `id`: \"1\", "
       "expected a 64-bit integer"},
      {"answer over 1 MiB", "/resolve", {200, huge}, Kind::unreachable, false,
       "the account service could not be reached: unexpected answer from /resolve: larger than 1048576 bytes"},
      {"usage receipt without recorded", "/usage", {200, "{}"}, Kind::unreachable, false,
       "the account service could not be reached: unexpected answer from /usage: missing field `recorded`"},
      {"receipt without skipped", "/events", {200, R"({"accepted":1,"last_id":3})"}, Kind::unreachable, false,
       "the account service could not be reached: unexpected answer from /events: missing field `skipped`"},
      {"receipt with a repeated member", "/events", {200, R"({"accepted":1,"skipped":0,"last_id":3,"last_id":9})"},
       Kind::unreachable, false,
       "the account service could not be reached: unexpected answer from /events: duplicate field `last_id`"},
      {"receipt of the wrong form", "/events", {200, "[1,2]"}, Kind::unreachable, false,
       "the account service could not be reached: unexpected answer from /events: invalid type: array, expected "
       "struct ForwardReceipt"},
  };
  seo_analyzer::LogCapture logs;
  FakeAccountService svc;
  const AccountClient client = new_account_client(svc.base(), kKey);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.answer(c.path, c.answer);
    // The three calls return different value types, so their errors are folded into one result to
    // share the checks below. It starts out as success, which makes a call that wrongly succeeds
    // fail at ASSERT_FALSE.
    tl::expected<void, AccountError> r;
    // Compared as a string_view because == on two const char pointers would compare addresses, not
    // text.
    if (std::string_view(c.path) == "/resolve") {
      if (auto v = client.request_resolve({{"account_id", 1}}); !v) r = tl::unexpected(v.error());
    } else if (std::string_view(c.path) == "/usage") {
      if (auto v = client.report_usage(1, "job-1", 1); !v) r = tl::unexpected(v.error());
    } else if (auto v = client.forward_events({}); !v) {
      r = tl::unexpected(v.error());
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().transient, c.transient);
    if (c.display.empty())
      EXPECT_EQ(r.error().display().rfind("the account service could not be reached: unexpected answer from /resolve: ", 0),
                0u)
          << r.error().display();
    else
      EXPECT_EQ(r.error().display(), c.display);
    EXPECT_EQ(r.error().display().find(kKey), std::string::npos);
  }
  for (const auto& e : logs.entries()) EXPECT_EQ(e.message.find(kKey), std::string::npos) << e.message;
}

TEST(AccountClient, UnreachableAndSlowServices) {
  // A port nothing listens on any more.
  std::string closed;
  {
    // Starting a server yields a port that was free, and leaving the block shuts it down again.
    // The URL is copied out first because it is needed after that.
    test::HttpTestServer gone;
    ASSERT_TRUE(gone.start());
    closed = gone.url("/api");
  }
  const auto refused = new_account_client(closed, kKey).request_resolve({{"account_id", 1}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, AccountError::Kind::unreachable);
  // A refused connection is worth another try, unlike an undecodable answer, which has the same
  // kind but is not transient.
  EXPECT_TRUE(refused.error().transient);
  EXPECT_EQ(refused.error().display().rfind("the account service could not be reached: ", 0), 0u);
  EXPECT_EQ(refused.error().display().find(kKey), std::string::npos);

  // An answer slower than the time-out (shortened from 10 s).
  FakeAccountService svc;
  // The answer comes far later than the time-out, so a loaded machine cannot blur the two.
  svc.answer("/resolve", {200, kView, 4000ms});
  AccountClientOptions options;
  options.timeout = 100ms;
  const auto t0 = std::chrono::steady_clock::now();
  const auto slow = new_account_client(svc.base(), kKey, options).request_resolve({{"account_id", 1}});
  // The bound lies between the 100 ms time-out and the 4000 ms answer: a client that waited for
  // the answer would exceed it, while a slow machine still has almost three seconds to spare.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3000ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, AccountError::Kind::unreachable);
  EXPECT_TRUE(slow.error().transient);
  EXPECT_NE(slow.error().message.find("timed out"), std::string::npos) << slow.error().message;
}

TEST(AccountCache, AgesPruningAndForgetting) {
  auto now = std::chrono::steady_clock::time_point{} + 10'000s;
  AccountClientOptions options;
  // The clock reads now by reference, so adding to now ages the stored entries without sleeping.
  // now must outlive the client and is therefore declared before it.
  options.clock = [&now] { return now; };
  // The address is never contacted, since this test calls only the cache methods.
  const AccountClient client = new_account_client("http://127.0.0.1:1", kKey, options);
  const AccountView v1{{1, "one@test.invalid", "", ""}, 0};
  const AccountView v2{{2, "two@test.invalid", "", ""}, 7};
  const auto k1 = AccountKey::account(1), k2 = AccountKey::account(2), kt = AccountKey::text("1");
  EXPECT_EQ(k1.debug_text(), "Account(1)");
  EXPECT_NE(k1, kt);  // a text key never equals an id key

  client.cache_insert(k1, v1);
  client.cache_insert(kt, v2);
  now += 59s;
  EXPECT_EQ(client.cache_get_fresh(k1), v1);
  EXPECT_EQ(client.cache_get_fresh(kt), v2);
  now += 1s;  // exactly 60 s old
  EXPECT_EQ(client.cache_get_fresh(k1), std::nullopt);
  // The age limit is exclusive here too: an entry exactly 60 s old is not within 60 s.
  EXPECT_EQ(client.cache_lookup_within(k1, 60s), std::nullopt);
  EXPECT_EQ(client.cache_lookup_within(k1, 900s), v1);
  EXPECT_EQ(client.cache_size(), 2u);  // lookups remove nothing

  // An insert prunes entries 900 s old or more: k1 at 901 s goes, k2 at 899 s stays.
  client.cache_insert(k2, v2);  // stored at 60 s
  now += 841s;                  // k1 and kt 901 s old, k2 841 s old
  // Any insert triggers the pruning, whatever its key; account 3 serves only for that.
  client.cache_insert(AccountKey::account(3), v1);
  // The limit is far above the entry's age, so an empty result means that the entry was removed
  // and not merely too old.
  EXPECT_EQ(client.cache_lookup_within(k1, 100'000s), std::nullopt);
  EXPECT_EQ(client.cache_lookup_within(kt, 100'000s), std::nullopt);
  now += 58s;  // k2 899 s old
  // At 841 + 58 = 899 s k2 is one second short of the pruning age and must survive this insert.
  client.cache_insert(AccountKey::account(4), v1);
  EXPECT_EQ(client.cache_lookup_within(k2, 900s), v2);

  // Replacing an entry renews it; forgetting takes the id key only.
  client.cache_insert(k2, v1);
  // k2 was 899 s old before the replacement. Being fresh again shows that the insert reset its age
  // as well as its view.
  EXPECT_EQ(client.cache_get_fresh(k2), v1);
  client.cache_insert(AccountKey::text("2"), v2);
  client.forget_cached_account(2);
  client.forget_cached_account(99);  // absent: no error
  EXPECT_EQ(client.cache_get_fresh(k2), std::nullopt);
  EXPECT_EQ(client.cache_get_fresh(AccountKey::text("2")), v2);
  EXPECT_EQ(client.prune_age(), 900s);
}

TEST(AccountView, Decoding) {
  auto v = decode_account_view(R"({"account":{"id":5,"email":"e@test.invalid"}})");
  ASSERT_TRUE(v) << v.error();
  // Optional members that are missing take defaults: empty strings for locale and creation date, 0
  // for the retention days.
  EXPECT_EQ(*v, (AccountView{{5, "e@test.invalid", "", ""}, 0}));
  EXPECT_FALSE(decode_account_view(R"({"hosted":{"retention_days":3}})"));
  // A member that is present with the wrong type is an error; it does not fall back to the
  // default.
  EXPECT_FALSE(decode_account_view(R"({"account":{"id":5,"email":"e"},"hosted":{"retention_days":"3"}})"));
  // This is 2^64 - 1, beyond a signed 64-bit id. It must be refused instead of wrapping round to
  // -1, while the smallest signed value below is accepted.
  EXPECT_FALSE(decode_account_view(R"({"account":{"id":18446744073709551615,"email":"e"}})"));
  EXPECT_EQ(decode_account_view(R"({"account":{"id":-9223372036854775808,"email":"e"}})")->account.id, INT64_MIN);
  // Nothing but white space may follow the answer. was: a NUL byte ended the read early.
  using namespace std::string_literals;
  // The bodies are std::string and the last is built with the s suffix, because a plain C string
  // would stop at the NUL and lose the junk after it.
  const struct {
    const char* name;
    std::string body;
    bool accepted;
  } kEndings[] = {
      {"white_space", R"({"account":{"id":5,"email":"e"}} )" "\n", true},
      {"space_then_junk", R"({"account":{"id":5,"email":"e"}} junk)", false},
      {"nul_then_junk", R"({"account":{"id":5,"email":"e"}})"s + "\0junk"s, false},
  };
  for (const auto& c : kEndings) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_account_view(c.body).has_value(), c.accepted);
  }
  EXPECT_TRUE(decode_usage_receipt(R"({"recorded":true})"));
  EXPECT_TRUE(decode_forward_receipt(R"({"accepted":1,"skipped":0,"last_id":2})"));
  // The other two decoders keep the same rule about what may follow the answer.
  EXPECT_FALSE(decode_usage_receipt(R"({"recorded":true})"s + "\0x"s));
  EXPECT_FALSE(decode_forward_receipt(R"({"accepted":1,"skipped":0,"last_id":2})"s + "\0x"s));
}

TEST(WorkerContext, StartsWithItsDefaults) {
  // Nothing in this test needs a live database: the pool is only created and handed on.
  auto pool = platform::PgPool::create("postgresql://127.0.0.1:1/x");
  ASSERT_TRUE(pool);
  const auto ctx = build_worker_context(*pool, new_account_client("http://127.0.0.1:1/", kKey), "/srv/data");
  EXPECT_EQ(ctx->data_dir, "/srv/data");
  EXPECT_EQ(ctx->heartbeat_period, 30s);
  EXPECT_EQ(ctx->accounts.base_url(), "http://127.0.0.1:1");
  EXPECT_FALSE(ctx->shutdown.is_cancelled());
  // Both counters are reached through pointers and have to exist and stand at zero before any work
  // is done.
  EXPECT_EQ(ctx->handed_back->load(), 0u);
  EXPECT_EQ(ctx->not_handed_back->load(), 0u);
}

}  // namespace
}  // namespace corvane::cli::hosted
