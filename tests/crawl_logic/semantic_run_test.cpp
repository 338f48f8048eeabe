// A whole crawl run with semantic analysis on a small local site: the test model and
// its digest handed to the model store, one vector per qualifying page, the
// similar-pages search and the topic-cluster report from the stored vectors.
#include <gtest/gtest.h>

#include <set>

#include "crawl_logic/run_crawl.hpp"
#include "crawl_logic_helpers.hpp"
#include "platform/unicode.hpp"
#include "seo_analyzer/output/generators/topic_cluster.hpp"
#include "seo_analyzer/semantic/similar_pages.hpp"
#include "seo_analyzer/storage/db.hpp"
#include "seo_analyzer/storage/vectors.hpp"
#include "support/semantic_model.hpp"

namespace corvane::crawl_logic {
namespace {

using seo_analyzer::LogCapture;
using seo_analyzer::LogLevel;
namespace semantic = seo_analyzer::semantic;

const std::string kTopics[] = {"hiking boots for wet mountain trails", "sourdough bread baked at home",
                               "solar panels on a flat roof"};

// Title, description, h1 and a paragraph: over 30 words and 200 bytes of semantic text.
std::string topic_page(const std::string& topic, const std::vector<std::string>& links) {
  std::string p;
  for (int i = 0; i < 4; ++i) p += "This page is about " + topic + ", and it says so again. ";
  std::string out = "<!DOCTYPE html><html lang=\"en\"><head><title>" + topic + "</title><meta name=\"description\" content=\"All about " +
                    topic + "\"></head><body><h1>" + topic + "</h1><p>" + p + "</p>";
  for (const auto& l : links) out += "<a href=\"" + l + "\">" + l + "</a> ";
  return out + "</body></html>";
}

// What a query equal to the semantic text of a topic_page of `topic` reads.
std::string topic_text(const std::string& topic) {
  std::string p;
  for (int i = 0; i < 4; ++i) p += "This page is about " + topic + ", and it says so again. ";
  return platform::collapse_white_space(topic + " All about " + topic + " " + topic + " " + p);
}

void use_test_model(CrawlConfig& config, testing::RunSetup& setup) {
  config.ignore_robots = true;
  config.enable_semantic_analysis = true;
  seo_analyzer::set_model_path(config, test::shared_test_model().parent_path().string());
  setup.options.phases.semantic_store = [](const SemanticStageInputs& in) {
    semantic::ModelStoreSettings store;
    store.expected_sha256 = test::test_model_sha256();
    store.download_url = "http://127.0.0.1:9/never-asked";
    return prepare_semantic_store_using(in, store);  // no executable, no per-user directory
  };
}

TEST(SemanticRun, StoresVectorsSearchesAndClusters) {
  testing::LocalSite site;
  site.set("/", {200, topic_page(kTopics[0], {"/bread", "/solar", "/short"})});
  site.set("/bread", {200, topic_page(kTopics[1], {"/"})});
  site.set("/solar", {200, topic_page(kTopics[2], {"/"})});
  site.set("/short", {200, "<html><head><title>Short</title></head><body><p>Too few words.</p></body></html>"});

  testing::RunSetup setup;
  CrawlConfig config = setup.config(site.url("/"));
  use_test_model(config, setup);
  setup.options.semantic_out = std::make_shared<SemanticStore>();

  LogCapture logs(LogLevel::info);
  const auto result = run_crawl(config, std::nullopt, setup.options);
  ASSERT_TRUE(result.has_value() && result->has_value());
  const std::string session = **result;
  EXPECT_TRUE(testing::contains(testing::keyed_lines(logs),
                                testing::text_of("log.vector_store_using_dir", {{"path", setup.db_path()}})));

  auto db = seo_analyzer::storage::open_crawl_database(setup.db_path());
  ASSERT_TRUE(db);
  auto rows = seo_analyzer::storage::select_page_vectors(*db);
  ASSERT_TRUE(rows);
  std::set<std::string> urls;
  for (const auto& r : *rows) {
    urls.insert(r.url);
    EXPECT_EQ(r.vector.size(), semantic::kEmbeddingDimensions);
    EXPECT_EQ(r.crawl_session_id, session);
    EXPECT_FALSE(r.ngrams_2.empty()) << r.url;  // the n-grams of the page's semantic text
  }
  EXPECT_EQ(urls, (std::set<std::string>{site.url("/"), site.url("/bread"), site.url("/solar")}));

  // A query equal to a page's semantic text finds that page first, with a score of 1.
  const auto& store = *setup.options.semantic_out;
  ASSERT_TRUE(store.model && store.store);
  auto hits = semantic::similar_pages(*store.model, *store.store, session, topic_text(kTopics[1]), 2);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].url, site.url("/bread"));
  EXPECT_NEAR((*hits)[0].score, 1.0f, 1e-5f);
  EXPECT_EQ((*hits)[0].title, kTopics[1]);
  EXPECT_GE((*hits)[0].score, (*hits)[1].score);
  EXPECT_TRUE(semantic::similar_pages(*store.model, *store.store, "other-session", "bread", 5)->empty());

  // The topic-cluster report reads the same vectors back.
  auto report = seo_analyzer::output::write_topic_clusters(*db);
  ASSERT_TRUE(report) << report.error().display();
  for (const auto& u : urls) EXPECT_NE(report->find("\"id\":\"" + u + "\""), std::string::npos) << u;
  EXPECT_EQ(report->find(site.url("/short")), std::string::npos);
}

// A second crawl into the same database stores its own vectors: each URL's row is
// replaced by the newest crawl's (was: the insert failed on the unique URL for every
// page, so the second crawl's search found nothing and the clusters showed the first
// crawl's pages).
TEST(SemanticRun, ASecondCrawlReplacesTheVectorsOfTheFirst) {
  testing::LocalSite site;
  site.set("/", {200, topic_page(kTopics[0], {"/bread", "/solar"})});
  site.set("/bread", {200, topic_page(kTopics[1], {"/"})});
  site.set("/solar", {200, topic_page(kTopics[2], {"/"})});
  testing::RunSetup setup;
  CrawlConfig config = setup.config(site.url("/"));
  use_test_model(config, setup);

  setup.options.semantic_out = std::make_shared<SemanticStore>();
  const auto first = run_crawl(config, std::nullopt, setup.options);
  ASSERT_TRUE(first.has_value() && first->has_value());

  const std::string kNewTopic = "glass blowing with a small gas torch";
  site.set("/bread", {200, topic_page(kNewTopic, {"/"})});
  setup.options.semantic_out = std::make_shared<SemanticStore>();
  const auto second = run_crawl(config, std::nullopt, setup.options);
  ASSERT_TRUE(second.has_value() && second->has_value());
  const std::string session = **second;
  ASSERT_NE(session, **first);

  auto db = seo_analyzer::storage::open_crawl_database(setup.db_path());
  ASSERT_TRUE(db);
  auto rows = seo_analyzer::storage::select_page_vectors(*db);
  ASSERT_TRUE(rows) << rows.error().display();
  std::set<std::string> urls;
  for (const auto& r : *rows) {
    urls.insert(r.url);
    EXPECT_EQ(r.crawl_session_id, session) << r.url;
  }
  EXPECT_EQ(rows->size(), 3u);  // one row per URL, the newest
  EXPECT_EQ(urls, (std::set<std::string>{site.url("/"), site.url("/bread"), site.url("/solar")}));

  // The similar-pages search of the second crawl answers over its own vectors.
  const auto& store = *setup.options.semantic_out;
  ASSERT_TRUE(store.model && store.store);
  auto hits = semantic::similar_pages(*store.model, *store.store, session, topic_text(kNewTopic), 3);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0].url, site.url("/bread"));
  EXPECT_NEAR((*hits)[0].score, 1.0f, 1e-5f);
  EXPECT_EQ((*hits)[0].title, kNewTopic);

  auto report = seo_analyzer::output::write_topic_clusters(*db);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_NE(report->find(kNewTopic), std::string::npos);
  EXPECT_EQ(report->find(kTopics[1]), std::string::npos);
}

}  // namespace
}  // namespace corvane::crawl_logic
