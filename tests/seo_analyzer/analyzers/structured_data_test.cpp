/*
 * Checks how JSON-LD, microdata and RDFa are collected from a page and which issues their items
 * raise. A page is parsed and analysed, issues come back as the return value, and the collected
 * items stay on the analyzer, where a test can read them if it supplied the object. The checks
 * differ by syntax: JSON-LD is tested for required, recommended and deprecated properties, while
 * the microdata cases expect required names alone. The last tests feed extreme nesting, to show
 * that the stored records stay within fixed caps and that deep JSON is turned into an issue.
 */
#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "seo_analyzer/analyzers/analyzer_fixture_helpers.hpp"
#include "seo_analyzer/analyzers/structured_data.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

using fixtures::KeyCase;
using fixtures::keys_of;

// With keep set, the caller's analyzer is used and its items can be read after the call; otherwise
// a local one is dropped on return. The document is destroyed on return in both cases, so what the
// analyzer keeps must not point into it.
std::vector<WarningOutput> run(std::string_view html, StructuredDataAnalyzer* keep = nullptr) {
  StructuredDataAnalyzer local = new_structured_data_analyzer();
  StructuredDataAnalyzer& analyzer = keep ? *keep : local;
  const auto document = fixtures::parse_page(html);
  return analyze_structured_data(analyzer, document);
}

std::string ld(std::string_view json) { return "<script type=\"application/ld+json\">" + std::string(json) + "</script>"; }

// Carries each required and recommended Product property. Several values are empty or null,
// because presence of the key is what counts, not its value.
constexpr std::string_view kFullProduct =
    R"({"@type":"Product","name":"N","image":"i","description":"d","offers":{},"brand":"b","review":[],"aggregateRating":null})";

// The near misses mark where a check stops: null satisfies a required name, a type array passes if
// one entry is a string, and items from another vocabulary are not checked.
TEST(StructuredData, EveryKeyRaisedByOnePageAndSparedByItsNearMiss) {
  // Strict JSON allows no comma before the closing brace, so this text fails to parse. The first
  // row also uses it to obtain the expected error text from the same parser.
  constexpr std::string_view kTrailingComma = R"({"@type":"Product","name":"N",})";
  // An array is accepted at the top level, but a plain string inside it is an item without a type.
  // The microdata near miss takes its values from different places: content on meta, datetime on
  // time, href on a link. An itemscope without itemtype raises nothing. For RDFa, the type must be
  // a full schema.org address: the bare "BreadcrumbList" is left unchecked. Property names are
  // case-sensitive, so "Map" is not the deprecated "map".
  const std::vector<KeyCase> cases = {
      // The error text is the JSON reader's own; the English message does not show it.
      {"invalid", "structured_data.invalid_json_ld", {{"error", platform::parse_json(kTrailingComma).error().display()}},
       ld(kTrailingComma), ld(R"({"@type":"Product","name":"N"})")},
      {"not_object", "structured_data.json_ld_not_an_object_or_array", {}, ld(R"("just text")"),
       ld(R"([{"@type":"Thing"}])")},
      {"missing_type", "structured_data.json_ld_item_missing_type", {}, ld(R"(["just text"])"),
       ld(R"({"@type":[1,"Thing"]})")},
      {"required_json_ld", "structured_data.missing_required_property", {{"prop", "name"}, {"type", "Product"}},
       ld(R"({"@type":"Product","image":"i"})"), ld(R"({"@type":"Product","name":null})")},
      {"required_microdata", "structured_data.missing_required_property", {{"prop", "startDate"}, {"type", "Event"}},
       R"(<div itemscope itemtype="https://schema.org/Event"><span itemprop="name">Gig</span></div>)",
       R"(<div itemscope itemtype="https://schema.org/Event"><meta itemprop="name" content="Gig">)"
       R"(<time itemprop="startDate" datetime="2026-01-01"></time><a itemprop="location" href="/v">V</a></div>)"
       R"(<div itemscope itemtype="https://vocab.example/Event"></div><div itemscope></div>)"},
      {"required_rdfa", "structured_data.missing_required_property", {{"prop", "itemListElement"}, {"type", "BreadcrumbList"}},
       R"(<ol vocab="https://schema.org/" typeof="https://schema.org/BreadcrumbList"><li property="name">x</li></ol>)",
       R"(<ol typeof="https://schema.org/BreadcrumbList"><li property="itemListElement" content="1"></li></ol>)"
       R"(<div typeof="BreadcrumbList"></div>)"},
      {"recommended", "structured_data.missing_recommended_property", {{"prop", "brand"}, {"type", "Product"}},
       ld(R"({"@type":"Product","name":"N"})"), ld(kFullProduct)},
      {"deprecated", "structured_data.deprecated_property_usage", {{"prop", "map"}},
       ld(R"({"@type":"Place","map":"https://maps.example/1","name":"P"})"), ld(R"({"@type":"Place","Map":"m"})")},
  };
  // The URL is ignored because the structured data analysis takes no page address.
  fixtures::check_key_cases(cases, [](const std::string& html, std::string_view) { return run(html); });
}

// Scripts are parsed separately, so a broken one yields one issue and its neighbours are still
// read.
TEST(StructuredData, InvalidJsonLdCostsOnlyItsOwnScript) {
  struct Case {
    std::string_view name;
    std::string_view script;
  };
  // Each text is rejected as a whole, even where it contains a complete object, as in the comment
  // and trailing-text cases.
  constexpr Case kCases[] = {
      {"trailing_comma", R"({"@type":"Product","name":"N",})"},
      {"html_comment", R"(<!-- {"@type":"Product"} -->)"},
      {"trailing_text", R"({"@type":"Thing"} x)"},
      {"empty", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name));
    StructuredDataAnalyzer analyzer = new_structured_data_analyzer();
    // The valid script follows the broken one, so reaching it shows that the analysis carried on
    // after the failure.
    const auto issues = run(ld(c.script) + ld(R"({"@type":"Thing"})"), &analyzer);
    EXPECT_EQ(keys_of(issues), std::vector<std::string>{"structured_data.invalid_json_ld"});
    EXPECT_EQ(analyzer.json_ld_items.size(), 1u);  // the second script still counts
    // The error text is the JSON reader's own, passed as `error` (not shown in English).
    EXPECT_FALSE(platform::parse_json(c.script).has_value());
  }
}

// Items are recorded in document order, and the issues of one item are finished before those of
// the next begin.
TEST(StructuredData, JsonLdItemsInOrderWithIssuesInTableOrder) {
  StructuredDataAnalyzer analyzer = new_structured_data_analyzer();
  // The first Product has just offers, so it lacks the name and five recommended properties, six
  // issues in all. The second is complete. In the other script the @graph entries are read in
  // place of the object around them, whose own type Product raises nothing.
  const auto issues = run(ld(R"([{"@type":"Product","offers":{"price":"1"},"@id":"#p"},{"@type":"Product","name":"B","image":"i","description":"d","offers":{},"brand":"x","review":[],"aggregateRating":{}}])") +
                              ld(R"({"@context":"https://schema.org","@graph":[{"@type":"Organization","name":"O","url":"/"},{"@type":"WebSite","name":"W"}],"@type":"Product"})"),
                          &analyzer);
  // Compares messages because the same key repeats for different properties and would hide their
  // order.
  std::vector<std::string> messages;
  for (const auto& issue : issues) messages.push_back(issue.message);
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Missing required property 'name' for type 'Product'.",
                          "Missing recommended property 'image' for type 'Product'.",
                          "Missing recommended property 'description' for type 'Product'.",
                          "Missing recommended property 'brand' for type 'Product'.",
                          "Missing recommended property 'review' for type 'Product'.",
                          "Missing recommended property 'aggregateRating' for type 'Product'.",
                          "Missing recommended property 'logo' for type 'Organization'.",
                          "Missing recommended property 'sameAs' for type 'Organization'.",
                      }));
  // Two Products from the array plus two entries from the graph.
  ASSERT_EQ(analyzer.json_ld_items.size(), 4u);  // the graph container itself is not recorded
  EXPECT_EQ(analyzer.json_ld_items[0].issues.size(), 6u);
  // @id is JSON-LD syntax and is left out of the stored properties.
  EXPECT_EQ(analyzer.json_ld_items[0].properties.count("@id"), 0u);
  // Values keep their JSON structure instead of being flattened to text.
  EXPECT_EQ(analyzer.json_ld_items[0].properties.at("offers"), nlohmann::json::parse(R"({"price":"1"})"));
  EXPECT_EQ(analyzer.json_ld_items[2].schema_type, "Organization");
  EXPECT_EQ(analyzer.json_ld_items[3].schema_type, "WebSite");
  EXPECT_TRUE(analyzer.json_ld_items[3].issues.empty());
}

// The @context value "map" equals a deprecated name but is not a property name, so two issues are
// expected and not three.
TEST(StructuredData, DeprecatedPropertiesEachReported) {
  const auto issues = run(ld(R"({"@type":"Offer","newCondition":1,"refundType":"x","@context":"map"})"));
  // Needed besides the set below: it guards the indexing and catches an extra issue.
  ASSERT_EQ(issues.size(), 2u);
  // A set, because this test does not fix the order in which deprecated names are reported.
  std::set<std::string> messages = {issues[0].message, issues[1].message};
  EXPECT_EQ(messages, (std::set<std::string>{"Usage of deprecated Schema.org property: newCondition",
                                             "Usage of deprecated Schema.org property: refundType"}));
}

// Follows one nested page through value extraction, nesting and the listing of items.
TEST(StructuredData, MicrodataValuesNestedScopesAndEmptyType) {
  StructuredDataAnalyzer analyzer = new_structured_data_analyzer();
  // The Product holds an Offer, which in turn holds a seller scope without itemtype. The final div
  // has a type address that ends right after the slash.
  const auto issues = run(
      R"(<div itemscope itemtype="https://schema.org/Product"><meta itemprop="name" content="Lamp">)"
      R"(<a itemprop="url" href='"/lamp"'>x</a><img itemprop="image" src="/l.png"><span itemprop="color"> red </span>)"
      R"(<div itemprop="offers" itemscope itemtype="https://schema.org/Offer"><span itemprop="price">9</span>)"
      R"(<div itemprop="seller" itemscope><span itemprop="legalName">S</span></div></div></div>)"
      R"(<div itemscope itemtype="https://schema.org/"></div>)",
      &analyzer);
  EXPECT_TRUE(issues.empty()) << ::testing::PrintToString(keys_of(issues));
  // Product, Offer (nested, itemtype), the empty-type item; the seller has no itemtype.
  ASSERT_EQ(analyzer.microdata_items.size(), 3u);
  const auto& product = analyzer.microdata_items[0];
  EXPECT_EQ(product.properties.at("name"), "Lamp");
  // The literal quotes around the href are stripped.
  EXPECT_EQ(product.properties.at("url"), "/lamp");
  EXPECT_EQ(product.properties.at("image"), "/l.png");
  // Text content is kept with its surrounding blanks.
  EXPECT_EQ(product.properties.at("color"), " red ");
  EXPECT_EQ(product.properties.at("price"), "9");  // nested scopes are no boundary
  // A scope two levels down is listed under its parent and its grandparent.
  ASSERT_EQ(product.nested_items.size(), 2u);
  EXPECT_EQ(product.nested_items[0].nested_items.size(), 1u);
  // An address with no type name after the slash still produces an item, just without properties.
  EXPECT_TRUE(analyzer.microdata_items[2].properties.empty());
}

// Turning the switch off does not silence the microdata check, and the deprecated name "map" is
// not reported for microdata.
TEST(StructuredData, MicrodataChecksOnlyRequiredNamesWhateverTheSwitch) {
  StructuredDataAnalyzer analyzer = new_structured_data_analyzer();
  analyzer.check_required_properties = false;
  // The Product lacks a name and gives the single issue, which also shows that an http schema.org
  // address is accepted. The two RDFa elements add none: "schema:Product" is not a full address,
  // and the Person has its name.
  const auto issues = run(R"(<div itemscope itemtype="http://schema.org/Product"><span itemprop="map">m</span></div>)"
                          R"(<p typeof="schema:Product" vocab="https://schema.org/"></p>)"
                          R"(<p typeof="https://schema.org/Person"><span property="name" content="Ann">x</span></p>)",
                          &analyzer);
  EXPECT_EQ(keys_of(issues), std::vector<std::string>{"structured_data.missing_required_property"});
  ASSERT_EQ(analyzer.rdfa_items.size(), 2u);  // every typeof element, schema.org or not
  // The content attribute wins over the element's text "x".
  EXPECT_EQ(analyzer.rdfa_items[1].properties.at("name"), "Ann");
}

// The lists are written as empty arrays, so readers of the output find the three members on a page
// without markup.
TEST(StructuredData, NoStructuredDataGivesThreeEmptyLists) {
  StructuredDataAnalyzer analyzer = new_structured_data_analyzer();
  EXPECT_TRUE(run("<p>plain</p>", &analyzer).empty());
  platform::JsonWriter out;
  write_json(out, collect_structured_data_output(analyzer));
  EXPECT_EQ(out.text(), R"({"json_ld_items":[],"microdata_items":[],"rdfa_items":[]})");
}

// was: every nested scope is listed under each enclosing scope, so forty nested
// itemscope/itemprop elements asked for 2^40 records.
TEST(StructuredData, DeeplyNestedMarkupStaysWithinTheCaps) {
  // Each of the 40 open levels is a scope in both syntaxes, and the divs are left for the parser
  // to close. The 1 MiB name lies inside all of them, so one copy for each enclosing microdata
  // scope would already make 40 MiB.
  std::string html;
  for (int i = 0; i < 40; ++i) html += R"(<div itemscope itemtype="https://schema.org/Thing" itemprop="p" typeof="Thing" property="q">)";
  html += "<span itemprop=\"name\" property=\"name\">" + std::string(1 << 20, 'x') + "</span>";
  StructuredDataAnalyzer analyzer = new_structured_data_analyzer();
  run(html, &analyzer);
  // Both totals cover microdata and RDFa together, as the caps are compared with the sums.
  std::size_t items = analyzer.rdfa_items.size();
  std::size_t text_bytes = 0;
  // Walks the nested records with an explicit stack. The pointers stay valid because nothing
  // changes the analyzer's items during the walk.
  std::vector<const MicrodataItem*> stack;
  for (const auto& item : analyzer.microdata_items) stack.push_back(&item);
  while (!stack.empty()) {
    const MicrodataItem* item = stack.back();
    stack.pop_back();
    ++items;
    for (const auto& [name, value] : item->properties) text_bytes += value.size();
    for (const auto& nested : item->nested_items) stack.push_back(&nested);
  }
  for (const auto& item : analyzer.rdfa_items) {
    for (const auto& [name, value] : item.properties) text_bytes += value.size();
  }
  EXPECT_LE(items, kMaxMarkupItems);
  EXPECT_LE(text_bytes, kMaxMarkupTextBytes);
  // Keeps the caps from being met by recording nothing at all.
  EXPECT_FALSE(analyzer.microdata_items.empty());
}

// Nesting far beyond real data has to end as an ordinary issue, not exhaust the call stack.
TEST(StructuredData, DeepJsonLdIsReportedNotRecursedInto) {
  // The brackets are balanced, so depth and not syntax is what gets this text rejected.
  const std::string deep = R"({"@type":"Thing","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  StructuredDataAnalyzer analyzer = new_structured_data_analyzer();
  // The second script holds its brackets inside a string, where they must not count as depth. It
  // has to parse normally and supply the one recorded item.
  const auto issues = run(ld(deep) + ld(R"({"@type":"Thing","s":"[[[[ not nesting"})"), &analyzer);
  EXPECT_EQ(keys_of(issues), std::vector<std::string>{"structured_data.invalid_json_ld"});
  EXPECT_EQ(analyzer.json_ld_items.size(), 1u);
}

}  // namespace
}  // namespace corvane::seo_analyzer::analyzers
