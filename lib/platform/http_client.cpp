// HTTP client over libcurl's easy interface, one easy handle per hop, taken from the
// client's idle handles (reset to default options between hops).
//
// Why the options are set the way they are:
// - CURLOPT_PROTOCOLS_STR / REDIR_PROTOCOLS_STR "http,https" on every handle: libcurl
//   otherwise speaks file://, ftp:// and a dozen more.
// - FOLLOWLOCATION stays off: each hop is judged by the client's RedirectPolicy, and a
//   resolver hook must see every new host.
// - A resolver hook's answer is pinned with CURLOPT_RESOLVE so libcurl connects only to
//   those addresses; the OPENSOCKETFUNCTION backstop re-checks every address before the
//   socket is made (literal hosts included).
// - One CURLSH per client shares the connection cache (and TLS sessions) between the
//   easy handles of that client only, so guarded and unguarded clients never share a
//   connection. A reused handle keeps its name cache, where a pinned answer of this
//   client's resolver hook stays until the next pin of the same host replaces it; every
//   hop to a name pins it afresh.
// - The body cap and the read-or-not decision live in the header and write callbacks:
//   returning a short count aborts the transfer with CURLE_WRITE_ERROR, which send()
//   recognises as its own stop and not as a failure.
#include "platform/http_client.hpp"

#include "platform/http_hop.hpp"
#include "platform/runtime/sync.hpp"
#include "platform/url.hpp"

#include <charconv>

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <curl/curl.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace corvane::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kRedirectBodyDiscardBytes = 64 * 1024;
constexpr std::size_t kReadBufferBytes = 64 * 1024;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// RFC 9110 5.5: a field value holds visible characters, space and tab (obs-text
// tolerated); any other control character could split the header.
bool valid_header_value(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

bool valid_header_name(std::string_view n) {
  if (n.empty()) return false;
  return std::all_of(n.begin(), n.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c < 0x7f && c != ':';
  });
}

bool is_redirect_status(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

bool http_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const auto scheme = url.substr(0, colon);
  return iequals(scheme, "http") || iequals(scheme, "https");
}

HttpError make_error(HttpErrorKind kind, std::string url, std::string cause) {
  return HttpError{kind, std::move(url), std::move(cause)};
}

HttpErrorKind kind_of(CURLcode rc) { return http_detail::curl_error_kind(rc); }

std::optional<IpAddress> address_of(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<std::uint8_t, 4> o{};
    std::memcpy(o.data(), &in->sin_addr, 4);
    return IpAddress::v4(o);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<std::uint8_t, 16> o{};
    std::memcpy(o.data(), &in6->sin6_addr, 16);
    return IpAddress::v6(o);
  }
  return std::nullopt;
}

struct UrlParts {
  std::string scheme;
  std::string host;  // IPv6 literals keep their brackets; international names in ASCII
  std::uint16_t port = 0;
  std::string wire_url;  // the URL with its host in ASCII, when the text had another form
};

bool same_origin(const UrlParts& parts, const OriginCredentials& c) {
  const auto lower = [](std::string s) {
    for (auto& ch : s)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return s;
  };
  return lower(parts.scheme) == c.scheme && lower(parts.host) == lower(c.host) && parts.port == c.port;
}

tl::expected<UrlParts, HttpError> split_url(const std::string& url) {
  if (!http_scheme(url)) {
    const auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0) return tl::unexpected(make_error(HttpErrorKind::invalid_url, url, "relative URL without a base"));
    return tl::unexpected(make_error(HttpErrorKind::scheme, url, fmt::format("the scheme '{}' is not allowed", url.substr(0, colon))));
  }
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return tl::unexpected(make_error(HttpErrorKind::build, url, "out of memory"));
  if (const auto rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    return tl::unexpected(make_error(HttpErrorKind::invalid_url, url, curl_url_strerror(rc)));
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr || *host == '\0') {
    curl_free(host);
    return tl::unexpected(make_error(HttpErrorKind::invalid_url, url, "the URL has no host"));
  }
  UrlParts parts;
  parts.host = host;
  curl_free(host);
  if (std::any_of(parts.host.begin(), parts.host.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    // An international name goes on the wire in its ASCII form, the URL parser's: the
    // name the resolver hook is asked, the answer pinned under and the credentials'
    // origin compared with.
    const auto parsed = Url::parse(url);
    const auto ascii = parsed ? parsed->host() : std::nullopt;
    if (!ascii || ascii->empty())
      return tl::unexpected(make_error(HttpErrorKind::invalid_url, url, "the host is not a valid international name"));
    parts.host = std::string(*ascii);
    char* wire = nullptr;
    if (curl_url_set(u.get(), CURLUPART_HOST, parts.host.c_str(), 0) != CURLUE_OK ||
        curl_url_get(u.get(), CURLUPART_URL, &wire, 0) != CURLUE_OK || wire == nullptr) {
      curl_free(wire);
      return tl::unexpected(make_error(HttpErrorKind::invalid_url, url, "the host is not a valid international name"));
    }
    parts.wire_url = wire;
    curl_free(wire);
  }
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme != nullptr) parts.scheme = scheme;
  curl_free(scheme);
  char* port = nullptr;
  if (curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port != nullptr)
    parts.port = static_cast<std::uint16_t>(std::strtoul(port, nullptr, 10));
  curl_free(port);
  return parts;
}

// State of one hop, reached from the libcurl callbacks.
struct Transfer {
  const HttpRequest* request = nullptr;
  const HttpClientConfig* config = nullptr;
  Clock::time_point start;
  HttpResponseHead head;
  bool head_complete = false;
  Clock::time_point head_at;
  enum class Body : std::uint8_t { read, discard, skip } body_mode = Body::read;
  std::string body;
  std::size_t discarded = 0;
  bool full = false;
  bool truncated = false;
  bool stopped_by_us = false;
  std::string refused_address;
  // The body budget, when the request or client has one: the chain's hold, how a client
  // that pauses transfers is told of a late grant (none: this thread waits until
  // `deadline`), the final head's Content-Length, and whether bytes were refused.
  const BodyAllowance* allowance = nullptr;
  std::shared_ptr<BodyBudget::Hold>* hold = nullptr;
  const std::function<void()>* wake = nullptr;
  Clock::time_point deadline;
  std::size_t length_hint = 0;
  bool no_budget = false;
};

// The first draw of a body of unknown length.
constexpr std::size_t kFirstBodyDraw = 64 * 1024;

// `body` with room for `n` bytes, grown to exactly that (the library's own growth may
// double past it).
void grow_capacity(std::string& body, std::size_t n) {
  if (n <= body.capacity()) return;
  std::string next;
  next.reserve(n);
  next.append(body);
  body = std::move(next);
}

// Room in the body for `need` bytes in all, drawn from the budget: false when the bytes
// are not granted (yet: a pausing client is woken once they are; else no_budget is set).
bool draw_body_bytes(Transfer& t, std::size_t need) {
  auto& hold = *t.hold;
  if (need > hold->bytes()) {
    const std::size_t want =
        std::min(hold->most(), std::max({need, 2 * hold->bytes(), kFirstBodyDraw, t.length_hint}));
    if (t.wake != nullptr && *t.wake) {
      if (!hold->grow(want, *t.wake)) return false;
    } else if (!hold->grow_until(want, t.deadline)) {
      t.no_budget = true;
      return false;
    }
  }
  if (need > t.body.capacity())
    grow_capacity(t.body, std::min(hold->bytes(), std::max({need, 2 * t.body.capacity(), t.length_hint})));
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    // A new response (an interim 1xx, or the final one).
    t.head.headers.clear();
    t.head.status = 0;
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int status = 0;
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9' && i < sp + 4; ++i)
        status = status * 10 + (line[i] - '0');
      t.head.status = status;
    }
    return len;
  }
  if (line.empty()) {
    if (t.head.status >= 100 && t.head.status < 200) return len;
    t.head_complete = true;
    t.head_at = Clock::now();
    t.length_hint = static_cast<std::size_t>(declared_content_length(t.head.headers).value_or(0));
    const bool follow_candidate = is_redirect_status(t.head.status) &&
                                  find_header(t.head.headers, "location").has_value() &&
                                  !t.config->redirect.follows_none();
    if (follow_candidate) {
      t.body_mode = Transfer::Body::discard;
    } else if (t.request->read_body_if && !t.request->read_body_if(t.head)) {
      t.body_mode = Transfer::Body::skip;
      t.stopped_by_us = true;
      return 0;  // not a byte of the body is read
    }
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;  // folded or malformed line
  auto value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t.head.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  return len;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (t.body_mode == Transfer::Body::discard) {
    t.discarded += len;
    if (t.discarded > kRedirectBodyDiscardBytes) {
      t.stopped_by_us = true;
      return 0;
    }
    return len;
  }
  if (t.body_mode == Transfer::Body::skip) {
    t.stopped_by_us = true;
    return 0;
  }
  if (t.request->body_sink) {
    if (t.request->body_sink(std::string_view(data, len))) return len;
    t.stopped_by_us = true;
    return 0;
  }
  std::size_t cap = t.request->max_body_bytes;
  if (t.allowance != nullptr) {
    if (!*t.hold) *t.hold = t.allowance->budget->open(t.allowance->key, cap);
    // The budget's largest hold cuts a body as the cap does.
    cap = std::min(cap, (*t.hold)->most());
  }
  if (t.full) {
    t.truncated = true;
    t.stopped_by_us = true;
    return 0;
  }
  const std::size_t room = cap - t.body.size();
  if (t.allowance == nullptr && t.body.empty() && t.length_hint > len) {
    // The declared length at once, so a body of many chunks is not moved as it grows (a
    // declared length that lies costs address space only: untouched pages are not kept).
    t.body.reserve(std::min(t.length_hint, cap));
  }
  if (t.allowance != nullptr && !draw_body_bytes(t, t.body.size() + std::min(len, room))) {
    if (!t.no_budget) return CURL_WRITEFUNC_PAUSE;  // called again with these bytes once granted
    t.stopped_by_us = true;
    return 0;
  }
  if (len <= room) {
    t.body.append(data, len);
    if (t.body.size() == cap) t.full = true;
    return len;
  }
  t.body.append(data, room);
  t.full = true;
  t.truncated = true;
  t.stopped_by_us = true;
  return 0;
}

// Progress callback of a client with a cancellation token or a request with a stop
// token: non-zero ends the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& t = *static_cast<Transfer*>(user);
  return (t.config->cancel && t.config->cancel->is_cancelled()) || t.request->stop.stop_requested() ? 1 : 0;
}

curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.config->address_allowed) {
    const auto ip = address_of(&address->addr);
    if (!ip || !t.config->address_allowed(*ip)) {
      t.refused_address = ip ? ip->to_string() : std::string("an address of an unknown family");
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype, address->protocol);
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void slist_append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next != nullptr) {
    (void)list.release();
    list.reset(next);
  }
}

}  // namespace

std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

std::optional<std::uint64_t> declared_content_length(const HttpHeaders& headers) {
  const auto v = find_header(headers, "content-length");
  if (!v) return std::nullopt;
  std::uint64_t n = 0;
  const char* end = v->data() + v->size();
  const auto [at, ec] = std::from_chars(v->data(), end, n);
  if (ec != std::errc() || at != end) return std::nullopt;
  return n;
}

namespace {

// The continuation bytes a lead byte `c` needs (0: no lead byte), and the allowed range
// of the byte right after it.
std::size_t utf8_continuations(unsigned char c, unsigned char& lo, unsigned char& hi) {
  lo = 0x80;
  hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) return 1;
  if (c >= 0xe0 && c <= 0xef) {
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
    return 2;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
    return 3;
  }
  return 0;
}

// Bytes of `bytes` that open it as well-formed UTF-8: ASCII 32 and then eight bytes at a
// time, other sequences checked as the slow path below checks them.
std::size_t valid_utf8_prefix(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    if (i + 32 <= n) {
      std::uint64_t words[4];
      std::memcpy(words, p + i, 32);
      if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ULL) == 0) {
        i += 32;
        continue;
      }
    }
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    unsigned char lo, hi;
    const std::size_t need = utf8_continuations(c, lo, hi);
    if (need == 0 || i + need >= n) return i;
    for (std::size_t j = 1; j <= need; ++j) {
      const unsigned char b = p[i + j];
      if (b < (j == 1 ? lo : 0x80) || b > (j == 1 ? hi : 0xbf)) return i;
    }
    i += need + 1;
  }
  return n;
}

// The replacing conversion from byte `i` on, appended to `out`.
void append_utf8_lossy(std::string& out, std::string_view bytes, std::size_t i) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  while (i < n) {
    if (const std::size_t valid = valid_utf8_prefix(bytes.substr(i)); valid > 0) {
      out.append(bytes.substr(i, valid));
      i += valid;
      continue;
    }
    unsigned char lo, hi;  // the allowed range of the second byte
    const std::size_t need = utf8_continuations(p[i], lo, hi);
    if (need == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Here the sequence at i is ill-formed or cut off: its maximal subpart [i, i+j)
    // becomes one U+FFFD.
    std::size_t j = 1;
    for (; j <= need && i + j < n; ++j) {
      const unsigned char b = p[i + j];
      const unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xbf;
      if (b < l || b > h) break;
    }
    out += kReplacement;
    i += j;
  }
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  const std::size_t valid = valid_utf8_prefix(bytes);
  if (valid == bytes.size()) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  out.append(bytes.substr(0, valid));
  append_utf8_lossy(out, bytes, valid);
  return out;
}

std::string utf8_lossy(std::string&& bytes) {
  // Well-formed text (nearly every page) is handed on without a copy.
  if (valid_utf8_prefix(bytes) == bytes.size()) return std::move(bytes);
  return utf8_lossy(std::string_view(bytes));
}

std::string decode_text(std::string_view bytes, std::string_view charset) {
  std::string label(charset);
  for (char& c : label)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (label.empty() || label == "utf-8" || label == "utf8" || label == "us-ascii") return utf8_lossy(bytes);
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(label.c_str(), &status);
  if (U_FAILURE(status) || converter == nullptr) return utf8_lossy(bytes);
  const auto length = static_cast<int32_t>(std::min<std::size_t>(bytes.size(), INT32_MAX / 2));
  std::u16string units(static_cast<std::size_t>(length) * 2 + 16, u'\0');
  const int32_t written = ucnv_toUChars(converter, units.data(), static_cast<int32_t>(units.size()), bytes.data(),
                                        length, &status);
  ucnv_close(converter);
  if (U_FAILURE(status)) return utf8_lossy(bytes);
  std::string out;
  icu::UnicodeString(false, units.data(), written).toUTF8String(out);
  return out;
}

std::optional<std::string_view> reason_phrase(int status) {
  // IANA HTTP status code registry, the codes in common use.
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

namespace {
constexpr std::string_view kRefusedAddressCause = "the address ";
}  // namespace

bool HttpError::is_transport() const {
  switch (kind) {
    case HttpErrorKind::connect: return !cause.starts_with(kRefusedAddressCause);
    case HttpErrorKind::timeout:
    case HttpErrorKind::body: return true;
    case HttpErrorKind::other: return cause != kRequestCancelledCause;
    default: return false;
  }
}

std::string HttpError::display() const {
  switch (kind) {
    case HttpErrorKind::build: return fmt::format("could not build the HTTP client: {}", cause);
    case HttpErrorKind::invalid_url: return fmt::format("invalid URL '{}': {}", url, cause);
    case HttpErrorKind::scheme: return fmt::format("URL scheme is not allowed for url ({}): {}", url, cause);
    case HttpErrorKind::resolve: return fmt::format("error resolving the host of url ({}): {}", url, cause);
    case HttpErrorKind::connect: return fmt::format("error trying to connect for url ({}): {}", url, cause);
    case HttpErrorKind::timeout: return fmt::format("operation timed out for url ({})", url);
    case HttpErrorKind::tls: return fmt::format("TLS error for url ({}): {}", url, cause);
    case HttpErrorKind::redirect: return fmt::format("error following redirect for url ({}): {}", url, cause);
    case HttpErrorKind::too_many_redirects: return fmt::format("too many redirects for url ({})", url);
    case HttpErrorKind::body: return fmt::format("error reading the response body for url ({}): {}", url, cause);
    case HttpErrorKind::other: break;
  }
  return fmt::format("error sending request for url ({}): {}", url, cause);
}

RedirectPolicy RedirectPolicy::none() { return RedirectPolicy{}; }

RedirectPolicy RedirectPolicy::limited(std::size_t max_redirects) {
  RedirectPolicy p;
  p.kind_ = Kind::limited;
  p.max_ = max_redirects;
  return p;
}

RedirectPolicy RedirectPolicy::custom(RedirectCallback callback) {
  RedirectPolicy p;
  p.kind_ = Kind::custom;
  p.callback_ = std::move(callback);
  return p;
}

RedirectDecision RedirectPolicy::decide(int status, const std::string& next_url,
                                        const std::vector<std::string>& chain) const {
  switch (kind_) {
    case Kind::none: return RedirectDecision::stop();
    case Kind::limited:
      // The chain holds the URLs requested so far: with max_ hops followed it has max_+1.
      if (chain.size() > max_) return RedirectDecision::fail("too many redirects");
      break;
    case Kind::custom: {
      auto d = callback_ ? callback_(status, next_url, chain) : RedirectDecision::stop();
      if (d.action != RedirectDecision::Action::follow) return d;
      break;
    }
  }
  if (!http_scheme(next_url)) return RedirectDecision::fail(fmt::format("redirect to a URL that is not http or https: {}", next_url));
  return RedirectDecision::follow();
}

struct HttpClient::Impl {
  HttpClientConfig config;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // Easy handles of finished requests, reset and ready for the next request of this
  // client. A new handle makes an internal multi handle with its own socket pair on its
  // first transfer and tears both down again on cleanup: a dozen system calls a request.
  // Each handle keeps its own connections, so a pooled handle is also a kept connection:
  // libcurl does not support one connection cache in a share used by concurrent
  // threads, so the share holds only the TLS sessions.
  static constexpr std::size_t kMaxIdleHandles = 64;
  mutable std::mutex idle_mutex;
  mutable std::vector<CURL*> idle_handles;

  ~Impl() {
    for (CURL* h : idle_handles) curl_easy_cleanup(h);
    if (share != nullptr) curl_share_cleanup(share);
  }

  CURL* take_handle() const {
    if (share != nullptr) {
      std::lock_guard<std::mutex> lock(idle_mutex);
      if (!idle_handles.empty()) {
        CURL* h = idle_handles.back();
        idle_handles.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void give_back(CURL* h) const {
    if (h == nullptr) return;
    if (share != nullptr) {
      curl_easy_reset(h);  // options back to their defaults; connections and caches stay
      std::lock_guard<std::mutex> lock(idle_mutex);
      if (idle_handles.size() < kMaxIdleHandles) {
        idle_handles.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }

  tl::expected<HttpResponse, HttpError> send(const HttpRequest& request) const;
};

tl::expected<HttpClient, HttpError> HttpClient::build(HttpClientConfig config) {
  global_init();
  if (config.user_agent && !valid_header_value(*config.user_agent))
    return tl::unexpected(make_error(HttpErrorKind::build, {}, "the User-Agent value holds a control character"));
  for (const auto& h : config.default_headers)
    if (!valid_header_name(h.name) || !valid_header_value(h.value))
      return tl::unexpected(make_error(HttpErrorKind::build, {}, fmt::format("invalid header '{}'", h.name)));
  if (config.timeout <= std::chrono::milliseconds::zero() || config.connect_timeout <= std::chrono::milliseconds::zero())
    return tl::unexpected(make_error(HttpErrorKind::build, {}, "time-outs must be positive"));
  auto impl = std::make_shared<Impl>();
  impl->config = std::move(config);
  impl->share = curl_share_init();
  if (impl->share == nullptr) return tl::unexpected(make_error(HttpErrorKind::build, {}, "libcurl share could not be created"));
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return HttpClient(std::move(impl));
}

HttpClient HttpClient::default_client() {
  auto built = build(HttpClientConfig{});
  if (built) return *std::move(built);
  // Only a failing curl_share_init gets here; a client without a share still works.
  auto impl = std::make_shared<Impl>();
  return HttpClient(std::move(impl));
}

const HttpClientConfig& HttpClient::config() const { return impl_->config; }

tl::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) const { return impl_->send(request); }

tl::expected<HttpResponse, HttpError> HttpClient::get(std::string url) const {
  HttpRequest r;
  r.url = std::move(url);
  return send(r);
}

tl::expected<HttpResponse, HttpError> HttpClient::head(std::string url) const {
  HttpRequest r;
  r.method = HttpMethod::head;
  r.url = std::move(url);
  return send(r);
}

tl::expected<HttpResponse, HttpError> HttpClient::post(std::string url, std::string body,
                                                      std::string content_type) const {
  HttpRequest r;
  r.method = HttpMethod::post;
  r.url = std::move(url);
  r.body = std::move(body);
  r.headers.push_back({"Content-Type", std::move(content_type)});
  return send(r);
}

namespace http_detail {

struct HopChain::State {
  const HttpClientConfig* config = nullptr;
  const HttpRequest* request = nullptr;
  Clock::time_point start;
  bool no_total = false;
  Clock::time_point deadline;
  std::vector<std::string> chain;
  std::string url;
  // After a 301, 302 or 303 answer to a POST the chain goes on as a GET without body.
  HttpMethod method = HttpMethod::get;
  UrlParts parts;
  // The hop being run: what its callbacks fill and what its options point at.
  Transfer t;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  Slist headers;
  Slist resolve_list;
  // The final body's bytes in the budget, and how a pausing client is woken.
  std::shared_ptr<BodyBudget::Hold> hold;
  std::function<void()> wake;
};

HopChain::HopChain(const HttpClientConfig& config, const HttpRequest& request) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.config = &config;
  s.request = &request;
  s.start = Clock::now();
  const auto timeout = request.timeout.value_or(config.timeout);
  // A time-out of zero means none: only the connect and read time-outs apply.
  s.no_total = timeout == std::chrono::milliseconds::zero();
  s.deadline = s.no_total ? Clock::time_point::max() : s.start + timeout;
  s.url = request.url;
  s.method = request.method;
}
HopChain::~HopChain() = default;
HopChain::HopChain(HopChain&&) noexcept = default;
HopChain& HopChain::operator=(HopChain&&) noexcept = default;

const std::string& HopChain::url() const { return state_->url; }

void HopChain::pause_for_budget(std::function<void()> wake) { state_->wake = std::move(wake); }

tl::expected<HopChain::Target, HttpError> HopChain::next_target() {
  State& s = *state_;
  auto parts = split_url(s.url);
  if (!parts) return tl::unexpected(parts.error());
  s.parts = std::move(*parts);
  s.chain.push_back(s.url);
  const bool hooked = s.config->resolver || s.config->resolver_async;
  return Target{s.parts.host, s.parts.port, hooked && !IpAddress::parse(s.parts.host)};
}

HttpError HopChain::lookup_error(std::string cause) const {
  return make_error(HttpErrorKind::resolve, state_->url, std::move(cause));
}

tl::expected<void, HttpError> HopChain::prepare(void* easy, const std::vector<IpAddress>* pinned, void* share) {
  State& s = *state_;
  const HttpClientConfig& config = *s.config;
  const HttpRequest& request = *s.request;
  const std::string& url = s.url;
  s.resolve_list.reset();
  if (pinned != nullptr) {
    if (pinned->empty()) return tl::unexpected(lookup_error("no address"));
    std::string line = fmt::format("{}:{}:", s.parts.host, s.parts.port);
    for (std::size_t i = 0; i < pinned->size(); ++i) {
      const auto& ip = (*pinned)[i];
      if (i > 0) line += ',';
      line += ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
    }
    slist_append(s.resolve_list, line);
  }

  const auto remaining = s.no_total ? config.connect_timeout
                                    : std::chrono::duration_cast<std::chrono::milliseconds>(s.deadline - Clock::now());
  if (remaining <= std::chrono::milliseconds::zero()) return tl::unexpected(make_error(HttpErrorKind::timeout, url, "time-out"));

  auto* h = static_cast<CURL*>(easy);
  s.t = Transfer{};
  Transfer& t = s.t;
  t.request = &request;
  t.config = &config;
  t.start = s.start;
  t.head.url = url;
  t.allowance = request.body_budget ? &*request.body_budget : config.body_budget ? &*config.body_budget : nullptr;
  t.hold = &s.hold;
  t.wake = &s.wake;
  t.deadline = s.no_total ? Clock::now() + config.timeout : s.deadline;
  s.errbuf.fill('\0');

  s.headers.reset();
  for (const auto& hd : config.default_headers) slist_append(s.headers, hd.name + ": " + hd.value);
  for (const auto& hd : request.headers) {
    if (s.method != HttpMethod::post && request.method == HttpMethod::post && iequals(hd.name, "content-type"))
      continue;
    slist_append(s.headers, hd.name + ": " + hd.value);
  }

  curl_easy_setopt(h, CURLOPT_URL, s.parts.wire_url.empty() ? url.c_str() : s.parts.wire_url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, s.errbuf.data());
  // Reads of up to 64 KiB where a body comes: a page of 30 KB in one read and one write
  // call instead of two. A HEAD keeps libcurl's 16 KiB, which holds any head.
  if (s.method != HttpMethod::head) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kReadBufferBytes));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, s.no_total ? 0L : static_cast<long>(remaining.count()));
  if (request.read_timeout) {
    // Fewer than 1 byte per second for the whole period counts as a stalled transfer.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<std::int64_t>(request.read_timeout->count(), 1)));
  }
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(remaining, config.connect_timeout).count()));
  if (share != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, static_cast<CURLSH*>(share));
  if (config.max_idle_connections) {
    if (*config.max_idle_connections == 0)
      curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    else
      curl_easy_setopt(h, CURLOPT_MAXCONNECTS, static_cast<long>(*config.max_idle_connections));
  }
  if (config.idle_timeout) curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(config.idle_timeout->count()));
  if (config.user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, config.user_agent->c_str());
  if (s.method == HttpMethod::post) slist_append(s.headers, "Expect:");  // no 100-continue round trip
  if (s.headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, s.headers.get());
  if (config.no_proxy) curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (s.resolve_list) curl_easy_setopt(h, CURLOPT_RESOLVE, s.resolve_list.get());
  if (s.method == HttpMethod::head) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (s.method == HttpMethod::post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  }
  const std::optional<OriginCredentials>& credentials = request.credentials ? request.credentials : config.credentials;
  if (credentials && same_origin(s.parts, *credentials)) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, credentials->username.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, credentials->password.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  if ((config.cancel && config.cancel->is_cancelled()) || request.stop.stop_requested())
    return tl::unexpected(make_error(HttpErrorKind::other, url, std::string(kRequestCancelledCause)));
  if (config.cancel || request.stop.stop_possible()) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  } else {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
  }
  return {};
}

std::variant<HopChain::Follow, HopChain::End> HopChain::conclude(void* easy, int code) {
  State& s = *state_;
  const HttpClientConfig& config = *s.config;
  auto* h = static_cast<CURL*>(easy);
  const auto rc = static_cast<CURLcode>(code);
  Transfer& t = s.t;
  const std::string& url = s.url;
  const bool ours = rc == CURLE_WRITE_ERROR && t.stopped_by_us;
  std::string cause = rc == CURLE_ABORTED_BY_CALLBACK ? std::string(kRequestCancelledCause)
                     : s.errbuf[0] != '\0'             ? std::string(s.errbuf.data())
                                                        : std::string(curl_easy_strerror(rc));
  if (rc != CURLE_OK && !ours && !t.head_complete) {
    if (!t.refused_address.empty())
      return End(tl::unexpected(make_error(HttpErrorKind::connect, url,
                                           fmt::format("{}{} is not allowed", kRefusedAddressCause, t.refused_address))));
    return End(tl::unexpected(make_error(kind_of(rc), url, std::move(cause))));
  }

  if (!t.head_complete) t.head_at = Clock::now();  // a head without its blank line
  HttpResponse response;
  response.head = std::move(t.head);
  response.ttfb = t.head_at - s.start;

  if (is_redirect_status(response.head.status) && response.header("location") && !config.redirect.follows_none()) {
    char* next = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
    if (next == nullptr)
      return End(tl::unexpected(make_error(HttpErrorKind::redirect, url, "the redirect target is not a valid URL")));
    std::string next_url(next);
    const auto d = config.redirect.decide(response.head.status, next_url, s.chain);
    if (d.action == RedirectDecision::Action::follow) {
      s.url = std::move(next_url);
      const int st = response.head.status;
      if (s.method == HttpMethod::post && (st == 301 || st == 302 || st == 303)) s.method = HttpMethod::get;
      return Follow{};
    }
    if (d.action == RedirectDecision::Action::fail) {
      const auto kind = d.error == "too many redirects" ? HttpErrorKind::too_many_redirects : HttpErrorKind::redirect;
      return End(tl::unexpected(make_error(kind, url, d.error)));
    }
  }

  response.url_chain = std::move(s.chain);
  if (t.no_budget) {
    response.body_error = make_error(HttpErrorKind::body, response.head.url, "no room for the body was free in time");
    t.body = std::string();
  } else if (rc != CURLE_OK && !ours) {
    response.body_error = make_error(kind_of(rc) == HttpErrorKind::timeout ? HttpErrorKind::timeout : HttpErrorKind::body,
                                     response.head.url, std::move(cause));
    t.body = std::string();
  } else {
    response.body_read = s.method != HttpMethod::head && t.body_mode == Transfer::Body::read;
    response.body_truncated = t.truncated;
    response.body = std::move(t.body);
  }
  // The body's bytes stay counted while the response keeps them.
  if (s.hold) {
    s.hold->settle(response.body.capacity());
    response.body_hold = std::move(s.hold);
  }
  response.total = Clock::now() - s.start;
  return End(std::move(response));
}

}  // namespace http_detail

tl::expected<HttpResponse, HttpError> HttpClient::Impl::send(const HttpRequest& request) const {
  global_init();
  for (const auto& h : request.headers)
    if (!valid_header_name(h.name) || !valid_header_value(h.value))
      return tl::unexpected(make_error(HttpErrorKind::build, request.url, fmt::format("invalid header '{}'", h.name)));

  http_detail::HopChain chain(config, request);
  for (;;) {
    auto target = chain.next_target();
    if (!target) return tl::unexpected(target.error());
    std::optional<std::vector<IpAddress>> pinned;
    if (target->needs_lookup) {
      auto answer = config.resolver ? config.resolver(target->host, target->port)
                                    : wait_for_callback<ResolverAnswer>([&](auto done) {
                                        config.resolver_async(target->host, target->port, std::move(done));
                                      });
      if (!answer) return tl::unexpected(chain.lookup_error(answer.error()));
      pinned = std::move(*answer);
    }
    const auto give_back = [this](CURL* handle) { this->give_back(handle); };
    std::unique_ptr<CURL, decltype(give_back)> easy(take_handle(), give_back);
    if (!easy) return tl::unexpected(make_error(HttpErrorKind::build, chain.url(), "libcurl handle could not be created"));
    if (auto ready = chain.prepare(easy.get(), pinned ? &*pinned : nullptr, share); !ready)
      return tl::unexpected(ready.error());
    const CURLcode rc = curl_easy_perform(easy.get());
    auto step = chain.conclude(easy.get(), static_cast<int>(rc));
    if (auto* end = std::get_if<http_detail::HopChain::End>(&step)) return std::move(*end);
  }
}


namespace http_detail {

HttpErrorKind curl_error_kind(int curl_code) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_OPERATION_TIMEDOUT: return HttpErrorKind::timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return HttpErrorKind::resolve;
    case CURLE_COULDNT_CONNECT: return HttpErrorKind::connect;
    case CURLE_URL_MALFORMAT: return HttpErrorKind::invalid_url;
    case CURLE_UNSUPPORTED_PROTOCOL: return HttpErrorKind::scheme;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return HttpErrorKind::tls;
    default: return HttpErrorKind::other;
  }
}

}  // namespace http_detail

}  // namespace corvane::platform
