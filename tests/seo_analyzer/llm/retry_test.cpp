// Sending with retries against a fake service on 127.0.0.1: success, 429 and 5xx
// retried, other statuses and reader failures never, a stalled service, the budget
// running out, the delays' bounds, and keys kept out of every text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "llm_helpers.hpp"
#include "platform/html.hpp"
#include "seo_analyzer/analyzers/llm_providers.hpp"
#include "seo_analyzer/analyzers/llm_retry.hpp"
#include "support/fake_llm_server.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

using namespace std::chrono_literals;
using test::FakeAnswer;
using test::FakeLlmServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::texts_at;

// The echo test searches error texts, answers and log messages for this exact string, so it has to
// be distinctive enough not to turn up there by chance.
constexpr const char* kKey = "sk-test-SECRET";

// Runs one request through run_llm_request and blocks until its result is there. Tests vary the
// service settings to shorten time-outs and budgets; the model and key have defaults because few
// cases depend on them.
LlmResult call(LlmProvider provider, const LlmServiceSettings& services, std::string model = "gpt-4o",
               std::string key = kKey) {
  LlmRequestJob job{{}, std::move(model), "Audit http://127.0.0.1/", std::move(key), services};
  // The future has to be taken before the job is moved into run_llm_request, because the sender
  // that fulfils it goes along with the job.
  auto answer = job.sender.get_future();
  run_llm_request(provider, std::move(job));
  return answer.get();
}

TEST(RetryPolicyMath, NominalDelaysGrowToTheCap) {
  // A default policy starts at 0.5 s, grows by a factor of 1.5 and stops at 60 s. The step after
  // 43.248779296875 s would be about 64.87 s, so the last two entries show the cap and that it
  // holds.
  const RetryPolicy policy;
  const double expected[] = {0.5,       0.75,       1.125,        1.6875,        2.53125,        3.796875,
                             5.6953125, 8.54296875, 12.814453125, 19.2216796875, 28.83251953125, 43.248779296875,
                             60,        60};
  std::chrono::nanoseconds d = policy.initial_delay;
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    // Whole nanoseconds: each step may lose up to one.
    EXPECT_NEAR(std::chrono::duration<double>(d).count(), expected[i], 2e-8);
    // The grown delay is fed back in, so rounding errors carry forward. From 19.2216796875 s on,
    // the exact value is not a whole number of nanoseconds, which is why the tolerance above is 20
    // ns and not one.
    d = grow_delay(d, policy);
  }
}

TEST(RetryPolicyMath, JitteredDelaysStayWithinTheSpread) {
  struct Case {
    const char* name;
    double jitter, low, high;
  };
  // A jitter of 0.5 spreads a delay over 0.5 to 1.5 times its value. Values outside 0 to 1 are
  // clamped: 3.0 acts as 1 and gives 0 to 2, while -1.0 acts as 0 and leaves the delay unchanged.
  const Case cases[] = {{"policy", 0.5, 0.5, 1.5},
                        {"none", 0.0, 1.0, 1.0},
                        {"clamped_above", 3.0, 0.0, 2.0},
                        {"clamped_below", -1.0, 1.0, 1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No draw exceeds 2 and none is below 0, so these starting values cannot survive as false
    // extremes.
    double seen_low = 10, seen_high = 0;
    for (int i = 0; i < 2000; ++i) {
      // With a base of one second, the result in seconds is the jitter factor itself and can be
      // compared with the case's bounds directly.
      const double f = std::chrono::duration<double>(jittered_delay(1s, c.jitter)).count();
      // The lower bound allows one nanosecond for rounding to whole nanoseconds; the upper bound
      // allows nothing.
      ASSERT_GE(f, c.low - 1e-9);
      ASSERT_LE(f, c.high);
      // The upper end of a spread is excluded. Without a spread, low and high are equal and the
      // draw hits both, so the strict comparison would fail there.
      if (c.high > c.low) {
        ASSERT_LT(f, c.high);
      }
      seen_low = std::min(seen_low, f);
      seen_high = std::max(seen_high, f);
    }
    // 2000 draws cover the spread: the extremes lie in its outer tenths.
    EXPECT_LE(seen_low, c.low + (c.high - c.low) * 0.1 + 1e-9);
    // If the draws are evenly spread, the chance that all 2000 miss the top tenth is 0.9 to the
    // power of 2000, below 1e-91, so this does not fail by bad luck.
    EXPECT_GE(seen_high, c.high - (c.high - c.low) * 0.1 - 1e-9);
  }
}

TEST(RetryPolicyMath, StatusTexts) {
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  // A code without a known reason phrase still gives a text, so an error message can be built for
  // whatever status a service sends.
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  // The prefix comes from the kind alone and the message follows unchanged. The sending tests
  // below compare against these prefixes to tell a refusal from an exhausted budget.
  EXPECT_EQ(RetryError({RetryError::Kind::permanent, "m"}).display(), "Permanent error: m");
  EXPECT_EQ(RetryError({RetryError::Kind::transient, "m"}).display(), "Transient error after retries: m");
}

TEST(SendWithRetry, SuccessSendsTheProviderRequestOnce) {
  // No answer is pushed, so the fake replies with its own success in the provider's format.
  FakeLlmServer fake;
  LogCapture capture(LogLevel::info);
  const auto r = call(LlmProvider::anthropic, fake.services(), "claude-haiku-4-5");
  ASSERT_TRUE(r.has_value()) << r.error();
  // The model name comes back inside the advice, which shows that the model passed to call reached
  // the service.
  EXPECT_THAT(r->recommendations, ElementsAre("anthropic advice for claude-haiku-4-5", "Second point"));
  const auto got = fake.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/v1/messages");
  EXPECT_EQ(got[0].headers.at("x-api-key"), kKey);
  EXPECT_EQ(got[0].headers.at("anthropic-version"), "2023-06-01");
  EXPECT_EQ(got[0].headers.at("content-type"), "application/json");
  EXPECT_FALSE(got[0].headers.contains("user-agent")) << "the program sets no user agent";
  // An Expect header would make the client wait for the server's go-ahead before it sends the
  // body.
  EXPECT_FALSE(got[0].headers.contains("expect"));
  EXPECT_THAT(got[0].body, HasSubstr(R"("text":"Audit http://127.0.0.1/")"));
  const auto info = texts_at(capture, LogLevel::info);
  // The raw answer is the one info line of a successful call; a second line would break this
  // count.
  ASSERT_EQ(info.size(), 1u);
  EXPECT_TRUE(info[0].starts_with("Raw Anthropic API response: {")) << info[0];
}

TEST(SendWithRetry, TransientAnswersAreRetriedWithGrowingDelays) {
  struct Case {
    const char* name;
    LlmProvider provider;
    // The fake hands these out in order and then falls back to its own success, so a case with
    // three failures ends with the fourth request.
    std::vector<FakeAnswer> failures;
    // One line for each failed attempt, in the same order as the failures. A 429 has its own
    // wording, while a 5xx names its status.
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"openai_429_then_success",
       LlmProvider::openai,
       {{429, "slow down", {}}},
       {"OpenAI API rate limit hit (429). Retrying... Error: slow down"}},
      {"deepseek_500_three_times",
       LlmProvider::deepseek,
       {{500, "oops", {}}, {500, "oops", {}}, {500, "oops", {}}},
       {"DeepSeek API server error (500 Internal Server Error). Retrying... Error: oops",
        "DeepSeek API server error (500 Internal Server Error). Retrying... Error: oops",
        "DeepSeek API server error (500 Internal Server Error). Retrying... Error: oops"}},
      {"anthropic_503", LlmProvider::anthropic, {{503, "later", {}}},
       {"Anthropic API server error (503 Service Unavailable). Retrying... Error: later"}},
      {"gemini_texts",
       LlmProvider::gemini,
       {{429, "q", {}}, {502, "gw", {}}},
       {"Gemini API rate limit hit (429). Retrying... Error: q",
        "Gemini API server error (502 Bad Gateway). Retrying... Error: gw"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLlmServer fake;
    for (const auto& f : c.failures) fake.push(f);
    LogCapture capture(LogLevel::warn);
    const auto r = call(c.provider, fake.services(), c.provider == LlmProvider::anthropic ? "claude-haiku-4-5" : "gpt-4o");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->recommendations.size(), 2u);
    EXPECT_EQ(texts_at(capture, LogLevel::warn), c.warnings);
    const auto got = fake.requests();
    ASSERT_EQ(got.size(), c.failures.size() + 1);
    // Nominal delays 20, 30, 45 ms: each wait is at least half of its nominal value.
    double nominal_ms = 20;
    // The nominal value grows in step with the retry index. With a jitter of one half, the gap
    // before the first retry is at least 20 * 0.5 - 1 = 9 ms and before the third 45 * 0.5 - 1 =
    // 21.5 ms. There is no upper bound, since a busy machine can stretch any wait.
    for (std::size_t i = 1; i < got.size(); ++i, nominal_ms *= 1.5) {
      const auto gap = std::chrono::duration<double, std::milli>(got[i].at - got[i - 1].at).count();
      EXPECT_GE(gap, nominal_ms * 0.5 - 1) << "before retry " << i;
    }
  }
}

TEST(SendWithRetry, PermanentFailuresEndAtOnce) {
  struct Case {
    const char* name;
    LlmProvider provider;
    FakeAnswer answer;
    std::string error;
    // Lines expected at error level. Of the cases here, only the Gemini one writes such a line;
    // the others report the failure through the result alone.
    std::vector<std::string> error_lines;
  };
  // The reader failure arrives with status 200 and is found when the body is read. It counts as
  // permanent even though its type, overloaded_error, sounds temporary. The redirect has an empty
  // body, so its message ends in a comma and a space.
  const Case cases[] = {
      {"openai_400",
       LlmProvider::openai,
       {400, R"({"bad":"request"})", {}},
       R"(Permanent error: OpenAI API error: Status 400 Bad Request, {"bad":"request"})",
       {}},
      {"gemini_400_logs",
       LlmProvider::gemini,
       {400, "nope", {}},
       "Permanent error: Gemini API error: Status 400 Bad Request, nope",
       {"Gemini API request failed with status 400 Bad Request: nope"}},
      {"reader_failure_not_retried",
       LlmProvider::anthropic,
       {200, R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})", {}},
       "Permanent error: Anthropic API error: overloaded_error - busy",
       {}},
      {"redirect_not_followed",
       LlmProvider::deepseek,
       {307, "", {}},
       "Permanent error: DeepSeek API error: Status 307 Temporary Redirect, ",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLlmServer fake;
    fake.push(c.answer);
    LogCapture capture(LogLevel::warn);
    const auto r =
        call(c.provider, fake.services(), c.provider == LlmProvider::anthropic ? "claude-haiku-4-5" : "gpt-4o");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    // A single request proves that there was no retry and that the 307 was not followed back to
    // the same server.
    EXPECT_EQ(fake.requests().size(), 1u);
    EXPECT_THAT(texts_at(capture, LogLevel::warn), IsEmpty());
    EXPECT_EQ(texts_at(capture, LogLevel::error), c.error_lines);
  }
}

TEST(SendWithRetry, BudgetEndsARunOfTransientFailures) {
  FakeLlmServer fake;
  // The failures must outlast the budget, because the fake would answer with success once they ran
  // out. Even if all waits were as short as the first can be, 10 ms, 200 of them would take two
  // seconds against a budget of 300 ms.
  for (int i = 0; i < 200; ++i) fake.push({429, "busy", {}});
  LlmServiceSettings services = fake.services();
  services.retry_budget = 300ms;
  const auto start = std::chrono::steady_clock::now();
  LogCapture capture(LogLevel::warn);
  const auto r = call(LlmProvider::openai, services);
  ASSERT_FALSE(r.has_value());
  // When the budget is gone, the caller gets the failure of an attempt, with its status and body,
  // and no separate text about the budget.
  EXPECT_EQ(r.error(), "Transient error after retries: OpenAI API error: Status 429 Too Many Requests, busy");
  const std::size_t attempts = fake.requests().size();
  EXPECT_GE(attempts, 2u) << "retried at least once";
  // Jitter makes the number of attempts vary, so it is read from the fake and compared with the
  // log. The last attempt logs its line too, although no retry follows it.
  EXPECT_EQ(texts_at(capture, LogLevel::warn).size(), attempts) << "one line per failed attempt";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(SendWithRetry, StalledServiceTimesOutAndEndsWithinTheBudget) {
  FakeLlmServer fake;
  // The answer is held back for 10 s, a hundred times the request time-out set below, so a slow
  // machine cannot let it through in time. Each attempt uses up about 100 ms of the 250 ms budget,
  // so 20 answers are more than enough.
  for (int i = 0; i < 20; ++i) fake.push({200, "{}", 10s});
  LlmServiceSettings services = fake.services();
  services.request_timeout = 100ms;
  services.retry_budget = 250ms;
  const auto start = std::chrono::steady_clock::now();
  LogCapture capture(LogLevel::warn);
  const auto r = call(LlmProvider::gemini, services, "gemini-3.5-flash-lite");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Transient error after retries: Failed to execute HTTP request to Gemini: "))
      << r.error();
  const auto warnings = texts_at(capture, LogLevel::warn);
  ASSERT_FALSE(warnings.empty());
  EXPECT_TRUE(warnings[0].starts_with("HTTP request to Gemini API failed: ")) << warnings[0];
  // Waiting for even one stalled answer would take 10 s, so staying under 5 s shows that the
  // time-out cut the request short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(SendWithRetry, ClosedPortIsAFailedExchange) {
  // The temporary server is destroyed at the end of this statement, while the settings live on in
  // the variable and still point at its port.
  LlmServiceSettings services = FakeLlmServer().services();  // the server is gone again
  services.retry_budget = 50ms;
  LogCapture capture(LogLevel::warn);
  const auto r = call(LlmProvider::openai, services);
  ASSERT_FALSE(r.has_value());
  // The OpenAI wording names no provider here, unlike the Gemini text in the stalled test. The
  // rest of the message is left unchecked.
  EXPECT_TRUE(r.error().starts_with("Transient error after retries: Failed to execute HTTP request: ")) << r.error();
  EXPECT_TRUE(texts_at(capture, LogLevel::warn).at(0).starts_with("HTTP request failed: "));
}

TEST(SendWithRetry, OversizedAnswerIsRefused) {
  FakeLlmServer fake;
  // One byte over the limit: 8388609 spaces against 8388608. The status is 200, so the size alone
  // causes the refusal.
  fake.push({200, std::string(kMaxAnswerBytes + 1, ' '), {}});
  // Eight megabytes take a while on a busy machine: a time-out here would be retried instead.
  auto services = fake.services();
  services.request_timeout = std::chrono::seconds(60);
  services.retry_budget = std::chrono::seconds(120);
  const auto r = call(LlmProvider::openai, services);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Permanent error: Failed to parse response as UTF-8: the answer is larger than 8388608 bytes");
}

TEST(SendWithRetry, EchoedKeysNeverReachALogOrAnError) {
  FakeLlmServer fake;
  const std::string echo = std::string(R"({"error":"Incorrect API key provided: )") + kKey + "\"}";
  // Two calls share these three answers. The first call gets the 500, retries, and ends on the
  // 401; the second call gets the 200. The key is thus echoed in a retried failure, a permanent
  // failure and a success.
  fake.push({500, echo, {}});
  fake.push({401, echo, {}});
  fake.push({200, FakeLlmServer::chat_body(std::string("[\"key ") + kKey + "\"]"), {}});
  // Capturing from trace level up brings the most detailed lines into the search for the key as
  // well.
  LogCapture capture(LogLevel::trace);
  const auto first = call(LlmProvider::openai, fake.services());
  const auto second = call(LlmProvider::openai, fake.services());
  ASSERT_FALSE(first.has_value());
  EXPECT_THAT(first.error(), HasSubstr("[redacted]"));
  EXPECT_THAT(first.error(), Not(HasSubstr(kKey)));
  ASSERT_TRUE(second.has_value());
  EXPECT_THAT(second->raw_response, Not(HasSubstr(kKey)));
  for (const auto& e : capture.entries()) EXPECT_THAT(e.message, Not(HasSubstr(kKey)));
  // The redaction must stay out of the requests themselves: all of them, the retry included, still
  // carry the full key.
  for (const auto& got : fake.requests()) EXPECT_EQ(got.headers.at("authorization"), std::string("Bearer ") + kKey);
}

TEST(LlmAnalyzerRun, RunsOnItsOwnThreadAndWaitsForTheAnswer) {
  FakeLlmServer fake;
  const auto doc = platform::HtmlDocument::parse("<title>T</title><p>Hello</p>");
  // A custom template with both placeholders makes the whole prompt predictable, so the request
  // body can be compared exactly.
  const LlmAnalyzer analyzer{kKey, "gemini-3.5-flash-lite", std::string("Page {url}: {html_content}")};
  const auto r = run_gemini_analyzer(analyzer, doc, "http://127.0.0.1/x", fake.services());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_THAT(r->recommendations, ElementsAre("gemini advice for gemini-3.5-flash-lite", "Second point"));
  const auto got = fake.requests();
  ASSERT_EQ(got.size(), 1u);
  // Gemini takes the model from the path, so it does not appear in the body checked below.
  EXPECT_EQ(got[0].path, "/v1beta/models/gemini-3.5-flash-lite:generateContent");
  EXPECT_EQ(got[0].headers.at("x-goog-api-key"), kKey);
  // The serialized page goes into the expected JSON without escaping. This works because the page
  // holds no quotes, backslashes or line breaks; a page with any of these would need them escaped
  // here.
  EXPECT_EQ(got[0].body,
            R"({"contents":[{"parts":[{"text":"Page http://127.0.0.1/x: )" + doc.serialize() + R"("}]}]})");
}

}  // namespace
}  // namespace corvane::seo_analyzer::analyzers
