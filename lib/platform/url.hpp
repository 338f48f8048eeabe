#pragma once
// URL parsing and serialisation after the WHATWG URL Standard, for special schemes
// (http, https, ws, wss, ftp, file) and any other scheme (mailto:, tel:, data:,
// javascript:, ...). International domain names go through UTS #46 (ICU) to Punycode.
//
// A Url is a plain value that owns its text: `href()` is the normalised serialisation
// and the accessors return views into it, valid until the Url is changed or destroyed.
// Parsing is pure and thread-safe. Tested in tests/platform/url/.
#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace corvane::platform {

enum class UrlError : std::uint8_t {
  too_long,               // input above kMaxUrlInputBytes
  relative_without_base,  // no scheme and no base (or a base with an opaque path)
  invalid_host,           // empty or missing host, forbidden host character
  invalid_ipv4,           // host ends in a number but is no valid IPv4 address
  invalid_ipv6,           // bracketed host that is no valid IPv6 address
  invalid_port,           // non-digit in the port, or a port above 65535
  idna_failure,           // international domain name refused by UTS #46
  opaque_path,            // setter refused: the URL has an opaque path (mailto:x)
};
std::string_view display(UrlError e);  // one fixed English text per case
std::ostream& operator<<(std::ostream& os, UrlError e);  // writes display(e)

// Longest input accepted by Url::parse, before tab/LF/CR removal. Offsets are 32-bit and
// percent-encoding can grow a text ninefold; 4 MiB also holds large inline data: URLs.
inline constexpr std::size_t kMaxUrlInputBytes = 4 * 1024 * 1024;

enum class HostKind : std::uint8_t {
  none,    // no host at all (mailto:x, foo:/path)
  domain,  // special URL with a domain name (lower case ASCII, Punycode)
  ipv4,
  ipv6,
  opaque,  // host of a non-special URL (foo://Host), kept as written, percent-encoded
  empty,   // present but empty (file:///x, foo:///x)
};

using Ipv6Pieces = std::array<std::uint16_t, 8>;  // pieces[0] most significant

// "127.0.0.1"
std::string ipv4_text(std::uint32_t address);
// Compressed lower-case form without brackets ("2001:db8::1"); the longest run of two
// or more zero pieces (the first on a tie) becomes "::". No dotted IPv4 tail.
std::string ipv6_text(const Ipv6Pieces& pieces);

// The origin of a URL: a (scheme, host, port) tuple for http, https, ws, wss and ftp
// (and for blob: URLs whose path is an http or https URL), opaque for everything else. Opaque origins are never
// equal to any origin, themselves included, as an opaque origin is unique to its URL.
struct Origin {
  bool opaque = true;
  std::string scheme;
  std::string host;                  // as serialised in the URL ("[::1]" for IPv6)
  std::optional<std::uint16_t> port;  // absent for the scheme's default port
  std::string serialize() const;      // "https://example.com:8080", or "null"
  friend bool operator==(const Origin& a, const Origin& b) {
    return !a.opaque && !b.opaque && a.scheme == b.scheme && a.host == b.host && a.port == b.port;
  }
};

// Default port of a special scheme: 80 http/ws, 443 https/wss, 21 ftp; none otherwise.
std::optional<std::uint16_t> default_port(std::string_view scheme);
// http, https, ws, wss, ftp, file.
bool is_special_scheme(std::string_view scheme);

class Url {
 public:
  // Parses `input` on its own, or as a reference against `base` when given: leading and
  // trailing C0 controls and spaces are stripped, tab/LF/CR removed, `\` read as `/` in
  // special URLs, dot segments (also %2e) resolved. Invalid UTF-8 becomes U+FFFD.
  static tl::expected<Url, UrlError> parse(std::string_view input, const Url* base = nullptr);
  // Resolves `ref` against this URL (same as parse(ref, this)).
  tl::expected<Url, UrlError> join(std::string_view ref) const;

  // The serialisation: scheme and host lower case, default port dropped, empty path of
  // a special URL written "/", percent-encoding by the standard's sets ("^" stays as is
  // in paths), an empty "?" or "#" kept.
  const std::string& href() const { return href_; }

  std::string_view scheme() const;  // lower case, without ":"
  bool is_special() const { return special_; }
  std::string_view username() const;  // percent-encoded; empty when none
  std::string_view password() const;  // percent-encoded; empty when none
  bool has_credentials() const;

  // Host as serialised: domain, dotted IPv4, "[v6]", opaque text or "" (HostKind::empty).
  // Absent exactly when host_kind() is HostKind::none.
  std::optional<std::string_view> host() const;
  HostKind host_kind() const { return host_kind_; }
  std::optional<std::uint32_t> ipv4() const;  // when host_kind() == ipv4
  std::optional<Ipv6Pieces> ipv6() const;     // when host_kind() == ipv6

  // The port kept in the serialisation: absent when none was written or it equals the
  // scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // The port as this input wrote it, a default one included ("https://a:443" gives 443);
  // a port taken over from the base is reported as the base's port().
  std::optional<std::uint16_t> written_port() const { return written_port_; }
  // port(), else the scheme's default port; absent for a scheme without default.
  std::optional<std::uint16_t> port_or_default() const;

  // Serialised path: "/a/b%20c" for a hierarchical path (possibly empty for non-special
  // URLs), or the opaque text of mailto:, tel:, data:, javascript: URLs.
  std::string_view path() const;
  bool has_opaque_path() const { return opaque_path_; }
  // The path list, percent-encoded: "/a//b/" gives {"a", "", "b", ""}; "/" gives {""};
  // empty for an opaque path or an empty path.
  std::vector<std::string_view> path_segments() const;
  // path_segments().back() without the list; none when that list is empty.
  std::optional<std::string_view> last_path_segment() const;

  // Without the leading "?" / "#"; an empty "?" gives "", no "?" gives nullopt.
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;
  // The query decoded as application/x-www-form-urlencoded pairs, in order, repeats
  // kept; empty when there is no query.
  std::vector<std::pair<std::string, std::string>> query_pairs() const;

  Origin origin() const;

  // Setters. Each re-encodes its text with the component's percent-encode set and keeps
  // the rest of the URL as it is.
  // Replaces the host, parsed as in a URL of this scheme (domain/IP for special URLs,
  // opaque otherwise). Fails for an opaque path, or an empty host on a special URL
  // other than file:, or a host the parser refuses; the URL is then unchanged.
  tl::expected<void, UrlError> set_host(std::string_view host);
  // Replaces the path ("/robots.txt"); dot segments are resolved and a missing leading
  // "/" is added. Fails with opaque_path for a URL with an opaque path.
  tl::expected<void, UrlError> set_path(std::string_view path);
  // Sets the query (text without "?"; "" keeps an empty "?") or removes it (nullopt).
  void set_query(std::optional<std::string_view> query);
  // Sets the fragment (text without "#") or removes it (nullopt).
  void set_fragment(std::optional<std::string_view> fragment);
  // Removes user name and password.
  void clear_credentials();

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend class UrlParser;
  Url() = default;  // only the parser makes URLs: a Url always holds a parsed address

  std::string href_;
  // Offsets into href_. scheme_end_ is the ':'; without a host the authority fields all
  // equal scheme_end_ + 1. query_start_ / fragment_start_ point at '?' / '#', or npos.
  std::uint32_t scheme_end_ = 0;
  std::uint32_t username_end_ = 0;
  std::uint32_t host_start_ = 0;
  std::uint32_t host_end_ = 0;
  std::uint32_t path_start_ = 0;
  std::uint32_t query_start_ = kNone;
  std::uint32_t fragment_start_ = kNone;
  std::optional<std::uint16_t> port_;
  std::optional<std::uint16_t> written_port_;
  HostKind host_kind_ = HostKind::none;
  bool special_ = false;
  bool opaque_path_ = false;
  bool dot_prefix_ = false;  // "/." written before a path starting with "//" and no host
  std::uint32_t ipv4_ = 0;
  Ipv6Pieces ipv6_{};

  static constexpr std::uint32_t kNone = 0xffffffffu;
};

// Writes href(), so that test failures show the address.
std::ostream& operator<<(std::ostream& os, const Url& url);

// Decodes %XX escapes into bytes; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// application/x-www-form-urlencoded parsing: split at "&", empty pieces skipped, name and
// value split at the first "=", "+" read as space, then percent-decoded; invalid UTF-8
// in the result becomes U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text);

}  // namespace corvane::platform
