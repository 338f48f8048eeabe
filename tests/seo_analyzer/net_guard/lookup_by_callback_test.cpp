// The guarded lookup by callback over a c-ares resolver whose only server is the test's
// own on 127.0.0.1: the same verdicts as the blocking lookup, the time-out, and lookups
// that hang holding no thread.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "seo_analyzer/net_guard.hpp"
#include "support/dns_test_server.hpp"

namespace corvane::seo_analyzer {
namespace {

using namespace std::chrono_literals;

GuardedResolver resolver_at(const test::DnsTestServer& dns, std::chrono::milliseconds timeout) {
  auto built = platform::DnsResolver::build({{dns.address()}, 2000ms, 2});
  EXPECT_TRUE(built) << built.error();
  GuardedResolver r = new_guarded_resolver();
  r.lookup = nullptr;
  r.lookup_async = std::make_shared<const AsyncLookupFn>(dns_lookup(*built));
  r.timeout = timeout;
  return r;
}

GuardedAnswer lookup_and_wait(const GuardedResolver& r, const std::string& host) {
  std::promise<GuardedAnswer> answer;
  auto got = answer.get_future();
  guarded_lookup_async(r, host, 443, [&answer](GuardedAnswer a) { answer.set_value(std::move(a)); });
  EXPECT_EQ(got.wait_for(30s), std::future_status::ready) << host;
  return got.get();
}

TEST(GuardedLookupByCallback, VerdictsAndTheTimeOut) {
  test::DnsTestServer dns({{"public.test", {"8.8.8.8"}}, {"mixed.test", {"8.8.4.4", "10.0.0.7"}}},
                          [](const std::string& name) { return name == "hang.test"; });
  const GuardedResolver r = resolver_at(dns, 1500ms);
  auto ok = lookup_and_wait(r, "public.test");
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(*ok, (std::vector<SocketAddress>{{*platform::IpAddress::parse("8.8.8.8"), 443}}));
  auto mixed = lookup_and_wait(r, "mixed.test");
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error(), NetGuardError::forbidden_address("mixed.test", *platform::IpAddress::parse("10.0.0.7")));
  auto unknown = lookup_and_wait(r, "nowhere.test");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), NetGuardError::unresolvable("nowhere.test"));
  // The time-out answers long before the resolver's own tries (2 s, then 4 s) end.
  const auto t0 = std::chrono::steady_clock::now();
  auto hung = lookup_and_wait(r, "hang.test");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5500ms);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(), NetGuardError::unresolvable("hang.test"));
  // The blocking forms go the same way.
  EXPECT_EQ(guarded_lookup(r, "public.test", 443), ok);
  auto checked = check_resolved_target("https://mixed.test/page", r);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind(), NetGuardError::Kind::ForbiddenAddress);
}

TEST(GuardedLookupByCallback, HangingLookupsLeaveOthersAnsweredAtOnce) {
  test::DnsTestServer dns({{"public.test", {"8.8.8.8"}}},
                          [](const std::string& name) { return name.rfind("hang-", 0) == 0; });
  const GuardedResolver r = resolver_at(dns, 5s);
  // More than the 32 lookup threads of the lookups that block.
  constexpr int kHanging = 100;
  std::atomic<int> answered{0};
  for (int i = 0; i < kHanging; ++i)
    guarded_lookup_async(r, "hang-" + std::to_string(i) + ".test", 80, [&](GuardedAnswer) { ++answered; });
  // Once the server has the burst (a loaded machine may drop some of it), another name.
  for (int i = 0; i < 500 && dns.all_queries() < kHanging; ++i) std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 5; ++i) {
    auto ok = lookup_and_wait(r, "public.test");
    EXPECT_TRUE(ok) << ok.error().display();
  }
  EXPECT_EQ(answered.load(), 0) << "a hanging lookup was answered before its time-out";
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (answered < kHanging && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(answered.load(), kHanging);
}

}  // namespace
}  // namespace corvane::seo_analyzer
