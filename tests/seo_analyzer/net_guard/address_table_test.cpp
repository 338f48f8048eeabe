// Forbidden-address tables, the guard's error texts and the guarded lookup.
#include <gtest/gtest.h>

#include <thread>

#include "seo_analyzer/log.hpp"
#include "seo_analyzer/net_guard.hpp"

namespace corvane::seo_analyzer {
namespace {

using namespace std::chrono_literals;
using platform::IpAddress;

// One row of the tables below: an address as text and whether the guard must refuse it.
struct AddressCase {
  std::string_view text;
  bool forbidden;
};

TEST(NetGuardAddress, Ipv4Table) {
  const AddressCase cases[] = {
      {"0.0.0.0", true},         {"0.255.255.255", true},   {"1.1.1.1", false},        {"9.255.255.255", false},
      {"10.0.0.1", true},        {"11.0.0.0", false},       {"100.63.255.255", false}, {"100.64.0.0", true},
      {"100.127.255.255", true}, {"100.128.0.0", false},    {"127.0.0.1", true},       {"127.255.255.254", true},
      {"169.253.1.1", false},    {"169.254.169.254", true}, {"169.255.0.1", false},    {"172.15.255.255", false},
      {"172.16.0.0", true},      {"172.31.255.255", true},  {"172.32.0.0", false},     {"192.0.0.8", true},
      {"192.0.1.1", false},      {"192.0.2.4", true},       {"192.88.99.1", false},    {"192.167.1.1", false},
      {"192.168.1.1", true},     {"192.169.0.1", false},    {"198.17.255.255", false}, {"198.18.0.0", true},
      {"198.19.255.255", true},  {"198.20.0.0", false},     {"198.51.100.7", true},    {"198.51.101.7", false},
      {"203.0.112.5", false},    {"203.0.113.5", true},     {"223.255.255.255", false}, {"224.0.0.1", true},
      {"240.0.0.1", true},       {"255.255.255.255", true}, {"8.8.8.8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto ip = IpAddress::parse(c.text);
    // The family is checked before the IPv4 value is read, so a row that does not parse stops the
    // test here.
    ASSERT_TRUE(ip && ip->is_v4());
    EXPECT_EQ(is_forbidden_ipv4(ip->v4_value()), c.forbidden);
    // The general check must agree with the one for the address family, since the guard may be
    // handed either kind of address.
    EXPECT_EQ(is_forbidden_ip(*ip), c.forbidden);
  }
}

TEST(NetGuardAddress, Ipv6Table) {
  const AddressCase cases[] = {
      // ::/96 and the embedded IPv4 forms.
      {"::", true},
      {"::1", true},
      {"::8.8.8.8", true},
      {"::ffff:8.8.8.8", false},
      {"::ffff:10.0.0.1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:0:8.8.8.8", false},
      {"::ffff:0:192.168.0.1", true},
      {"64:ff9b::8.8.8.8", false},
      {"64:ff9b::10.0.0.1", true},
      {"64:ff9b::169.254.169.254", true},
      {"64:ff9b:1:a00:0:100:808:808", true},  // 10.0.0.1 in the /48 layout
      {"64:ff9b:1:808:8:800:a00:1", true},    // 10.0.0.1 in the last 32 bits
      {"64:ff9b:1:808:8:800:808:808", false},
      {"2002:c0a8:101::", true},  // 6to4 of 192.168.1.1
      {"2002:7f00:1::", true},    // 6to4 of 127.0.0.1
      {"2002:808:808::", false},
      // Fixed ranges.
      {"2001:db8::1", true},
      {"3fff:fff::1", true},
      {"3fff:1000::1", false},
      {"2001::1", true},
      {"2001:2:0:1::1", true},
      {"2001:2:1::1", false},
      {"2001:10::1", true},
      {"2001:2f:ffff::1", true},
      {"2001:1::1", false},
      {"2001:30::1", false},
      {"100::1", true},
      {"100:0:0:1::1", false},
      {"fd00::1", true},
      {"fc00::1", true},
      {"fe80::1", true},
      {"fec0::1", true},
      {"febf::1", true},
      {"fe00::1", false},
      {"ff02::1", true},
      {"::1:0:0", false},
      {"2606:4700::1111", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto ip = IpAddress::parse(c.text);
    ASSERT_TRUE(ip && ip->is_v6());
    // The IPv6 check works on the 16-bit segments, so embedded addresses have to be put together
    // from them.
    EXPECT_EQ(is_forbidden_ipv6(ip->v6_segments()), c.forbidden);
    EXPECT_EQ(is_forbidden_ip(*ip), c.forbidden);
  }
}

TEST(NetGuardError, DisplayAndDebugTexts) {
  struct Case {
    std::string_view name;
    NetGuardError error;
    std::string_view display, debug;
  };
  // The display text is a sentence that quotes the input, while the debug text shows the kind and
  // its fields, with strings in double quotes and the address bare. Too many redirects carries no
  // data, so its debug text is the name alone.
  const Case cases[] = {
      {"scheme", NetGuardError::scheme("ftp"), "only http and https URLs can be crawled (got 'ftp')", "Scheme(\"ftp\")"},
      {"forbidden", NetGuardError::forbidden_address("::ffff:10.0.0.1", *IpAddress::parse("::ffff:10.0.0.1")),
       "'::ffff:10.0.0.1' points at a private or internal address, which the hosted connector does not crawl",
       "ForbiddenAddress { host: \"::ffff:10.0.0.1\", ip: ::ffff:10.0.0.1 }"},
      {"unresolvable", NetGuardError::unresolvable("nowhere.test"), "'nowhere.test' could not be resolved",
       "Unresolvable(\"nowhere.test\")"},
      {"invalid", NetGuardError::invalid_url("not a url"), "'not a url' is not a valid absolute URL",
       "InvalidUrl(\"not a url\")"},
      {"redirects", NetGuardError::too_many_redirects(), "too many redirects", "TooManyRedirects"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// Builds a resolver that gives a fixed answer, after an optional delay, without touching the
// network. Everything but the lookup keeps its default, the time-out included.
GuardedResolver resolver_answering(std::vector<std::string> ips, std::chrono::milliseconds delay = 0ms) {
  GuardedResolver r = new_guarded_resolver();
  r.lookup = std::make_shared<const LookupFn>(
      [ips, delay](const std::string&, std::uint16_t port) -> tl::expected<std::vector<SocketAddress>, std::string> {
        // The addresses and the delay are captured by copy, because after a time-out this function
        // may still be sleeping on its detached thread when the test has moved on.
        if (delay > 0ms) std::this_thread::sleep_for(delay);
        std::vector<SocketAddress> out;
        // The requested port is passed on with each address. The texts must be valid addresses, as
        // the parse result is used without a check.
        for (const auto& ip : ips) out.push_back({*IpAddress::parse(ip), port});
        return out;
      });
  return r;
}

TEST(GuardedLookup, OneForbiddenAddressRefusesTheAnswer) {
  struct Case {
    std::string_view name;
    std::vector<std::string> answer;
    std::optional<std::string> forbidden_ip;  // nullopt: the answer is accepted
  };
  const Case cases[] = {
      {"public_then_private", {"8.8.8.8", "10.0.0.1"}, "10.0.0.1"},
      {"second_and_third", {"1.1.1.1", "192.168.0.1", "127.0.0.1"}, "192.168.0.1"},
      {"v6_loopback", {"2606:4700::1111", "::1"}, "::1"},
      {"all_public", {"8.8.8.8", "2606:4700::1111"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = guarded_lookup(resolver_answering(c.answer), "site.test", 443);
    if (c.forbidden_ip) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), NetGuardError::Kind::ForbiddenAddress);
      // The error keeps both the name that was asked for and the address that caused the refusal.
      EXPECT_EQ(r.error().text(), "site.test");
      EXPECT_EQ(r.error().ip()->to_string(), *c.forbidden_ip);
    } else {
      ASSERT_TRUE(r);
      // An accepted answer is handed on with all its addresses, IPv4 and IPv6 alike.
      ASSERT_EQ(r->size(), c.answer.size());
      EXPECT_EQ((*r)[0].port, 443);
    }
  }
}

TEST(GuardedLookup, FailuresAreUnresolvable) {
  // A lookup that succeeds with no addresses is treated like a failed one, so callers do not have
  // to handle an empty list.
  auto empty = guarded_lookup(resolver_answering({}), "empty.test", 80);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "'empty.test' could not be resolved");

  GuardedResolver failing = new_guarded_resolver();
  failing.lookup = std::make_shared<const LookupFn>(
      [](const std::string&, std::uint16_t) -> tl::expected<std::vector<SocketAddress>, std::string> {
        return tl::unexpected(std::string("Name or service not known"));
      });
  // The capture starts after the empty answer was handled, so the log lines compared below belong
  // to the failing and the slow lookup alone.
  LogCapture logs(LogLevel::debug);
  auto failed = guarded_lookup(failing, "fail.test", 80);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), NetGuardError::Kind::Unresolvable);

  // The answer comes long after the time-out (on the lookup's detached thread), so a
  // loaded machine cannot blur the two.
  auto slow = resolver_answering({"8.8.8.8"}, 10s);
  // The time-out is 50 ms against an answer after 10 s. The 5 s bound below lies far from both, so
  // it can be exceeded only by waiting for the answer.
  slow.timeout = 50ms;
  const auto t0 = std::chrono::steady_clock::now();
  auto timed_out = guarded_lookup(slow, "slow.test", 80);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_FALSE(timed_out);
  // A time-out gives the same error as a failed lookup; the difference shows up just in the log.
  EXPECT_EQ(timed_out.error(), NetGuardError::unresolvable("slow.test"));
  std::vector<std::string> lines;
  for (const auto& e : logs.entries_for("corvane_lib::seo_analyzer::net_guard")) lines.push_back(e.message);
  // The reason for a failure goes to the log and not into the error, whose text names the host
  // alone.
  EXPECT_EQ(lines, (std::vector<std::string>{"lookup of 'fail.test' failed: Name or service not known",
                                             "lookup of 'slow.test' timed out after 50ms"}));

  EXPECT_EQ(short_duration_text(5s), "5s");
  // Whole seconds and the remaining milliseconds are written apart, and a part that is zero is
  // left out, as in 5s and 50ms.
  EXPECT_EQ(short_duration_text(1500ms), "1s 500ms");
  EXPECT_EQ(new_guarded_resolver().timeout, 5s);
}

TEST(GuardedLookup, SystemLookupAnswersLiteralsDirectly) {
  // The plain system lookup accepts loopback addresses. Refusing them is the work of
  // guarded_lookup, as the last check shows, so code that calls system_lookup directly gets no
  // such protection.
  auto v4 = system_lookup("127.0.0.1", 8080);
  ASSERT_TRUE(v4);
  EXPECT_EQ(*v4, (std::vector<SocketAddress>{{*IpAddress::parse("127.0.0.1"), 8080}}));
  auto v6 = system_lookup("::1", 443);
  ASSERT_TRUE(v6);
  EXPECT_EQ((*v6)[0].ip.to_string(), "::1");
  // "localhost" goes through the system resolver and is then refused by the guard.
  auto local = guarded_lookup(new_guarded_resolver(), "localhost", 80);
  ASSERT_FALSE(local);
  // The kind matters here: the name does resolve, and the refusal comes from the loopback address
  // it resolves to.
  EXPECT_EQ(local.error().kind(), NetGuardError::Kind::ForbiddenAddress);
}

}  // namespace
}  // namespace corvane::seo_analyzer
