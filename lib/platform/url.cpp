// URL parser and serialiser. The parser writes the serialisation (href_) left to right
// while it reads the input, so the common case (a reference against a base included,
// whose room is made once for both) needs one allocation: scheme, "//" and
// the authority, the path segment by segment (dot segments pop from href_ itself), then
// query and fragment. The states of the standard's state machine appear as functions;
// comments name the state they stand for.
// Tested in tests/platform/url/.
#include "platform/url.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/url_internal.hpp"

namespace corvane::platform {

using url_detail::EncodeSet;

std::string_view display(UrlError e) {
  switch (e) {
    case UrlError::too_long: return "URL is too long";
    case UrlError::relative_without_base: return "relative URL without a base";
    case UrlError::invalid_host: return "invalid host";
    case UrlError::invalid_ipv4: return "invalid IPv4 address";
    case UrlError::invalid_ipv6: return "invalid IPv6 address";
    case UrlError::invalid_port: return "invalid port number";
    case UrlError::idna_failure: return "invalid international domain name";
    case UrlError::opaque_path: return "URL has an opaque path";
  }
  return "invalid URL";
}

std::ostream& operator<<(std::ostream& os, UrlError e) { return os << display(e); }

std::ostream& operator<<(std::ostream& os, const Url& url) { return os << url.href(); }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::string Origin::serialize() const {
  if (opaque) return "null";
  std::string out = scheme + "://" + host;
  if (port) {
    out += ':';
    out += std::to_string(*port);
  }
  return out;
}

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_scheme_char(char c) {
  return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// "." or "%2e"; ".." in any of its four spellings.
bool is_single_dot(std::string_view s) {
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e');
}
bool is_double_dot(std::string_view s) {
  switch (s.size()) {
    case 2: return s == "..";
    case 4: return (s[0] == '.' && is_single_dot(s.substr(1))) ||
                   (s[3] == '.' && is_single_dot(s.substr(0, 3)));
    case 6: return is_single_dot(s.substr(0, 3)) && is_single_dot(s.substr(3));
    default: return false;
  }
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Byte classes for the scanning loops.
constexpr std::uint8_t kEndSpecial = 1;   // ends an authority of a special URL: / ? # and backslash
constexpr std::uint8_t kEndPlain = 2;     // ends an authority otherwise: / ? #
constexpr std::uint8_t kAt = 4;
constexpr std::uint8_t kColon = 8;
constexpr std::uint8_t kBracket = 16;
constexpr std::uint8_t kQueryOrHash = 32;  // ends a path
constexpr std::uint8_t kSlash = 64;
constexpr std::uint8_t kBackslash = 128;
constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> t{};
  t['/'] = kEndSpecial | kEndPlain | kSlash;
  t['?'] = kEndSpecial | kEndPlain | kQueryOrHash;
  t['#'] = kEndSpecial | kEndPlain | kQueryOrHash;
  t['\\'] = kEndSpecial | kBackslash;
  t['@'] = kAt;
  t[':'] = kColon;
  t['['] = kBracket;
  t[']'] = kBracket;
  return t;
}
constexpr std::array<std::uint8_t, 256> kClass = make_classes();
std::uint8_t byte_class(char c) { return kClass[static_cast<unsigned char>(c)]; }

constexpr std::array<std::uint8_t, 256> make_pre() {
  std::array<std::uint8_t, 256> t{};
  t['\t'] = t['\n'] = t['\r'] = 1;
  for (int c = 0x80; c < 256; ++c) t[c] = 2;
  return t;
}
constexpr std::array<std::uint8_t, 256> kPre = make_pre();

// Input clean-up: strip leading and trailing C0 controls and spaces, remove every tab,
// LF and CR, and repair ill-formed UTF-8. Returns a view of `input` when nothing but the
// trimming applies, else of `scratch`.
std::string_view preprocess(std::string_view input, std::string& scratch) {
  std::size_t b = 0, e = input.size();
  while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) --e;
  std::string_view s = input.substr(b, e - b);
  std::uint8_t seen = 0;
  for (char c : s) seen |= kPre[static_cast<unsigned char>(c)];
  const bool has_break = (seen & 1) != 0, has_high = (seen & 2) != 0;
  if (has_break) {
    scratch.reserve(s.size());
    for (char c : s) {
      if (c != '\t' && c != '\n' && c != '\r') scratch += c;
    }
    s = scratch;
  }
  if (has_high && !url_detail::utf8_valid(s)) {
    std::string fixed = url_detail::utf8_replace_invalid(s);
    scratch = std::move(fixed);
    s = scratch;
  }
  return s;
}

}  // namespace

class UrlParser {
 public:
  explicit UrlParser(const Url* base) : base_(base) {}

  tl::expected<void, UrlError> run(std::string_view s);
  Url& url() { return u_; }

  // Setter support: parse a path into u_ as the pathname setter does (no '?' or '#'
  // stops it), and assemble a URL from scratch.
  void set_path_from(std::string_view p);

 private:
  bool slash(char c) const { return c == '/' || (u_.special_ && c == '\\'); }
  bool is_file() const { return std::string_view(u_.href_).substr(0, u_.scheme_end_) == "file"; }

  tl::expected<void, UrlError> relative(std::string_view s);
  tl::expected<void, UrlError> authority(std::string_view s);
  tl::expected<void, UrlError> host_port(std::string_view host,
                                         std::optional<std::string_view> port_text);
  tl::expected<void, UrlError> file(std::string_view s, const Url* base);
  tl::expected<void, UrlError> file_host(std::string_view s);
  void path_start(std::string_view s);
  std::string_view path(std::string_view s, bool stop_at_query = true);
  void shorten();
  void finish_path();
  void tail(std::string_view rest);
  void opaque_path(std::string_view s);
  void adopt_base(std::size_t cut);
  void no_authority();

  const Url* base_;
  std::size_t input_size_ = 0;  // of the text run() parses, for the one reservation
  Url u_;
};

// Copies every field of the base and its text up to `cut`. Offsets past `cut` are the
// caller's to reset; the base's port counts as the written one.
void UrlParser::adopt_base(std::size_t cut) {
  const std::string& bh = base_->href_;
  // Room for the base and the reference together: no second allocation as the
  // reference's path, query or fragment is written after the base's part.
  u_.href_.reserve(bh.size() + input_size_ + 16);
  u_.href_.assign(bh, 0, cut);
  u_.scheme_end_ = base_->scheme_end_;
  u_.username_end_ = base_->username_end_;
  u_.host_start_ = base_->host_start_;
  u_.host_end_ = base_->host_end_;
  u_.path_start_ = base_->path_start_;
  u_.query_start_ = Url::kNone;
  u_.fragment_start_ = Url::kNone;
  u_.port_ = base_->port_;
  u_.written_port_ = base_->port_;
  u_.host_kind_ = base_->host_kind_;
  u_.special_ = base_->special_;
  u_.opaque_path_ = base_->opaque_path_;
  u_.dot_prefix_ = base_->dot_prefix_;
  u_.ipv4_ = base_->ipv4_;
  u_.ipv6_ = base_->ipv6_;
}

void UrlParser::no_authority() {
  const auto at = static_cast<std::uint32_t>(u_.href_.size());
  u_.username_end_ = u_.host_start_ = u_.host_end_ = u_.path_start_ = at;
  u_.host_kind_ = HostKind::none;
}

tl::expected<void, UrlError> UrlParser::run(std::string_view s) {
  input_size_ = s.size();
  // Scheme start state / scheme state.
  std::size_t colon = 0;
  if (!s.empty() && is_alpha(s[0])) {
    std::size_t i = 1;
    while (i < s.size() && is_scheme_char(s[i])) ++i;
    if (i < s.size() && s[i] == ':') colon = i;
  }
  if (colon == 0) {
    // No scheme state.
    if (base_ == nullptr) return tl::unexpected(UrlError::relative_without_base);
    if (base_->opaque_path_) {
      if (s.empty() || s[0] != '#') return tl::unexpected(UrlError::relative_without_base);
      adopt_base(base_->fragment_start_ == Url::kNone ? base_->href_.size() : base_->fragment_start_);
      u_.query_start_ = base_->query_start_;
      tail(s);
      return {};
    }
    if (base_->scheme() == "file") {
      u_.href_.reserve(s.size() + 16);
      u_.href_ = "file:";
      u_.scheme_end_ = 4;
      u_.special_ = true;
      return file(s, base_);
    }
    // A relative reference: adopt_base makes the room for base and reference.
    return relative(s);
  }

  std::string& h = u_.href_;
  h.reserve(s.size() + 16);
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = s[i];
    h += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  u_.scheme_end_ = static_cast<std::uint32_t>(colon);
  const std::string_view scheme(h.data(), colon);
  h += ':';
  std::string_view rest = s.substr(colon + 1);
  u_.special_ = is_special_scheme(scheme);
  if (scheme == "file") {
    const bool file_base = base_ != nullptr && base_->scheme() == "file";
    return file(rest, file_base ? base_ : nullptr);
  }
  if (u_.special_) {
    if (base_ != nullptr && base_->scheme() == scheme) {
      // Special relative or authority state: "http:foo" against an http base is relative.
      h.clear();
      return relative(rest);
    }
    // Special authority slashes state: any run of "/" and "\" leads to the authority.
    while (!rest.empty() && slash(rest[0])) rest.remove_prefix(1);
    return authority(rest);
  }
  // Non-special: path or authority state, or an opaque path.
  if (!rest.empty() && rest[0] == '/') {
    if (rest.size() > 1 && rest[1] == '/') return authority(rest.substr(2));
    no_authority();
    tail(path(rest.substr(1)));
    return {};
  }
  no_authority();
  opaque_path(rest);
  return {};
}

// Relative state, entered with a base that has no opaque path and whose scheme this URL
// takes over.
tl::expected<void, UrlError> UrlParser::relative(std::string_view s) {
  const Url& b = *base_;
  const std::size_t authority_end = b.path_start_ - (b.dot_prefix_ ? 2 : 0);
  u_.special_ = b.special_;
  if (s.empty()) {
    adopt_base(b.fragment_start_ == Url::kNone ? b.href_.size() : b.fragment_start_);
    u_.query_start_ = b.query_start_;
    return {};
  }
  if (slash(s[0])) {
    if (s.size() > 1 && slash(s[1])) {
      // Relative slash state -> (special) authority (ignore slashes) state.
      adopt_base(b.scheme_end_ + 1);
      std::size_t i = 2;
      if (u_.special_) {
        while (i < s.size() && slash(s[i])) ++i;
      }
      u_.port_.reset();
      u_.written_port_.reset();
      u_.dot_prefix_ = false;
      return authority(s.substr(i));
    }
    adopt_base(authority_end);
    u_.dot_prefix_ = false;
    u_.path_start_ = static_cast<std::uint32_t>(u_.href_.size());
    tail(path(s.substr(1)));
    return {};
  }
  if (s[0] == '?') {
    adopt_base(b.query_start_ != Url::kNone     ? b.query_start_
               : b.fragment_start_ != Url::kNone ? b.fragment_start_
                                                 : b.href_.size());
    tail(s);
    return {};
  }
  if (s[0] == '#') {
    adopt_base(b.fragment_start_ == Url::kNone ? b.href_.size() : b.fragment_start_);
    u_.query_start_ = b.query_start_;
    tail(s);
    return {};
  }
  // A path-relative reference: the base path without its last segment, then `s`.
  adopt_base(authority_end);
  u_.dot_prefix_ = false;
  u_.path_start_ = static_cast<std::uint32_t>(u_.href_.size());
  u_.href_ += b.path();
  shorten();
  tail(path(s));
  return {};
}

// Authority state: `s` starts right after the slashes. The userinfo runs to the last
// "@" of the authority; earlier "@" signs belong to it and come out as %40.
tl::expected<void, UrlError> UrlParser::authority(std::string_view s) {
  // One pass finds the end of the authority, its last "@" and the first ":" after that
  // "@" outside brackets (the port separator).
  const std::uint8_t end_mask = u_.special_ ? kEndSpecial : kEndPlain;
  std::size_t end = 0, at = std::string_view::npos, colon = std::string_view::npos;
  bool in_brackets = false;
  for (; end < s.size(); ++end) {
    const std::uint8_t k = byte_class(s[end]);
    if (k == 0) continue;
    if (k & end_mask) break;
    if (k & kAt) {
      at = end;
      colon = std::string_view::npos;
      in_brackets = false;
    } else if (k & kColon) {
      if (colon == std::string_view::npos && !in_brackets) colon = end;
    } else if (k & kBracket) {
      in_brackets = s[end] == '[';
    }
  }
  std::string& h = u_.href_;
  h += "//";
  std::size_t host_begin = 0;
  if (at != std::string_view::npos) {
    const std::string_view userinfo = s.substr(0, at);
    host_begin = at + 1;
    if (host_begin == end) return tl::unexpected(UrlError::invalid_host);
    const std::size_t ucolon = userinfo.find(':');
    url_detail::append_encoded(h, userinfo.substr(0, ucolon), EncodeSet::userinfo);
    u_.username_end_ = static_cast<std::uint32_t>(h.size());
    if (ucolon != std::string_view::npos && ucolon + 1 < userinfo.size()) {
      h += ':';
      url_detail::append_encoded(h, userinfo.substr(ucolon + 1), EncodeSet::userinfo);
    }
    if (h.size() > u_.scheme_end_ + 3) h += '@';
  } else {
    u_.username_end_ = static_cast<std::uint32_t>(h.size());
  }
  u_.host_start_ = static_cast<std::uint32_t>(h.size());
  const std::size_t host_end = colon == std::string_view::npos ? end : colon;
  auto hostport = host_port(s.substr(host_begin, host_end - host_begin),
                            colon == std::string_view::npos
                                ? std::optional<std::string_view>()
                                : std::optional<std::string_view>(s.substr(colon + 1, end - colon - 1)));
  if (!hostport) return hostport;
  path_start(s.substr(end));
  return {};
}

// Host state and port state: `host` and the digits after ":" (absent without ":").
tl::expected<void, UrlError> UrlParser::host_port(std::string_view host,
                                                  std::optional<std::string_view> port_text) {
  if (host.empty()) {
    if (port_text || u_.special_) return tl::unexpected(UrlError::invalid_host);
    u_.host_kind_ = HostKind::empty;
  } else {
    auto parsed = url_detail::parse_host(host, u_.special_, u_.href_);
    if (!parsed) return tl::unexpected(parsed.error());
    u_.host_kind_ = parsed->kind;
    u_.ipv4_ = parsed->ipv4;
    u_.ipv6_ = parsed->ipv6;
  }
  u_.host_end_ = static_cast<std::uint32_t>(u_.href_.size());
  u_.port_.reset();
  u_.written_port_.reset();
  if (port_text) {
    const std::string_view digits = *port_text;
    std::uint32_t value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return tl::unexpected(UrlError::invalid_port);
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return tl::unexpected(UrlError::invalid_port);
    }
    if (!digits.empty()) {
      const auto port = static_cast<std::uint16_t>(value);
      u_.written_port_ = port;
      if (default_port(u_.scheme()) != port) {
        u_.port_ = port;
        char buf[8];
        buf[0] = ':';
        auto r = std::to_chars(buf + 1, buf + sizeof buf, value);
        u_.href_.append(buf, r.ptr);
      }
    }
  }
  return {};
}

// File state. `base` is the base when it is a file URL, else null.
tl::expected<void, UrlError> UrlParser::file(std::string_view s, const Url* base) {
  std::string& h = u_.href_;
  h.resize(u_.scheme_end_ + 1);
  h += "//";
  u_.username_end_ = u_.host_start_ = static_cast<std::uint32_t>(h.size());
  u_.host_kind_ = HostKind::empty;
  auto copy_base_host = [&] {
    h.append(base->href_, base->host_start_, base->host_end_ - base->host_start_);
    u_.host_kind_ = base->host_kind_;
    u_.ipv4_ = base->ipv4_;
    u_.ipv6_ = base->ipv6_;
  };
  auto start_path = [&] {
    u_.host_end_ = u_.path_start_ = static_cast<std::uint32_t>(h.size());
  };
  if (!s.empty() && slash(s[0])) {
    if (s.size() > 1 && slash(s[1])) return file_host(s.substr(2));
    // File slash state.
    if (base != nullptr) {
      copy_base_host();
      start_path();
      const auto segs = base->path_segments();
      if (!starts_with_drive_letter(s.substr(1)) && !segs.empty() &&
          is_normalized_drive_letter(segs[0])) {
        h += '/';
        h += segs[0];
      }
    } else {
      start_path();
    }
    tail(path(s.substr(1)));
    return {};
  }
  if (base != nullptr) {
    copy_base_host();
    start_path();
    if (s.empty() || s[0] == '?' || s[0] == '#') {
      h += base->path();
      if (s.empty() || s[0] == '#') {
        if (auto q = base->query()) {
          u_.query_start_ = static_cast<std::uint32_t>(h.size());
          h += '?';
          h += *q;
        }
      }
      tail(s);
      return {};
    }
    if (!starts_with_drive_letter(s)) {
      h += base->path();
      shorten();
    }
    tail(path(s));
    return {};
  }
  start_path();
  tail(path(s));
  return {};
}

// File host state: `s` starts after "file://".
tl::expected<void, UrlError> UrlParser::file_host(std::string_view s) {
  std::size_t end = 0;
  while (end < s.size() && !slash(s[end]) && s[end] != '?' && s[end] != '#') ++end;
  const std::string_view buffer = s.substr(0, end);
  std::string& h = u_.href_;
  if (is_windows_drive_letter(buffer)) {
    // "file://C:/x": the drive letter is the first path segment, not a host.
    u_.host_end_ = u_.path_start_ = static_cast<std::uint32_t>(h.size());
    tail(path(s));
    return {};
  }
  if (!buffer.empty()) {
    auto parsed = url_detail::parse_host(buffer, true, h);
    if (!parsed) return tl::unexpected(parsed.error());
    if (std::string_view(h).substr(u_.host_start_) == "localhost") {
      h.resize(u_.host_start_);
      u_.host_kind_ = HostKind::empty;
    } else {
      u_.host_kind_ = parsed->kind;
      u_.ipv4_ = parsed->ipv4;
      u_.ipv6_ = parsed->ipv6;
    }
  }
  u_.host_end_ = static_cast<std::uint32_t>(h.size());
  path_start(s.substr(end));
  return {};
}

// Path start state, after an authority.
void UrlParser::path_start(std::string_view s) {
  u_.path_start_ = static_cast<std::uint32_t>(u_.href_.size());
  if (u_.special_) {
    if (!s.empty() && slash(s[0])) s.remove_prefix(1);
    tail(path(s));
    return;
  }
  if (s.empty()) {
    finish_path();
    return;
  }
  if (s[0] == '/') {
    tail(path(s.substr(1)));
    return;
  }
  if (s[0] == '?' || s[0] == '#') {
    tail(s);
    return;
  }
  tail(path(s));
}

// Path state: reads segments up to "?" or "#" (the end when `stop_at_query` is false)
// and returns the rest of the input.
std::string_view UrlParser::path(std::string_view s, bool stop_at_query) {
  const std::uint8_t seg_mask = u_.special_ ? (kSlash | kBackslash) : kSlash;
  const std::uint8_t stop_mask = stop_at_query ? kQueryOrHash : 0;
  const std::uint8_t mask = seg_mask | stop_mask;
  std::string& h = u_.href_;
  const bool file_scheme = u_.special_ && is_file();
  std::size_t i = 0;
  while (true) {
    std::size_t j = i;
    while (j < s.size() && (byte_class(s[j]) & mask) == 0) ++j;
    const std::string_view seg = s.substr(i, j - i);
    const bool last = j == s.size() || (byte_class(s[j]) & stop_mask) != 0;
    if (is_double_dot(seg)) {
      shorten();
      if (last) h += '/';
    } else if (is_single_dot(seg)) {
      if (last) h += '/';
    } else {
      const bool path_empty = h.size() == u_.path_start_;
      h += '/';
      if (file_scheme && path_empty && is_windows_drive_letter(seg)) {
        h += seg[0];
        h += ':';
      } else {
        url_detail::append_encoded(h, seg, EncodeSet::path);
      }
    }
    if (last) return s.substr(j);
    i = j + 1;
  }
}

// Removes the last path segment; a lone drive letter of a file URL stays.
void UrlParser::shorten() {
  std::string& h = u_.href_;
  if (h.size() == u_.path_start_) return;
  const std::string_view p = std::string_view(h).substr(u_.path_start_);
  if (u_.special_ && is_file() && p.size() == 3 && is_normalized_drive_letter(p.substr(1))) return;
  h.resize(u_.path_start_ + p.rfind('/'));
}

// Without a host, a path whose first segment is empty ("//x") would read back as an
// authority, so "/." goes before it.
void UrlParser::finish_path() {
  std::string& h = u_.href_;
  if (u_.host_kind_ != HostKind::none || u_.opaque_path_ || u_.dot_prefix_) return;
  const std::string_view p = std::string_view(h).substr(u_.path_start_);
  if (p.size() >= 2 && p[0] == '/' && p[1] == '/') {
    h.insert(u_.path_start_, "/.");
    u_.path_start_ += 2;
    u_.dot_prefix_ = true;
  }
}

// Query state and fragment state; `rest` is empty or starts with "?" or "#".
void UrlParser::tail(std::string_view rest) {
  finish_path();
  std::string& h = u_.href_;
  if (!rest.empty() && rest[0] == '?') {
    std::size_t hash = rest.find('#');
    if (hash == std::string_view::npos) hash = rest.size();
    u_.query_start_ = static_cast<std::uint32_t>(h.size());
    h += '?';
    url_detail::append_encoded(h, rest.substr(1, hash - 1),
                               u_.special_ ? EncodeSet::special_query : EncodeSet::query);
    rest.remove_prefix(hash);
  }
  if (!rest.empty() && rest[0] == '#') {
    u_.fragment_start_ = static_cast<std::uint32_t>(h.size());
    h += '#';
    url_detail::append_encoded(h, rest.substr(1), EncodeSet::fragment);
  }
}

// Opaque path state (mailto:, tel:, data:, javascript:, ...). A space right before "?"
// or "#" is written %20 so that the path keeps it when read back.
void UrlParser::opaque_path(std::string_view s) {
  u_.opaque_path_ = true;
  std::size_t stop = s.find_first_of("?#");
  if (stop == std::string_view::npos) stop = s.size();
  std::string_view text = s.substr(0, stop);
  const bool space_last = stop < s.size() && !text.empty() && text.back() == ' ';
  if (space_last) text.remove_suffix(1);
  url_detail::append_encoded(u_.href_, text, EncodeSet::c0_control);
  if (space_last) u_.href_ += "%20";
  tail(s.substr(stop));
}

void UrlParser::set_path_from(std::string_view p) {
  u_.path_start_ = static_cast<std::uint32_t>(u_.href_.size());
  if (u_.special_) {
    if (!p.empty() && slash(p[0])) p.remove_prefix(1);
    path(p, false);
  } else if (!p.empty()) {
    if (p[0] == '/') p.remove_prefix(1);
    path(p, false);
  }
  finish_path();
}

tl::expected<Url, UrlError> Url::parse(std::string_view input, const Url* base) {
  if (input.size() > kMaxUrlInputBytes) return tl::unexpected(UrlError::too_long);
  std::string scratch;
  const std::string_view s = preprocess(input, scratch);
  UrlParser parser(base);
  auto ok = parser.run(s);
  if (!ok) return tl::unexpected(ok.error());
  return std::move(parser.url());
}

tl::expected<Url, UrlError> Url::join(std::string_view ref) const { return parse(ref, this); }

std::string_view Url::scheme() const { return std::string_view(href_).substr(0, scheme_end_); }

std::string_view Url::username() const {
  if (host_kind_ == HostKind::none) return {};
  return std::string_view(href_).substr(scheme_end_ + 3, username_end_ - (scheme_end_ + 3));
}

std::string_view Url::password() const {
  if (host_kind_ == HostKind::none || username_end_ >= host_start_ || href_[username_end_] != ':') {
    return {};
  }
  return std::string_view(href_).substr(username_end_ + 1, host_start_ - 1 - (username_end_ + 1));
}

bool Url::has_credentials() const {
  return host_kind_ != HostKind::none && host_start_ > scheme_end_ + 3;
}

std::optional<std::string_view> Url::host() const {
  if (host_kind_ == HostKind::none) return std::nullopt;
  return std::string_view(href_).substr(host_start_, host_end_ - host_start_);
}

std::optional<std::uint32_t> Url::ipv4() const {
  if (host_kind_ != HostKind::ipv4) return std::nullopt;
  return ipv4_;
}

std::optional<Ipv6Pieces> Url::ipv6() const {
  if (host_kind_ != HostKind::ipv6) return std::nullopt;
  return ipv6_;
}

std::optional<std::uint16_t> Url::port_or_default() const {
  if (port_) return port_;
  return default_port(scheme());
}

std::string_view Url::path() const {
  const std::size_t end = query_start_ != kNone      ? query_start_
                          : fragment_start_ != kNone ? fragment_start_
                                                     : href_.size();
  return std::string_view(href_).substr(path_start_, end - path_start_);
}

std::vector<std::string_view> Url::path_segments() const {
  std::vector<std::string_view> segs;
  if (opaque_path_) return segs;
  std::string_view p = path();
  while (!p.empty()) {
    p.remove_prefix(1);  // every segment is written after a "/"
    const std::size_t next = p.find('/');
    segs.push_back(p.substr(0, next));
    if (next == std::string_view::npos) break;
    p.remove_prefix(next);
  }
  return segs;
}

std::optional<std::string_view> Url::last_path_segment() const {
  if (opaque_path_) return std::nullopt;
  std::string_view p = path();
  if (p.empty()) return std::nullopt;
  p.remove_prefix(1);  // as in path_segments: the first segment follows a "/"
  const std::size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

std::optional<std::string_view> Url::query() const {
  if (query_start_ == kNone) return std::nullopt;
  const std::size_t end = fragment_start_ != kNone ? fragment_start_ : href_.size();
  return std::string_view(href_).substr(query_start_ + 1, end - query_start_ - 1);
}

std::optional<std::string_view> Url::fragment() const {
  if (fragment_start_ == kNone) return std::nullopt;
  return std::string_view(href_).substr(fragment_start_ + 1);
}

std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
  const auto q = query();
  if (!q) return {};
  return parse_form_urlencoded(*q);
}

Origin Url::origin() const {
  Origin o;
  const std::string_view s = scheme();
  if (s == "blob") {
    // A blob: URL has the origin of the http(s) URL its path holds.
    auto inner = Url::parse(path());
    if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
    return o;
  }
  if (!special_ || s == "file") return o;
  o.opaque = false;
  o.scheme = std::string(s);
  o.host = std::string(host().value_or(""));
  o.port = port_;
  return o;
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
  if (fragment_start_ != kNone) {
    href_.resize(fragment_start_);
    fragment_start_ = kNone;
  }
  if (fragment) {
    fragment_start_ = static_cast<std::uint32_t>(href_.size());
    href_ += '#';
    url_detail::append_encoded(href_, *fragment, EncodeSet::fragment);
  }
}

void Url::set_query(std::optional<std::string_view> query) {
  std::optional<std::string> frag;
  if (auto f = fragment()) frag = std::string(*f);
  const std::size_t cut = query_start_ != kNone ? query_start_ : fragment_start_ != kNone ? fragment_start_ : href_.size();
  href_.resize(cut);
  query_start_ = fragment_start_ = kNone;
  if (query) {
    query_start_ = static_cast<std::uint32_t>(href_.size());
    href_ += '?';
    url_detail::append_encoded(href_, *query, special_ ? EncodeSet::special_query : EncodeSet::query);
  }
  if (frag) {
    fragment_start_ = static_cast<std::uint32_t>(href_.size());
    href_ += '#';
    href_ += *frag;
  }
}

void Url::clear_credentials() {
  if (!has_credentials()) return;
  const std::uint32_t from = scheme_end_ + 3;
  const std::uint32_t delta = host_start_ - from;
  href_.erase(from, delta);
  username_end_ = from;
  host_start_ -= delta;
  host_end_ -= delta;
  path_start_ -= delta;
  if (query_start_ != kNone) query_start_ -= delta;
  if (fragment_start_ != kNone) fragment_start_ -= delta;
}

tl::expected<void, UrlError> Url::set_path(std::string_view new_path) {
  if (opaque_path_) return tl::unexpected(UrlError::opaque_path);
  const std::string rest = href_.substr(path().data() + path().size() - href_.data());
  UrlParser parser(nullptr);
  Url& u = parser.url();
  u = *this;
  u.href_.resize(path_start_ - (dot_prefix_ ? 2 : 0));
  u.dot_prefix_ = false;
  u.query_start_ = u.fragment_start_ = kNone;
  parser.set_path_from(new_path);
  const auto shift = static_cast<std::int64_t>(u.href_.size()) -
                     static_cast<std::int64_t>(href_.size() - rest.size());
  if (query_start_ != kNone) u.query_start_ = static_cast<std::uint32_t>(query_start_ + shift);
  if (fragment_start_ != kNone) u.fragment_start_ = static_cast<std::uint32_t>(fragment_start_ + shift);
  u.href_ += rest;
  *this = std::move(u);
  return {};
}

tl::expected<void, UrlError> Url::set_host(std::string_view new_host) {
  if (opaque_path_) return tl::unexpected(UrlError::opaque_path);
  const bool file_scheme = scheme() == "file";
  std::string host_text;
  url_detail::ParsedHost parsed;
  if (new_host.empty()) {
    if (special_ && !file_scheme) return tl::unexpected(UrlError::invalid_host);
    if (has_credentials() || port_) return tl::unexpected(UrlError::invalid_host);
    parsed.kind = HostKind::empty;
  } else {
    auto r = url_detail::parse_host(new_host, special_, host_text);
    if (!r) return tl::unexpected(r.error());
    parsed = *r;
    if (file_scheme && host_text == "localhost") {
      host_text.clear();
      parsed.kind = HostKind::empty;
    }
  }
  // Rebuild: scheme, "//", userinfo, the new host, port, path, query, fragment.
  std::string out;
  out.reserve(href_.size() + host_text.size() + 4);
  out.append(href_, 0, scheme_end_ + 1);
  out += "//";
  if (host_kind_ != HostKind::none) out.append(href_, scheme_end_ + 3, host_start_ - (scheme_end_ + 3));
  const auto new_username_end = static_cast<std::uint32_t>(
      host_kind_ != HostKind::none ? username_end_ : out.size());
  const auto new_host_start = static_cast<std::uint32_t>(out.size());
  out += host_text;
  const auto new_host_end = static_cast<std::uint32_t>(out.size());
  if (host_kind_ != HostKind::none) out.append(href_, host_end_, path_start_ - host_end_);
  // A host makes the "/." guard before a "//" path unnecessary.
  const auto new_path_start = static_cast<std::uint32_t>(out.size());
  const std::int64_t shift = static_cast<std::int64_t>(new_path_start) - path_start_;
  out.append(href_, path_start_);
  username_end_ = new_username_end;
  host_start_ = new_host_start;
  host_end_ = new_host_end;
  path_start_ = new_path_start;
  if (query_start_ != kNone) query_start_ = static_cast<std::uint32_t>(query_start_ + shift);
  if (fragment_start_ != kNone) fragment_start_ = static_cast<std::uint32_t>(fragment_start_ + shift);
  href_ = std::move(out);
  dot_prefix_ = false;
  host_kind_ = parsed.kind;
  ipv4_ = parsed.ipv4;
  ipv6_ = parsed.ipv6;
  return {};
}

}  // namespace corvane::platform
