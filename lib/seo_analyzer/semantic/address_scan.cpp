#include "seo_analyzer/semantic/address_scan.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/regex.hpp"
#include "platform/unicode.hpp"

namespace corvane::seo_analyzer::semantic {
namespace {

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_local_char(char c) {  // [A-Za-z0-9._%+-]
  return is_upper(c) || is_lower(c) || is_digit(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool is_host_char(char c) { return is_upper(c) || is_lower(c) || is_digit(c) || c == '.' || c == '-'; }  // [A-Za-z0-9.-]
bool is_tld_char(char c) { return is_upper(c) || is_lower(c) || c == '|'; }                              // [A-Z|a-z]
bool is_label_char(char c) { return is_lower(c) || is_digit(c) || c == '-'; }                           // [a-z0-9-]
bool is_label_alnum(char c) { return is_lower(c) || is_digit(c); }

// Whether the character that starts at `i` (none at the end) is a word character.
bool word_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return false;
  std::size_t at = i;
  return platform::is_word_char(platform::next_code_point(s, at));
}

// Whether the character that ends at `i` (none at the start) is a word character.
bool word_before(std::string_view s, std::size_t i) {
  if (i == 0) return false;
  std::size_t start = i - 1;
  while (start > 0 && i - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t at = start;
  const char32_t c = platform::next_code_point(s, at);
  if (at != i) return false;  // a stray byte: U+FFFD, not a word character
  return platform::is_word_char(c);
}

bool boundary(std::string_view s, std::size_t i) { return word_before(s, i) != word_at(s, i); }

// [A-Z|a-z]{2,}\b from `from`: the longest run that is followed by a boundary.
std::optional<std::size_t> tld_end(std::string_view s, std::size_t from) {
  std::size_t end = from;
  while (end < s.size() && is_tld_char(s[end])) ++end;
  for (std::size_t e = end; e >= from + 2; --e)
    if (boundary(s, e)) return e;
  return std::nullopt;
}

// The end of "[A-Za-z0-9.-]+\.[A-Z|a-z]{2,}\b" after the "@" at `at`: the last full stop
// of the host run that works, as the greedy engine tries them.
std::optional<std::size_t> email_host_end(std::string_view s, std::size_t at) {
  std::size_t run_end = at + 1;
  while (run_end < s.size() && is_host_char(s[run_end])) ++run_end;
  for (std::size_t q = run_end; q-- > at + 2;) {
    if (s[q] != '.') continue;
    if (auto end = tld_end(s, q + 1)) return end;
  }
  return std::nullopt;
}

template <class Sink>
void scan_emails(std::string_view s, Sink&& sink) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (!is_local_char(s[i])) {
      ++i;
      continue;
    }
    const std::size_t run_start = i;
    std::size_t run_end = i;
    while (run_end < s.size() && is_local_char(s[run_end])) ++run_end;
    // Every start in the run reaches the same "@" and the same host, so the run is
    // decided once; the match starts at the run's first word boundary.
    if (run_end < s.size() && s[run_end] == '@') {
      if (const auto end = email_host_end(s, run_end)) {
        std::size_t p = run_start;
        while (p < run_end && !boundary(s, p)) ++p;
        if (p < run_end) {
          sink(p, *end);
          i = *end;
          continue;
        }
      }
      i = run_end + 1;
      continue;
    }
    i = run_end;
  }
}

// A label "[a-z0-9]+(-[a-z0-9]+)*\." starting at `i`: the position after its full stop.
std::optional<std::size_t> label_after(std::string_view s, std::size_t i) {
  if (i >= s.size() || !is_label_alnum(s[i])) return std::nullopt;
  std::size_t j = i;
  while (j < s.size() && is_label_char(s[j])) {
    if (s[j] == '-' && (j + 1 >= s.size() || !is_label_alnum(s[j + 1]))) return std::nullopt;
    ++j;
  }
  if (j >= s.size() || s[j] != '.') return std::nullopt;
  return j + 1;
}

template <class Sink>
void scan_domains(std::string_view s, Sink&& sink) {
  std::size_t i = 0;
  std::vector<std::size_t> stops;
  while (i < s.size()) {
    if (!is_label_char(s[i])) {
      ++i;
      continue;
    }
    // One run of label characters: a start inside it is a boundary whose label reaches
    // the run's full stop; every such start has the same chain, so take the first.
    std::size_t run_end = i;
    while (run_end < s.size() && is_label_char(s[run_end])) ++run_end;
    std::optional<std::size_t> start;
    std::optional<std::size_t> after;
    if (run_end < s.size() && s[run_end] == '.' && s[run_end - 1] != '-') {
      // Starts after the last "--" only, at a letter or digit on a boundary.
      std::size_t first = i;
      for (std::size_t k = i; k + 1 < run_end; ++k)
        if (s[k] == '-' && s[k + 1] == '-') first = k + 2;
      for (std::size_t p = first; p < run_end; ++p) {
        if (is_label_alnum(s[p]) && boundary(s, p)) {
          start = p;
          break;
        }
      }
      if (start) after = label_after(s, *start);
    }
    if (!after) {
      i = run_end;
      continue;
    }
    stops.assign(1, *after);
    while (const auto next = label_after(s, stops.back())) stops.push_back(*next);
    std::optional<std::size_t> end;
    for (std::size_t k = stops.size(); k-- > 0 && !end;) {
      std::size_t e = stops[k];
      while (e < s.size() && is_lower(s[e])) ++e;
      if (e >= stops[k] + 2 && !word_at(s, e)) end = e;  // letters end on a boundary or nowhere
    }
    if (end) {
      sink(*start, *end);
      i = *end;
    } else {
      // Later starts of this chain see a subset of its stops; the run at the last stop
      // may still hold a start of its own.
      i = std::max(stops.back(), run_end + 1);
    }
  }
}

template <class Scan>
std::string blank(std::string_view text, Scan&& scan) {
  std::string out;
  std::size_t copied = 0;
  scan(text, [&](std::size_t from, std::size_t to) {
    out.append(text.substr(copied, from - copied));
    out.push_back(' ');
    copied = to;
  });
  if (copied == 0 && out.empty()) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string blank_email_addresses(std::string_view text) {
  return blank(text, [](std::string_view s, auto&& sink) { scan_emails(s, sink); });
}

std::string blank_domain_names(std::string_view text) {
  return blank(text, [](std::string_view s, auto&& sink) { scan_domains(s, sink); });
}

}  // namespace corvane::seo_analyzer::semantic
