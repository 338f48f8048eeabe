// The metadata analyzer over small pages: for each issue key a page that raises it with
// its parameters, and the near-miss that must not.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "content_helpers.hpp"
#include "seo_analyzer/analyzers/metadata.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

using testing::doc;
using testing::Expected;
using testing::issues_equal;
using testing::issues_exclude;
using testing::issues_include;
using testing::keys_of;
using testing::url;

// Builds small pages, runs the metadata analyzer over them and checks which issues come back. The
// helpers page and meta assemble the HTML, run parses and analyzes it with a new analyzer, and the
// Case tables name issues that must and must not appear. The default body holds one h1, so a case
// about the head raises no heading issue by accident. One test compares a complete issue list and
// then reads the records left on the analyzer. The canonical and schema tests at the end call
// their checks directly, without a page around the input.
std::string page(const std::string& head, const std::string& body = "<h1>Heading</h1>") {
  return "<!doctype html><html><head>" + head + "</head><body>" + body + "</body></html>";
}

// The count is in units, not bytes, which lets a case tell the two apart: forty copies of a
// three-byte character are 40 characters but 120 bytes. A count of zero gives an empty string.
std::string chars(std::size_t n, const std::string& unit = "a") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Both values are pasted in without escaping, so neither may contain a double quote, which would
// end the attribute early.
std::string meta(const std::string& name, const std::string& content) {
  return "<meta name=\"" + name + "\" content=\"" + content + "\">";
}

// Only the issues survive the call. Tests that read meta_tags, open_graph or schema_items need an
// analyzer of their own.
std::vector<WarningOutput> run(const std::string& html, const char* page_url = "https://example.com/page") {
  MetadataAnalyzer analyzer;
  auto document = doc(html);
  return analyze_metadata(analyzer, document, url(page_url));
}

// Shared by the three page tables below. Such bare pages usually raise more than the case is
// about, for instance a missing canonical link, so include is a subset of the issues and exclude
// names the near-misses.
struct Case {
  const char* name;
  std::string html;
  std::vector<Expected> include;
  std::vector<Expected> exclude;
};

TEST(MetadataAnalyzer, MetaTags) {
  // Exactly the shortest length that passes, so the cases about finding the description by name or
  // property raise no length issue of their own.
  const std::string desc50 = chars(50);
  // The property attribute is read only when there is no name attribute: an empty name still wins
  // and leaves the description missing. Description length is counted in characters, with 50 and
  // 160 both allowed, so forty Chinese characters are too short although they take 120 bytes.
  // Blank content counts as missing rather than short, but an empty description gets both issues.
  // Viewport text is matched with its case, so "Width=" is not found, while robots tokens ignore
  // case. The token "none" means noindex without counting as a conflict.
  const Case cases[] = {
      {"no_meta_elements", page(""),
       {{"meta.missing_essential", {{"name", "description"}}}, {"meta.missing_essential", {{"name", "viewport"}}}},
       {{"meta.missing_content", {}}, {"meta.content_too_short", {}}}},
      {"name_trimmed_and_lower_cased", page(meta(" Description ", desc50)), {},
       {{"meta.missing_essential", {{"name", "description"}}}, {"meta.description_too_short", {}}}},
      {"property_used_without_name", page("<meta property=\"description\" content=\"" + desc50 + "\">"), {},
       {{"meta.missing_essential", {{"name", "description"}}}}},
      {"empty_name_wins_over_property",
       page("<meta name=\"\" property=\"description\" content=\"" + desc50 + "\">"),
       {{"meta.missing_essential", {{"name", "description"}}}}, {}},
      {"viewport_empty", page(meta("viewport", "")),
       {{"meta.missing_content", {{"name", "viewport"}}},
        {"meta.viewport_missing_width", {}},
        {"meta.viewport_missing_scale", {}}},
       {{"meta.viewport_no_zoom", {}}, {"meta.missing_essential", {{"name", "viewport"}}}}},
      {"viewport_capital_width", page(meta("viewport", "Width=device-width, initial-scale=1")),
       {{"meta.viewport_missing_width", {}}}, {{"meta.viewport_missing_scale", {}}}},
      {"viewport_no_zoom", page(meta("viewport", "width=device-width, initial-scale=1, user-scalable=no")),
       {{"meta.viewport_no_zoom", {}}}, {{"meta.viewport_missing_width", {}}}},
      {"viewport_scalable_zero", page(meta("viewport", "width=device-width, initial-scale=1, user-scalable=0")), {},
       {{"meta.viewport_no_zoom", {}}}},
      {"viewport_seven_bytes", page(meta("viewport", "width=1")), {}, {{"meta.content_too_short", {}}}},
      {"author_three_letters", page(meta("author", "Bob")), {{"meta.content_too_short", {{"name", "author"}}}}, {}},
      {"author_four_spaces_is_missing", page(meta("author", "    ")), {{"meta.missing_content", {{"name", "author"}}}},
       {{"meta.content_too_short", {}}}},
      {"unvalidated_name_short", page(meta("keywords", "a")), {}, {{"meta.content_too_short", {}}}},
      {"description_49", page(meta("description", chars(49))), {{"meta.description_too_short", {}}}, {}},
      {"description_50", page(meta("description", chars(50))), {},
       {{"meta.description_too_short", {}}, {"meta.description_too_long", {}}}},
      {"description_160", page(meta("description", chars(160))), {}, {{"meta.description_too_long", {}}}},
      {"description_161", page(meta("description", chars(161))), {{"meta.description_too_long", {}}}, {}},
      {"description_40_chinese", page(meta("description", chars(40, "\xe4\xb8\xad"))),
       {{"meta.description_too_short", {}}}, {}},
      {"description_empty", page(meta("description", "")),
       {{"meta.missing_content", {{"name", "description"}}}, {"meta.description_too_short", {}}}, {}},
      {"robots_index_and_noindex", page(meta("robots", "index, NoIndex")),
       {{"meta.robots_conflicting_index", {}}, {"meta.page_noindex", {}}}, {{"meta.robots_conflicting_follow", {}}}},
      {"robots_follow_and_nofollow", page(meta("robots", "follow,nofollow")),
       {{"meta.robots_conflicting_follow", {}}}, {{"meta.page_noindex", {}}}},
      {"robots_none", page(meta("robots", "none")), {{"meta.page_noindex", {}}},
       {{"meta.robots_conflicting_index", {}}, {"meta.robots_conflicting_follow", {}}}},
      {"robots_noindex_nofollow", page(meta("robots", "noindex, nofollow")), {{"meta.page_noindex", {}}},
       {{"meta.robots_conflicting_index", {}}, {"meta.robots_conflicting_follow", {}}}},
      {"robots_empty", page(meta("robots", "")), {{"meta.missing_content", {{"name", "robots"}}}},
       {{"meta.page_noindex", {}}, {"meta.content_too_short", {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The page URL stays at the https default for each case, since the tables vary only the HTML.
    const auto issues = run(c.html);
    EXPECT_TRUE(issues_include(issues, c.include));
    EXPECT_TRUE(issues_exclude(issues, c.exclude));
  }
}

TEST(MetadataAnalyzer, TitleHeadingsCanonical) {
  // Titles are trimmed and then counted in characters: 60 copies of a two-byte letter pass, 61
  // plain letters do not. Only the first title is judged, so a blank one is reported even with a
  // real one behind it. The same goes for canonical links: with two of them the count is reported,
  // the http scheme of the first is too, but the query of the second is not. The rel value is a
  // list of tokens compared without case, so "Canonical alternate" matches and "canonical-url"
  // does not.
  const Case cases[] = {
      {"title_60", page("<title>" + chars(60) + "</title>"), {}, {{"meta.title_too_long", {}}, {"meta.missing_title", {}}}},
      {"title_61", page("<title>" + chars(61) + "</title>"),
       {{"meta.title_too_long", {{"length", "61"}, {"max", "60"}}}}, {}},
      {"title_space_not_counted", page("<title>  " + chars(60) + "\n </title>"), {}, {{"meta.title_too_long", {}}}},
      {"title_counts_characters", page("<title>" + chars(60, "\xc3\xa9") + "</title>"), {},
       {{"meta.title_too_long", {}}}},
      {"title_missing", page(""), {{"meta.missing_title", {}}}, {}},
      {"first_title_empty", page("<title> </title><title>Real title</title>"), {{"meta.missing_title", {}}}, {}},
      {"one_h1", page("", "<h1>a</h1>"), {}, {{"content.missing_h1", {}}, {"content.multiple_h1", {}}}},
      {"no_h1", page("", "<h2>a</h2>"), {{"content.missing_h1", {}}}, {}},
      {"three_h1", page("", "<h1>a</h1><h1>b</h1><h1>c</h1>"), {{"content.multiple_h1", {{"count", "3"}}}}, {}},
      {"no_canonical", page(""), {{"meta.missing_canonical", {}}}, {}},
      {"rel_with_several_tokens", page("<link rel=\"Canonical alternate\" href=\"https://example.com/page\">"), {},
       {{"meta.missing_canonical", {}}}},
      {"rel_canonical_url_is_not_canonical", page("<link rel=\"canonical-url\" href=\"https://example.com/page\">"),
       {{"meta.missing_canonical", {}}}, {}},
      {"two_canonicals_first_judged",
       page("<link rel=\"canonical\" href=\"http://example.com/a\"><link rel=\"canonical\" href=\"https://example.com/b?x\">"),
       {{"meta.multiple_canonical", {{"count", "2"}}}, {"meta.canonical_not_https", {}}},
       {{"meta.canonical_has_query", {}}, {"meta.missing_canonical", {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto issues = run(c.html);
    EXPECT_TRUE(issues_include(issues, c.include));
    EXPECT_TRUE(issues_exclude(issues, c.exclude));
  }
}

TEST(MetadataAnalyzer, SocialTagsAndSchema) {
  // Microdata with a type and one property, placed in the body. Whether it is reported depends on
  // the JSON-LD beside it, which the cases vary.
  const std::string item = "<div itemscope itemtype=\"https://schema.org/Product\"><span itemprop=\"name\">Lamp</span></div>";
  // Open Graph tags without og:type silence the "no Open Graph" issue but have no type to check
  // properties for. For an article, "article:published_time" does not satisfy published_time.
  // Twitter tags are read from name and not from property. Microdata is reported when the JSON-LD
  // on the page is unreadable, but not when it gives a typed item, and not when its itemtype lies
  // outside schema.org.
  const Case cases[] = {
      {"no_open_graph", page(""), {{"meta.no_opengraph", {}}}, {}},
      {"open_graph_without_type", page("<meta property=\"og:title\" content=\"T\">"), {},
       {{"meta.no_opengraph", {}}, {"meta.og_missing_property", {}}}},
      {"article_with_article_properties_only",
       page("<meta property=\"og:type\" content=\"article\"><meta property=\"article:published_time\" content=\"2024\">"),
       {{"meta.og_missing_property", {{"type", "article"}, {"prop", "published_time"}}},
        {"meta.og_missing_property", {{"type", "article"}, {"prop", "modified_time"}}},
        {"meta.og_missing_property", {{"type", "article"}, {"prop", "author"}}}},
       {}},
      {"og_without_content_ignored", page("<meta property=\"og:type\">"), {{"meta.no_opengraph", {}}}, {}},
      {"product_price",
       page("<meta property=\"og:type\" content=\"product\"><meta property=\"og:price:amount\" content=\"5\">"),
       {{"meta.og_missing_property", {{"type", "product"}, {"prop", "price:currency"}}}},
       {{"meta.og_missing_property", {{"type", "product"}, {"prop", "price:amount"}}}}},
      {"twitter_summary_complete",
       page(meta("twitter:card", "summary") + meta("twitter:title", "T") + meta("twitter:description", "D")), {},
       {{"meta.no_twitter_card", {}}, {"meta.twitter_missing_field", {}}}},
      {"twitter_large_image_missing_image",
       page(meta("twitter:card", "summary_large_image") + meta("twitter:title", "T") + meta("twitter:description", "D")),
       {{"meta.twitter_missing_field", {{"type", "summary_large_image"}, {"field", "image"}}}}, {}},
      {"twitter_as_property", page("<meta property=\"twitter:card\" content=\"summary\">"),
       {{"meta.no_twitter_card", {}}}, {}},
      {"typed_json_ld_and_microdata",
       page("<script type=\"application/ld+json\">{\"@type\":\"Thing\"}</script>", item), {},
       {{"meta.schema_using_microdata", {}}, {"meta.schema_invalid_json", {}}}},
      {"invalid_json_ld_and_microdata", page("<script type=\"application/ld+json\">{oops</script>", item),
       {{"meta.schema_using_microdata", {}}}, {}},
      {"microdata_without_schema_org",
       page("", "<div itemscope itemtype=\"https://example.org/Product\"><span itemprop=\"name\">x</span></div>"), {},
       {{"meta.schema_using_microdata", {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto issues = run(c.html);
    EXPECT_TRUE(issues_include(issues, c.include));
    EXPECT_TRUE(issues_exclude(issues, c.exclude));
  }
}

TEST(MetadataAnalyzer, InvalidJsonLdCarriesReaderText) {
  // An empty script is invalid JSON just as a broken one is, so both must be reported and not
  // passed over as absent.
  for (const char* body : {"", "{oops"}) {
    SCOPED_TRACE(body);
    const auto issues = run(page(std::string("<script type=\"application/ld+json\">") + body + "</script>"));
    const auto keys = keys_of(issues);
    // The position found here is used below as an index into issues, which holds as long as
    // keys_of returns one key per issue in the same order.
    const auto it = std::find(keys.begin(), keys.end(), "meta.schema_invalid_json");
    // Has to stop the test, as the end iterator would give an index past the last issue.
    ASSERT_NE(it, keys.end());
    const auto& message = issues[static_cast<std::size_t>(it - keys.begin())].message;
    // Calling rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(message.rfind("Invalid Schema.org JSON-LD: ", 0), 0u) << message;
    // Something must follow the prefix, but its wording comes from the JSON reader and is left
    // open, so that a change in that wording does not break the test.
    EXPECT_GT(message.size(), std::string("Invalid Schema.org JSON-LD: ").size());
  }
}

TEST(MetadataAnalyzer, RecordsAndOrder) {
  // Each part of the head is left incomplete in a known way, and the empty body removes the
  // default h1. The title and the canonical address are otherwise acceptable, so they add no
  // issues beyond the fragment.
  const std::string html = page(
      meta("viewport", "width=device-width") + meta("description", "Short") + "<title>T</title>" +
          "<link rel=\"canonical\" href=\"https://example.com/page#top\">" +
          "<meta property=\"og:type\" content=\"book\"><meta property=\"og:isbn\" content=\"1\">" +
          meta("twitter:card", "app") +
          "<script type=\"application/ld+json\">{\"@context\":\"https://schema.org\",\"@type\":\"Event\",\"name\":\"E\"}</script>",
      "");
  MetadataAnalyzer analyzer;
  auto document = doc(html);
  const auto issues = analyzer.analyze(document, url("https://example.com/page"));
  // Issues come out by subject, not by place in the page: the missing h1 precedes the canonical
  // issue although the body follows the head. Within a type the missing properties keep a fixed
  // order. The book has isbn, so only author and release_date remain; the event has a name, so
  // startDate and location remain; the app card lacks its three ids.
  EXPECT_TRUE(issues_equal(
      issues, {{"meta.viewport_missing_scale", {}},
               {"meta.description_too_short", {}},
               {"content.missing_h1", {}},
               {"meta.canonical_has_fragment", {}},
               {"meta.og_missing_property", {{"type", "book"}, {"prop", "author"}}},
               {"meta.og_missing_property", {{"type", "book"}, {"prop", "release_date"}}},
               {"meta.twitter_missing_field", {{"type", "app"}, {"field", "app:id:iphone"}}},
               {"meta.twitter_missing_field", {{"type", "app"}, {"field", "app:id:ipad"}}},
               {"meta.twitter_missing_field", {{"type", "app"}, {"field", "app:id:googleplay"}}},
               {"meta.schema_missing_property", {{"type", "Event"}, {"prop", "startDate"}}},
               {"meta.schema_missing_property", {{"type", "Event"}, {"prop", "location"}}}}));
  ASSERT_EQ(analyzer.meta_tags.size(), 5u);  // og: and twitter: tags are meta tags too
  // Records follow document order: viewport, description, og:type, og:isbn, twitter:card. The name
  // of this one comes from a property attribute, as the tag has no name.
  EXPECT_EQ(analyzer.meta_tags[2].name, "og:type");
  EXPECT_EQ(analyzer.meta_tags[1].name, "description");
  EXPECT_EQ(analyzer.meta_tags[1].content, "Short");
  // Both og: tags go into a single record, with the type in a field of its own and the rest in a
  // map.
  ASSERT_EQ(analyzer.open_graph.size(), 1u);
  EXPECT_EQ(analyzer.open_graph[0].og_type, "book");
  // Keys are stored without their "og:" prefix.
  EXPECT_EQ(analyzer.open_graph[0].properties.at("isbn"), "1");
  // The issues of a record are kept on it as well as in the returned list: here author and
  // release_date.
  EXPECT_EQ(analyzer.open_graph[0].issues.size(), 2u);
  ASSERT_EQ(analyzer.schema_items.size(), 1u);
  EXPECT_EQ(analyzer.schema_items[0].schema_type, "Event");
  // The context is not taken over as a property, although it is a member of the JSON object.
  EXPECT_EQ(analyzer.schema_items[0].properties.count("@context"), 0u);
  EXPECT_EQ(analyzer.schema_items[0].issues.size(), 2u);

  // Microdata gives schema items too, with the type taken from the end of the itemtype URL. The
  // itemprop "name" appears twice here, and the later value, "Desk lamp", replaces the earlier.
  MetadataAnalyzer micro;
  auto micro_doc = doc(page("", "<div itemscope itemtype=\"https://schema.org/Product\"><span itemprop=\"name\">Lamp</span>"
                                "<span itemprop=\"name\">Desk lamp</span></div>"));
  // The returned issues are dropped on purpose; only the record matters here.
  micro.analyze(micro_doc, url("https://example.com/"));
  ASSERT_EQ(micro.schema_items.size(), 1u);
  EXPECT_EQ(micro.schema_items[0].schema_type, "Product");
  EXPECT_EQ(micro.schema_items[0].properties.at("name"), "Desk lamp");
}

TEST(CanonicalUrl, Checks) {
  struct CanonicalCase {
    const char* name;
    const char* href;
    const char* page_url;
    std::vector<Expected> expected;
  };
  const CanonicalCase cases[] = {
      {"white_space_only", " \t ", "https://example.com/", {{"meta.canonical_empty", {}}}},
      {"escaped_and_quoted", R"("https:\/\/example.com\/a")", "https://example.com/", {}},
      {"relative_on_http_page", "/a", "http://example.com/x", {{"meta.canonical_not_https", {}}}},
      {"relative_on_https_page", "/a", "https://example.com/x", {}},
      {"host_with_space", "https://exa mple.com/", "https://example.com/", {{"meta.canonical_invalid_format", {}}}},
      {"empty_query", "https://example.com/?", "https://example.com/", {{"meta.canonical_has_query", {}}}},
      {"with_query", "https://example.com/a?x=1", "https://example.com/", {{"meta.canonical_has_query", {}}}},
      {"empty_fragment", "https://example.com/#", "https://example.com/", {{"meta.canonical_has_fragment", {}}}},
      {"all_three",
       "http://example.com/?a=1#x",
       "https://example.com/",
       {{"meta.canonical_has_fragment", {}}, {"meta.canonical_has_query", {}}, {"meta.canonical_not_https", {}}}},
      {"scheme_in_capitals", "HTTPS://example.com/", "https://example.com/", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<WarningOutput> issues;
    // The check adds to the list it is given, so each case starts with an empty one.
    check_canonical_url(c.href, url(c.page_url), issues);
    EXPECT_TRUE(issues_equal(issues, c.expected));
  }
}

TEST(SchemaTypes, Checks) {
  struct SchemaCase {
    const char* name;
    std::string json;
    std::vector<Expected> expected;
    // The types recorded in schema_items, in order. They are compared apart from the issues,
    // because an object without a usable type raises an issue but leaves no record.
    std::vector<std::string> types;
  };
  // Twenty thousand arrays around one typed object. The walk has to reach the object and record it
  // without running out of stack, which a call per level could do at such a depth.
  std::string deep = "{\"@type\":\"Thing\"}";
  for (int i = 0; i < 20000; ++i) deep = "[" + deep + "]";
  // With @graph present only its nodes count, so the outer "WebSite" is not recorded; a single
  // object in place of an array is accepted. A type array gives its first string:
  // [1,"Thing","Product"] becomes "Thing", and [1,2] counts as no type. A required property is met
  // by its mere presence, so "name":null passes. Type names are compared with their case, so
  // "product" is recorded but not held to the rules for "Product". A lone string or number is
  // reported as untyped, while an empty array raises nothing.
  const SchemaCase cases[] = {
      {"array_with_untyped_object", R"([{"@type":"Thing"},{"name":"x"}])", {{"meta.schema_missing_type", {}}}, {"Thing"}},
      {"graph_ignores_own_type",
       R"({"@type":"WebSite","@graph":[{"@type":"Person","name":"a"},{"@type":"Organization","name":"b"},{"@type":"Thing"}]})",
       {},
       {"Person", "Organization", "Thing"}},
      {"graph_single_node", R"({"@graph":{"@type":"Article"}})",
       {{"meta.schema_missing_property", {{"type", "Article"}, {"prop", "headline"}}}}, {"Article"}},
      {"type_array_first_string", R"({"@type":[1,"Thing","Product"]})", {}, {"Thing"}},
      {"type_array_without_string", R"({"@type":[1,2]})", {{"meta.schema_missing_type", {}}}, {}},
      {"event_with_name_only", R"({"@type":"Event","name":"E"})",
       {{"meta.schema_missing_property", {{"type", "Event"}, {"prop", "startDate"}}},
        {"meta.schema_missing_property", {{"type", "Event"}, {"prop", "location"}}}},
       {"Event"}},
      {"null_member_counts", R"({"@type":"Product","name":null})", {}, {"Product"}},
      {"type_case_sensitive", R"({"@type":"product"})", {}, {"product"}},
      {"top_level_string", R"("text")", {{"meta.schema_missing_type", {}}}, {}},
      {"top_level_number", "5", {{"meta.schema_missing_type", {}}}, {}},
      {"empty_array", "[]", {}, {}},
      {"deeply_nested", deep, {}, {"Thing"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MetadataAnalyzer analyzer;
    std::vector<WarningOutput> issues;
    // The input is parsed before the call, and parse throws on malformed text, so each JSON string
    // in the table has to be valid.
    analyzer.check_schema_types(nlohmann::json::parse(c.json), issues);
    EXPECT_TRUE(issues_equal(issues, c.expected));
    std::vector<std::string> types;
    for (const auto& item : analyzer.schema_items) types.push_back(item.schema_type);
    EXPECT_EQ(types, c.types);
  }
}

TEST(SchemaTypes, RequiredPropertiesSwitch) {
  MetadataAnalyzer analyzer;
  // The switch stops only the property check. An Event with nothing but its type would otherwise
  // raise missing properties; here it raises none, yet its record must still be kept.
  analyzer.check_required_properties = false;
  std::vector<WarningOutput> issues;
  analyzer.check_schema_types(nlohmann::json::parse(R"({"@type":"Event"})"), issues);
  EXPECT_TRUE(issues.empty());
  EXPECT_EQ(analyzer.schema_items.size(), 1u);
}

}  // namespace
}  // namespace corvane::seo_analyzer::analyzers
