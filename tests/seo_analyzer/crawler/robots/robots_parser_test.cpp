// robots.txt parsing and matching. Case names: std_ follows RFC 9309
// (https://www.rfc-editor.org/rfc/rfc9309), ours_ is a choice of this crawler.
#include "seo_analyzer/crawler/robots.hpp"

#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::seo_analyzer::crawler {
namespace {

using namespace std::chrono_literals;

// One row: a robots.txt text, the crawler's own user agent, a path and the expected answer. The
// views point at string literals, which lets the table be constexpr.
struct MatchCase {
  std::string_view name;
  std::string_view robots;
  std::string_view agent;
  std::string_view path;
  bool allowed;
};

constexpr std::string_view kBot = "ExampleBot/2.1";

// The longest matching rule decides and an allow wins a tie. In "std_anchor_counts_in_length",
// "/page$" counts 6 and "/page" 5, so the allow decides for "/page"; for "/pages" the anchored
// rule does not match and the shorter disallow decides. Rows whose rules all belong to other
// agents, or to no group, expect an allow.
constexpr MatchCase kMatchCases[] = {
    // RFC 9309 2.2.2: longest match, allow on ties.
    {"std_equal_length_allow_wins", "user-agent: *\ndisallow: /p\nallow: /p\n", kBot, "/page", true},
    {"std_longer_pattern_wins", "user-agent: *\ndisallow: /pa\nallow: /p\n", kBot, "/page", false},
    {"std_anchor_counts_in_length", "user-agent: *\ndisallow: /page\nallow: /page$\n", kBot, "/page", true},
    {"std_anchor_needs_whole_path", "user-agent: *\ndisallow: /page\nallow: /page$\n", kBot, "/pages", false},
    {"std_star_and_dollar", "user-agent: *\ndisallow: /*.php$\n", kBot, "/x/y.php", false},
    {"std_dollar_query_breaks_anchor", "user-agent: *\ndisallow: /*.php$\n", kBot, "/x/y.php?z", true},
    {"std_star_middle", "user-agent: *\ndisallow: /fish*.php\n", kBot, "/fishheads/catfish.php?parameters", false},
    {"std_case_sensitive_paths", "user-agent: *\ndisallow: /fish*.php\n", kBot, "/Fish.PHP", true},
    {"std_backtracking_stars", "user-agent: *\ndisallow: /a*b*c$\n", kBot, "/abcbc", false},
    {"std_star_rule_ties_slash", "user-agent: *\nallow: *\ndisallow: /\n", kBot, "/a", true},
    {"std_double_star_is_one", "user-agent: *\ndisallow: /a**z\n", kBot, "/a/b/z", false},
    {"std_no_rules_allow", "", kBot, "/anything", true},
    {"std_no_agent_line", "disallow: /\n", kBot, "/x", true},
    {"std_disallow_all", "user-agent: *\ndisallow: /\n", kBot, "/x", false},
    {"std_robots_txt_always_allowed", "user-agent: *\ndisallow: /\n", kBot, "/robots.txt", true},
    {"ours_robots_txt_with_query_is_ordinary", "user-agent: *\ndisallow: /\n", kBot, "/robots.txt?x=1", false},
    {"std_empty_disallow_blocks_nothing", "user-agent: *\ndisallow:\n", kBot, "/x", true},
    {"std_empty_path_is_root", "user-agent: *\ndisallow: /$\n", kBot, "", false},
    {"ours_lone_dollar_never_matches", "user-agent: *\ndisallow: $\n", kBot, "/", true},
    {"ours_dollar_inside_is_literal", "user-agent: *\ndisallow: /a$b\n", kBot, "/a$bc", false},
    {"std_percent_decoded_unreserved", "user-agent: *\ndisallow: /%7euser\n", kBot, "/~user/x", false},
    {"std_escape_case_folded", "user-agent: *\ndisallow: /a%2fb\n", kBot, "/a%2Fb", false},
    {"std_escaped_star_is_literal", "user-agent: *\ndisallow: /a%2A\n", kBot, "/ab", true},
    {"std_utf8_rule_matches_escaped_path", "user-agent: *\ndisallow: /caf\xC3\xA9\n", kBot, "/caf%C3%A9", false},
    // Groups and product tokens.
    {"std_named_group_beats_star", "user-agent: examplebot\ndisallow: /a\n\nuser-agent: *\ndisallow: /b\n", kBot, "/b", true},
    {"std_named_group_applies", "user-agent: examplebot\ndisallow: /a\n\nuser-agent: *\ndisallow: /b\n", kBot, "/a", false},
    {"std_other_agent_gets_star", "user-agent: examplebot\ndisallow: /a\n\nuser-agent: *\ndisallow: /b\n", "OtherBot", "/b", false},
    {"std_token_ignores_version_and_case", "User-agent: ExampleBot/9.9\nDisallow: /a\n", "examplebot", "/a", false},
    {"ours_hyphenated_name_is_another_agent", "user-agent: ExampleBot-News\ndisallow: /a\n", kBot, "/a", true},
    {"ours_compatible_token", "user-agent: examplebot\ndisallow: /a\n", "Mozilla/5.0 (compatible; ExampleBot/2.1)", "/a", false},
    {"ours_first_token_of_browser_agent", "user-agent: mozilla\ndisallow: /a\n", "Mozilla/5.0 (compatible; ExampleBot/2.1)", "/a", false},
    {"std_same_token_groups_merge", "user-agent: examplebot\ndisallow: /a\n\nuser-agent: examplebot\ndisallow: /b\n", kBot, "/b", false},
    {"std_consecutive_agents_share_group", "user-agent: other\n# note\n\nuser-agent: examplebot\ndisallow: /a\n", kBot, "/a", false},
    {"ours_sitemap_keeps_agent_run", "user-agent: other\nsitemap: https://e.x/s.xml\nuser-agent: examplebot\ndisallow: /a\n", kBot, "/a", false},
    {"ours_crawl_delay_ends_agent_run", "user-agent: other\ncrawl-delay: 1\nuser-agent: examplebot\ndisallow: /a\n", kBot, "/a", false},
    {"ours_crawl_delay_ends_agent_run_other", "user-agent: examplebot\ncrawl-delay: 1\nuser-agent: other\ndisallow: /a\n", kBot, "/a", true},
    {"std_rules_before_any_group_dropped", "disallow: /a\nuser-agent: *\ndisallow: /b\n", kBot, "/a", true},
    {"ours_star_prefix_agent_is_empty_token", "user-agent: *bot\ndisallow: /a\n", kBot, "/a", true},
    // Lines and names.
    {"ours_directive_spellings", "USER-AGENT: *\nDissallow: /a\n", kBot, "/a", false},
    {"ours_user_agent_with_space", "User agent: *\nDisalow: /a\n", kBot, "/a", false},
    {"ours_useragent_one_word", "Useragent: *\ndisallow: /a\n", kBot, "/a", false},
    {"std_comment_cut", "user-agent: *\ndisallow: /private # secret\n", kBot, "/private/x", false},
    {"std_comment_cut_value_trimmed", "user-agent: *\ndisallow: /private # secret\n", kBot, "/privat", true},
    {"std_bare_cr_lines", "user-agent: *\rdisallow: /a\r", kBot, "/a", false},
    {"std_crlf_lines", "user-agent: *\r\ndisallow: /a\r\n", kBot, "/a", false},
    {"std_bom_skipped", "\xEF\xBB\xBFuser-agent: *\ndisallow: /a\n", kBot, "/a", false},
    {"ours_bom_elsewhere_is_text", "user-agent: *\n\xEF\xBB\xBF" "disallow: /a\n", kBot, "/a", true},
};

TEST(RobotsMatch, Table) {
  for (const auto& c : kMatchCases) {
    SCOPED_TRACE(c.name);
    // Groups are chosen while parsing, so each row is parsed for its own agent; the match
    // afterwards sees only the chosen rules.
    const auto rules = parse_robots_txt(c.robots, c.agent);
    EXPECT_EQ(robots_path_allowed(rules, c.path), c.allowed);
  }
}

// The matcher this one replaced: the set of path positions reachable so far, every
// position from the smallest on after a "*". Right, but pattern x path per rule.
bool position_set_matches(std::string_view pattern, bool anchored, std::string_view path) {
  // Kept in rising order and not empty, so the front is the earliest position reached and the back
  // the latest. For "*aab" on "aaab" the set goes from {0} to {0,1,2,3,4}, {1,2,3}, {2,3} and {4},
  // which is the end, so it matches with or without an anchor.
  std::vector<std::size_t> pos{0};
  std::vector<std::size_t> next;
  for (const char c : pattern) {
    if (c == '*') {
      // A star can take any number of characters, so everything from the smallest position on is
      // reachable and the larger ones add nothing.
      const std::size_t from = pos.front();
      pos.clear();
      // path.size() is included: a star may swallow the rest of the path, and an anchored pattern
      // ending in "*" needs that position.
      for (std::size_t p = from; p <= path.size(); ++p) pos.push_back(p);
      continue;
    }
    next.clear();
    for (const std::size_t p : pos)
      if (p < path.size() && path[p] == c) next.push_back(p + 1);
    // With no position left, no later character can bring one back, and a following star would
    // call front() on an empty set.
    if (next.empty()) return false;
    pos.swap(next);
  }
  // Without an anchor, matching the beginning of the path is enough. With one, the end must be
  // reachable, and as the largest possible position it can only stand last.
  return !anchored || pos.back() == path.size();
}

TEST(RobotsMatch, SameAnswersAsThePositionSetMatcher) {
  struct Case {
    std::string_view pattern, path;
  };
  // Covers an empty pattern or path, repeated stars, and overlaps such as "*abab" on "abaabab",
  // where the first "aba" has to be given up for a later start.
  constexpr Case kCases[] = {
      {"/", "/"},           {"/a", "/"},          {"*", ""},            {"", "/a"},          {"/a*", "/a"},
      {"/*a", "/ba"},       {"/*a*", "/b"},       {"*a*a*a", "aa"},     {"*aab", "aaab"},    {"*abab", "abaabab"},
      {"/a*b*c", "/abcbc"}, {"/*.php", "/x.php"}, {"/**z", "/z"},       {"*b", "aaaaaaaa"},  {"a*", "b"},
      {"/fish*.php", "/fishheads/catfish.php?parameters"},               {"*aa*aa", "aaa"},   {"*ab*ba*", "aba"},
  };
  for (const auto& c : kCases) {
    for (const bool anchored : {false, true}) {
      SCOPED_TRACE(std::string(c.pattern) + (anchored ? "$" : "") + " on " + std::string(c.path));
      EXPECT_EQ(robots_pattern_matches(c.pattern, anchored, c.path), position_set_matches(c.pattern, anchored, c.path));
    }
  }
  // Seeded random patterns and paths over the characters that make stars backtrack.
  std::mt19937 rng(20261217);
  // Draws a length from 0 to `max`, once, then that many letters. The seed makes a run repeatable,
  // but the standard leaves the distributions' results to the library, so the thresholds below
  // must not depend on exact counts.
  const auto text = [&rng](std::string_view alphabet, int max) {
    std::string out;
    for (int k = std::uniform_int_distribution<int>(0, max)(rng); k > 0; --k)
      out += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
    return out;
  };
  int matched = 0;
  // Stops at the first failure, so one wrong answer does not print thousands.
  for (int n = 0; n < 100000 && !HasFailure(); ++n) {
    const std::string pattern = text("ab*", 7), path = text("ab", 10);
    const bool anchored = n % 2 == 1;
    const bool expected = position_set_matches(pattern, anchored, path);
    EXPECT_EQ(robots_pattern_matches(pattern, anchored, path), expected) << pattern << (anchored ? "$" : "") << " on " << path;
    matched += expected;
  }
  EXPECT_GT(matched, 10000);  // both answers come up often
  // Whole files: the decider of several rules, as the old loop chose it over every rule.
  for (int n = 0; n < 20000 && !HasFailure(); ++n) {
    std::string robots = "user-agent: *\n";
    std::vector<std::pair<std::string, bool>> rules;
    for (int r = std::uniform_int_distribution<int>(1, 5)(rng); r > 0; --r) {
      // Normalisation leaves these characters alone, so the text written here can be matched
      // against the path as it is.
      std::string value = "/" + text("ab*", 4) + (rng() % 3 == 0 ? "$" : "");
      const bool allow = rng() % 2 == 0;
      robots += (allow ? "allow: " : "disallow: ") + value + "\n";
      rules.emplace_back(value, allow);
    }
    const std::string path = "/" + text("ab", 6);
    bool allowed = true;
    std::size_t best = 0;
    bool any = false;
    for (const auto& [value, allow] : rules) {
      // A "$" is an anchor only at the end. It is cut off for matching, but value.size() still
      // counts it when lengths are compared.
      const bool anchored = value.back() == '$';
      const std::string_view pattern = std::string_view(value).substr(0, value.size() - (anchored ? 1 : 0));
      if (!position_set_matches(pattern, anchored, path)) continue;
      // On equal length an allow replaces a disallow and not the other way round, so the order of
      // the rules does not matter: "/a*" and "/a$" both count 3 and both match "/a", and whichever
      // of them is an allow decides.
      if (!any || value.size() > best || (value.size() == best && allow && !allowed)) {
        any = true;
        best = value.size();
        allowed = allow;
      }
    }
    EXPECT_EQ(robots_path_allowed(parse_robots_txt(robots, kBot), path), allowed) << robots << path;
  }
}

// was: 500 KB of "Disallow: *a{2000}b" against links with 4,000-byte queries cost 3 s per
// URL (pattern x path per rule). Work, not time: twice the pattern and path, about twice
// the work, for a rule that fails and one that matches at the very end.
TEST(RobotsMatch, WorkIsLinearInPatternAndPath) {
  for (const bool matches : {false, true}) {
    SCOPED_TRACE(matches ? "matches" : "fails");
    std::uint64_t work[2] = {0, 0};
    const std::size_t sizes[2] = {20'000, 40'000};
    for (int i = 0; i < 2; ++i) {
      // For 20,000 the pattern has 10,002 bytes and the path 20,003, or 20,004 with the final "b".
      // Thousands of starting points in the path run through a long row of "a" before the "b" is
      // missing, which is costly for a matcher that starts over at each of them.
      const std::string pattern = "*" + std::string(sizes[i] / 2, 'a') + "b";
      const std::string path = "/p?" + std::string(sizes[i], 'a') + (matches ? "b" : "");
      EXPECT_EQ(robots_pattern_matches(pattern, false, path, &work[i]), matches);
      EXPECT_EQ(robots_pattern_matches(pattern, true, path), matches);
    }
    EXPECT_GE(work[0], sizes[0]);
    // Both sizes double, so linear work grows about 2 times and pattern times path about 4 times;
    // a limit of 3 tells them apart.
    EXPECT_LT(work[1], 3 * work[0]) << work[0] << " then " << work[1];
  }
}

// The decision loop this file's matcher replaced: every rule that could still win,
// matched on its own. Right, but rules x path per URL.
bool rule_by_rule_allowed(const RobotsRules& rules, std::string_view path) {
  // Only the exact path is exempt; "/robots.txt?x=1" goes through the rules.
  if (path == "/robots.txt") return true;
  // An empty path is taken as "/". Normalising brings the path to the form the parsed patterns
  // have, so a rule "/%7euser" meets the path "/~user".
  const std::string normalized = normalize_robots_path(path.empty() ? std::string_view("/") : path);
  const RobotsRule* decider = nullptr;
  std::size_t decider_len = 0;
  for (const auto& rule : rules.rules) {
    // The "$" is held as a flag and not in the pattern, yet counts one in the length.
    const std::size_t len = rule.pattern.size() + (rule.anchored ? 1 : 0);
    // Leaves out a rule that cannot win before paying for its match. With a disallow of length 5
    // deciding, a rule of length 4 is skipped, another disallow of 5 too, but an allow of 5 is
    // tried.
    if (decider != nullptr && len <= decider_len && !(len == decider_len && rule.allow && !decider->allow)) continue;
    if (!robots_pattern_matches(rule.pattern, rule.anchored, normalized)) continue;
    decider = &rule;
    decider_len = len;
  }
  return decider == nullptr || decider->allow;
}

// Random files of many rules: both ways of deciding give the old loop's answer.
TEST(RobotsMatch, OnePassAgreesWithTheRuleByRuleLoop) {
  // The table names the one-pass matcher outright, since small files stay on the rule-by-rule loop
  // when the choice is automatic.
  for (const auto& c : kMatchCases) {
    SCOPED_TRACE(c.name);
    const auto rules = parse_robots_txt(c.robots, c.agent);
    EXPECT_EQ(robots_path_allowed(rules, c.path, RobotsMatcher::one_pass, nullptr), c.allowed);
  }
  std::mt19937 rng(20261218);
  const auto text = [&rng](std::string_view alphabet, int max) {
    std::string out;
    for (int k = std::uniform_int_distribution<int>(0, max)(rng); k > 0; --k)
      out += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
    return out;
  };
  int disallowed = 0;
  for (int n = 0; n < 20000 && !HasFailure(); ++n) {
    std::string robots = "user-agent: *\n";
    for (int r = std::uniform_int_distribution<int>(1, 40)(rng); r > 0; --r) {
      // One value in four gets no leading slash added, and a value can be empty. "a" and "b" are
      // hex digits, so after a "%" they form complete escapes such as "%ab" as well as broken
      // ones.
      const std::string value = (rng() % 4 == 0 ? "" : "/") + text("ab*/%", 6) + (rng() % 3 == 0 ? "$" : "");
      robots += (rng() % 2 == 0 ? "allow: " : "disallow: ") + value + "\n";
    }
    const std::string path = "/" + text("ab/%", 14) + (rng() % 4 == 0 ? "?" + text("ab*", 6) : "");
    const auto rules = parse_robots_txt(robots, kBot);
    const bool expected = rule_by_rule_allowed(rules, path);
    EXPECT_EQ(robots_path_allowed(rules, path, RobotsMatcher::one_pass, nullptr), expected) << robots << path;
    EXPECT_EQ(robots_path_allowed(rules, path), expected) << robots << path;
    disallowed += !expected;
  }
  EXPECT_GT(disallowed, 2000);  // both answers come up often
  EXPECT_LT(disallowed, 18000);
  // Files large enough that the automatic decision leaves the loop part way through.
  int one_pass = 0, large_allowed = 0;
  for (int n = 0; n < 60 && !HasFailure(); ++n) {
    std::string robots = "user-agent: *\n";
    for (int r = 0; r < 300; ++r) {
      // A "c" is found late in the path or not at all: such rules read all of it.
      const std::string value = (rng() % 2 == 0 ? "*" : "/") + text("abc*", 8) + (rng() % 3 == 0 ? "$" : "");
      robots += (rng() % 2 == 0 ? "allow: " : "disallow: ") + value + "\n";
    }
    // Even rounds put a "c" after up to 3,000 letters without one. Odd rounds have none, so a rule
    // with a "c" cannot match there.
    const std::string path = "/" + text("ab", 3000) + (n % 2 == 0 ? "c" + text("abc", 20) : "");
    const auto rules = parse_robots_txt(robots, kBot);
    std::uint64_t steps = 0;
    const bool expected = rule_by_rule_allowed(rules, path);
    EXPECT_EQ(robots_path_allowed(rules, path, RobotsMatcher::automatic, &steps), expected) << robots << path;
    // More than 4,096 steps plus twice the bytes of file and path is taken as the sign that the
    // loop was left for the one-pass matcher.
    one_pass += steps > 4096 + 2 * (robots.size() + path.size());
    large_allowed += expected;
  }
  // With too few such rounds the comparison would say little about the switch. The two bounds on
  // `large_allowed` keep both answers present among the 60 rounds.
  EXPECT_GT(one_pass, 10);
  EXPECT_GT(large_allowed, 5);
  EXPECT_LT(large_allowed, 55);
}

// was: 36,400 rules "Disallow: *ab" (510 KB) against links with 32 KB queries took 50 s,
// 15,625 distinct "*aXYZ" 10 s: every rule read the whole path. Work, not time: one
// decision stays within a small multiple of the file's and the path's bytes.
TEST(RobotsMatch, WorkOfOneDecisionIsBoundByFileAndPath) {
  std::string same, distinct;
  // Each line has 14 bytes, so 36,400 of them make 509,600.
  for (int i = 0; i < 36'400; ++i) same += "Disallow: *ab\n";
  // 25 letters in three places give 15,625 rules. "a" is not among them, so a long row of "a"
  // meets the start of each rule at each position and completes none.
  const std::string letters = "bcdefghijklmnopqrstuvwxyz";
  for (const char x : letters)
    for (const char y : letters)
      for (const char z : letters) distinct += std::string("Disallow: *a") + x + y + z + "\n";
  const std::string query(32'768, 'a');
  struct Case {
    std::string_view name;
    // A reference, so half a megabyte is not copied into each row; `same` and `distinct` must
    // outlive the table.
    const std::string& rules;
    std::string path;
    bool allowed;
  };
  const Case cases[] = {
      {"same_rule_no_match", same, "/p?" + query, true},
      {"same_rule_match_at_end", same, "/p?" + query + "b", false},
      {"distinct_rules_no_match", distinct, "/p?" + query, true},
      {"distinct_rules_last_one_at_end", distinct, "/p?" + query + "zzz", false},
      {"distinct_rules_matches_early", distinct, "/p?abcd" + query, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string robots = "user-agent: *\n" + c.rules;
    // Keeps the input within the size the cache lets through; a larger file would be cut before
    // parsing.
    ASSERT_LE(robots.size(), kMaxRobotsBytes);
    const auto rules = parse_robots_txt(robots, kBot);
    for (const auto matcher : {RobotsMatcher::automatic, RobotsMatcher::one_pass}) {
      std::uint64_t steps = 0;
      EXPECT_EQ(robots_path_allowed(rules, c.path, matcher, &steps), c.allowed);
      // For "same_rule_no_match" the bound is 8 * (509,614 + 32,771), about 4.3 million steps,
      // where each rule reading the path on its own would take about 1.2 billion.
      EXPECT_LT(steps, 8 * (robots.size() + c.path.size())) << steps;
    }
  }
  // Ordinary files stay on the rule-by-rule loop, whose work is what it always was.
  const auto ordinary = parse_robots_txt("user-agent: *\ndisallow: /private\nallow: /*.css$\ndisallow: /*?q=\n", kBot);
  std::uint64_t steps = 0;
  EXPECT_FALSE(robots_path_allowed(ordinary, "/search?q=x", RobotsMatcher::automatic, &steps));
  EXPECT_LT(steps, 64u);
}

TEST(RobotsParse, CrawlDelayAndSitemaps) {
  struct Case {
    std::string_view name, robots;
    std::optional<CrawlDelay> delay;
  };
  // A value may have a fraction or an exponent; a unit after it, a negative number or "inf" gives
  // no delay, while "-0" is zero. Several lines for the chosen group keep the largest. The count
  // ends at 2^64 - 1 seconds, about 1.8e19, so 1e19 is exact and 1e20 becomes the largest count
  // plus 999,999,999 ns.
  const Case cases[] = {
      {"largest_in_group", "user-agent: *\ncrawl-delay: 5\ncrawl-delay: 12\n", 12s},
      // was: saturated at 9.2e18 ns (292 years); the count is unsigned 64-bit seconds.
      {"ten_quintillion_seconds", "user-agent: *\ncrawl-delay: 1e19\n", CrawlDelay{10'000'000'000'000'000'000u, 0}},
      {"past_two_to_the_64_saturates", "user-agent: *\ncrawl-delay: 1e20\n",
       CrawlDelay{18'446'744'073'709'551'615u, 999'999'999}},
      {"fraction_of_a_large_value", "user-agent: *\ncrawl-delay: 100000.25\n", CrawlDelay{100000, 250'000'000}},
      {"fraction", "user-agent: *\ncrawldelay: 0.5\n", 500ms},
      {"exponent", "user-agent: *\ncrawl-delay: 1e1\n", 10s},
      {"zero", "user-agent: *\ncrawl-delay: 0\n", 0s},
      {"negative_zero", "user-agent: *\ncrawl-delay: -0\n", 0s},
      {"invalid_word", "user-agent: *\ncrawl-delay: fast\n", std::nullopt},
      {"invalid_unit", "user-agent: *\ncrawl-delay: 10s\n", std::nullopt},
      {"invalid_negative", "user-agent: *\ncrawl-delay: -1\n", std::nullopt},
      {"invalid_inf", "user-agent: *\ncrawl-delay: inf\n", std::nullopt},
      {"before_group", "crawl-delay: 3\nuser-agent: *\n", std::nullopt},
      {"merged_groups_take_largest", "user-agent: a\ncrawl-delay: 2\nuser-agent: a\ncrawl-delay: 7\n", 7s},
      {"other_group_ignored", "user-agent: *\ncrawl-delay: 2\nuser-agent: examplebot\ncrawl-delay: 9\n", 9s},
      {"not_selected", "user-agent: other\ncrawl-delay: 9\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The groups of this row are named "a", so the usual agent would select neither of them.
    const std::string_view agent = c.name == "merged_groups_take_largest" ? "a" : "ExampleBot/2.1";
    EXPECT_EQ(parse_robots_txt(c.robots, agent).crawl_delay, c.delay);
  }
  // Sitemaps belong to the whole file, so the one before any group counts too. A line is split at
  // its first colon only: the value keeps "https:" and "1:2".
  const auto r = parse_robots_txt("sitemap: https://e.x/a.xml\nuser-agent: *\nSite-map: https://e.x/b.xml?x=1:2\n", "x");
  EXPECT_EQ(r.sitemaps, (std::vector<std::string>{"https://e.x/a.xml", "https://e.x/b.xml?x=1:2"}));
  EXPECT_TRUE(r.rules.empty());
}

TEST(RobotsParse, TokensAndNormalisation) {
  struct TokenCase {
    std::string_view in, out;
  };
  // The token is the leading run of letters, "-" and "_" after trimming, in lower case. Another
  // first character, as in "*bot" or "2ndBot", gives an empty token.
  const TokenCase tokens[] = {{"ExampleBot/2.1", "examplebot"},
                              {"  Example-Bot_News  ", "example-bot_news"},
                              {"Mozilla/5.0", "mozilla"},
                              {"*bot", ""},
                              {"2ndBot", ""}};
  for (const auto& t : tokens) EXPECT_EQ(robots_product_token(t.in), t.out) << t.in;
  struct NormCase {
    std::string_view in, out;
  };
  // Escapes of unreserved characters are decoded ("%41" to "A"), others are kept with upper-case
  // digits ("%2f" to "%2F"), and raw spaces and UTF-8 bytes are escaped. A "%" without two hex
  // digits stays, as do "*" and "$", which have a meaning in rules.
  const NormCase norms[] = {{"/%7euser", "/~user"}, {"/~user", "/~user"},          {"/a%2fb", "/a%2Fb"},
                            {"/a b", "/a%20b"},     {"/caf\xC3\xA9", "/caf%C3%A9"}, {"/100%x", "/100%x"},
                            {"/%4", "/%4"},         {"/*$", "/*$"},                  {"/%41", "/A"}};
  for (const auto& n : norms) EXPECT_EQ(normalize_robots_path(n.in), n.out) << n.in;
}

TEST(RobotsParse, CrawlDelayText) {
  // Whole seconds have no decimal point, and a fraction drops its trailing zeros, so 1,250 ms is
  // "1.25" and not "1.250000000".
  EXPECT_EQ(crawl_delay_text(10s), "10");
  EXPECT_EQ(crawl_delay_text(500ms), "0.5");
  EXPECT_EQ(crawl_delay_text(1250ms), "1.25");
  EXPECT_EQ(crawl_delay_text(0s), "0");
  // was: "1e+05" and "1e+19": plain decimals in the log lines.
  EXPECT_EQ(crawl_delay_text(100000s), "100000");
  EXPECT_EQ(crawl_delay_text(CrawlDelay{10'000'000'000'000'000'000u, 0}), "10000000000000000000");
  EXPECT_EQ(crawl_delay_text(CrawlDelay{3, 1}), "3.000000001");
  // The cap applies to the wait only.
  EXPECT_EQ(CrawlDelay(10'000'000'000'000'000'000u, 0).capped_at(60s), 60s);
  // One nanosecond over the cap is already cut to 60 s, while a value just below it keeps its
  // nanoseconds.
  EXPECT_EQ(CrawlDelay(60, 1).capped_at(60s), 60s);
  EXPECT_EQ(CrawlDelay(59, 5).capped_at(60s), 59s + 5ns);
}

}  // namespace
}  // namespace corvane::seo_analyzer::crawler
