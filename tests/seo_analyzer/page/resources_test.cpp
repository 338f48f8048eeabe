// Link and resource extraction: resolution against the page (or its <base>), internal or
// external against the site address, repeats, and the links handed to the crawl loop.
#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "page_test_support.hpp"
#include "seo_analyzer/page/resources.hpp"

namespace corvane::seo_analyzer::page {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::parse;

// Builds resources that know only the site address. The parse result is dereferenced unchecked, so
// callers must pass a valid URL.
PageResources resources_for(std::string_view base) { return new_page_resources(*platform::Url::parse(base)); }

// Takes the site address and the page address separately: the first decides what is internal, the
// second is what relative references resolve against.
PageResources resources_for_page(std::string_view base, std::string_view page) {
  return new_page_resources(*platform::Url::parse(base), *platform::Url::parse(page));
}

// ours: a relative reference resolves against the page, as a browser resolves it (a crawler
// that joined against the site root would fetch pages the site never links to).
TEST(ResourceUrls, RelativeReferencesResolveAgainstThePage) {
  // The page path has no trailing slash, so b counts as a file name: "c" replaces it and gives
  // /a/c, while "?p=1" and "#top" keep /a/b.
  const PageResources r = resources_for_page("https://example.com", "https://example.com/a/b");
  struct Case {
    const char* name;
    std::string value, resolved;
  };
  const Case cases[] = {
      {"sibling", "c", "https://example.com/a/c"},
      {"parent", "../c", "https://example.com/c"},
      {"root_relative", "/c", "https://example.com/c"},
      {"query_only", "?p=1", "https://example.com/a/b?p=1"},
      {"fragment_only", "#top", "https://example.com/a/b#top"},
      {"empty_href_is_the_page", "", "https://example.com/a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_resource_url(r, c.value), c.resolved);
  }
}

// Without a page address the site root is the base. The same table checks that the resolved text
// is then sorted as internal or external.
TEST(ResourceUrls, WithoutPageUrlResolveAgainstTheSiteRoot) {
  const PageResources r = resources_for("https://example.com");
  struct Case {
    const char* name;
    std::string value, resolved;
    bool internal;
  };
  const Case cases[] = {
      {"path_relative_from_root", "c", "https://example.com/c", true},
      {"dot_dot_from_root", "../c", "https://example.com/c", true},
      {"query_only", "?p=1", "https://example.com/?p=1", true},
      {"fragment_only", "#top", "https://example.com/#top", true},
      {"empty_href_is_site_root", "", "https://example.com/", true},
      {"scheme_relative_other_host", "//cdn.other.net/x.js", "https://cdn.other.net/x.js", false},
      {"absolute_normalised", "HTTPS://Example.com:443/a b", "https://example.com/a%20b", true},
      {"www_prefix_ignored", "https://www.example.com/x", "https://www.example.com/x", true},
      {"explicit_port_still_internal", "https://example.com:8443/x", "https://example.com:8443/x", true},
      {"other_scheme_is_external", "http://example.com/x", "http://example.com/x", false},
      {"javascript_kept", "javascript:void(0)", "javascript:void(0)", false},
      {"mailto_kept", "mailto:a@example.com", "mailto:a@example.com", false},
      {"tel_kept", "tel:+123", "tel:+123", false},
      {"other_scheme_own_form", "FTP://Files.example.com/x", "ftp://files.example.com/x", false},
      {"unparseable_with_scheme_sep_external", "http://exa mple.com/", "http://exa mple.com/", false},
      {"unparseable_without_scheme_sep_internal", R"(http:\\exa mple/)", R"(http:\\exa mple/)", true},
      {"same_scheme_without_host_is_relative", "https:", "https://example.com/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string resolved = resolve_resource_url(r, c.value);
    EXPECT_EQ(resolved, c.resolved);
    EXPECT_EQ(is_internal_link(r, resolved), c.internal);
  }
  // The www prefix is ignored on the site's side as well as on the link's.
  EXPECT_TRUE(is_internal_link(resources_for("https://www.shop.example"), "https://shop.example/a"));
}

// Backslashes are removed and double quotes trimmed from both ends, which cleans up links taken
// from escaped text.
TEST(ResourceUrls, UnescapeQuoted) {
  EXPECT_EQ(unescape_quoted(R"(\"/path\")"), "/path");
  // Only the outer quotes go, however many there are; the one between a and b stays.
  EXPECT_EQ(unescape_quoted(R"(""a"b"")"), R"(a"b)");
  EXPECT_EQ(unescape_quoted(""), "");
  // With and without a backslash: the same trimming of the quotes.
  EXPECT_EQ(unescape_quoted("/plain?q=1"), "/plain?q=1");
  // A value made only of quotes trims to nothing. With an odd count, trimming from the two ends
  // must not run past the middle.
  EXPECT_EQ(unescape_quoted(R"(""")"), "");
  EXPECT_EQ(unescape_quoted(R"(\"\")"), "");
  // A backslash is dropped wherever it stands, and the letter after it is kept as it is.
  EXPECT_EQ(unescape_quoted(R"("a\b")"), "ab");
}

TEST(ExtractResources, BaseElementSetsTheDocumentBase) {
  PageResources r = resources_for_page("https://example.com", "https://example.com/a/b");
  const auto doc = parse(R"HTML(<base href="/docs/v2/"><base href="/ignored/">
    <a href=intro>1</a><a href=../v1/old>2</a><img src=img/x.png>)HTML");
  ASSERT_TRUE(extract_resources(r, doc).has_value());
  EXPECT_THAT(r.internal_links, ElementsAre("https://example.com/docs/v2/intro", "https://example.com/docs/v1/old"));
  EXPECT_THAT(r.images, ElementsAre("https://example.com/docs/v2/img/x.png"));

  // A base that is no http(s) address is not taken.
  PageResources js = resources_for_page("https://example.com", "https://example.com/a/b");
  ASSERT_TRUE(extract_resources(js, parse(R"HTML(<base href="javascript:x()"><a href=c>c</a>)HTML")).has_value());
  EXPECT_THAT(js.internal_links, ElementsAre("https://example.com/a/c"));
}

// Shows what goes into each list: links are kept once, while stylesheets are kept for each element
// that names them.
TEST(ExtractResources, ListsAndRepeats) {
  PageResources r = resources_for("https://example.com");
  // c, ../c and /c all resolve to the same address from the site root and leave one entry. The
  // parser decodes the entity form in link 6 to escaped quotes, which are then stripped, leaving
  // /q. Elements without the attribute that is read, such as the inline script, the data-src image
  // and the bare anchor, add nothing.
  const auto doc = parse(R"HTML(
    <link rel=stylesheet href=a.css><link rel=stylesheet href=a.css><link rel=icon href=i.png>
    <script src=/s.js></script><script>inline()</script><img src=p.png><img data-src=lazy.png>
    <a href=c>1</a><a href=../c>2</a><a href=/c>3</a><a href="https://other.test/">4</a>
    <a href="https://other.test/">5</a><a href="\&quot;/q\&quot;">6</a><a>no href</a>
    <a href="javascript:go()">7</a><a href=/c#frag>8</a>)HTML");
  ASSERT_TRUE(extract_resources(r, doc).has_value());
  // The fragment is part of the address when repeats are compared, so /c and /c#frag are two
  // links.
  EXPECT_THAT(r.internal_links,
              ElementsAre("https://example.com/c", "https://example.com/q", "https://example.com/c#frag"));
  EXPECT_THAT(r.external_links, ElementsAre("https://other.test/", "javascript:go()"));
  EXPECT_THAT(r.stylesheets, ElementsAre("https://example.com/a.css", "https://example.com/a.css"));
  EXPECT_THAT(r.scripts, ElementsAre("https://example.com/s.js"));
  EXPECT_THAT(r.images, ElementsAre("https://example.com/p.png"));

  // A second run over the same page adds no repeated link (resources do repeat).
  ASSERT_TRUE(extract_resources(r, doc).has_value());
  EXPECT_EQ(r.internal_links.size(), 3u);
  EXPECT_EQ(r.external_links.size(), 2u);
  EXPECT_EQ(r.stylesheets.size(), 4u);

  // Internal links come first and external ones after them, each in order of first appearance, not
  // in document order across both.
  EXPECT_THAT(all_page_links(r), ElementsAre("https://example.com/c", "https://example.com/q",
                                             "https://example.com/c#frag", "https://other.test/", "javascript:go()"));
}

// The links step sorts each link with the URL its resolution parsed: the lists are those
// of resolving each href and testing the resolved text, on every kind of reference
// (relative, absolute, other schemes and hosts, www, ports, IPv6 and IDN hosts, text that
// is no URL), against site addresses with and without www and of either scheme.
TEST(ExtractResources, LinksSortedAsTheirResolvedTextsTestInternal) {
  // Each value is placed inside a double-quoted attribute below, so a new entry must not contain a
  // double quote.
  const char* hrefs[] = {"c", "../c", "/c?q=1#f", "//example.com/x", "//www.example.com/y", "https://EXAMPLE.com:443/z",
                         "http://example.com/", "https://example.com:8443/", "https://sub.example.com/",
                         "https://other.test/", "ftp://example.com/f", "mailto:a@example.com", "javascript:go()",
                         "tel:123", "http://[::1]/v6", "https://bücher.example/", "https://exa mple.com/",
                         "http://", "https:example.com/p", "data:text/plain,x", "   spaced  ", "https://xn--bcher-kva.example/",
                         "HTTPS://WWW.EXAMPLE.COM/UP", "file:///etc/x", "web+x://h/p", "?only=query", "#only"};
  const char* sites[] = {"https://example.com", "https://www.example.com", "http://example.com", "https://bücher.example"};
  for (const char* site : sites) {
    SCOPED_TRACE(site);
    // The page lies two levels below the site, so relative references resolve differently from
    // root-relative ones.
    PageResources r = resources_for_page(site, std::string(site) + "/a/b");
    std::string html;
    for (const char* href : hrefs) html += std::string("<a href=\"") + href + "\">x</a>";
    ASSERT_TRUE(extract_resources(r, parse(html)).has_value());
    std::vector<std::string> internal, external;
    for (const char* href : hrefs) {
      // Rebuilds the expected lists one reference at a time with the public functions. The quote
      // stripping has to be repeated here because extraction applies it before resolving.
      const std::string resolved = resolve_resource_url(r, unescape_quoted(href));
      auto& list = is_internal_link(r, resolved) ? internal : external;
      // Keeps the first occurrence only, as extraction does. The comparison below is sensitive to
      // order, so the hrefs are walked in document order.
      if (std::find(list.begin(), list.end(), resolved) == list.end()) list.push_back(resolved);
    }
    EXPECT_EQ(r.internal_links, internal);
    EXPECT_EQ(r.external_links, external);
  }
}

// The check works on the text alone, with no base to resolve against. A relative "/x" is therefore
// not fetchable, and links must be resolved before they are tested.
TEST(ExtractResources, OnlyHttpLinksAreFetchable) {
  struct Case {
    const char* name;
    std::string text;
    bool fetchable;
  };
  const Case cases[] = {
      {"https", "https://example.com/", true},   {"http", "http://example.com/x", true},
      {"javascript", "javascript:alert(1)", false}, {"mailto", "mailto:a@b.c", false},
      {"unparseable", "http://exa mple/", false}, {"data", "data:text/html,hi", false},
      {"relative_text", "/x", false},            {"ftp", "ftp://example.com/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_fetchable_link(c.text), c.fetchable);
  }
}

}  // namespace
}  // namespace corvane::seo_analyzer::page
