#include "platform/regex.hpp"

#define ONIG_ESCAPE_UCHAR_COLLISION  // its UChar macro would rename ICU's type
#include <oniguruma.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

// Tested in tests/platform/regex/regex_test.cpp.
//
// Engine set-up. The syntax is Oniguruma's Perl_NG with three changes:
// - (?P<name>...) and (?P=name) as well as (?<name>...), and class set operations.
// - Perl's (?R), (?1), (?&name) calls are off: Oniguruma 6.9 reads "(?-i)" as a relative
//   call "(?-1)" when they are on and rejects every option group that turns a flag off.
//   Calls remain available as \g<name>.
// - "Capture only named groups" is off and every pattern is compiled with
//   ONIG_OPTION_CAPTURE_GROUP, so unnamed groups keep their numbers beside named ones as
//   in Perl and Python (Oniguruma's Ruby heritage would silently drop them).
// Perl syntax already makes `^` mean \A; `$` would mean \Z (end, or before a final line
// feed), so `$` is rewritten to \z before compiling, except where (?m) is in force.
//
// Word characters and digits: Oniguruma's own Unicode \w also counts the other numbers
// ("²", "¼", "①", "Ⅻ") and its tables lag ICU's Unicode version. Patterns are compiled
// for a copy of its UTF-8 encoding whose word and digit classes are is_word_char and
// general category Nd: the engine asks the encoding for \w, \W, \b, \B, \d, \D,
// [[:word:]] and [[:digit:]], one character at a time when matching and as code ranges
// when a class such as [\w.-] is built. Every other class is the engine's own.
//
// Threads: onig_initialize is not thread-safe and runs once. After compilation a regex_t
// is only read; onig_search keeps its match stack on the call and its results in the
// caller's region, so one compiled pattern serves any number of threads with a fresh
// region per call.

namespace corvane::platform {

namespace regex_detail {

struct Compiled {
  std::string pattern;
  regex_t* re = nullptr;
  std::size_t groups = 0;
  // Each name with its group numbers, in the order Oniguruma reports them.
  std::vector<std::pair<std::string, std::vector<int>>> names;

  Compiled() = default;
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;
  ~Compiled() {
    if (re != nullptr) onig_free(re);
  }
};

}  // namespace regex_detail

namespace {

using regex_detail::Compiled;

// Backtracking budget of one search (all start positions together), measured at about
// 50 million steps a second. Oniguruma's own limit of 10 million steps holds per start
// position only, so a pattern that backtracks heavily at every position of a page-sized
// text could otherwise run for hours. Past the budget the search ends as "no match".
constexpr unsigned long kRetryLimitInSearch = 100'000'000;

// Stand-in for bytes that are not part of a well-formed UTF-8 sequence.
constexpr char kInvalidByteStandIn = '\x1a';

OnigSyntaxType g_syntax;
OnigEncodingType g_encoding;

// The word and digit classes as Oniguruma's code-range lists: the number of ranges, then
// each range's first and last code point, in ascending order.
struct ClassRanges {
  std::vector<OnigCodePoint> word;
  std::vector<OnigCodePoint> digit;
};

std::vector<OnigCodePoint> ranges_of(std::uint32_t category_mask) {
  struct Walk {
    std::uint32_t mask;
    std::vector<OnigCodePoint> out{0};
  } walk{category_mask};
  // Ranges of one general category each, in ascending order; neighbours are merged.
  u_enumCharTypes(
      [](const void* context, UChar32 start, UChar32 limit, UCharCategory type) -> UBool {
        auto* w = static_cast<Walk*>(const_cast<void*>(context));
        if ((U_MASK(type) & w->mask) == 0) return true;
        const auto first = static_cast<OnigCodePoint>(start);
        const auto last = static_cast<OnigCodePoint>(limit - 1);
        if (w->out.size() > 1 && w->out.back() + 1 == first) {
          w->out.back() = last;
        } else {
          w->out.push_back(first);
          w->out.push_back(last);
        }
        return true;
      },
      &walk);
  walk.out[0] = static_cast<OnigCodePoint>((walk.out.size() - 1) / 2);
  return walk.out;
}

const ClassRanges& class_ranges() {
  static const ClassRanges r{ranges_of(U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK),
                             ranges_of(U_GC_ND_MASK)};
  return r;
}

int code_ctype(OnigCodePoint code, OnigCtype ctype) {
  if (ctype == ONIGENC_CTYPE_WORD) return is_word_char(static_cast<char32_t>(code)) ? 1 : 0;
  if (ctype == ONIGENC_CTYPE_DIGIT) {
    if (code < 0x80) return code >= '0' && code <= '9' ? 1 : 0;
    return code <= 0x10FFFF && u_charType(static_cast<UChar32>(code)) == U_DECIMAL_DIGIT_NUMBER ? 1 : 0;
  }
  return OnigEncodingUTF8.is_code_ctype(code, ctype);
}

int ctype_code_range(OnigCtype ctype, OnigCodePoint* sb_out, const OnigCodePoint* ranges[]) {
  if (ctype == ONIGENC_CTYPE_WORD || ctype == ONIGENC_CTYPE_DIGIT) {
    const ClassRanges& r = class_ranges();
    *sb_out = 0x80;  // as the UTF-8 encoding itself answers
    *ranges = (ctype == ONIGENC_CTYPE_WORD ? r.word : r.digit).data();
    return 0;
  }
  return OnigEncodingUTF8.get_ctype_code_range(ctype, sb_out, ranges);
}

void initialise_engine() {
  static std::once_flag once;
  std::call_once(once, [] {
    class_ranges();
    g_encoding = OnigEncodingUTF8;
    g_encoding.is_code_ctype = code_ctype;
    g_encoding.get_ctype_code_range = ctype_code_range;
    OnigEncoding encodings[] = {&g_encoding};
    onig_initialize(encodings, 1);
    onig_copy_syntax(&g_syntax, ONIG_SYNTAX_PERL_NG);
    unsigned int op2 = onig_get_syntax_op2(&g_syntax);
    op2 |= ONIG_SYN_OP2_QMARK_CAPITAL_P_NAME | ONIG_SYN_OP2_CCLASS_SET_OP;
    op2 &= ~ONIG_SYN_OP2_QMARK_PERL_SUBEXP_CALL;
    onig_set_syntax_op2(&g_syntax, op2);
    onig_set_syntax_behavior(&g_syntax,
                             onig_get_syntax_behavior(&g_syntax) & ~ONIG_SYN_CAPTURE_ONLY_NAMED_GROUP);
    onig_set_retry_limit_in_search(kRetryLimitInSearch);
  });
}

// Length of the well-formed UTF-8 sequence at s[i], or 0 when there is none (RFC 3629:
// no overlong forms, no surrogates, nothing above U+10FFFF).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return len;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = utf8_sequence_length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// The subject as Oniguruma sees it: the text itself when it is valid UTF-8, else a copy
// of the same length with each stray byte replaced, so offsets carry over unchanged.
// Oniguruma trusts its input to be well-formed and may read past the end otherwise.
class Subject {
 public:
  explicit Subject(std::string_view text) : view_(text) {
    if (is_valid_utf8(text)) return;
    owned_.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t len = utf8_sequence_length(text, i);
      if (len == 0) {
        owned_.push_back(kInvalidByteStandIn);
        ++i;
      } else {
        owned_.append(text.substr(i, len));
        i += len;
      }
    }
    view_ = owned_;
  }
  Subject(const Subject&) = delete;
  Subject& operator=(const Subject&) = delete;

  const OnigUChar* begin() const { return reinterpret_cast<const OnigUChar*>(view_.data()); }
  const OnigUChar* end() const { return begin() + view_.size(); }
  std::size_t size() const { return view_.size(); }

  // Length of the character at i (1 at the end, so a caller always advances).
  std::size_t char_length(std::size_t i) const {
    if (i >= view_.size()) return 1;
    const auto b = static_cast<unsigned char>(view_[i]);
    return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  }
  std::size_t boundary_at_or_after(std::size_t i) const {
    while (i < view_.size() && (static_cast<unsigned char>(view_[i]) & 0xC0) == 0x80) ++i;
    return i;
  }

 private:
  std::string_view view_;
  std::string owned_;
};

struct RegionDeleter {
  void operator()(OnigRegion* r) const { onig_region_free(r, 1); }
};
using Region = std::unique_ptr<OnigRegion, RegionDeleter>;

Region new_region() {
  Region r(onig_region_new());
  if (!r) std::abort();  // out of memory
  return r;
}

// Searches from byte `start`; fills `region` and returns true on a match. Engine errors
// (the backtracking budget spent) count as no match.
bool search(const Compiled& c, const Subject& s, std::size_t start, OnigRegion* region) {
  if (start > s.size()) return false;
  const int r = onig_search(c.re, s.begin(), s.end(), s.begin() + start, s.end(), region,
                            ONIG_OPTION_NONE);
  return r >= 0;
}

Match make_match(std::string_view text, std::size_t begin, std::size_t end) {
  return Match{begin, end, text.substr(begin, end - begin)};
}

// Rewrites each `$` that would be Oniguruma's \Z into \z, leaving alone escaped dollars,
// dollars in classes, in \Q...\E quotes and in comments, and those under (?m). Option
// groups are tracked the Perl way: "(?m)" lasts to the end of the enclosing group,
// "(?m:...)" for its own group. A malformed pattern is copied through for the engine to
// reject with its own message.
std::string anchor_dollar_to_text_end(std::string_view p, bool extended) {
  struct Frame {
    bool multiline = false;
    bool extended = false;
  };
  std::vector<Frame> frames{{false, extended}};
  std::string out;
  out.reserve(p.size() + 8);
  const std::size_t n = p.size();
  std::size_t i = 0;
  auto copy_to = [&](std::size_t stop) {
    stop = std::min(stop, n);
    out.append(p.substr(i, stop - i));
    i = stop;
  };
  auto is_option_letter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  };
  while (i < n) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 < n && p[i + 1] == 'Q') {
        const std::size_t e = p.find("\\E", i + 2);
        copy_to(e == std::string_view::npos ? n : e + 2);
      } else {
        copy_to(i + 2);
      }
      continue;
    }
    if (c == '[') {
      std::size_t j = i + 1;
      if (j < n && p[j] == '^') ++j;
      if (j < n && p[j] == ']') ++j;  // a leading ] is a member
      int depth = 1;
      while (j < n && depth > 0) {
        if (p[j] == '\\') {
          j += 2;
          continue;
        }
        if (p[j] == '[') ++depth;
        if (p[j] == ']') --depth;
        ++j;
      }
      copy_to(j);
      continue;
    }
    if (c == '#' && frames.back().extended) {
      const std::size_t e = p.find('\n', i);
      copy_to(e == std::string_view::npos ? n : e + 1);
      continue;
    }
    if (c == '(') {
      if (p.substr(i, 3) == "(?#") {
        std::size_t j = i + 3;
        while (j < n && p[j] != ')') j += p[j] == '\\' ? 2 : 1;
        copy_to(j + 1);
        continue;
      }
      Frame inner = frames.back();
      if (i + 1 < n && p[i + 1] == '?') {
        Frame changed = frames.back();
        bool on = true;
        std::size_t k = i + 2;
        for (; k < n && is_option_letter(p[k]); ++k) {
          if (p[k] == '-') on = false;
          if (p[k] == 'm') changed.multiline = on;
          if (p[k] == 'x') changed.extended = on;
        }
        if (k > i + 2 && k < n && p[k] == ')') {  // (?flags) for the rest of this group
          frames.back() = changed;
          copy_to(k + 1);
          continue;
        }
        if (k > i + 2 && k < n && p[k] == ':') inner = changed;
      }
      frames.push_back(inner);
      copy_to(i + 1);
      continue;
    }
    if (c == ')') {
      if (frames.size() > 1) frames.pop_back();
      copy_to(i + 1);
      continue;
    }
    if (c == '$' && !frames.back().multiline) {
      out.append("\\z");
      ++i;
      continue;
    }
    copy_to(i + 1);
  }
  return out;
}

int collect_name(const OnigUChar* name, const OnigUChar* name_end, int count, int* groups,
                 regex_t*, void* arg) {
  auto* names = static_cast<std::vector<std::pair<std::string, std::vector<int>>>*>(arg);
  names->emplace_back(std::string(reinterpret_cast<const char*>(name),
                                  static_cast<std::size_t>(name_end - name)),
                      std::vector<int>(groups, groups + count));
  return 0;
}

// The find_all walk, shared by every all-matches operation: calls on_match(region) for
// each reported match.
template <typename OnMatch>
void for_each_match(const Compiled& c, std::string_view text, OnMatch&& on_match) {
  const Subject s(text);
  Region region = new_region();
  std::size_t pos = 0;
  bool have_last = false;
  std::size_t last_end = 0;
  while (pos <= s.size() && search(c, s, pos, region.get())) {
    const auto b = static_cast<std::size_t>(region->beg[0]);
    const auto e = static_cast<std::size_t>(region->end[0]);
    if (b == e) {
      // An empty match where the last match ended would overlap it: skip one character.
      if (!(have_last && b == last_end)) on_match(region.get());
      pos = e + s.char_length(e);
    } else {
      on_match(region.get());
      pos = e;
    }
    have_last = true;
    last_end = e;
  }
}

}  // namespace

namespace regex_detail {
struct Access {
  static Captures captures(const std::shared_ptr<const Compiled>& re, std::string_view text,
                           const OnigRegion* region) {
    Captures caps;
    caps.re_ = re;
    caps.subject_ = text;
    caps.spans_.resize(re->groups + 1);
    for (int i = 0; i < region->num_regs && static_cast<std::size_t>(i) < caps.spans_.size(); ++i) {
      if (region->beg[i] == ONIG_REGION_NOTPOS) continue;
      caps.spans_[static_cast<std::size_t>(i)] = {static_cast<std::size_t>(region->beg[i]),
                                                  static_cast<std::size_t>(region->end[i]), true};
    }
    return caps;
  }
};
}  // namespace regex_detail

std::string RegexError::display() const {
  return "invalid regular expression '" + pattern + "': " + message;
}

std::optional<std::string_view> Captures::group(std::size_t i) const {
  if (i >= spans_.size() || !spans_[i].taken) return std::nullopt;
  return subject_.substr(spans_[i].begin, spans_[i].end - spans_[i].begin);
}

std::optional<Match> Captures::group_match(std::size_t i) const {
  if (i >= spans_.size() || !spans_[i].taken) return std::nullopt;
  return make_match(subject_, spans_[i].begin, spans_[i].end);
}

std::optional<std::string_view> Captures::named(std::string_view name) const {
  if (!re_) return std::nullopt;
  for (const auto& [n, groups] : re_->names) {
    if (n != name) continue;
    for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
      if (auto g = group(static_cast<std::size_t>(*it))) return g;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

tl::expected<Regex, RegexError> Regex::compile(std::string_view pattern, RegexFlags flags) {
  initialise_engine();
  if (!is_valid_utf8(pattern)) {
    return tl::unexpected(RegexError{std::string(pattern), "pattern is not valid UTF-8"});
  }
  const std::string source = anchor_dollar_to_text_end(pattern, flags.extended);
  OnigOptionType options = ONIG_OPTION_CAPTURE_GROUP;
  if (flags.case_insensitive) options |= ONIG_OPTION_IGNORECASE;
  if (flags.extended) options |= ONIG_OPTION_EXTEND;

  auto compiled = std::make_shared<Compiled>();
  compiled->pattern = std::string(pattern);
  OnigErrorInfo info{};
  const auto* src = reinterpret_cast<const OnigUChar*>(source.data());
  const int r = onig_new(&compiled->re, src, src + source.size(), options, &g_encoding,
                         &g_syntax, &info);
  if (r != ONIG_NORMAL) {
    compiled->re = nullptr;  // onig_new frees what it allocated on failure
    OnigUChar text[ONIG_MAX_ERROR_MESSAGE_LEN];
    const int len = onig_error_code_to_str(text, r, &info);
    return tl::unexpected(RegexError{
        std::string(pattern),
        std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(len > 0 ? len : 0))});
  }
  compiled->groups = static_cast<std::size_t>(onig_number_of_captures(compiled->re));
  onig_foreach_name(compiled->re, collect_name, &compiled->names);
  return Regex(std::move(compiled));
}

Regex Regex::fixed(std::string_view pattern, RegexFlags flags) {
  auto re = compile(pattern, flags);
  if (!re) {
    std::fprintf(stderr, "[ERROR] built-in %s\n", re.error().display().c_str());
    std::abort();
  }
  return *std::move(re);
}

const std::string& Regex::pattern() const { return re_->pattern; }

std::size_t Regex::group_count() const { return re_->groups; }

bool Regex::is_match(std::string_view text) const { return find(text).has_value(); }

std::optional<Match> Regex::find(std::string_view text, std::size_t start) const {
  const Subject s(text);
  Region region = new_region();
  if (!search(*re_, s, s.boundary_at_or_after(start), region.get())) return std::nullopt;
  return make_match(text, static_cast<std::size_t>(region->beg[0]),
                    static_cast<std::size_t>(region->end[0]));
}

std::optional<Captures> Regex::captures(std::string_view text, std::size_t start) const {
  const Subject s(text);
  Region region = new_region();
  if (!search(*re_, s, s.boundary_at_or_after(start), region.get())) return std::nullopt;
  return regex_detail::Access::captures(re_, text, region.get());
}

std::vector<Match> Regex::find_all(std::string_view text) const {
  std::vector<Match> out;
  for_each_match(*re_, text, [&](const OnigRegion* region) {
    out.push_back(make_match(text, static_cast<std::size_t>(region->beg[0]),
                             static_cast<std::size_t>(region->end[0])));
  });
  return out;
}

std::vector<Captures> Regex::captures_all(std::string_view text) const {
  std::vector<Captures> out;
  for_each_match(*re_, text, [&](const OnigRegion* region) {
    out.push_back(regex_detail::Access::captures(re_, text, region));
  });
  return out;
}

std::size_t Regex::count(std::string_view text) const {
  std::size_t n = 0;
  for_each_match(*re_, text, [&](const OnigRegion*) { ++n; });
  return n;
}

std::string Regex::replace_all(std::string_view text, std::string_view replacement) const {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for_each_match(*re_, text, [&](const OnigRegion* region) {
    const auto b = static_cast<std::size_t>(region->beg[0]);
    out.append(text.substr(copied, b - copied));
    out.append(replacement);
    copied = static_cast<std::size_t>(region->end[0]);
  });
  out.append(text.substr(copied));
  return out;
}

bool is_word_char(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  if (c > 0x10FFFF) return false;
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

}  // namespace corvane::platform
