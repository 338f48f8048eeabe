// Parsing and serialisation. Case names say whose rule a case checks: std_ for the
// WHATWG URL Standard, ours_ for a choice of this code base.
#include <optional>
#include <random>
#include <vector>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/url.hpp"

namespace corvane::platform {
namespace {

// One row of the tables that must parse: `href` is the exact serialisation expected for `input`,
// resolved against `base` where one is given.
struct HrefCase {
  const char* name;
  const char* input;
  const char* base;  // nullptr: parsed on its own
  const char* href;
};

// The accessors cover the whole serialisation: put back together they give href().
std::string rebuilt(const Url& u) {
  std::string out(u.scheme());
  out += ':';
  if (u.host()) {
    out += "//";
    out += u.username();
    if (!u.password().empty()) {
      out += ':';
      out += u.password();
    }
    if (u.has_credentials()) out += '@';
    out += *u.host();
    if (u.port()) out += ":" + std::to_string(*u.port());
  } else if (!u.has_opaque_path() && u.path().substr(0, 2) == "//") {
    // Without a host, a path that starts with two slashes would read back as a host. `foo:/..//a`
    // has the path `//a`, and writing it as `foo:/.//a` keeps the `a` in the path. The guard
    // belongs to the serialisation and is not part of `path()`.
    out += "/.";
  }
  out += u.path();
  if (u.query()) {
    out += '?';
    out += *u.query();
  }
  if (u.fragment()) {
    out += '#';
    out += *u.fragment();
  }
  return out;
}

// Runs a table through three checks: the expected serialisation, the same text rebuilt from the
// accessors, and a second parse that must change nothing. A failed ASSERT leaves this function
// only, so the remaining rows are skipped while the calling test goes on after the call.
void check_hrefs(const HrefCase* begin, const HrefCase* end) {
  for (const HrefCase* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->name);
    // Holds the parsed base for the length of one row, because `Url::parse` takes the base by
    // pointer and a null pointer means there is none.
    std::optional<Url> base;
    if (c->base != nullptr) {
      auto b = Url::parse(c->base);
      ASSERT_TRUE(b.has_value()) << c->base;
      base = *b;
    }
    auto u = Url::parse(c->input, base ? &*base : nullptr);
    ASSERT_TRUE(u.has_value()) << c->input << " failed: " << display(u.error());
    EXPECT_EQ(u->href(), c->href) << c->input;
    EXPECT_EQ(rebuilt(*u), u->href());
    // The serialisation reads back as itself.
    auto again = Url::parse(u->href());
    // Parsed without a base, even for rows that had one: the result of a join must be an absolute
    // URL that stands on its own.
    ASSERT_TRUE(again.has_value()) << u->href();
    EXPECT_EQ(again->href(), u->href());
  }
}

// Schemes such as http, https, ws and ftp share rules that other schemes do not have: a default
// port that is dropped, an empty path that becomes a slash, backslashes read as slashes, and a
// forgiving count of slashes before the host.
TEST(UrlParse, SpecialSchemes) {
  // In `std_last_at_sign_ends_userinfo` the host begins after the last at sign. The part before
  // it, `a@b:c@d`, splits at its first colon into the username `a@b` and the password `c@d`, and
  // the at signs left in them become %40. In `std_mixed_encoded_dots` both `.%2e` and `%2e.` count
  // as two dots, so they remove `c` and then `b`, which leaves `/x`.
  const HrefCase cases[] = {
      {"std_scheme_and_host_lower_case", "HTTP://EXAMPLE.COM", nullptr, "http://example.com/"},
      {"std_empty_path_is_slash", "https://example.com", nullptr, "https://example.com/"},
      {"std_default_https_port_dropped", "https://example.com:443/a", nullptr, "https://example.com/a"},
      {"std_default_http_port_dropped", "http://example.com:80", nullptr, "http://example.com/"},
      {"std_default_port_with_zeros", "http://example.com:0080/", nullptr, "http://example.com/"},
      {"std_ws_and_ftp_defaults", "ws://h:80/x", nullptr, "ws://h/x"},
      {"std_ftp_default", "ftp://h:21/", nullptr, "ftp://h/"},
      {"std_other_port_kept", "http://example.com:8080/a", nullptr, "http://example.com:8080/a"},
      {"std_https_port_80_kept", "https://example.com:80/", nullptr, "https://example.com:80/"},
      {"std_empty_port", "http://example.com:/x", nullptr, "http://example.com/x"},
      {"std_outer_space_and_c0_stripped", " \t\x01http://a/b\x1f \n", nullptr, "http://a/b"},
      {"std_tab_lf_cr_removed", "ht\ttp://a/\nb\rc", nullptr, "http://a/bc"},
      {"std_backslash_is_slash", "http:\\\\a\\b\\c", nullptr, "http://a/b/c"},
      {"std_missing_slashes", "http:a/b", nullptr, "http://a/b"},
      {"std_extra_slashes", "http:///a/b", nullptr, "http://a/b"},
      {"std_empty_query_kept", "http://a/b?", nullptr, "http://a/b?"},
      {"std_empty_fragment_kept", "http://a/b#", nullptr, "http://a/b#"},
      {"std_empty_query_and_fragment", "http://a/b?#", nullptr, "http://a/b?#"},
      {"std_escapes_kept_as_written", "http://a/%7e/%zz/%", nullptr, "http://a/%7e/%zz/%"},
      {"std_dot_segments", "http://a/b/../c/./d", nullptr, "http://a/c/d"},
      {"std_encoded_dot_segments", "http://a/b/%2e%2E/c/%2e/d", nullptr, "http://a/c/d"},
      {"std_mixed_encoded_dots", "http://a/b/c/.%2e/%2e./x", nullptr, "http://a/x"},
      {"std_dot_dot_above_root", "http://a/../../x", nullptr, "http://a/x"},
      {"std_trailing_dot_dot", "http://a/b/c/..", nullptr, "http://a/b/"},
      {"std_trailing_dot", "http://a/b/.", nullptr, "http://a/b/"},
      {"std_dots_in_names_kept", "http://a/.b/c./..d", nullptr, "http://a/.b/c./..d"},
      {"std_userinfo", "https://user:pass@h/", nullptr, "https://user:pass@h/"},
      {"std_empty_password_dropped", "https://user:@h/", nullptr, "https://user@h/"},
      {"std_empty_username_kept_with_password", "https://:pass@h/", nullptr, "https://:pass@h/"},
      {"std_empty_credentials_dropped", "https://:@h/", nullptr, "https://h/"},
      {"std_last_at_sign_ends_userinfo", "https://a@b:c@d@h/", nullptr, "https://a%40b:c%40d@h/"},
      {"std_query_only_after_host", "http://a?x=1", nullptr, "http://a/?x=1"},
      {"std_fragment_only_after_host", "http://a#top", nullptr, "http://a/#top"},
      {"std_question_mark_in_fragment", "http://a/#b?c#d", nullptr, "http://a/#b?c#d"},
  };
  check_hrefs(std::begin(cases), std::end(cases));
}

// Which characters get escaped depends on the part of the URL they stand in, so the same
// characters are tried in several parts.
TEST(UrlParse, PercentEncodeSets) {
  // The single quote becomes %27 in the query of an https URL but stays in that of `foo:`, and
  // braces are escaped in a path but not in a query. Bytes that are not valid UTF-8 turn into the
  // replacement character first and are then escaped, so \xFF gives %EF%BF%BD.
  const HrefCase cases[] = {
      {"std_path_set", "https://a/ \"<>`{}#", nullptr, "https://a/%20%22%3C%3E%60%7B%7D#"},
      {"ours_caret_stays_in_path", "https://a/x^y|z", nullptr, "https://a/x^y|z"},
      {"std_path_non_ascii", "https://a/\xC3\xA9t\xC3\xA9", nullptr, "https://a/%C3%A9t%C3%A9"},
      {"std_path_question_mark_starts_query", "https://a/p?q?r", nullptr, "https://a/p?q?r"},
      {"std_special_query_set", "https://a/?x=' \"<>`{}^|", nullptr, "https://a/?x=%27%20%22%3C%3E`{}^|"},
      {"std_query_set_non_special", "foo://h/?x=' \"<>", nullptr, "foo://h/?x='%20%22%3C%3E"},
      {"std_query_non_ascii", "https://a/?q=\xC3\xBC", nullptr, "https://a/?q=%C3%BC"},
      {"std_fragment_set", "https://a/#x y\"<>`{}'#", nullptr, "https://a/#x%20y%22%3C%3E%60{}'#"},
      {"std_userinfo_set", "https://us er:p;w=^|[]@h/", nullptr, "https://us%20er:p%3Bw%3D%5E%7C%5B%5D@h/"},
      {"std_userinfo_colon_in_password", "https://u:a:b@h/", nullptr, "https://u:a%3Ab@h/"},
      {"std_del_and_c0_in_path", "https://a/x\x7fy\x01z", nullptr, "https://a/x%7Fy%01z"},
      {"std_invalid_utf8_replaced", "https://a/\xFFx\xC3", nullptr, "https://a/%EF%BF%BDx%EF%BF%BD"},
      {"std_opaque_path_c0_set", "data:text/html,<p class=\"a\">\x7f", nullptr,
       "data:text/html,<p class=\"a\">%7F"},
  };
  check_hrefs(std::begin(cases), std::end(cases));
}

// Other schemes keep their host in the case it was written in and treat a backslash as an ordinary
// character. With no slash after the colon, as in mailto or javascript, the rest is one opaque
// path without segments.
TEST(UrlParse, NonSpecialAndOpaque) {
  // Spaces inside an opaque path stay as they are, as in `javascript:a( 1 , 2 )`. A space right
  // before the query is escaped, so `javascript:a ?b` becomes `javascript:a%20?b`, and one at the
  // very end of the input is stripped.
  const HrefCase cases[] = {
      {"std_opaque_host_case_kept", "foo://Host.Example/P?Q#F", nullptr, "foo://Host.Example/P?Q#F"},
      {"std_scheme_lower_case_only", "FOO://Host/", nullptr, "foo://Host/"},
      {"std_non_special_no_path", "foo://h", nullptr, "foo://h"},
      {"std_non_special_empty_authority", "foo://", nullptr, "foo://"},
      {"std_non_special_empty_host", "foo:///x", nullptr, "foo:///x"},
      {"std_non_special_path_only", "foo:/a/b", nullptr, "foo:/a/b"},
      {"std_path_guard_kept", "foo:/.//a", nullptr, "foo:/.//a"},
      {"std_path_guard_added", "foo:/..//a", nullptr, "foo:/.//a"},
      {"std_backslash_not_a_slash", "foo://h/x\\y", nullptr, "foo://h/x\\y"},
      {"std_non_special_port_kept", "foo://h:80/", nullptr, "foo://h:80/"},
      {"std_mailto", "mailto:Someone@Example.com?subject=Hi There", nullptr,
       "mailto:Someone@Example.com?subject=Hi%20There"},
      {"std_mailto_scheme_case", "MAILTO:x@y", nullptr, "mailto:x@y"},
      {"std_tel", "tel:+1-555-0100", nullptr, "tel:+1-555-0100"},
      {"std_javascript", "javascript:alert(1)", nullptr, "javascript:alert(1)"},
      {"std_javascript_void", "javascript:void(0); ", nullptr, "javascript:void(0);"},
      {"std_javascript_inner_spaces", "javascript:a( 1 , 2 )", nullptr, "javascript:a( 1 , 2 )"},
      {"std_opaque_space_before_query", "javascript:a ?b", nullptr, "javascript:a%20?b"},
      {"std_data", "data:image/png;base64,iVBORw0KGgo=", nullptr, "data:image/png;base64,iVBORw0KGgo="},
      {"std_urn", "urn:isbn:0451450523", nullptr, "urn:isbn:0451450523"},
      {"std_opaque_fragment", "mailto:x#y z", nullptr, "mailto:x#y%20z"},
  };
  check_hrefs(std::begin(cases), std::end(cases));
}

// File URLs have rules of their own for the host and for drive letters. The host may be empty, and
// `localhost` is turned into an empty host.
TEST(UrlParse, FileUrls) {
  const HrefCase cases[] = {
      {"std_file_triple_slash", "file:///etc/hosts", nullptr, "file:///etc/hosts"},
      {"std_file_single_slash", "file:/a", nullptr, "file:///a"},
      {"std_file_no_slash", "file:a", nullptr, "file:///a"},
      {"std_file_localhost_dropped", "file://localhost/etc", nullptr, "file:///etc"},
      {"std_file_host", "FILE://HOST/x", nullptr, "file://host/x"},
      {"std_file_drive", "file:///C:/x/../..", nullptr, "file:///C:/"},
      {"std_file_drive_pipe", "file:c|\\x", nullptr, "file:///c:/x"},
      {"std_file_drive_as_host", "file://C:/x", nullptr, "file:///C:/x"},
      {"std_file_root_dot_dot", "file:///a/../..", nullptr, "file:///"},
      {"std_file_relative", "b", "file:///a/c", "file:///a/b"},
      {"std_file_query_relative", "?q", "file:///a/c", "file:///a/c?q"},
      {"std_file_drive_kept_from_base", "/x", "file:///C:/a/b", "file:///C:/x"},
      {"std_file_host_from_base", "/x", "file://h/a", "file://h/x"},
  };
  check_hrefs(std::begin(cases), std::end(cases));
}

TEST(UrlJoin, RelativeReferences) {
  // The last segment, `d;p`, is dropped when a name is resolved, so relative names start from
  // `/b/c/`. The query is there to show when it is kept: for an empty reference or one with only a
  // fragment.
  const char* kBase = "http://a/b/c/d;p?q";
  // For `../g` the path goes from `/b/c/` to `/b/` and ends as `/b/g`. With four steps up, the two
  // beyond the root have no effect and the result is `/g`. `http:g` repeats the scheme of the base
  // and counts as relative, while `https:g` names another special scheme, so there `g` becomes the
  // host. An empty reference drops the fragment of the base but keeps its query.
  const HrefCase cases[] = {
      {"std_other_scheme", "g:h", kBase, "g:h"},
      {"std_name", "g", kBase, "http://a/b/c/g"},
      {"std_dot_name", "./g", kBase, "http://a/b/c/g"},
      {"std_name_slash", "g/", kBase, "http://a/b/c/g/"},
      {"std_absolute_path", "/g", kBase, "http://a/g"},
      {"std_scheme_relative", "//g", kBase, "http://g/"},
      {"std_scheme_relative_port", "//g:443/x", kBase, "http://g:443/x"},
      {"std_query_only", "?y", kBase, "http://a/b/c/d;p?y"},
      {"std_empty_query_only", "?", kBase, "http://a/b/c/d;p?"},
      {"std_name_query", "g?y", kBase, "http://a/b/c/g?y"},
      {"std_fragment_only", "#s", kBase, "http://a/b/c/d;p?q#s"},
      {"std_empty_fragment_only", "#", kBase, "http://a/b/c/d;p?q#"},
      {"std_name_query_fragment", "g?y#s", kBase, "http://a/b/c/g?y#s"},
      {"std_semicolon", ";x", kBase, "http://a/b/c/;x"},
      {"std_empty_reference", "", kBase, "http://a/b/c/d;p?q"},
      {"std_blank_reference", "  \t", kBase, "http://a/b/c/d;p?q"},
      {"std_dot", ".", kBase, "http://a/b/c/"},
      {"std_dot_dot", "..", kBase, "http://a/b/"},
      {"std_dot_dot_name", "../g", kBase, "http://a/b/g"},
      {"std_two_up", "../..", kBase, "http://a/"},
      {"std_too_far_up", "../../../../g", kBase, "http://a/g"},
      {"std_root_dot", "/./g", kBase, "http://a/g"},
      {"std_root_dot_dot", "/../g", kBase, "http://a/g"},
      {"std_name_with_dots", "g.", kBase, "http://a/b/c/g."},
      {"std_inner_dot_dot", "g/../h", kBase, "http://a/b/c/h"},
      {"std_encoded_dot_dot", "%2e%2E/g", kBase, "http://a/b/g"},
      {"std_encoded_dot_mixed", ".%2E/g", kBase, "http://a/b/g"},
      {"std_backslash_root", "\\g", kBase, "http://a/g"},
      {"std_backslashes_authority", "\\\\g\\x", kBase, "http://g/x"},
      {"std_same_scheme_is_relative", "http:g", kBase, "http://a/b/c/g"},
      {"std_same_scheme_authority", "http://g", kBase, "http://g/"},
      {"std_other_special_scheme", "https:g", kBase, "https://g/"},
      {"std_absolute_ignores_base", "HTTPS://X.ORG:443", kBase, "https://x.org/"},
      {"std_mailto_against_http", "mailto:a@b", kBase, "mailto:a@b"},
      {"std_query_fragment_replaced", "?x#y", "http://a/b?q#f", "http://a/b?x#y"},
      {"std_fragment_replaced", "#y", "http://a/b?q#f", "http://a/b?q#y"},
      {"std_empty_drops_fragment", "", "http://a/b?q#f", "http://a/b?q"},
      {"std_base_credentials_port_kept", "x", "http://u:p@a:81/b/c", "http://u:p@a:81/b/x"},
      {"std_scheme_relative_drops_credentials", "//b/x", "http://u:p@a:81/", "http://b/x"},
      {"std_opaque_base_fragment", "#f", "mailto:x?y#z", "mailto:x?y#f"},
      {"std_non_special_base", "../x", "foo://h/a/b/c", "foo://h/a/x"},
      {"std_non_special_scheme_relative", "//k/x", "foo://h/a", "foo://k/x"},
      {"std_non_special_guard_dropped", "../../b", "foo:/.//a", "foo:/b"},
      {"std_non_special_guard_kept", "x", "foo:/.//a/", "foo:/.//a/x"},
      {"std_non_special_guard_query", "?z", "foo:/.//a", "foo:/.//a?z"},
      // Site-root resolution as the crawler does it.
      {"ours_site_root_name", "c", "https://example.com/", "https://example.com/c"},
      {"ours_site_root_dot_dot", "../c", "https://example.com/", "https://example.com/c"},
      {"ours_site_root_query", "?p=1", "https://example.com/", "https://example.com/?p=1"},
      {"ours_site_root_fragment", "#top", "https://example.com/", "https://example.com/#top"},
      {"ours_site_scheme_relative", "//other.org/x", "https://example.com/", "https://other.org/x"},
      {"ours_site_empty", "", "https://example.com/", "https://example.com/"},
  };
  check_hrefs(std::begin(cases), std::end(cases));
}

// Checks that `join` resolves like a parse with this URL as the base, for a result and for an
// error.
TEST(UrlJoin, JoinEqualsParseWithBase) {
  auto base = Url::parse("https://example.com/a/b");
  ASSERT_TRUE(base);
  auto joined = base->join("../c?x#y");
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->href(), "https://example.com/c?x#y");
  // The bracket is never closed. The input has a host of its own, so the valid base cannot save
  // it, and the parser's error comes back through `join` unchanged.
  auto fail = base->join("http://[::1");
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error(), UrlError::invalid_ipv6);
}

// `input` is a `std::string`, unlike in the other table, because the over-long row is put together
// at run time.
struct FailCase {
  const char* name;
  std::string input;
  const char* base;
  UrlError error;
};

// Each row must fail with one particular error, so a parser that refuses the input for another
// reason also fails the test.
TEST(UrlParse, Failures) {
  const FailCase cases[] = {
      {"std_relative_no_base", "/path", nullptr, UrlError::relative_without_base},
      {"std_empty_no_base", "", nullptr, UrlError::relative_without_base},
      {"std_scheme_relative_no_base", "//example.com/", nullptr, UrlError::relative_without_base},
      {"std_digit_first_no_scheme", "1http://a/", nullptr, UrlError::relative_without_base},
      {"std_relative_against_opaque", "x", "mailto:a@b", UrlError::relative_without_base},
      {"std_query_against_opaque", "?x", "mailto:a@b", UrlError::relative_without_base},
      {"std_empty_host", "http://", nullptr, UrlError::invalid_host},
      {"std_empty_host_with_path", "https:///", nullptr, UrlError::invalid_host},
      {"std_host_with_space", "https://exa mple.com/", nullptr, UrlError::invalid_host},
      {"std_host_with_angle", "http://a<b/", nullptr, UrlError::invalid_host},
      {"std_host_with_caret", "http://a^b/", nullptr, UrlError::invalid_host},
      {"std_host_encoded_slash", "http://ex%2fample/", nullptr, UrlError::invalid_host},
      {"std_host_encoded_nul", "http://ex%00ample/", nullptr, UrlError::invalid_host},
      {"std_credentials_without_host", "http://user@/x", nullptr, UrlError::invalid_host},
      {"std_port_without_host", "http://:80/", nullptr, UrlError::invalid_host},
      {"std_non_special_port_without_host", "foo://:80/", nullptr, UrlError::invalid_host},
      {"std_non_special_forbidden", "foo://a b/", nullptr, UrlError::invalid_host},
      {"std_port_too_big", "http://a:65536/", nullptr, UrlError::invalid_port},
      {"std_port_huge", "http://a:99999999999999999999/", nullptr, UrlError::invalid_port},
      {"std_port_letters", "http://a:8o/", nullptr, UrlError::invalid_port},
      {"std_port_negative", "http://a:-1/", nullptr, UrlError::invalid_port},
      {"std_ipv4_octet_too_big", "http://256.0.0.1/", nullptr, UrlError::invalid_ipv4},
      {"std_ipv4_five_parts", "http://1.2.3.4.5/", nullptr, UrlError::invalid_ipv4},
      {"std_ipv4_above_32_bits", "http://4294967296/", nullptr, UrlError::invalid_ipv4},
      {"std_ipv4_bad_octal", "http://1.2.3.09/", nullptr, UrlError::invalid_ipv4},
      {"std_ipv4_empty_part", "http://1..2/", nullptr, UrlError::invalid_ipv4},
      {"std_ipv4_hex_last_label", "http://foo.0x10/", nullptr, UrlError::invalid_ipv4},
      {"std_ipv4_last_too_big", "http://1.2.65536/", nullptr, UrlError::invalid_ipv4},
      {"std_ipv6_unclosed", "http://[::1/", nullptr, UrlError::invalid_ipv6},
      {"std_ipv6_nine_pieces", "http://[1:2:3:4:5:6:7:8:9]/", nullptr, UrlError::invalid_ipv6},
      {"std_ipv6_seven_pieces", "http://[1:2:3:4:5:6:7]/", nullptr, UrlError::invalid_ipv6},
      {"std_ipv6_two_compressions", "http://[1::2::3]/", nullptr, UrlError::invalid_ipv6},
      {"std_ipv6_short_v4", "http://[::1.2.3]/", nullptr, UrlError::invalid_ipv6},
      {"std_ipv6_v4_octet", "http://[::1.2.3.256]/", nullptr, UrlError::invalid_ipv6},
      {"std_ipv6_v4_leading_zero", "http://[::1.2.3.04]/", nullptr, UrlError::invalid_ipv6},
      {"std_ipv6_bad_digit", "http://[g::]/", nullptr, UrlError::invalid_ipv6},
      {"std_ipv6_single_leading_colon", "http://[:1]/", nullptr, UrlError::invalid_ipv6},
      {"std_ipv6_trailing_colon", "http://[1:2:3:4:5:6:7:]/", nullptr, UrlError::invalid_ipv6},
      {"std_ipv6_five_hex_digits", "http://[12345::]/", nullptr, UrlError::invalid_ipv6},
      {"std_ipv6_in_non_special", "foo://[x]/", nullptr, UrlError::invalid_ipv6},
      {"std_idna_replacement_char", "http://\xEF\xBF\xBD.com/", nullptr, UrlError::idna_failure},
      {"std_idna_invalid_utf8_host", "http://a\xFF.com/", nullptr, UrlError::idna_failure},
      {"std_idna_bad_punycode", "http://xn--ls8h=.com/", nullptr, UrlError::idna_failure},
      {"std_idna_bad_punycode_upper", "http://a.b.XN--pokxncvks/", nullptr, UrlError::idna_failure},
      {"std_idna_bidi_checked", "http://a\xD7\x90.com/", nullptr, UrlError::idna_failure},
      {"std_idna_joiner_checked", "http://a\xE2\x80\x8D" "b.com/", nullptr, UrlError::idna_failure},
      {"std_idna_maps_to_empty", "http://\xC2\xAD/", nullptr, UrlError::idna_failure},
      {"ours_too_long", "http://a/" + std::string(kMaxUrlInputBytes, 'x'), nullptr, UrlError::too_long},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Url> base;
    // The bases in this table must be valid URLs themselves, since the result is used without a
    // check. Only the input is meant to fail.
    if (c.base != nullptr) base = *Url::parse(c.base);
    auto u = Url::parse(c.input, base ? &*base : nullptr);
    // If the input parses after all, the failure message shows what it was read as.
    ASSERT_FALSE(u.has_value()) << u->href();
    EXPECT_EQ(u.error(), c.error) << display(u.error());
  }
}

// Inputs glued from pieces that steer the parser into its corners (slashes, dots, escapes,
// brackets, drive letters, credentials); every success must read back as itself, and
// the accessors must cover its serialisation exactly.
TEST(UrlParse, GeneratedInputsReadBackAsThemselves) {
  // Ordinary words alone would rarely reach the special branches, so the list mixes whole schemes,
  // half-written escapes, lone brackets, control bytes and broken UTF-8. Pieces can also join into
  // something new: `c|` after `file:` is a drive, and `%` before `41` would be an escape.
  const char* pieces[] = {"http:", "https:", "file:", "foo:", "mailto:", "/", "//", "\\", "?",
                          "#", "@", ":", ".", "..", "%2e", "%2E.", "[", "]", "::1", "a", "B",
                          "0x7f", "1", "256", " ", "\t", "\xC3\xBC", "\xFF", "xn--", "%41", "%",
                          "C:", "c|", "localhost", "80", "443", "ws:", "u:p", "=", "&", "+", "^",
                          "'", "\"", "<", "{", "\x01", "\x7f", "x.com", "1.2.3.4", "data:"};
  // One base for each kind the parser treats differently: http with query and fragment, a file URL
  // with a drive, a `foo:` URL with a host, one whose path needs the guard, an opaque one, and one
  // with credentials and a port.
  const char* bases[] = {"http://h/a/b?q#f", "file:///C:/x/y", "foo://h/p/q", "foo:/.//x",
                         "mailto:x", "https://u:p@x.org:81/"};
  // Filled completely before the loop takes pointers into it, because a growing vector may move
  // its elements.
  std::vector<Url> parsed_bases;
  for (const char* b : bases) parsed_bases.push_back(*Url::parse(b));
  // The seed is fixed and the numbers are reduced with `%`. The C++ standard defines the sequence
  // of this generator but not the results of its distributions, so a failing input comes up again
  // on the next run.
  std::mt19937 rng(20261216);
  int successes = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string input;
    const int count = static_cast<int>(rng() % 8) + 1;
    for (int k = 0; k < count; ++k) input += pieces[rng() % std::size(pieces)];
    // With six bases this gives 0 to 6. Zero means no base, and any other number selects the
    // element one place lower.
    const std::size_t b = rng() % (parsed_bases.size() + 1);
    auto u = Url::parse(input, b == 0 ? nullptr : &parsed_bases[b - 1]);
    // A refused input is fine here, as many of the mixtures are not URLs. The test only makes
    // demands on those that parse.
    if (!u) continue;
    ++successes;
    SCOPED_TRACE(input);
    ASSERT_EQ(rebuilt(*u), u->href());
    auto again = Url::parse(u->href());
    ASSERT_TRUE(again.has_value()) << u->href();
    ASSERT_EQ(again->href(), u->href());
    // Equal text alone could hide a host that is classified differently the second time, for
    // example first as a name and then as an address.
    ASSERT_EQ(again->host_kind(), u->host_kind());
    ASSERT_EQ(again->path(), u->path());
  }
  // Since failures are skipped, a parser that refused nearly everything would pass the loop. More
  // than half of the 20000 inputs have to parse for the test to mean something.
  EXPECT_GT(successes, 10000);
}

// Keeps two error values from sharing a text, which would leave a reader of the message unable to
// tell them apart.
TEST(UrlParse, ErrorTextsAreDistinct) {
  // Written out by hand, so a value added to `UrlError` is covered only once it is listed here
  // too.
  const UrlError all[] = {UrlError::too_long,     UrlError::relative_without_base,
                          UrlError::invalid_host, UrlError::invalid_ipv4,
                          UrlError::invalid_ipv6, UrlError::invalid_port,
                          UrlError::idna_failure, UrlError::opaque_path};
  for (const auto a : all) {
    EXPECT_FALSE(display(a).empty());
    for (const auto b : all) {
      // Skips comparing a value with itself. The remaining pairs are each compared in both
      // directions, which is redundant but harmless.
      if (a != b) {
        EXPECT_NE(display(a), display(b));
      }
    }
  }
}

}  // namespace
}  // namespace corvane::platform
