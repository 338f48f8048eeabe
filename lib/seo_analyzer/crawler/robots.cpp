// robots.txt parser and matcher (pure, no I/O), and the per-crawl cache that fetches
// each origin's file once. Tested in tests/seo_analyzer/crawler/robots/.
#include "seo_analyzer/crawler/robots.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "seo_analyzer/issue.hpp"
#include "seo_analyzer/log.hpp"
#include "seo_analyzer/net_guard.hpp"
#include "seo_analyzer/storage/pages.hpp"

namespace corvane::seo_analyzer::crawler {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

// Length of the Unicode White_Space character at the start (or end) of `s`, or 0.
std::size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (s.size() >= 2 && c == 0xc2 && (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xa0))
    return 2;
  if (s.size() >= 3) {
    const auto c1 = static_cast<unsigned char>(s[1]), c2 = static_cast<unsigned char>(s[2]);
    if (c == 0xe1 && c1 == 0x9a && c2 == 0x80) return 3;                  // U+1680
    if (c == 0xe2 && c1 == 0x80 && (c2 <= 0x8a || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf)) return 3;  // U+2000..200A, 2028, 2029, 202F
    if (c == 0xe2 && c1 == 0x81 && c2 == 0x9f) return 3;                  // U+205F
    if (c == 0xe3 && c1 == 0x80 && c2 == 0x80) return 3;                  // U+3000
  }
  return 0;
}

std::size_t space_at_back(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (space_at_front(s.substr(s.size() - n)) == n) return n;
  return 0;
}

std::string_view trim(std::string_view s) {
  while (std::size_t n = space_at_front(s)) s.remove_prefix(n);
  while (std::size_t n = space_at_back(s)) s.remove_suffix(n);
  return s;
}

enum class Directive : std::uint8_t { none, user_agent, allow, disallow, crawl_delay, sitemap };

Directive directive_of(const std::string& name) {
  if (name == "user-agent" || name == "user agent" || name == "useragent") return Directive::user_agent;
  if (name == "allow") return Directive::allow;
  if (name == "disallow" || name == "disalow" || name == "dissallow") return Directive::disallow;
  if (name == "crawl-delay" || name == "crawldelay") return Directive::crawl_delay;
  if (name == "sitemap" || name == "site-map") return Directive::sitemap;
  return Directive::none;
}

// A finite, non-negative decimal number (sign, fraction and exponent allowed).
std::optional<double> parse_delay(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.front() == '+') return std::nullopt;
  double d = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d, std::chars_format::general);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  if (!std::isfinite(d) || d < 0) return std::nullopt;
  return d == 0 ? 0.0 : d;  // -0 counts as 0
}

CrawlDelay delay_duration(double seconds) {
  // 2^64 seconds and more cannot be held: those saturate (the wait is capped at 60 s).
  if (seconds >= 18446744073709551616.0) return CrawlDelay{std::numeric_limits<std::uint64_t>::max(), 999'999'999};
  const double whole = std::floor(seconds);
  // The part below one second rounded to the nearest nanosecond, ties to even (the
  // default rounding mode).
  auto nanos = static_cast<std::uint64_t>(std::nearbyint((seconds - whole) * 1e9));
  auto secs = static_cast<std::uint64_t>(whole);
  if (nanos >= 1'000'000'000) {
    nanos -= 1'000'000'000;
    ++secs;
  }
  return CrawlDelay{secs, static_cast<std::uint32_t>(nanos)};
}

struct Group {
  std::optional<double> crawl_delay;
  std::vector<std::string> agents;
  std::vector<RobotsRule> rules;
};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return ascii_lower(c) - 'a' + 10;
}
char hex_upper(int v) { return "0123456789ABCDEF"[v & 0xf]; }

// The first occurrence of `needle` in `path` at or after `from` (Knuth-Morris-Pratt, so
// the path is read once whatever the needle: a plain search costs needle x path on
// "aaa...ab" against "aaaa..."); npos when none. `failure` is scratch space.
std::size_t find_segment(std::string_view path, std::size_t from, std::string_view needle,
                         std::vector<std::size_t>& failure, std::uint64_t& steps) {
  if (needle.empty()) return from;
  failure.assign(needle.size(), 0);
  for (std::size_t i = 1, k = 0; i < needle.size(); ++i) {
    while (k > 0 && needle[i] != needle[k]) {
      k = failure[k - 1];
      ++steps;
    }
    if (needle[i] == needle[k]) ++k;
    failure[i] = k;
    ++steps;
  }
  std::size_t k = 0;
  for (std::size_t i = from; i < path.size(); ++i) {
    if (k == 0) {
      // Nothing matched yet: skip straight to the next first character.
      const void* hit = std::memchr(path.data() + i, needle[0], path.size() - i);
      if (hit == nullptr) {
        steps += path.size() - i;
        return std::string_view::npos;
      }
      const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - path.data());
      steps += at - i;
      i = at;
    }
    while (k > 0 && path[i] != needle[k]) {
      k = failure[k - 1];
      ++steps;
    }
    if (path[i] == needle[k]) ++k;
    ++steps;
    if (k == needle.size()) return i + 1 - needle.size();
  }
  return std::string_view::npos;
}

}  // namespace

// RFC 9309 2.2.2: "*" matches any run of characters, "$" anchors the end. The pieces
// between the stars are matched left to right, each at its first occurrence after the
// one before (the leftmost choice leaves the most room for the rest); the piece before
// the first star must start the path and, with "$", the piece after the last star must
// end it. Linear in pattern plus path.
bool robots_pattern_matches(std::string_view pattern, bool anchored, std::string_view path, std::uint64_t* steps) {
  std::uint64_t local_steps = 0;
  std::uint64_t& work = steps != nullptr ? *steps : local_steps;
  const std::size_t first_star = pattern.find('*');
  const std::string_view head = pattern.substr(0, first_star);
  work += head.size();
  if (!path.starts_with(head)) return false;
  if (first_star == std::string_view::npos) return !anchored || path.size() == head.size();
  const std::size_t last_star = pattern.rfind('*');
  const std::string_view tail = pattern.substr(last_star + 1);
  std::size_t at = head.size();
  std::vector<std::size_t> failure;
  std::size_t piece_start = first_star + 1;
  while (piece_start <= last_star) {
    std::size_t piece_end = pattern.find('*', piece_start);
    const std::string_view piece = pattern.substr(piece_start, piece_end - piece_start);
    piece_start = piece_end + 1;
    const std::size_t found = find_segment(path, at, piece, failure, work);
    if (found == std::string_view::npos) return false;
    at = found + piece.size();
  }
  if (!anchored) return find_segment(path, at, tail, failure, work) != std::string_view::npos;
  work += tail.size();
  return path.size() - at >= tail.size() && path.ends_with(tail);
}

namespace {

}  // namespace

std::string robots_product_token(std::string_view text) {
  const auto t = trim(text);
  std::string out;
  for (const char c : t) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_')
      out += ascii_lower(c);
    else
      break;
  }
  return out;
}

std::string normalize_robots_path(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      const int v = hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]);
      const char d = static_cast<char>(v);
      if ((d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z') || (d >= '0' && d <= '9') || d == '-' || d == '.' || d == '_' ||
          d == '~') {
        out += d;
      } else {
        out += '%';
        out += hex_upper(v >> 4);
        out += hex_upper(v);
      }
      i += 2;
    } else if (c < 33 || c > 126) {
      out += '%';
      out += hex_upper(c >> 4);
      out += hex_upper(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

RobotsRules parse_robots_txt(std::string_view text, std::string_view user_agent) {
  std::vector<std::string> tokens;
  if (auto first = robots_product_token(user_agent); !first.empty()) tokens.push_back(std::move(first));
  const std::string ua_lower = lower(user_agent);
  if (const auto at = ua_lower.find("compatible;"); at != std::string::npos) {
    auto second = robots_product_token(user_agent.substr(at + 11));
    if (!second.empty() && (tokens.empty() || tokens.front() != second)) tokens.push_back(std::move(second));
  }

  if (text.size() > 2 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

  RobotsRules result;
  std::vector<Group> groups;
  bool agent_run = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const Directive d = directive_of(lower(trim(line.substr(0, colon))));
    const std::string_view value = trim(line.substr(colon + 1));
    switch (d) {
      case Directive::none: break;
      case Directive::user_agent: {
        if (!agent_run || groups.empty()) groups.emplace_back();
        groups.back().agents.push_back(value == "*" ? std::string("*") : robots_product_token(value));
        agent_run = true;
        break;
      }
      case Directive::allow:
      case Directive::disallow: {
        if (!value.empty() && !groups.empty()) {
          RobotsRule rule;
          std::string_view v = value;
          if (v.back() == '$') {
            rule.anchored = true;
            v.remove_suffix(1);
          }
          rule.pattern = normalize_robots_path(v);
          rule.allow = d == Directive::allow;
          groups.back().rules.push_back(std::move(rule));
        }
        agent_run = false;
        break;
      }
      case Directive::crawl_delay: {
        if (const auto delay = parse_delay(value); delay && !groups.empty()) {
          auto& g = groups.back().crawl_delay;
          if (!g || *delay > *g) g = delay;
        }
        agent_run = false;
        break;
      }
      case Directive::sitemap:
        if (!value.empty()) result.sitemaps.emplace_back(value);
        break;
    }
    if (end == text.size()) break;
  }

  auto names_agent = [&](const Group& g) {
    for (const auto& a : g.agents)
      if (a != "*" && !a.empty())
        for (const auto& t : tokens)
          if (a == t) return true;
    return false;
  };
  auto is_star = [](const Group& g) {
    for (const auto& a : g.agents)
      if (a == "*") return true;
    return false;
  };
  bool any_named = false;
  for (const auto& g : groups) any_named = any_named || names_agent(g);
  std::optional<double> delay;
  for (const auto& g : groups) {
    if (!(any_named ? names_agent(g) : is_star(g))) continue;
    result.rules.insert(result.rules.end(), g.rules.begin(), g.rules.end());
    if (g.crawl_delay && (!delay || *g.crawl_delay > *delay)) delay = g.crawl_delay;
  }
  if (delay) result.crawl_delay = delay_duration(*delay);
  return result;
}

namespace {

// All the rules against one path in a single pass (robots_path_allowed past its budget).
// Each rule is split at its stars: the head must start the path, then each piece must
// follow at its first occurrence after the one before (the same leftmost choice as
// robots_pattern_matches, so the same answers) and, when anchored, the tail must end the
// path after the last piece. The pieces of every rule go into one Aho-Corasick automaton
// that reads the path once; a rule waits on its current piece's node from the position
// where an occurrence could first end, and moves on at the first occurrence found there.
// Work: the rules' bytes, the path, the rules' moves and, at each position, the piece
// ends found there (one per distinct piece length at most).
class OnePassMatcher {
 public:
  OnePassMatcher(std::string_view path, std::uint64_t& work) : path_(path), work_(work) {
    nodes_.emplace_back();  // the root
  }

  // Registers a rule; its answer is known once run() returns.
  void add(const RobotsRule& rule) {
    const std::string_view p = rule.pattern;
    const std::size_t index = matched_.size();
    matched_.push_back(false);
    const std::size_t first_star = p.find('*');
    const std::string_view head = p.substr(0, first_star);
    work_ += std::min(head.size(), path_.size()) + 1;
    if (!path_.starts_with(head)) return;
    if (first_star == std::string_view::npos) {
      matched_[index] = !rule.anchored || path_.size() == head.size();
      return;
    }
    const std::size_t last_star = p.rfind('*');
    Waiter w;
    w.index = static_cast<std::uint32_t>(index);
    w.anchored = rule.anchored;
    w.tail = rule.anchored ? p.substr(last_star + 1) : std::string_view();
    w.first = static_cast<std::uint32_t>(pieces_.size());
    // Between the stars, and for a rule not anchored the tail too: it may stand anywhere
    // after the pieces before it.
    const std::size_t end = rule.anchored ? last_star : p.size();
    for (std::size_t at = first_star + 1; at <= end;) {
      std::size_t next = p.find('*', at);
      if (next == std::string_view::npos || next > end) next = end;
      if (next > at) pieces_.push_back(insert(p.substr(at, next - at)));
      at = next + 1;
    }
    w.last = static_cast<std::uint32_t>(pieces_.size());
    w.cursor = w.first;
    if (w.cursor == w.last) {
      matched_[index] = finished(w, head.size());
      return;
    }
    const std::size_t waiter = waiters_.size();
    waiters_.push_back(w);
    schedule(waiter, head.size());
  }

  // Reads the path; then matched(i) holds for each rule in the order added.
  void run() {
    if (waiters_.empty()) return;
    link();
    std::uint32_t state = 0;
    for (std::size_t e = 0; e < path_.size() && live_ > 0; ++e) {
      // Rules whose current piece could first end here start waiting on it.
      for (std::int32_t w = due_head(e); w >= 0;) {
        const std::int32_t after = next_[static_cast<std::size_t>(w)];
        Node& n = nodes_[pieces_[waiters_[static_cast<std::size_t>(w)].cursor]];
        next_[static_cast<std::size_t>(w)] = n.waiting;
        n.waiting = w;
        w = after;
      }
      const auto c = static_cast<unsigned char>(path_[e]);
      state = step(state, c);
      // Every piece that ends here, longest first: its waiters take this occurrence.
      for (std::uint32_t n = nodes_[state].piece_len > 0 ? state : nodes_[state].out; n != 0; n = nodes_[n].out) {
        ++work_;
        std::int32_t w = nodes_[n].waiting;
        nodes_[n].waiting = -1;
        while (w >= 0) {
          const std::int32_t after = next_[static_cast<std::size_t>(w)];
          advance(static_cast<std::size_t>(w), e + 1);
          w = after;
        }
      }
    }
  }

  bool matched(std::size_t i) const { return matched_[i]; }

 private:
  struct Node {
    std::vector<std::pair<unsigned char, std::uint32_t>> kids;
    std::uint32_t fail = 0;
    std::uint32_t out = 0;        // the nearest shorter suffix that is a piece, 0 for none
    std::uint32_t piece_len = 0;  // 0 unless a piece ends here
    std::int32_t waiting = -1;    // first waiter, linked through next_
  };
  struct Waiter {
    std::uint32_t index = 0;  // the rule's
    std::uint32_t first = 0, last = 0, cursor = 0;  // its pieces in pieces_
    bool anchored = false;
    std::string_view tail;
  };

  std::uint32_t child(std::uint32_t node, unsigned char c) const {
    for (const auto& [k, v] : nodes_[node].kids)
      if (k == c) return v;
    return 0;
  }

  std::uint32_t insert(std::string_view piece) {
    std::uint32_t node = 0;
    for (const char ch : piece) {
      const auto c = static_cast<unsigned char>(ch);
      ++work_;
      std::uint32_t k = child(node, c);
      if (k == 0) {
        k = static_cast<std::uint32_t>(nodes_.size());
        nodes_[node].kids.emplace_back(c, k);
        nodes_.emplace_back();
      }
      node = k;
    }
    nodes_[node].piece_len = static_cast<std::uint32_t>(piece.size());
    return node;
  }

  // Failure and output links, breadth first.
  void link() {
    std::vector<std::uint32_t> queue;
    queue.reserve(nodes_.size());
    for (const auto& [c, k] : nodes_[0].kids) queue.push_back(k);
    for (std::size_t q = 0; q < queue.size(); ++q) {
      const std::uint32_t u = queue[q];
      for (const auto& [c, v] : nodes_[u].kids) {
        std::uint32_t f = nodes_[u].fail;
        std::uint32_t to = child(f, c);
        while (to == 0 && f != 0) {
          ++work_;
          f = nodes_[f].fail;
          to = child(f, c);
        }
        nodes_[v].fail = to;
        nodes_[v].out = nodes_[to].piece_len > 0 ? to : nodes_[to].out;
        queue.push_back(v);
        ++work_;
      }
    }
    next_.assign(waiters_.size(), -1);
    due_.assign(path_.size(), -1);
    // Scheduled before the buckets existed: placed now.
    for (const auto& [waiter, at] : early_) place(waiter, at);
    early_.clear();
  }

  std::uint32_t step(std::uint32_t state, unsigned char c) {
    for (;;) {
      ++work_;
      if (const std::uint32_t k = child(state, c); k != 0) return k;
      if (state == 0) return 0;
      state = nodes_[state].fail;
    }
  }

  std::int32_t due_head(std::size_t e) {
    const std::int32_t w = due_[e];
    due_[e] = -1;
    return w;
  }

  // The rule's current piece is searched from path position `from` on.
  void schedule(std::size_t waiter, std::size_t from) {
    const Waiter& w = waiters_[waiter];
    const std::size_t end = from + nodes_[pieces_[w.cursor]].piece_len - 1;  // first possible end
    if (end >= path_.size()) return;  // cannot fit: the rule does not match
    ++live_;
    if (due_.empty()) {
      early_.emplace_back(waiter, end);
    } else {
      place(waiter, end);
    }
  }

  void place(std::size_t waiter, std::size_t end) {
    next_[waiter] = due_[end];
    due_[end] = static_cast<std::int32_t>(waiter);
  }

  // The current piece ended just before `at`.
  void advance(std::size_t waiter, std::size_t at) {
    ++work_;
    --live_;
    Waiter& w = waiters_[waiter];
    if (++w.cursor == w.last) {
      matched_[w.index] = finished(w, at);
      return;
    }
    schedule(waiter, at);
  }

  // Every piece found, the last ending before `at`: an anchored rule's tail must end the
  // path without overlapping them.
  bool finished(const Waiter& w, std::size_t at) {
    if (!w.anchored) return true;
    work_ += w.tail.size() + 1;
    return path_.size() - at >= w.tail.size() && path_.ends_with(w.tail);
  }

  std::string_view path_;
  std::uint64_t& work_;
  std::vector<Node> nodes_;
  std::vector<std::uint32_t> pieces_;  // node of each rule's pieces, rule after rule
  std::vector<Waiter> waiters_;
  std::vector<bool> matched_;
  std::vector<std::int32_t> next_;  // the next waiter in the same list
  std::vector<std::int32_t> due_;   // waiters to start at each path position
  std::vector<std::pair<std::size_t, std::size_t>> early_;
  std::size_t live_ = 0;  // waiters scheduled or waiting
};

// RFC 9309 2.2.2: the longest match wins; on a tie, allow wins. Of equal rules of one
// kind the first stays.
bool beats(const RobotsRule& rule, const RobotsRule* decider) {
  if (decider == nullptr) return true;
  const std::size_t len = rule.pattern.size() + (rule.anchored ? 1 : 0);
  const std::size_t decider_len = decider->pattern.size() + (decider->anchored ? 1 : 0);
  return len > decider_len || (len == decider_len && rule.allow && !decider->allow);
}

}  // namespace

bool robots_path_allowed(const RobotsRules& rules, std::string_view path) {
  return robots_path_allowed(rules, path, RobotsMatcher::automatic, nullptr);
}

bool robots_path_allowed(const RobotsRules& rules, std::string_view path, RobotsMatcher matcher,
                         std::uint64_t* steps) {
  if (path == "/robots.txt") return true;
  std::uint64_t local_steps = 0;
  std::uint64_t& work = steps != nullptr ? *steps : local_steps;
  const std::string normalized = normalize_robots_path(path.empty() ? std::string_view("/") : path);
  const RobotsRule* decider = nullptr;
  if (matcher == RobotsMatcher::automatic) {
    // Rule by rule, which on ordinary files is the least work: a rule that could not win
    // is not matched at all. Each match is linear in its pattern and the path, but many
    // rules with a star each read the whole path; past a budget of twice the file's rules
    // and the path (and a little over, so short files never leave this loop) the rest of
    // the decision is made in one pass instead.
    std::uint64_t budget = 4096 + 2 * normalized.size();
    for (const auto& rule : rules.rules) budget += 2 * (rule.pattern.size() + 1);
    const std::uint64_t start = work;
    bool within = true;
    for (const auto& rule : rules.rules) {
      if (work - start > budget) {
        within = false;
        break;
      }
      if (!beats(rule, decider)) continue;
      if (robots_pattern_matches(rule.pattern, rule.anchored, normalized, &work)) decider = &rule;
    }
    if (within) return decider == nullptr || decider->allow;
    decider = nullptr;
  }
  OnePassMatcher one_pass(normalized, work);
  for (const auto& rule : rules.rules) one_pass.add(rule);
  one_pass.run();
  for (std::size_t i = 0; i < rules.rules.size(); ++i) {
    if (one_pass.matched(i) && beats(rules.rules[i], decider)) decider = &rules.rules[i];
  }
  return decider == nullptr || decider->allow;
}

std::chrono::nanoseconds CrawlDelay::capped_at(std::chrono::seconds max) const {
  if (seconds > static_cast<std::uint64_t>(max.count()) ||
      (seconds == static_cast<std::uint64_t>(max.count()) && nanoseconds > 0)) {
    return max;
  }
  return std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds);
}

std::string crawl_delay_text(CrawlDelay delay) {
  std::string text = std::to_string(delay.seconds);
  if (delay.nanoseconds > 0) {
    std::string fraction = std::to_string(delay.nanoseconds);
    fraction.insert(0, 9 - fraction.size(), '0');
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text;
}

bool robots_url_allowed(const RobotsRules& rules, const platform::Url& url) {
  std::string path(url.path());
  if (const auto q = url.query()) {
    path += '?';
    path += *q;
  }
  return robots_path_allowed(rules, path);
}

std::optional<RobotsLocation> robots_location(const platform::Url& url) {
  const auto scheme = url.scheme();
  if (scheme != "http" && scheme != "https") return std::nullopt;
  const auto host = url.host();
  if (!host || host->empty()) return std::nullopt;
  const std::uint16_t port = url.port().value_or(scheme == "https" ? 443 : 80);
  RobotsLocation loc;
  loc.origin_key = fmt::format("{}://{}:{}", scheme, *host, port);
  auto robots = url;
  robots.clear_credentials();
  (void)robots.set_path("/robots.txt");
  robots.set_query(std::nullopt);
  robots.set_fragment(std::nullopt);
  loc.robots_url = robots.href();
  return loc;
}

std::optional<platform::HttpClient> build_robots_client(const std::string& user_agent, bool guarded) {
  platform::HttpClientConfig cfg;
  cfg.redirect = guarded ? guarded_redirect_policy() : platform::RedirectPolicy::limited(5);
  cfg.timeout = std::chrono::seconds(15);
  cfg.connect_timeout = std::chrono::seconds(10);
  cfg.user_agent = user_agent;
  cfg = apply_guarded_resolver(std::move(cfg), guarded);
  auto built = platform::HttpClient::build(std::move(cfg));
  if (built) return *std::move(built);
  if (guarded) return std::nullopt;
  return platform::HttpClient::default_client();
}

RobotsCache::RobotsCache(std::string user_agent, bool guarded, RobotsClientFactory factory)
    : user_agent_(std::move(user_agent)), guarded_(guarded), factory_(std::move(factory)) {}

std::optional<platform::HttpClient> RobotsCache::robots_client() {
  std::call_once(client_once_, [this] { client_ = factory_ ? factory_(user_agent_, guarded_) : std::nullopt; });
  return client_;
}

std::shared_ptr<const RobotsRules> RobotsCache::fetch_rules(const RobotsLocation& where) {
  const auto empty = std::make_shared<const RobotsRules>();
  const auto unavailable = [&](const std::string& error) {
    log_warn_with("log.robots_unavailable", {{"url", where.robots_url}, {"error", error}});
    return empty;
  };
  const auto client = robots_client();
  if (guarded_)
    if (auto ok = parse_guarded_url(where.robots_url); !ok) return unavailable(ok.error().display());
  if (!client) return unavailable("network guard unavailable");
  platform::HttpRequest req;
  req.url = where.robots_url;
  req.max_body_bytes = kMaxRobotsBytes;
  auto r = client->send(req);
  if (!r) return unavailable(r.error().display());
  const int status = r->status();
  if (status >= 400 && status <= 499) {
    log_info_with("log.robots_not_found", {{"url", where.robots_url}, {"status", std::to_string(status)}});
    return empty;
  }
  if (status < 200 || status > 299) {
    const auto phrase = platform::reason_phrase(status);
    return unavailable(fmt::format("HTTP {} {}", status, phrase ? *phrase : "<unknown status code>"));
  }
  if (r->body_error) return unavailable(r->body_error->display());
  auto rules = std::make_shared<const RobotsRules>(parse_robots_txt(platform::utf8_lossy(r->body), user_agent_));
  log_info_with("log.robots_loaded", {{"url", where.robots_url}});
  if (rules->crawl_delay) {
    const auto delay = crawl_delay_text(*rules->crawl_delay);
    if (*rules->crawl_delay <= CrawlDelay(kMaxCrawlDelay))
      log_info_with("log.robots_crawl_delay", {{"url", where.robots_url}, {"delay", delay}});
    else
      log_warn_with("log.robots_crawl_delay_capped", {{"url", where.robots_url}, {"delay", delay}, {"max", "60"}});
  }
  return rules;
}

std::optional<std::shared_ptr<const RobotsRules>> RobotsCache::load_robots_txt(const platform::Url& url) {
  const auto where = robots_location(url);
  if (!where) return std::nullopt;
  std::shared_ptr<Cell> cell;
  {
    std::lock_guard lock(entries_mutex_);
    auto& slot = entries_[where->origin_key];
    if (!slot) slot = std::make_shared<Cell>();
    cell = slot;
  }
  {
    // One loader per origin; the others wait for its value. A loader that fails to
    // finish (an exception) hands the permit to the next waiter.
    std::unique_lock lock(cell->mutex);
    cell->ready.wait(lock, [&] { return cell->value != nullptr || !cell->loading; });
    if (cell->value) return cell->value;
    cell->loading = true;
  }
  std::shared_ptr<const RobotsRules> rules;
  try {
    rules = fetch_rules(*where);
  } catch (...) {
    std::lock_guard lock(cell->mutex);
    cell->loading = false;
    cell->ready.notify_one();
    throw;
  }
  std::lock_guard lock(cell->mutex);
  cell->value = rules;
  cell->loading = false;
  cell->ready.notify_all();
  return rules;
}

void RobotsCache::ensure_robots_loaded(std::string_view url_text) {
  if (!respected()) return;
  if (const auto url = platform::Url::parse(url_text)) (void)load_robots_txt(*url);
}

bool RobotsCache::robots_allows(std::string_view url_text) {
  if (!respected()) return true;
  const auto url = platform::Url::parse(url_text);
  if (!url) return true;
  const auto rules = load_robots_txt(*url);
  if (!rules) return true;
  return robots_url_allowed(**rules, *url);
}

std::optional<std::shared_ptr<const RobotsRules>> RobotsCache::cached_robots_rules(std::string_view url_text) {
  const auto url = platform::Url::parse(url_text);
  if (!url) return std::nullopt;
  const auto where = robots_location(*url);
  if (!where) return std::nullopt;
  std::shared_ptr<Cell> cell;
  {
    std::lock_guard lock(entries_mutex_);
    const auto it = entries_.find(where->origin_key);
    if (it == entries_.end()) return std::nullopt;
    cell = it->second;
  }
  std::lock_guard lock(cell->mutex);  // held by a loader only to publish, never while fetching
  if (!cell->value) return std::nullopt;
  return cell->value;
}

std::chrono::nanoseconds RobotsCache::effective_crawl_delay(std::string_view url_text,
                                                           std::chrono::nanoseconds base_delay) {
  if (!respected()) return base_delay;
  const auto rules = cached_robots_rules(url_text);
  if (!rules || !(*rules)->crawl_delay) return base_delay;
  const auto capped = (*rules)->crawl_delay->capped_at(kMaxCrawlDelay);
  return std::max(base_delay, capped);
}

void record_robots_blocked(const std::string& url, const storage::DatabaseSlot& database,
                           const storage::SessionSlot& session_id, const std::string& crawl_settings_json,
                           const std::optional<std::string>& segment_name,
                           const std::atomic<bool>* store_closed) {
  log_warn_with("log.robots_blocked", {{"url", url}});
  // Both read locks are held for the whole store, database slot first.
  std::shared_lock db_lock(database.mutex);
  std::shared_lock session_lock(session_id.mutex);
  const auto& db = database.value;
  const auto& session = session_id.value;
  if (!db || !session || (store_closed != nullptr && store_closed->load())) return;
  const auto row = storage::build_page_row(url, "", {}, {}, 0, crawl_settings_json, "26.11.18", std::nullopt,
                                           std::nullopt, segment_name);
  const auto page_id = storage::insert_page(*db, row, session);
  if (!page_id) {
    log_error_with("log.database_error", {{"url", url}, {"error", page_id.error().display()}});
    return;
  }
  const std::vector<WarningOutput> issues{new_issue_with_params("crawl.blocked_by_robots_txt", {{"url", url}})};
  const auto out = storage::new_analyzer_output(*page_id, "warnings", to_json_value(issues));
  if (auto stored = storage::insert_analyzer_output(*db, out); !stored)
    log_error_with("log.database_error", {{"url", url}, {"error", stored.error().display()}});
}

}  // namespace corvane::seo_analyzer::crawler
