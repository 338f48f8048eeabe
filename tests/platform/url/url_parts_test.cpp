// Components, hosts, origins, setters and form decoding.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/url.hpp"

namespace corvane::platform {
namespace {

Url must_parse(std::string_view text) {
  auto u = Url::parse(text);
  EXPECT_TRUE(u.has_value()) << text;
  return u.has_value() ? *u : *Url::parse("invalid:");
}

constexpr const char* kNull = nullptr;  // absent optional text in the tables below

std::optional<std::string_view> opt(const char* s) {
  return s == nullptr ? std::nullopt : std::optional<std::string_view>(s);
}

TEST(UrlParts, Components) {
  struct Case {
    const char* name;
    const char* input;
    const char* scheme;
    const char* username;
    const char* password;
    const char* host;
    HostKind kind;
    std::optional<std::uint16_t> port, written_port, port_or_default;
    const char* path;
    const char* query;
    const char* fragment;
  };
  const Case cases[] = {
      {"std_full", "HTTPS://u%20s:p%40@Example.COM:8443/a/b?x=1#f", "https", "u%20s", "p%40",
       "example.com", HostKind::domain, 8443, 8443, 8443, "/a/b", "x=1", "f"},
      {"std_default_port_written", "https://a.b:443", "https", "", "", "a.b", HostKind::domain,
       std::nullopt, 443, 443, "/", kNull, kNull},
      {"std_empty_query_fragment", "http://h/?#", "http", "", "", "h", HostKind::domain,
       std::nullopt, std::nullopt, 80, "/", "", ""},
      {"std_ipv4", "http://0x7f.1:81/", "http", "", "", "127.0.0.1", HostKind::ipv4, 81, 81, 81,
       "/", kNull, kNull},
      {"std_ipv6", "http://[::1]/", "http", "", "", "[::1]", HostKind::ipv6, std::nullopt,
       std::nullopt, 80, "/", kNull, kNull},
      {"std_opaque_host", "foo://Host:7/p", "foo", "", "", "Host", HostKind::opaque, 7, 7, 7, "/p",
       kNull, kNull},
      {"std_non_special_no_default", "foo://h/", "foo", "", "", "h", HostKind::opaque,
       std::nullopt, std::nullopt, std::nullopt, "/", kNull, kNull},
      {"std_empty_host_file", "file:///x", "file", "", "", "", HostKind::empty, std::nullopt,
       std::nullopt, std::nullopt, "/x", kNull, kNull},
      {"std_empty_host_non_special", "foo:///x", "foo", "", "", "", HostKind::empty, std::nullopt,
       std::nullopt, std::nullopt, "/x", kNull, kNull},
      {"std_no_host_mailto", "mailto:a@b.c?subject=x", "mailto", "", "", kNull, HostKind::none,
       std::nullopt, std::nullopt, std::nullopt, "a@b.c", "subject=x", kNull},
      {"std_no_host_path", "foo:/.//x", "foo", "", "", kNull, HostKind::none, std::nullopt,
       std::nullopt, std::nullopt, "//x", kNull, kNull},
      {"std_data", "data:text/plain,hi#x", "data", "", "", kNull, HostKind::none, std::nullopt,
       std::nullopt, std::nullopt, "text/plain,hi", kNull, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Url u = must_parse(c.input);
    EXPECT_EQ(u.scheme(), c.scheme);
    EXPECT_EQ(u.username(), c.username);
    EXPECT_EQ(u.password(), c.password);
    EXPECT_EQ(u.has_credentials(), *c.username != '\0' || *c.password != '\0');
    EXPECT_EQ(u.host(), opt(c.host));
    EXPECT_EQ(u.host_kind(), c.kind);
    EXPECT_EQ(u.port(), c.port);
    EXPECT_EQ(u.written_port(), c.written_port);
    EXPECT_EQ(u.port_or_default(), c.port_or_default);
    EXPECT_EQ(u.path(), c.path);
    EXPECT_EQ(u.query(), opt(c.query));
    EXPECT_EQ(u.fragment(), opt(c.fragment));
  }
}

TEST(UrlParts, WrittenPortThroughJoin) {
  const Url base = must_parse("http://a:8080/x");
  auto same_authority = base.join("y");
  ASSERT_TRUE(same_authority);
  EXPECT_EQ(same_authority->written_port(), 8080);
  auto other = base.join("//b:80/z");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->href(), "http://b/z");
  EXPECT_EQ(other->port(), std::nullopt);
  EXPECT_EQ(other->written_port(), 80);
}

TEST(UrlParts, PathSegments) {
  struct Case {
    const char* name;
    const char* input;
    std::vector<std::string_view> segments;
  };
  const Case cases[] = {
      {"std_root", "https://a", {""}},
      {"std_empty_segments_kept", "https://a/x//y/", {"x", "", "y", ""}},
      {"std_encoded", "https://a/a%20b/c", {"a%20b", "c"}},
      {"std_opaque_has_none", "mailto:x@y", {}},
      {"std_empty_non_special", "foo://h", {}},
      {"std_guarded_path", "foo:/.//x", {"", "x"}},
      {"file_name_before_query", "https://a/d/Report.PDF?v=2#p", {"d", "Report.PDF"}},
      {"double_slash_last", "https://a/d//", {"d", "", ""}},
      {"non_special_path", "foo:/a/b.tar.gz", {"a", "b.tar.gz"}},
      {"dot_segments_resolved", "https://a/x/./y/../z.html", {"x", "z.html"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Url u = must_parse(c.input);
    EXPECT_EQ(u.path_segments(), c.segments);
    // The last segment alone, read without the list.
    const std::optional<std::string_view> last =
        c.segments.empty() ? std::nullopt : std::optional<std::string_view>(c.segments.back());
    EXPECT_EQ(u.last_path_segment(), last);
  }
}

TEST(UrlHost, Ipv4NumberForms) {
  struct Case {
    const char* name;
    const char* input;
    const char* host;
    std::uint32_t value;
  };
  const Case cases[] = {
      {"std_hex_two_parts", "http://0x7f.1/", "127.0.0.1", 0x7f000001},
      {"std_one_number", "http://2130706433/", "127.0.0.1", 0x7f000001},
      {"std_two_parts", "http://127.1/", "127.0.0.1", 0x7f000001},
      {"std_octal", "http://0177.0.0.1/", "127.0.0.1", 0x7f000001},
      {"std_hex_whole", "http://0X7F000001/", "127.0.0.1", 0x7f000001},
      {"std_trailing_dot", "http://127.0.0.1./", "127.0.0.1", 0x7f000001},
      {"std_bare_0x", "http://0x/", "0.0.0.0", 0},
      {"std_three_parts", "http://1.2.3/", "1.2.0.3", 0x01020003},
      {"std_max", "http://4294967295/", "255.255.255.255", 0xffffffff},
      {"std_full_width_digits", "http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.1/", "127.0.0.1",
       0x7f000001},
      {"std_encoded_digits", "http://%31%32%37.0.0.1/", "127.0.0.1", 0x7f000001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Url u = must_parse(c.input);
    EXPECT_EQ(u.host_kind(), HostKind::ipv4);
    EXPECT_EQ(u.host(), c.host);
    EXPECT_EQ(u.ipv4(), c.value);
    EXPECT_EQ(u.ipv6(), std::nullopt);
  }
  // Not numbers: a domain whose last label merely starts with digits, and any host of a
  // non-special URL.
  EXPECT_EQ(must_parse("http://1.2.3.4a/").host_kind(), HostKind::domain);
  EXPECT_EQ(must_parse("http://0x7g/").host_kind(), HostKind::domain);
  EXPECT_EQ(must_parse("foo://127.1/").host(), "127.1");
  EXPECT_EQ(ipv4_text(0xc0a80001), "192.168.0.1");
}

TEST(UrlHost, Ipv6Compression) {
  struct Case {
    const char* name;
    const char* input;
    const char* host;
    Ipv6Pieces pieces;
  };
  const Case cases[] = {
      {"std_longest_run", "http://[2001:DB8:0:0:0:0:0:1]/", "[2001:db8::1]", {0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}},
      {"std_all_zero", "http://[0:0:0:0:0:0:0:0]/", "[::]", {}},
      {"std_loopback", "http://[::1]/", "[::1]", {0, 0, 0, 0, 0, 0, 0, 1}},
      {"std_later_longer_run", "http://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]", {1, 0, 0, 2, 0, 0, 0, 3}},
      {"std_tie_takes_first", "http://[1:0:0:2:0:0:3:4]/", "[1::2:0:0:3:4]", {1, 0, 0, 2, 0, 0, 3, 4}},
      {"std_single_zero_not_compressed", "http://[0:1:0:1:0:1:0:1]/", "[0:1:0:1:0:1:0:1]", {0, 1, 0, 1, 0, 1, 0, 1}},
      {"std_trailing_run", "http://[1::]/", "[1::]", {1, 0, 0, 0, 0, 0, 0, 0}},
      {"std_leading_zeros_dropped", "http://[0001:00ab::]/", "[1:ab::]", {1, 0xab, 0, 0, 0, 0, 0, 0}},
      {"std_v4_mapped", "http://[::ffff:127.0.0.1]/", "[::ffff:7f00:1]", {0, 0, 0, 0, 0, 0xffff, 0x7f00, 1}},
      {"std_v4_tail_full", "http://[1:2:3:4:5:6:1.2.3.4]/", "[1:2:3:4:5:6:102:304]", {1, 2, 3, 4, 5, 6, 0x102, 0x304}},
      {"std_non_special", "foo://[::A]:1/", "[::a]", {0, 0, 0, 0, 0, 0, 0, 0xa}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Url u = must_parse(c.input);
    EXPECT_EQ(u.host_kind(), HostKind::ipv6);
    EXPECT_EQ(u.host(), c.host);
    EXPECT_EQ(u.ipv6(), c.pieces);
  }
}

TEST(UrlHost, InternationalNames) {
  struct Case {
    const char* name;
    const char* input;
    const char* host;
  };
  const Case cases[] = {
      {"std_umlaut", "http://b\xC3\xBC" "cher.de/", "xn--bcher-kva.de"},
      {"std_upper_case_umlaut", "http://B\xC3\x9C" "CHER.DE/", "xn--bcher-kva.de"},
      {"std_full_width_dot", "http://b\xC3\xBC" "cher\xEF\xBC\x8E" "de/", "xn--bcher-kva.de"},
      {"std_ideographic_dot", "http://b\xC3\xBC" "cher\xE3\x80\x82" "de/", "xn--bcher-kva.de"},
      {"std_full_width_letters", "http://\xEF\xBC\xA5\xEF\xBD\x98.com/", "ex.com"},
      {"std_percent_encoded_utf8", "http://b%C3%BCcher.de/", "xn--bcher-kva.de"},
      {"std_punycode_kept", "http://XN--BCHER-KVA.de/", "xn--bcher-kva.de"},
      {"std_nontransitional_sharp_s", "http://fa\xC3\x9F.de/", "xn--fa-hia.de"},
      {"std_hyphens_not_checked", "http://-a-.com/", "-a-.com"},
      {"std_long_label_allowed", "http://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.com/",
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.com"},
      {"std_underscore_allowed", "http://a_b.example/", "a_b.example"},
      {"std_trailing_dot_kept", "http://example.com./", "example.com."},
      {"std_file_host_idna", "file://b\xC3\xBC" "cher.de/x", "xn--bcher-kva.de"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Url u = must_parse(c.input);
    EXPECT_EQ(u.host(), c.host);
    EXPECT_EQ(u.host_kind(), HostKind::domain);
  }
  // Non-special hosts are opaque: no IDNA, percent-encoded.
  EXPECT_EQ(must_parse("foo://b\xC3\xBC" "cher.de/").host(), "b%C3%BCcher.de");
}

TEST(UrlOrigin, TupleAndOpaque) {
  const Url page = must_parse("https://Example.com:443/a");
  const Origin o = page.origin();
  EXPECT_FALSE(o.opaque);
  EXPECT_EQ(o.serialize(), "https://example.com");
  EXPECT_EQ(o, must_parse("https://example.com/other?q").origin());
  EXPECT_NE(o, must_parse("https://example.com:8443/").origin());
  EXPECT_NE(o, must_parse("http://example.com/").origin());
  EXPECT_NE(o, must_parse("https://www.example.com/").origin());
  EXPECT_EQ(must_parse("http://h:8080/").origin().serialize(), "http://h:8080");
  EXPECT_EQ(must_parse("http://[::1]/").origin().serialize(), "http://[::1]");
  EXPECT_EQ(must_parse("blob:https://a.com/uuid").origin().serialize(), "https://a.com");
  for (const char* opaque : {"data:text/plain,x", "file:///x", "mailto:a@b", "foo://h/", "blob:data:x"}) {
    SCOPED_TRACE(opaque);
    const Origin op = must_parse(opaque).origin();
    EXPECT_TRUE(op.opaque);
    EXPECT_EQ(op.serialize(), "null");
    EXPECT_NE(op, op);  // an opaque origin is never the same as another
  }
}

TEST(UrlSetters, FragmentAndQuery) {
  Url u = must_parse("https://a/b?q#f");
  u.set_fragment(std::nullopt);
  EXPECT_EQ(u.href(), "https://a/b?q");
  EXPECT_EQ(u.fragment(), std::nullopt);
  u.set_fragment("");
  EXPECT_EQ(u.href(), "https://a/b?q#");
  u.set_fragment("x y");
  EXPECT_EQ(u.href(), "https://a/b?q#x%20y");
  u.set_query(std::nullopt);
  EXPECT_EQ(u.href(), "https://a/b#x%20y");
  EXPECT_EQ(u.query(), std::nullopt);
  u.set_query("a b'");
  EXPECT_EQ(u.href(), "https://a/b?a%20b%27#x%20y");
  EXPECT_EQ(u.query(), "a%20b%27");
  EXPECT_EQ(u.fragment(), "x%20y");
  u.set_query("");
  EXPECT_EQ(u.href(), "https://a/b?#x%20y");
  EXPECT_EQ(u.path(), "/b");
}

TEST(UrlSetters, RobotsLocation) {
  Url u = must_parse("https://user:pw@Example.com:8080/x/y?q=1#frag");
  ASSERT_TRUE(u.set_path("/robots.txt"));
  u.set_query(std::nullopt);
  u.set_fragment(std::nullopt);
  u.clear_credentials();
  EXPECT_EQ(u.href(), "https://example.com:8080/robots.txt");
  EXPECT_EQ(u.host(), "example.com");
  EXPECT_EQ(u.port(), 8080);
  EXPECT_EQ(u.username(), "");
  EXPECT_FALSE(u.has_credentials());
  EXPECT_EQ(u, must_parse(u.href()));
}

TEST(UrlSetters, Path) {
  struct Case {
    const char* name;
    const char* input;
    const char* path;
    const char* href;
  };
  const Case cases[] = {
      {"ours_trailing_slash_removed", "https://a/b/c/?q#f", "/b/c", "https://a/b/c?q#f"},
      {"std_leading_slash_added", "https://a/x", "y z", "https://a/y%20z"},
      {"std_dot_segments", "https://a/x", "/p/../q/./r", "https://a/q/r"},
      {"std_question_mark_encoded", "https://a/x?q", "/a?b#c", "https://a/a%3Fb%23c?q"},
      {"std_empty_special_is_slash", "https://a/x", "", "https://a/"},
      {"std_non_special", "foo://h/x#f", "/y", "foo://h/y#f"},
      {"std_non_special_empty", "foo://h/x", "", "foo://h"},
      {"std_guard_added", "foo:/x", "//y", "foo:/.//y"},
      {"std_guard_removed", "foo:/.//x?q", "/y", "foo:/y?q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Url u = must_parse(c.input);
    ASSERT_TRUE(u.set_path(c.path));
    EXPECT_EQ(u.href(), c.href);
    EXPECT_EQ(u, must_parse(u.href()));
    const Url reparsed = must_parse(u.href());
    EXPECT_EQ(u.path(), reparsed.path());
    EXPECT_EQ(u.query(), reparsed.query());
    EXPECT_EQ(u.fragment(), reparsed.fragment());
  }
  Url mail = must_parse("mailto:a@b");
  auto refused = mail.set_path("/x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), UrlError::opaque_path);
  EXPECT_EQ(mail.href(), "mailto:a@b");
}

TEST(UrlSetters, Host) {
  struct Case {
    const char* name;
    const char* input;
    const char* host;
    const char* href;
    HostKind kind;
  };
  const Case cases[] = {
      {"ours_lower_cased_opaque_host", "foo://EXAMPLE.com/X?Q#F", "example.com", "foo://example.com/X?Q#F", HostKind::opaque},
      {"std_special_host_parsed", "https://u@a:81/p?q", "B\xC3\x9C" "CHER.de", "https://u@xn--bcher-kva.de:81/p?q", HostKind::domain},
      {"std_ipv4_host", "http://a/", "0x7f.1", "http://127.0.0.1/", HostKind::ipv4},
      {"std_ipv6_host", "http://a/", "[0::1]", "http://[::1]/", HostKind::ipv6},
      {"std_host_added_to_path_url", "foo:/.//x", "h", "foo://h//x", HostKind::opaque},
      {"std_file_localhost", "file://h/x", "localhost", "file:///x", HostKind::empty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Url u = must_parse(c.input);
    ASSERT_TRUE(u.set_host(c.host));
    EXPECT_EQ(u.href(), c.href);
    EXPECT_EQ(u.host_kind(), c.kind);
    const Url reparsed = must_parse(u.href());
    EXPECT_EQ(u.host(), reparsed.host());
    EXPECT_EQ(u.path(), reparsed.path());
    EXPECT_EQ(u.query(), reparsed.query());
    EXPECT_EQ(u.username(), reparsed.username());
    EXPECT_EQ(u.port(), reparsed.port());
  }
  struct Bad {
    const char* name;
    const char* input;
    const char* host;
    UrlError error;
  };
  const Bad bad[] = {
      {"std_empty_special", "https://a/", "", UrlError::invalid_host},
      {"std_space", "https://a/", "a b", UrlError::invalid_host},
      {"std_port_in_host", "https://a/", "b:80", UrlError::invalid_host},
      {"std_bad_ipv4", "https://a/", "1.2.3.256", UrlError::invalid_ipv4},
      {"std_opaque_path", "mailto:x", "h", UrlError::opaque_path},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    Url u = must_parse(c.input);
    auto r = u.set_host(c.host);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(u.href(), c.input);
  }
}

TEST(UrlForm, QueryPairs) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const Url u = must_parse("https://a/?a=1&b=x+y&c=%41%zz&&d&e=&=f&a=2&g=h=i&%C3%BC=%FF");
  const Pairs expected = {{"a", "1"}, {"b", "x y"}, {"c", "A%zz"}, {"d", ""},      {"e", ""},
                          {"", "f"},  {"a", "2"},   {"g", "h=i"},  {"\xC3\xBC", "\xEF\xBF\xBD"}};
  EXPECT_EQ(u.query_pairs(), expected);
  EXPECT_TRUE(must_parse("https://a/").query_pairs().empty());
  EXPECT_TRUE(must_parse("https://a/?").query_pairs().empty());
  // "+" in the raw text is a space; an encoded plus stays a plus.
  EXPECT_EQ(parse_form_urlencoded("q=a%2Bb+c"), (Pairs{{"q", "a+b c"}}));
}

TEST(UrlForm, PercentDecode) {
  EXPECT_EQ(percent_decode("%41%4a%4A"), "AJJ");
  EXPECT_EQ(percent_decode("%zz%4%"), "%zz%4%");
  EXPECT_EQ(percent_decode("a+b%20c"), "a+b c");
  EXPECT_EQ(percent_decode("%00"), std::string(1, '\0'));
}

}  // namespace
}  // namespace corvane::platform
