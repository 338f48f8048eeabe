// The sitemap and topic-cluster graph pages: the graph documents built from a stored
// session and the page-vector table, placed into their templates.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "html_reports_helpers.hpp"
#include "seo_analyzer/output/generators/sitemap_graph.hpp"
#include "seo_analyzer/output/generators/topic_cluster.hpp"
#include "seo_analyzer/storage/db.hpp"
#include "seo_analyzer/storage/sessions.hpp"
#include "seo_analyzer/storage/vectors.hpp"
#include "support/temp_dir.hpp"

namespace corvane::seo_analyzer::output {
namespace {

using nlohmann::json;
using test::TempDir;

// Key under which the fixture session is found again. It has to match the session id inside
// session.json, which store_fixture_session loads in SetUp; add_vector also stamps it on the page
// vectors.
constexpr const char* kSession = "1765000000-abc123";

// The document between "const graphData = " and the end of that statement.
std::string graph_document(const std::string& page) {
  // An absent marker gives an empty string, so a text comparison fails plainly and json::parse
  // throws instead of reading some other part of the page.
  const std::string start = "const graphData = ";
  const auto from = page.find(start);
  if (from == std::string::npos) return {};
  // The statement ends in a CRLF, so the search includes it. A bare ";" in a title cannot cut the
  // document short, because JSON strings hold line breaks only in escaped form. With no
  // terminator, substr clamps to the end of the page.
  const auto to = page.find(";\r\n", from);
  return page.substr(from + start.size(), to - from - start.size());
}

// Gives a test its own database, filled with the fixture session but with no page vectors; tests
// add those through add_vector. db_ is declared after dir_, so it is destroyed before the
// directory object that holds its file.
class GraphReports : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::open_crawl_database(dir_.file("crawl.db"));
    // A fatal failure in SetUp makes gtest skip the test body, so no test dereferences an empty
    // db_.
    ASSERT_TRUE(db) << db.error().display();
    db_.emplace(std::move(*db));
    test::store_fixture_session(*db_, "session.json");
  }
  // The templates directory is set by a free function and outlives a single test. The test that
  // sets it uses a local TempDir, which is already destroyed when TearDown runs, so the setting
  // must be cleared here for the tests that follow.
  void TearDown() override { ASSERT_TRUE(set_html_templates_dir(std::nullopt)); }

  // Stores one row of the table that write_topic_clusters reads. The order of calls matters, since
  // the tests expect nodes in insertion order. An ASSERT in here leaves only this helper, not the
  // calling test.
  void add_vector(const std::string& url, const std::string& title, std::vector<float> v) {
    auto r = storage::insert_page_vector(*db_, storage::new_page_vector(url, title, std::move(v), 10, {}, {}, kSession));
    ASSERT_TRUE(r) << r.error().display();
  }

  TempDir dir_;
  std::optional<storage::CrawlDatabase> db_;
};

TEST_F(GraphReports, SitemapDocumentOfTheStartHost) {
  auto page = write_sitemap_graph(*db_, kSession);
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_NE(page->find("<title>Corvane Site Crawl Map</title>"), std::string::npos);
  const std::string home = "https://www.example.com/", about = "https://www.example.com/about",
                    post = "https://www.example.com/blog/post";
  // The group values equal the number of slashes in the URL: 3 for the home page and /about, 4 for
  // /blog/post. Links are not merged or filtered: home to /about appears twice, and the link from
  // home to itself stays.
  const std::string expected =
      R"({"nodes":[)"
      R"({"id":"https://www.example.com/","group":3,"status":200,"url":"https://www.example.com/","title":"Tools & Toys","description":"Hand tools for kids","image":"https://www.example.com/card.png"},)"
      R"({"id":"https://www.example.com/about","group":3,"status":200,"url":"https://www.example.com/about","title":null,"description":null,"image":null},)"
      R"({"id":"https://www.example.com/blog/post","group":4,"status":404,"url":"https://www.example.com/blog/post","title":"Post \u003c/script>\u003cscript>alert(1)\u003c/script>","description":null,"image":"https://www.example.com/t.png"}],)"
      R"("links":[)"
      R"({"source":"https://www.example.com/","target":"https://www.example.com/about","value":1},)"
      R"({"source":"https://www.example.com/","target":"https://www.example.com/blog/post","value":1},)"
      R"({"source":"https://www.example.com/","target":"https://www.example.com/","value":1},)"
      R"({"source":"https://www.example.com/","target":"https://www.example.com/about","value":1},)"
      R"({"source":"https://www.example.com/blog/post","target":"https://www.example.com/","value":1}]})";
  EXPECT_EQ(graph_document(*page), expected);
  // No text from a page can close the script element.
  EXPECT_EQ(page->find("</script><script>alert"), std::string::npos);
  // The escape changes only the spelling: once parsed, the title is the original text again.
  EXPECT_EQ(json::parse(expected)["nodes"][2]["title"], "Post </script><script>alert(1)</script>");
}

TEST_F(GraphReports, SitemapErrorsAndPlaceholderReplacement) {
  EXPECT_EQ(write_sitemap_graph(*db_, "no-such-session").error().display(), "Crawl metadata not found");

  // A session without pages is no error; its graph has two empty arrays, not nulls.
  ASSERT_TRUE(storage::insert_crawl_session(*db_, storage::new_crawl_session_row("other", "https://elsewhere.net/", "t", "{}")));
  TempDir templates;
  // Both {json_data} marks must be replaced, while {json}, which only resembles one, must stay.
  test::write_text_file(templates.file("sitemap_graph.html"), "A{json_data}B{json_data}C{json}");
  ASSERT_TRUE(set_html_templates_dir(templates.path().string()));
  auto page = write_sitemap_graph(*db_, "other");
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_EQ(*page, R"(A{"nodes":[],"links":[]}B{"nodes":[],"links":[]}C{json})");

  // The start URL supplies the host that pages are matched against, so a session whose start URL
  // does not parse gives an error instead of an empty graph.
  ASSERT_TRUE(storage::insert_crawl_session(*db_, storage::new_crawl_session_row("bad", "not a url", "t", "{}")));
  auto bad = write_sitemap_graph(*db_, "bad");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().display().empty());
}

TEST_F(GraphReports, TopicClustersLinkSimilarPagesAndNumberGroups) {
  EXPECT_EQ(write_topic_clusters(*db_).error().display(),
            "No page vectors found in database. Topic clustering requires semantic analysis to be enabled during crawl. "
            "Please re-crawl with 'set enable-semantic-analysis true' before running the crawl.");

  // Cosine similarity decides the links. Home and /b give 1/(1*sqrt 2) = 0.707, as do /b and /c,
  // while home and /c give 0. /d is orthogonal to all three, and /e has no numbers at all.
  add_vector("https://www.example.com/", "Brand: Tools | Site", {1, 0, 0});
  add_vector("https://www.example.com/b", "B <i>", {1, 1, 0});
  add_vector("https://www.example.com/c", "C", {0, 1, 0});
  add_vector("https://www.example.com/d", "", {0, 0, 1});
  add_vector("https://www.example.com/e", "E", {});
  add_vector("https://www.example.com/f", "F", {0, 0, 1, 0});  // another length: pairs with nothing
  auto page = write_topic_clusters(*db_);
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_NE(page->find("<title>Corvane Topic Cluster Map</title>"), std::string::npos);
  const auto text = graph_document(*page);
  EXPECT_NE(text.find(R"("title":"B \u003ci>")"), std::string::npos);
  const auto doc = json::parse(text);

  struct Expect {
    std::string url;
    int group;
  };
  // Groups are numbered from 1 in the order their first page appears. /c joins group 1 only
  // through /b, and a page without links still gets a group of its own.
  const Expect nodes[] = {{"https://www.example.com/", 1}, {"https://www.example.com/b", 1},
                          {"https://www.example.com/c", 1}, {"https://www.example.com/d", 2},
                          {"https://www.example.com/e", 3}, {"https://www.example.com/f", 4}};
  ASSERT_EQ(doc["nodes"].size(), std::size(nodes));
  for (std::size_t i = 0; i < std::size(nodes); ++i) {
    SCOPED_TRACE(nodes[i].url);
    EXPECT_EQ(doc["nodes"][i]["id"], nodes[i].url);
    EXPECT_EQ(doc["nodes"][i]["url"], nodes[i].url);
    EXPECT_EQ(doc["nodes"][i]["group"], nodes[i].group);
  }
  // The stored page of the first URL gives its description and share image.
  EXPECT_EQ(doc["nodes"][0]["description"], "Hand tools for kids");
  EXPECT_EQ(doc["nodes"][0]["image"], "https://www.example.com/card.png");
  // The session holds no page for /b, so the node has only what its vector row supplies.
  EXPECT_TRUE(doc["nodes"][1]["description"].is_null());
  // A-B and B-C are similar, A-C are not: one group of three with two links.
  ASSERT_EQ(doc["links"].size(), 2u);
  // A pair is written once, with the earlier page as the source.
  EXPECT_EQ(doc["links"][0]["source"], "https://www.example.com/");
  EXPECT_EQ(doc["links"][0]["target"], "https://www.example.com/b");
  EXPECT_EQ(doc["links"][1]["source"], "https://www.example.com/b");
  EXPECT_EQ(doc["links"][1]["target"], "https://www.example.com/c");
  // This is 1/sqrt 2 in single precision; a double would print more digits. The closing brace in
  // the pattern also makes value the last member.
  EXPECT_NE(text.find(R"("value":0.70710677})"), std::string::npos) << text;
}

// The vectors are not of unit length: the dot product is 25 and both norms are 5, so 25/(5*5) = 1.
// The closing "]}" in the expected text rules out a reverse link or a link from a page to itself.
TEST_F(GraphReports, EqualVectorsLinkOnceWithValueOne) {
  add_vector("https://www.example.com/x", "X", {3.0f, 4.0f});
  add_vector("https://www.example.com/y", "Y", {3.0f, 4.0f});
  auto page = write_topic_clusters(*db_);
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_NE(graph_document(*page).find(
                R"("links":[{"source":"https://www.example.com/x","target":"https://www.example.com/y","value":1.0}]})"),
            std::string::npos)
      << graph_document(*page);
}

}  // namespace
}  // namespace corvane::seo_analyzer::output
