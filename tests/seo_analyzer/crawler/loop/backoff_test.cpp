// The back-off's decisions without a server: Retry-After values, when a failing page waits
// or counts, which URLs are held, released and given up, and the environment settings.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "seo_analyzer/crawler/crawler_state/server_backoff.hpp"

namespace {

using namespace std::chrono_literals;
using corvane::seo_analyzer::crawler::BackoffSettings;
using corvane::seo_analyzer::crawler::parse_retry_after;
using corvane::seo_analyzer::crawler::ServerBackoff;
using Verdict = ServerBackoff::Verdict;

TEST(ServerBackoff, RetryAfterValues) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  const auto now = std::chrono::system_clock::from_time_t(784111777);
  const struct {
    const char* name;
    const char* value;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"delta", "120", 120},
      {"delta_with_blanks", " 5\t", 5},
      {"zero", "0", 0},
      {"date_ahead", "Sun, 06 Nov 1994 08:50:07 GMT", 30},
      {"date_past", "Sun, 06 Nov 1994 08:00:00 GMT", 0},
      {"negative", "-5", std::nullopt},
      {"fraction", "1.5", std::nullopt},
      {"other_date_form", "Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"bad_month", "Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"empty", "", std::nullopt},
      {"huge", "99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_retry_after(c.value, now);
    ASSERT_EQ(got.has_value(), c.seconds.has_value());
    if (got) {
      EXPECT_EQ(got->count(), *c.seconds);
    }
  }
}

BackoffSettings quick(std::uint32_t tries = 3) {
  BackoffSettings s;
  s.first_pause = 20ms;
  s.longest_pause = 80ms;
  s.give_up_after = 300ms;
  s.tries = tries;
  return s;
}

const std::string kA = "http://127.0.0.1:8080/a";
const std::string kB = "http://127.0.0.1:8080/b";
const std::string kOther = "http://127.0.0.2:8080/c";

// A failure rests the origin (its URLs are held, another origin's are not); an answer to
// a request sent after the trouble began, or a probe answered, releases the held and the
// failed URLs; a URL counts once its tries are spent.
TEST(ServerBackoff, FailingPageWaitsThenCounts) {
  ServerBackoff b;
  b.configure(quick());
  b.note_answer(kB, ServerBackoff::Clock::now(), true);
  EXPECT_TRUE(b.admit(kA));
  EXPECT_EQ(b.note_failure(kA, "reset"), Verdict::try_again);
  EXPECT_TRUE(b.resting());
  EXPECT_FALSE(b.admit(kB)) << "held while the server rests";
  EXPECT_TRUE(b.admit(kOther)) << "another origin goes on";
  EXPECT_TRUE(b.due_probes(ServerBackoff::Clock::now()).empty()) << "not before the first pause";
  std::this_thread::sleep_for(30ms);
  const auto probes = b.due_probes(ServerBackoff::Clock::now());
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].url, kB) << "a URL the server answered before";
  b.probe_done(probes[0], 200, "", std::nullopt);
  const auto released = b.take_released();
  EXPECT_EQ(released, (std::vector<std::string>{kB, kA})) << "the failed one last: taken first off the stack";
  EXPECT_FALSE(b.resting());

  EXPECT_EQ(b.note_failure(kA, "reset"), Verdict::try_again);  // second try
  b.note_answer(kB, ServerBackoff::Clock::now(), true);           // sent after the trouble began
  EXPECT_EQ(b.take_released(), (std::vector<std::string>{kA}));
  EXPECT_FALSE(b.resting());
  EXPECT_EQ(b.note_failure(kA, "reset"), Verdict::settle) << "third try spent";
  EXPECT_TRUE(b.settle_all().empty()) << "settled pages are not counted twice";
}

// A server that answered before is probed with growing pauses and given up after the
// give-up time; one that never answered gets one probe. Given-up URLs and later ones of
// that origin come back to be counted.
TEST(ServerBackoff, ServerThatDoesNotComeBack) {
  for (const bool answered_before : {true, false}) {
    SCOPED_TRACE(answered_before ? "answered before" : "never answered");
    ServerBackoff b;
    b.configure(quick());
    if (answered_before) b.note_answer(kB, ServerBackoff::Clock::now(), false);
    const auto started = ServerBackoff::Clock::now();
    ASSERT_EQ(b.note_failure(kA, "refused"), Verdict::try_again);
    EXPECT_FALSE(b.admit(kB));
    int probes = 0;
    while (b.resting() && ServerBackoff::Clock::now() - started < 5s) {
      for (const auto& p : b.due_probes(ServerBackoff::Clock::now())) {
        ++probes;
        b.probe_done(p, std::nullopt, "still refused", std::nullopt);
      }
      if (!b.take_given_up().empty()) break;
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_FALSE(b.resting());
    if (answered_before) {
      EXPECT_GE(ServerBackoff::Clock::now() - started, 300ms);
      EXPECT_GE(probes, 4);  // 20, 40, 80, 80 ms ... up to 300 ms
    } else {
      EXPECT_EQ(probes, 1);
    }
    EXPECT_FALSE(b.admit(kA));
    const auto later = b.take_given_up();
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].why, "still refused");
    EXPECT_EQ(b.note_failure(kB, "refused"), Verdict::settle);
  }
}

// 503 with Retry-After waits at least that long (capped at the longest pause); the probe's
// own 503 keeps it resting.
TEST(ServerBackoff, BusyAnswersHonourRetryAfter) {
  ServerBackoff b;
  BackoffSettings s = quick();
  s.longest_pause = 150ms;
  s.give_up_after = 5s;
  b.configure(s);
  b.note_answer(kB, ServerBackoff::Clock::now(), true);
  const auto t0 = ServerBackoff::Clock::now();
  EXPECT_EQ(b.note_failure(kA, "busy", 503, std::chrono::seconds(60)), Verdict::try_again);
  const auto next = b.next_probe();
  ASSERT_TRUE(next.has_value());
  EXPECT_GE(*next - t0, 140ms) << "Retry-After, capped at the longest pause";
  EXPECT_LE(*next - t0, 200ms);
  std::this_thread::sleep_for(160ms);
  auto probes = b.due_probes(ServerBackoff::Clock::now());
  ASSERT_EQ(probes.size(), 1u);
  b.probe_done(probes[0], 503, "", std::nullopt);
  EXPECT_TRUE(b.resting());
  EXPECT_TRUE(b.take_released().empty());
  std::this_thread::sleep_for(160ms);
  probes = b.due_probes(ServerBackoff::Clock::now());
  ASSERT_EQ(probes.size(), 1u);
  b.probe_done(probes[0], 404, "", std::nullopt);  // any other answer: back
  EXPECT_EQ(b.take_released(), (std::vector<std::string>{kA}));
}

TEST(ServerBackoff, SettingsFromTheEnvironment) {
  ::setenv("PELTO_CRAWL_FIRST_PAUSE_MS", "250", 1);
  ::setenv("PELTO_CRAWL_TRIES", "5", 1);
  ::setenv("PELTO_CRAWL_GIVE_UP_MS", "soon", 1);
  const BackoffSettings s = BackoffSettings::from_environment();
  ::unsetenv("PELTO_CRAWL_FIRST_PAUSE_MS");
  ::unsetenv("PELTO_CRAWL_TRIES");
  ::unsetenv("PELTO_CRAWL_GIVE_UP_MS");
  EXPECT_EQ(s.first_pause, 250ms);
  EXPECT_EQ(s.tries, 5u);
  EXPECT_EQ(s.give_up_after, BackoffSettings{}.give_up_after) << "a value that is no number keeps the default";
  const BackoffSettings d = BackoffSettings::from_environment();
  EXPECT_EQ(d.first_pause, 1000ms);
  EXPECT_EQ(d.longest_pause, 120'000ms);
  EXPECT_EQ(d.give_up_after, 300'000ms);
  EXPECT_EQ(d.tries, 3u);
}

}  // namespace
