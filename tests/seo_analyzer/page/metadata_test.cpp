// Page metadata extraction and the stored-HTML field extractors.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "page_test_support.hpp"
#include "seo_analyzer/page/metadata.hpp"

namespace corvane::seo_analyzer::page {
namespace {

using testing::parse;
using Opt = std::optional<std::string>;

// Parses the markup and runs extract_page_metadata into a fresh record, so nothing carries over
// between calls. It checks success with EXPECT because the ASSERT macros return without a value
// and cannot be used in a function that returns one. After a failure the record still comes back
// and the field checks run on it.
PageMetadata extract(const std::string& html, std::string_view url = "https://example.com/a") {
  PageMetadata m;
  const auto doc = parse(html);
  EXPECT_TRUE(extract_page_metadata(m, doc, url).has_value());
  return m;
}

// Runs each small head through extract and compares four fields, so a row shows both where a value
// came from and which neighbouring field stayed empty.
TEST(PageMetadata, TitleAndDescriptionSources) {
  struct Case {
    const char* name;
    std::string html;
    // nullopt means the field is absent, while an empty string means the element was there with
    // empty content. The two are distinct results, and optional equality keeps them apart.
    Opt title, og_title, description, og_description;
  };
  // In the first row the title trims to nothing, so og:title supplies "Shop" for both title and
  // og_title. The description works differently: content='' counts as present, so description
  // stays "" and og:description X does not replace it. Only when no named description has a
  // content attribute does X fill both fields.
  const Case cases[] = {
      {"blank_title_falls_back_to_og", "<title>   </title><meta property='og:title' content='Shop'>", "Shop", "Shop",
       std::nullopt, std::nullopt},
      {"title_wins_over_og", "<title>Home</title><meta property='og:title' content='Shop'>", "Home", "Shop",
       std::nullopt, std::nullopt},
      {"second_title_never_read", "<title></title><title>Later</title>", std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
      {"title_trimmed_unicode_space", "<title>\xC2\xA0 Caf\xC3\xA9\xE2\x80\x83</title>", "Caf\xC3\xA9", std::nullopt,
       std::nullopt, std::nullopt},
      {"description_name_any_case_trimmed", "<meta name='Description' content='  Hello  '>", std::nullopt,
       std::nullopt, "Hello", std::nullopt},
      {"first_with_content_wins", "<meta name=description><meta name=description content=B>", std::nullopt,
       std::nullopt, "B", std::nullopt},
      {"first_of_two_wins", "<meta name=description content=A><meta name=description content=B>", std::nullopt,
       std::nullopt, "A", std::nullopt},
      {"empty_description_stays_present", "<meta name=description content=''><meta property='og:description' content=X>",
       std::nullopt, std::nullopt, "", "X"},
      {"og_description_fills_missing", "<meta property='og:description' content=X>", std::nullopt, std::nullopt, "X",
       "X"},
      {"og_by_name_ignored", "<meta name='og:title' content=Shop>", std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The default page URL is enough here, since no row looks at the host name.
    const PageMetadata m = extract(c.html);
    EXPECT_EQ(m.title, c.title);
    EXPECT_EQ(m.og_title, c.og_title);
    EXPECT_EQ(m.description, c.description);
    EXPECT_EQ(m.og_description, c.og_description);
  }
}

// Covers the remaining social fields in one document, with a page URL whose host has capitals and
// a port.
TEST(PageMetadata, SocialValuesAndHost) {
  const PageMetadata m = extract(
      "<meta property='og:image' content='   '><meta property='og:site_name' content=Site>"
      "<meta property='article:published_time' content='2024-01-02'><meta name=author content=' Ann '>"
      "<meta name=twitter:image content=''><meta name='twitter:image:src' content=src.png>"
      "<meta property='twitter:title' content=T><meta name='twitter:description' content=D>",
      "https://Example.COM:8443/x");
  // The content is three spaces. Trimming leaves an empty value that is still present, so the
  // expected result is Opt("") and not nullopt.
  EXPECT_EQ(m.og_image, Opt(""));
  EXPECT_EQ(m.sitename, Opt("Site"));
  EXPECT_EQ(m.date, Opt("2024-01-02"));
  EXPECT_EQ(m.author, Opt("Ann"));
  EXPECT_EQ(m.twitter_image, Opt("")) << "an empty twitter:image still wins over twitter:image:src";
  EXPECT_EQ(m.twitter_title, std::nullopt) << "Twitter values only come through the name attribute";
  EXPECT_EQ(m.twitter_description, Opt("D"));
  // The host is lowercased and the port dropped: Example.COM:8443 becomes example.com.
  EXPECT_EQ(m.hostname, Opt("example.com"));

  // With no twitter:image element at all, the twitter:image:src value is used. Together with the
  // check above, this pins down that the fallback depends on absence and not on emptiness.
  EXPECT_EQ(extract("<meta name='twitter:image:src' content=src.png>").twitter_image, Opt("src.png"));
  const PageMetadata bare = extract("<p>nothing</p>", "https://[::1]:8080/");
  // An IPv6 host keeps its square brackets and loses only the port 8080.
  EXPECT_EQ(bare.hostname, Opt("[::1]"));
  EXPECT_EQ(bare.title, std::nullopt);
  EXPECT_EQ(bare.description, std::nullopt);
  EXPECT_EQ(bare.og_image, std::nullopt);
}

// For a property key the first matching element settles the value, even when it has no content.
// The named description behaves otherwise: there a first element without content is passed over.
TEST(PageMetadata, FirstElementOfAKeyDecides) {
  const PageMetadata m = extract(
      "<meta property=og:image><meta property=og:image content=late.png>"
      "<meta property=OG:title content=Upper><meta property=og:title content=A><meta property=og:title content=B>"
      "<meta name=twitter:image><meta name=twitter:image:src content=src.png>"
      "<meta name=twitter:title property=og:site_name content=Both>"
      "<body><meta property=og:description content='In body'></body>");
  EXPECT_EQ(m.og_image, std::nullopt) << "the first og:image has no content";
  EXPECT_EQ(m.og_title, Opt("A")) << "keys compare exactly";
  // The document has no title element, so title falls back to the og:title that was chosen, "A".
  // "Upper" sits under OG:title, a different key.
  EXPECT_EQ(m.title, Opt("A"));
  EXPECT_EQ(m.twitter_image, Opt("src.png")) << "no content on twitter:image: twitter:image:src";
  // One meta element carries both a name and a property, and it feeds both fields.
  EXPECT_EQ(m.twitter_title, Opt("Both"));
  EXPECT_EQ(m.sitename, Opt("Both"));
  // The element sits in the body and is still read. With no named description, it also becomes the
  // description.
  EXPECT_EQ(m.og_description, Opt("In body"));
  EXPECT_EQ(m.description, Opt("In body"));
}

// The stored-HTML extractors turn empty values into absent ones and match the name attribute by
// exact case, unlike extract_page_metadata. Changing one set of functions to match the other would
// break either these rows or the ones above.
TEST(StoredHtmlFields, StricterThanPageExtraction) {
  struct Case {
    const char* name;
    std::string html;
    Opt title, description, image;
  };
  // Compare the blank og:image row with the page extraction: here a blank value counts as missing,
  // so the Twitter image t.png is taken, and twitter:image:src is not consulted.
  const Case cases[] = {
      {"empty_first_title", "<title></title><title>B</title>", std::nullopt, std::nullopt, std::nullopt},
      {"empty_description_absent", "<meta name=description content=''>", std::nullopt, std::nullopt, std::nullopt},
      {"capital_name_not_matched", "<meta name=Description content=X>", std::nullopt, std::nullopt, std::nullopt},
      {"blank_og_image_then_twitter", "<meta property=og:image content='  '><meta name=twitter:image content=t.png>",
       std::nullopt, std::nullopt, "t.png"},
      {"twitter_image_src_not_read", "<meta name='twitter:image:src' content=s.png>", std::nullopt, std::nullopt,
       std::nullopt},
      {"all_present", "<title> T </title><meta name=description content=' D '><meta property=og:image content=o.png>",
       "T", "D", "o.png"},
      {"empty_html", "", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_title(c.html), c.title);
    EXPECT_EQ(extract_meta_description(c.html), c.description);
    EXPECT_EQ(extract_share_image(c.html), c.image);
    // The StoredPage overloads must agree with the string ones. Only html_content is filled in, so
    // the answers have to come from that column.
    storage::StoredPage row;
    row.html_content = c.html;
    EXPECT_EQ(extract_title(row), c.title);
    EXPECT_EQ(extract_meta_description(row), c.description);
    EXPECT_EQ(extract_share_image(row), c.image);
  }
}

}  // namespace
}  // namespace corvane::seo_analyzer::page
