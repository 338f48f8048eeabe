// The c-ares resolver against a DNS server of the test's own on 127.0.0.1: answers, refusals
// and names that never answer, which wait on no thread each and end with the resolver.
#include "platform/dns_resolver.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/dns_test_server.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

// Reads the thread count of this process from the "Threads:" line that Linux keeps in
// /proc/self/status. The 8 skips that label, and atoi skips the blank space after it. Without such
// a line the result is 0.
int own_threads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return 0;
}

// Turns the callback interface into a blocking call. The callback refers to the local promise, and
// get() waits for the answer even after the 30 s check has failed, so the promise isn't destroyed
// before it is used.
DnsAnswer lookup_and_wait(const DnsResolver& resolver, const std::string& host) {
  std::promise<DnsAnswer> answer;
  auto got = answer.get_future();
  resolver.lookup(host, [&answer](DnsAnswer a) { answer.set_value(std::move(a)); });
  EXPECT_EQ(got.wait_for(30s), std::future_status::ready) << host;
  return got.get();
}

std::vector<std::string> texts(const std::vector<IpAddress>& ips) {
  std::vector<std::string> out;
  for (const auto& ip : ips) out.push_back(ip.to_string());
  return out;
}

TEST(DnsResolver, AnswersFromItsOwnServerOnly) {
  test::DnsTestServer dns({{"site.test", {"127.0.0.1"}}, {"two.test", {"192.0.2.1", "192.0.2.2"}}}, nullptr);
  // One server, 500 ms for the first try, and two tries.
  auto resolver = DnsResolver::build({{dns.address()}, 500ms, 2});
  ASSERT_TRUE(resolver) << resolver.error();
  struct Case {
    const char* name;
    std::string host;
    std::vector<std::string> addresses;  // empty: no answer
  };
  const Case cases[] = {
      {"one address", "site.test", {"127.0.0.1"}},
      {"two addresses in order", "two.test", {"192.0.2.1", "192.0.2.2"}},
      {"case does not matter", "SITE.Test", {"127.0.0.1"}},
      {"an unknown name", "nowhere.test", {}},
      {"no search list: a single label is asked as it is", "site", {}},
      {"localhost is not read from the hosts file", "localhost", {}},
      {"an empty name", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = lookup_and_wait(*resolver, c.host);
    // An error and an empty list both count as no answer. The streamed text is only evaluated when
    // the check fails, which requires a list with addresses, so reading *answer there is valid.
    if (c.addresses.empty()) {
      EXPECT_FALSE(answer && !answer->empty()) << texts(*answer).size();
      continue;
    }
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(texts(*answer), c.addresses);
  }
  EXPECT_GE(dns.queries("site.test"), 2);  // A and AAAA
  // A search list would have turned the single label "site" into a name like this one.
  EXPECT_EQ(dns.queries("site.localdomain"), 0);
  EXPECT_EQ(resolver->in_flight(), 0U);
}

TEST(DnsResolver, NamesThatNeverAnswerHoldNoThreadAndEndWithTheirTries) {
  // The server stays silent for names that begin with "hang" and answers the others.
  test::DnsTestServer dns({{"site.test", {"127.0.0.1"}}},
                          [](const std::string& name) { return name.rfind("hang", 0) == 0; });
  // Two tries of 3 s and 6 s: the hanging lookups are still waiting when the others are done.
  auto resolver = DnsResolver::build({{dns.address()}, 3000ms, 2});
  ASSERT_TRUE(resolver) << resolver.error();
  const int threads_before = own_threads();
  constexpr int kHanging = 100;
  std::atomic<int> ended{0};
  std::atomic<int> failed{0};
  for (int i = 0; i < kHanging; ++i) {
    resolver->lookup("hang-" + std::to_string(i) + ".test", [&](DnsAnswer a) {
      // Counted before ended, so that once ended reaches 100, failed is complete too.
      failed += a ? 0 : 1;
      ++ended;
    });
  }
  // Once the server has the burst (a loaded machine may drop some of it; those are asked
  // again only after 3 s), another name is asked alone.
  for (int i = 0; i < 500 && dns.all_queries() < kHanging; ++i) std::this_thread::sleep_for(10ms);
  auto site = lookup_and_wait(*resolver, "site.test");
  ASSERT_TRUE(site) << site.error();
  EXPECT_EQ(texts(*site), std::vector<std::string>{"127.0.0.1"});
  // The hanging lookups need about 3 + 6 = 9 s to use up their tries, and site.test is answered
  // well before that.
  EXPECT_EQ(ended.load(), 0) << "a hanging lookup ended before its tries";
  EXPECT_GE(resolver->in_flight(), static_cast<std::size_t>(kHanging));
  // One thread per waiting lookup would add about 100; the bound leaves room for a few that don't
  // grow with the number of lookups.
  EXPECT_LT(own_threads() - threads_before, 5) << "waiting lookups took threads";

  // Well above the 9 s or so that the tries take, to allow for a slow machine.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (ended < kHanging && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ended.load(), kHanging);
  EXPECT_EQ(failed.load(), kHanging);
  EXPECT_EQ(resolver->in_flight(), 0U);
}

TEST(DnsResolver, DroppingTheResolverAnswersWhatWaits) {
  test::DnsTestServer dns({}, [](const std::string&) { return true; });
  std::promise<DnsAnswer> answer;
  // Declared outside the block because the callback may run as late as the resolver's destruction
  // and still needs the promise.
  auto got = answer.get_future();
  {
    auto resolver = DnsResolver::build({{dns.address()}, 10000ms, 2});
    ASSERT_TRUE(resolver) << resolver.error();
    resolver->lookup("hang.test", [&answer](DnsAnswer a) { answer.set_value(std::move(a)); });
    // Waits up to 2 s for the query to reach the server, so that the lookup is really under way
    // when the resolver goes. The lambda packs the loop into the single condition ASSERT_TRUE
    // takes.
    ASSERT_TRUE([&] {
      for (int i = 0; i < 200 && dns.all_queries() == 0; ++i) std::this_thread::sleep_for(10ms);
      return dns.all_queries() > 0;
    }());
  }
  // The tries alone would last longer than this wait, so an answer in time comes from dropping the
  // resolver.
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(got.get());
  // A server address that can't be parsed already fails in build(), before any lookup.
  EXPECT_FALSE(DnsResolver::build({{"not an address"}, 1000ms, 2}));
}

}  // namespace
}  // namespace corvane::platform
