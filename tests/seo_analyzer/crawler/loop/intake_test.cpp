// The crawl loop's pure parts: host text and same-site test, page envelopes, the charset
// and header map of the HEAD probe, taking URLs from the queue and offering found ones,
// and the texts of stored page rows.
#include <gtest/gtest.h>

#include "loop_helpers.hpp"
#include "seo_analyzer/crawler/crawler_state/storage.hpp"
#include "seo_analyzer/crawler/crawler_state/url_processing.hpp"

namespace corvane::seo_analyzer::crawler {

// gtest finds this printer by argument-dependent lookup when a comparison of two envelopes fails.
// That lookup does not reach into the unnamed namespace below, so the function has to stay outside
// it or failures lose this text.
void PrintTo(const FetchedPage& p, std::ostream* os) {
  // An absent number prints as "none", so a failure shows the difference between a missing value
  // and a real 0.
  const auto num = [](const auto& v) { return v ? std::to_string(*v) : std::string("none"); };
  *os << "{content: \"" << p.content << "\", ttfb: " << num(p.ttfb_millis) << ", total: " << num(p.total_load_time_millis)
      << ", status: " << num(p.status_code) << ", location: " << p.location.value_or("none") << "}";
}

namespace {

// A port is dropped only when it is the default of the URL's own scheme: 80 goes under http and
// 443 under https, but 443 under http stays in the text. The host is lower-cased, and an IPv6 host
// keeps its brackets.
TEST(UrlHostPort, HostAndKeptPort) {
  struct Case {
    std::string_view name, url;
    std::optional<std::string> host;
  };
  // The last four rows give no value for different reasons: a bare path, a scheme without a host,
  // text that is no URL, and a file URL whose host is empty. The empty host must come back as
  // nullopt, not as an empty string.
  const Case cases[] = {
      {"lower_cased", "https://Example.COM/a", "example.com"},
      {"default_http", "http://example.com:80/", "example.com"},
      {"default_https", "https://example.com:443/", "example.com"},
      {"other_default", "http://example.com:443/", "example.com:443"},
      {"explicit", "https://example.com:8443/x", "example.com:8443"},
      {"ipv6", "http://[::1]:8080/", "[::1]:8080"},
      {"path_only", "/a/b", std::nullopt},
      {"mailto", "mailto:a@example.com", std::nullopt},
      {"no_url", "not a url", std::nullopt},
      {"file_empty_host", "file:///etc/passwd", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(url_host_port(c.url), c.host);
  }
}

// The relation has a direction: a subdomain of the base belongs to the site, while the parent of
// the base does not. The arguments are host texts, not URLs, and a port is part of that text, so
// "example.com:8080" is not the same site as "example.com".
TEST(IsSameSite, WwwCaseAndDotBoundary) {
  struct Case {
    std::string_view name, host, base;
    bool same;
  };
  const Case cases[] = {
      {"www_host", "www.example.com", "example.com", true},
      {"www_base", "example.com", "www.example.com", true},
      {"subdomain", "blog.example.com", "example.com", true},
      {"case", "Example.COM", "example.com", true},
      {"double_www", "www.www.example.com", "example.com", true},
      {"upper_www_via_suffix", "WWW.example.com", "example.com", true},
      {"www_dot_empty", "www.", "", true},
      {"empty_base_dot_host", "a.", "", true},
      {"empty_base_plain_host", "a", "", false},
      {"parent_of_base", "example.com", "blog.example.com", false},
      {"no_dot_boundary", "badexample.com", "example.com", false},
      {"port", "example.com:8080", "example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_same_site(c.host, c.base), c.same);
  }
}

// Builds the expected value of a case, with each number left out standing for "not read from the
// text". It shares its name with the namespace of page::HeaderMap further down; a name before "::"
// is looked up without regard to functions, so the two do not clash.
FetchedPage page(std::string content, std::optional<std::uint64_t> ttfb = {}, std::optional<std::uint64_t> total = {},
                 std::optional<std::uint16_t> status = {}, std::optional<std::string> location = {}) {
  FetchedPage p;
  p.content = std::move(content);
  p.ttfb_millis = ttfb;
  p.total_load_time_millis = total;
  p.status_code = status;
  p.location = std::move(location);
  return p;
}

// A text counts as an envelope only if it starts with a brace after white space, holds the
// "__ttfb_millis" marker and parses as JSON. When one of these fails, the whole text becomes the
// content and no other field is set. Once it is an envelope, a field of the wrong kind is dropped
// by itself and the rest is still read.
TEST(FetchedPage, EnvelopeOrPlainText) {
  struct Case {
    std::string_view name, text;
    FetchedPage expected;
  };
  // The marker stands inside ordinary HTML here, so finding it is not enough: the text begins with
  // "<" and must come back whole as content.
  const std::string html = "<html><p>{\"__ttfb_millis\":1}</p></html>";
  // Worked numbers: 18446744073709551616 is 2^64, one more than 64 bits hold, so the time is
  // absent. Status 65737 is 65536 + 201, and its low 16 bits give 201. 1e3 is a whole number in
  // value but not written as an integer, so it is absent too. "no_content" is still an envelope:
  // its time 5 is read, while the content falls back to the whole text.
  const Case cases[] = {
      {"html", html, page(html)},
      {"full_envelope",
       R"({"__content":"<p>x</p>","__location":"/b","__status_code":301,"__total_load_time_millis":12,"__ttfb_millis":3})",
       page("<p>x</p>", 3, 12, 301, "/b")},
      {"leading_space", " \n\t{\"__content\":\"a\",\"__ttfb_millis\":0}", page("a", 0)},
      // Unicode white space passes the first-character test, but JSON does not allow it.
      {"unicode_space", "\xC2\xA0{\"__content\":\"a\",\"__ttfb_millis\":1}",
       page("\xC2\xA0{\"__content\":\"a\",\"__ttfb_millis\":1}")},
      {"no_marker", R"({"__content":"a","__status_code":200})", page(R"({"__content":"a","__status_code":200})")},
      {"truncated", R"({"__content":"a","__ttfb_millis":1)", page(R"({"__content":"a","__ttfb_millis":1)")},
      {"no_content", R"({"__ttfb_millis":5})", page(R"({"__ttfb_millis":5})", 5)},
      {"bad_numbers", R"({"__content":"a","__ttfb_millis":-1,"__total_load_time_millis":1.5,"__status_code":"200"})",
       page("a")},
      {"exponent", R"({"__content":"a","__ttfb_millis":1e3})", page("a")},
      {"too_big", R"({"__content":"a","__ttfb_millis":18446744073709551616})", page("a")},
      {"status_low_bits", R"({"__content":"a","__ttfb_millis":1,"__status_code":65737})", page("a", 1, {}, 201)},
      {"null_location", R"({"__content":"a","__ttfb_millis":1,"__location":null})", page("a", 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_fetched_page(c.text), c.expected);
  }
}

// The raw content is present only when the text parses as an object and the key holds a string. A
// missing key, the number 7 and HTML that merely mentions the key all give nullopt.
TEST(FetchedPage, RawContent) {
  EXPECT_EQ(read_raw_content(R"({"__content":"a","__status_code":200,"__ttfb_millis":1})"), std::nullopt);
  EXPECT_EQ(read_raw_content(R"({"__content":"a","__raw_content":"<p>raw</p>","__ttfb_millis":1})"),
            std::optional<std::string>("<p>raw</p>"));
  // An empty raw document is a value of its own and must not be turned into "absent".
  EXPECT_EQ(read_raw_content(R"({"__content":"a","__raw_content":"","__ttfb_millis":1})"),
            std::optional<std::string>(""));
  EXPECT_EQ(read_raw_content(R"({"__content":"a","__raw_content":7})"), std::nullopt);
  EXPECT_EQ(read_raw_content("<p>\"__raw_content\"</p>"), std::nullopt);
}

// The parameter name is matched without regard to case, while the value keeps its case and loses
// surrounding blanks and quotes of either kind. The default "utf-8" covers a missing header, a
// missing parameter and a header value that is not ASCII.
TEST(PageCharset, FromContentType) {
  struct Case {
    std::string_view name;
    std::optional<std::string> type;
    std::string charset;
  };
  // "charset=a=b" gives "a", since the value stops at the next equals sign. "charset=" gives an
  // empty text and not the default, because the parameter is there, only without a value.
  const Case cases[] = {
      {"kept_case", "text/html; charset=ISO-8859-1", "ISO-8859-1"},
      {"quoted", "text/html; Charset=\"utf-8\"", "utf-8"},
      {"apostrophes", "text/html; charset='koi8-r'", "koi8-r"},
      {"no_parameter", "text/html", "utf-8"},
      {"second_equals", "text/html; charset=a=b", "a"},
      {"empty_value", "text/html; charset=", ""},
      {"spaces", "text/html ;  charset = x ", "utf-8"},  // "charset " does not start with "charset="
      {"trimmed_value", "text/html;charset= x ", "x"},
      {"none", std::nullopt, "utf-8"},
      {"non_ascii", "text/html; charset=\xC3\xA9", "utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An unrelated header comes first in each case, so the type has to be found by name and not by
    // position. In the "none" case the list is therefore not empty, it only lacks the type.
    platform::HttpHeaders headers{{"X-Other", "1"}};
    if (c.type) headers.push_back({"Content-Type", *c.type});
    EXPECT_EQ(page_charset(headers), c.charset);
  }
}

// Names that differ only in case fall onto one key, and the later value replaces the earlier:
// "Set-Cookie: a=1" followed by "set-cookie: b=2" leaves "b=2".
TEST(HeadHeaderMap, LowerCaseNamesVisibleValues) {
  const platform::HttpHeaders headers{{"Content-Type", "text/html"},
                                      {"X-Bin", "a\xC3\xA9"},
                                      {"Set-Cookie", "a=1"},
                                      {"set-cookie", "b=2"},
                                      {"X-Tab", "a\tb"}};
  // A value with bytes outside ASCII keeps its key but becomes empty, as "x-bin" shows. A tab
  // inside a value is allowed through unchanged.
  const page::HeaderMap expected{
      {"content-type", "text/html"}, {"set-cookie", "b=2"}, {"x-bin", ""}, {"x-tab", "a\tb"}};
  EXPECT_EQ(head_header_map(headers), expected);
}

// The queue and visited set of a fresh state, with `queued` pushed front to back.
CrawlerState state_with(const std::vector<std::string>& queued, std::optional<std::string> base = std::nullopt,
                        bool disable_external = false) {
  CrawlConfig config = new_crawl_config("https://example.com/");
  config.disable_external_links = disable_external;
  CrawlerState state = new_crawler_state(config, new_analyzer_selection(0));
  // The base domain is set apart from the config's URL, so a case can run with no base at all
  // although the config names example.com.
  state.base_domain->set(std::move(base));
  // The last element of `queued` ends up at the back, which is the end take_url_batch takes from.
  state.url_queue->write([&](auto& q) { q.assign(queued.begin(), queued.end()); });
  return state;
}

// Hands out a copy made inside the read call, so a comparison does not depend on later changes to
// the state.
std::vector<std::string> queue_of(const CrawlerState& state) {
  return state.url_queue->read([](const auto& q) { return std::vector<std::string>(q.begin(), q.end()); });
}

// The queue works as a stack: "a", "b", "c" with a batch of 2 gives "c" then "b" and leaves "a".
// Taking a URL also marks it visited, and that is what keeps further copies from starting.
TEST(TakeUrlBatch, StackOrderAndDuplicates) {
  auto state = state_with({"a", "b", "c"});
  EXPECT_EQ(take_url_batch(state, 2), (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(queue_of(state), (std::vector<std::string>{"a"}));

  // Two copies of one URL in one batch start once; a visited URL is dropped from the queue.
  state = state_with({"x", "b", "a", "b", "c", "b"});
  // Trace from the back: "b" starts, "c" is dropped as visited, the next "b" is dropped, "a"
  // starts, the third "b" is dropped, "x" starts.
  state.visited->write([](auto& v) { v.insert("c"); });
  EXPECT_EQ(take_url_batch(state, 10), (std::vector<std::string>{"b", "a", "x"}));
  EXPECT_TRUE(queue_of(state).empty());
  // Four entries: "c" from the set-up, and "b", "a" and "x" marked by the batch itself.
  EXPECT_EQ(state.visited->copy().size(), 4u);
  EXPECT_TRUE(take_url_batch(state, 10).empty());

  // A batch never holds more than asked for, even with copies in the way.
  state = state_with({"1", "2", "3", "2", "2"});
  // From the back, "2" starts, its copy is dropped without counting towards the batch, and "3"
  // fills it. The front copy of "2" stays queued, but it is visited by now, so a later batch drops
  // it.
  EXPECT_EQ(take_url_batch(state, 2), (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(queue_of(state), (std::vector<std::string>{"1", "2"}));  // taking stops once the batch is full
  EXPECT_TRUE(take_url_batch(state, 0).empty());
}

// Two questions decide. A URL without a host cannot be compared with a base, so it is queued only
// while no base is set. A URL with a host is held back only when a base is set, external links are
// disabled and the host does not fit the base.
TEST(OfferFoundUrls, EnqueueRule) {
  struct Case {
    std::string_view name;
    std::optional<std::string> base;
    bool disable_external;
    std::string url;
    bool queued;
  };
  // The base "example.com" has no port, so "example.com:8080" counts as external and depends on
  // the setting. In the two rows without a base, disable_external is true and still has no effect.
  const Case cases[] = {
      {"same_host", "example.com", true, "https://example.com/a", true},
      {"subdomain", "example.com", true, "https://blog.example.com/a", true},
      {"www_host", "example.com", true, "https://www.example.com/a", true},
      {"www_base", "www.example.com", true, "https://example.com/a", true},
      {"plain_suffix", "example.com", true, "https://notexample.com/a", true},
      {"port_is_external", "example.com", true, "https://example.com:8080/a", false},
      {"port_queued_when_allowed", "example.com", false, "https://example.com:8080/a", true},
      {"other_site", "example.com", true, "https://other.org/", false},
      {"other_site_allowed", "example.com", false, "https://other.org/", true},
      {"no_host_with_base", "example.com", false, "mailto:a@example.com", false},
      {"no_host_without_base", std::nullopt, true, "not a url", true},
      {"no_base_external", std::nullopt, true, "https://other.org/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state for each case keeps the visited set and queue empty, so only the base and the
    // setting can decide the result.
    auto state = state_with({}, c.base, c.disable_external);
    offer_found_urls(state, {c.url});
    EXPECT_EQ(queue_of(state).size(), c.queued ? 1u : 0u);
  }
}

// Offering tests a URL against the visited set but not against the queue. A URL that is already
// waiting is therefore queued a second time, and the copies are sorted out when a batch is taken.
TEST(OfferFoundUrls, VisitedDroppedQueuedPushedAgainLastTakenFirst) {
  auto state = state_with({"https://example.com/queued"}, "example.com");
  state.visited->write([](auto& v) { v.insert("https://example.com/seen"); });
  // Offered URLs are appended in the order given, behind what was queued, so the last one offered
  // is the first one taken.
  offer_found_urls(state, {"https://example.com/seen", "https://example.com/queued", "https://example.com/last"});
  EXPECT_EQ(queue_of(state), (std::vector<std::string>{"https://example.com/queued", "https://example.com/queued",
                                                       "https://example.com/last"}));
  EXPECT_EQ(take_url_batch(state, 1), (std::vector<std::string>{"https://example.com/last"}));
  // Both queued copies come into one batch: the URL starts once.
  EXPECT_EQ(take_url_batch(state, 10), (std::vector<std::string>{"https://example.com/queued"}));
}

// The queue and the visited test take the document without its fragment, links with and
// without one mixed in any order.
TEST(OfferFoundUrls, FragmentsLeftOut) {
  // The fragment has to go before the visited test: "seen#top" is dropped only because it is
  // compared as "seen".
  auto state = state_with({}, "example.com");
  state.visited->write([](auto& v) { v.insert("https://example.com/seen"); });
  // An empty fragment ("c#") loses its "#" as well, and "d#one#two" is cut at the first "#". The
  // short "/b" follows a longer URL and must come out without leftovers of it.
  offer_found_urls(state, {"https://example.com/seen#top", "https://example.com/a-longer-path#x",
                           "https://example.com/b", "https://example.com/c#", "https://example.com/seen",
                           "https://example.com/d#one#two", "https://example.com/e"});
  EXPECT_EQ(queue_of(state), (std::vector<std::string>{"https://example.com/a-longer-path", "https://example.com/b",
                                                       "https://example.com/c", "https://example.com/d",
                                                       "https://example.com/e"}));
}

// The stored texts are compared character by character, so key order and the lack of blanks are
// part of what is pinned here.
TEST(PageRowTexts, SettingsTextAndSegments) {
  EXPECT_EQ(crawl_settings_text(20, false), R"({"concurrent_requests":20,"disable_external_links":false})");
  EXPECT_EQ(crawl_settings_text(0, true), R"({"concurrent_requests":0,"disable_external_links":true})");

  // Links as written, in a compact array; a link that is not UTF-8 leaves the row without.
  EXPECT_EQ(link_list_text({}), std::optional<std::string>("[]"));
  EXPECT_EQ(link_list_text({"https://a.test/x?q=\"1\"", "mailto:é@b.test", "a\\b\n"}),
            std::optional<std::string>(R"(["https://a.test/x?q=\"1\"","mailto:é@b.test","a\\b\n"])"));
  EXPECT_EQ(link_list_text({"https://a.test/", "https://b.test/\xFF"}), std::nullopt);
  // Two lists (a page's internal and external links) are one array, the first list first;
  // a link that is not UTF-8 in either leaves the row without.
  EXPECT_EQ(link_list_text({"https://a.test/1", "https://a.test/2"}, {"mailto:x@b.test"}),
            std::optional<std::string>(R"(["https://a.test/1","https://a.test/2","mailto:x@b.test"])"));
  EXPECT_EQ(link_list_text({}, {"https://b.test/"}), std::optional<std::string>(R"(["https://b.test/"])"));
  EXPECT_EQ(link_list_text({"https://a.test/"}, {}), std::optional<std::string>(R"(["https://a.test/"])"));
  EXPECT_EQ(link_list_text({"https://a.test/"}, {"https://b.test/\xFF"}), std::nullopt);

  // Rules are tried in the order they were added and the first match gives the name. The blog URL
  // matches both patterns and gets "blog"; with the two rules swapped it would get "any".
  SegmentRules rules;
  rules.emplace_back("blog", *platform::Regex::compile("/blog/"));
  rules.emplace_back("any", *platform::Regex::compile("example"));
  EXPECT_EQ(segment_name(&rules, "https://example.com/blog/x"), std::optional<std::string>("blog"));
  EXPECT_EQ(segment_name(&rules, "https://example.com/shop"), std::optional<std::string>("any"));
  EXPECT_EQ(segment_name(&rules, "https://other.org/"), std::nullopt);
  // A null rule list is allowed and means that no page has a segment.
  EXPECT_EQ(segment_name(nullptr, "https://example.com/blog/x"), std::nullopt);
}

}  // namespace
}  // namespace corvane::seo_analyzer::crawler
