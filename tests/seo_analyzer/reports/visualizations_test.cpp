// Edge cases of the visualization data files that the golden files do not show.
#include <gtest/gtest.h>

#include "seo_analyzer/output/generators/visualizations/force_directed.hpp"

namespace {

using namespace corvane::seo_analyzer::output;
using nlohmann::json;

// Builds pages in memory, hands them to the three visualization writers and checks the JSON text
// that comes back. Most results are parsed and compared by structure, while an empty page list is
// compared as whole text, since its layout is part of what is fixed here. page() stores links as
// serialized JSON and a title inside a bare title element, and leaves either field unset when it
// is not given, so a test fills just the fields it needs.
PageWithOutputs page(std::string url, std::optional<json> links = std::nullopt, std::string title = "") {
  PageWithOutputs p;
  p.page.url = std::move(url);
  if (links) p.page.outgoing_links = links->dump();
  if (!title.empty()) p.page.html_content = "<title>" + title + "</title>";
  return p;
}

TEST(ForceDirected, WeightsAndRadiusCap) {
  std::vector<PageWithOutputs> pages;
  json many = json::array();
  for (int i = 0; i < 30; ++i) {
    pages.push_back(page("https://a.test/" + std::to_string(i)));
    many.push_back("https://a.test/" + std::to_string(i));
  }
  pages.push_back(page("https://a.test/many", many));
  pages.push_back(page("https://a.test/one", json(std::vector<std::string>(25, "https://a.test/0"))));
  pages.push_back(page("https://a.test/self", json{"https://a.test/self", "https://elsewhere.test/"}));
  pages.push_back(page("https://a.test/bad", json{"https://a.test/0", 3}));
  const json graph = json::parse(*write_force_directed_graph(pages));
  const auto radius = [&](std::size_t i) { return graph["nodes"][i]["radius"].get<double>(); };
  // Nodes keep the order of the pages. A radius is 5 plus the distinct linked pages, capped at 25:
  // 30 targets would give 35, 25 repeats of one target give 6, and a link to itself or to an
  // unlisted page adds nothing.
  EXPECT_EQ(radius(30), 25.0);
  EXPECT_EQ(radius(31), 6.0);
  EXPECT_EQ(radius(32), 5.0);
  EXPECT_EQ(radius(33), 5.0);  // not an array of strings: no links
  // 30 links from "many" and one from "one", whose 25 repeats are merged into a single link of
  // value 25.
  ASSERT_EQ(graph["links"].size(), 31u);
  EXPECT_EQ(graph["links"][30], json::parse(R"({"source":"https://a.test/one","target":"https://a.test/0","value":25.0})"));
  EXPECT_EQ(*write_force_directed_graph({}), "{\n  \"nodes\": [],\n  \"links\": []\n}");
}

TEST(TreeGraph, QueriesShareANodeAndTheLaterPageWins) {
  const json tree = json::parse(*write_tree_graph({page("https://a.test/blog/post?a=1"), page("https://a.test/blog/post?b=2"),
                                                   page("not a url")}));
  // The two posts differ in their query alone and fall on one node; the text that is no URL adds
  // none.
  EXPECT_EQ(tree["size"], 1u);
  EXPECT_FALSE(tree.contains("url"));
  EXPECT_EQ(tree["children"][0]["path"], "/blog");
  EXPECT_EQ(tree["children"][0]["children"][0]["url"], "https://a.test/blog/post?b=2");
  EXPECT_EQ(*write_tree_graph({}), "{\n  \"name\": \"root\",\n  \"path\": \"/\",\n  \"size\": 0\n}");
}

TEST(WordCloud, ShortWordsDropPunctuationGoesAndTheListStopsAtOneHundred) {
  const json words = json::parse(*write_word_cloud({page("u", std::nullopt, "Cat well-known 12345 ÄÖÜß")}));
  // Equal counts come out in text order, not title order, so "12345" precedes "wellknown".
  EXPECT_EQ(words, json::parse(R"([{"text":"12345","value":1},{"text":"wellknown","value":1},{"text":"äöüß","value":1}])"));
  std::string title;
  for (int i = 0; i < 150; ++i) title += "word" + std::to_string(1000 + i) + " ";
  // The title holds 150 distinct words, and the extra "word1000" raises that one to 2, which must
  // put it first in the capped list.
  const json capped = json::parse(*write_word_cloud({page("u", std::nullopt, title + "word1000")}));
  ASSERT_EQ(capped.size(), 100u);
  EXPECT_EQ(capped[0], json::parse(R"({"text":"word1000","value":2})"));
  EXPECT_EQ(*write_word_cloud({}), "[]");
}

}  // namespace
