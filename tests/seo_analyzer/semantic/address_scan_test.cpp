// The linear scans for e-mail addresses and domain names against the regex engine
// running the patterns they stand for: hand-picked cases, then many seeded random texts
// over the characters the patterns care about. And the hostile texts that made the
// engine quadratic now take a single pass.
#include <chrono>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "platform/regex.hpp"
#include "seo_analyzer/semantic/address_scan.hpp"
#include "seo_analyzer/semantic/text_processor.hpp"

namespace corvane::seo_analyzer::semantic {
namespace {

const platform::Regex& email_pattern() {
  static const platform::Regex re = platform::Regex::fixed(R"(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Z|a-z]{2,}\b)");
  return re;
}
const platform::Regex& domain_pattern() {
  static const platform::Regex re = platform::Regex::fixed(R"(\b([a-z0-9]+(-[a-z0-9]+)*\.)+[a-z]{2,}\b)");
  return re;
}

void expect_same(std::string_view text) {
  SCOPED_TRACE(std::string(text));
  EXPECT_EQ(blank_email_addresses(text), email_pattern().replace_all(text, " "));
  EXPECT_EQ(blank_domain_names(text), domain_pattern().replace_all(text, " "));
}

TEST(AddressScan, SameMatchesAsThePatterns) {
  const char* cases[] = {
      "bob@mail.example.org", "a.b@c.d", "x@y@z.com", "Mail: Bob.Smith+tag@Example.COM, now",
      "a@b.c|d", "a@b.co1", "a@b.co_x", "é@b.com", "éa.b@x.com", "_a@b.com", "a@.com", "a@b..com",
      "a@b.c.d.e", "a@b-c.de-", "docs.example.org", "a--b.com", "a-.b.com", "-a.b.com", "a.b--c.com",
      "A.com x.Com", "caf\xC3\xA9.com", "x.comé", "x.com_", "x.com9", "x.co.m", "a.b.c.d", "1.2.3.com",
      "a.1b.com", "sub.domain.example.co.uk.", "..a.bc", "a.bc.de-f.gh", "ab-cd.ef-gh.ij", "a.b", "",
      "\xE2\x82\xAC.com", "x\xCC\x81.com",
      // Numbers that are no word characters, so boundaries: "¼", "²", "Ⅻ", "½", "₂", "①"
      // ("¼bob@example.com" becomes "¼ "); a decimal digit of another script is one ("٣").
      "\xC2\xBC" "bob@example.com", "\xC2\xB2" "a@b.com", "bob@example.com\xC2\xB2", "\xE2\x85\xAB" "x.com",
      "x.com\xC2\xBC", "a.b.co\xE2\x85\xAB", "\xC2\xBC a@b.com \xC2\xBC", "\xE2\x85\xAB" "docs.example.org",
      "\xC2\xBD" "a.bc", "a@b.c\xE2\x82\x82", "\xE2\x91\xA0" "x@y.org\xE2\x91\xA0", "\xD9\xA3" "a@b.com", "a.com\xD9\xA3",
  };
  for (const char* c : cases) expect_same(c);
}

TEST(AddressScan, SeededRandomTextsAgreeWithThePatterns) {
  // Lower-case letters and full stops weigh most: they make most of the matches. The
  // last three are numbers that are no word characters.
  static constexpr std::string_view kAlphabet[] = {
      "a", "b", "c", "a", "b", "c", "a", "b", "c", "a", "b", "c", "a", "b", ".", ".", ".", ".", ".", "-", "@", "@",
      "A", "0", "_", "%", "+", "|", " ", "\xC3\xA9", "\xCC\x81", "\xC2\xBC", "\xC2\xB2", "\xE2\x85\xAB"};
  std::mt19937 rng(20261217);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kAlphabet) - 1);
  std::uniform_int_distribution<int> length(0, 16);
  int emails = 0, domains = 0;
  for (int n = 0; n < 60000; ++n) {
    std::string text;
    for (int k = length(rng); k > 0; --k) text += kAlphabet[pick(rng)];
    expect_same(text);
    if (HasFailure()) break;
    emails += email_pattern().is_match(text);
    domains += domain_pattern().is_match(text);
  }
  // The texts reach both patterns often enough to mean something.
  EXPECT_GT(emails, 100);
  EXPECT_GT(domains, 1000);
}

TEST(AddressScan, HostileRunsTakeOnePass) {
  // Each of these kept the regex engine busy for seconds (quadratic in the run).
  for (const std::string unit : {"a%", "a.", "a-a."}) {
    std::string text;
    while (text.size() < 200'000) text += unit;
    text += "@x";
    TextProcessor processor;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(process_text(processor, text).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << unit;
  }
}

}  // namespace
}  // namespace corvane::seo_analyzer::semantic
