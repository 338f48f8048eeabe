// The page vector store over a real crawl database file: ranking, the store-then-list
// order, reloading and concurrent use.
#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "seo_analyzer/semantic/vector_storage.hpp"
#include "support/temp_dir.hpp"

namespace corvane::seo_analyzer::semantic {
namespace {

// Fills a fresh temporary database through store_page_vector, then reads it back through
// search_page_vectors and snapshot. The ranking test uses one session, the reload test reopens the
// same file, and the threaded test shares one store between writers that also search. Row order
// matters throughout, because equal scores are expected back in list order. The n-gram record is
// the same fixed value for all rows.
analyzers::NgramRecord ngrams() {
  analyzers::NgramRecord r;
  r.ngrams_2 = {{"page vector", 2}};
  r.ngrams_3 = {{"one page vector", 1}};
  return r;
}

// The file name is fixed, so a second call with the same directory reaches the same database. The
// reload checks depend on that.
std::shared_ptr<VectorStorage> open(const test::TempDir& dir) {
  auto s = open_vector_storage(dir.file("crawl.db"));
  EXPECT_TRUE(s) << s.error().display();
  return *s;
}

std::vector<std::string> urls(const std::vector<VectorSearchHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.url);
  return out;
}

TEST(VectorStorage, RanksByCosineScore) {
  test::TempDir dir;
  auto store = open(dir);
  const float big = 3e38f;  // dot product and squares overflow: this record's score is not a number
  const std::pair<std::string, std::vector<float>> rows[] = {
      {"/zero", {0, 0, 0}},      {"/tie-a", {0, 1, 0}}, {"/same", {1, 2, 3}},  {"/opposite", {-1, -2, -3}},
      {"/nan", {big, big, big}}, {"/tie-b", {0, 2, 0}}, {"/short", {1, 2}},
  };
  for (const auto& [url, v] : rows) ASSERT_TRUE(store_page_vector(*store, url, "T" + url, v, ngrams(), 40, "s1"));

  auto hits = search_page_vectors(*store, {1, 2, 3}, 100);
  // Against {1, 2, 3}, both ties score 2/sqrt(14), about 0.53, since cosine ignores length. /zero
  // has no norm and /short has the wrong length, so both score 0 and stay in store order above
  // /opposite at -1. The NaN record must sort last, although NaN compares false with everything.
  EXPECT_EQ(urls(hits), (std::vector<std::string>{"/same", "/tie-a", "/tie-b", "/zero", "/short", "/opposite", "/nan"}));
  EXPECT_NEAR(hits[0].score, 1.0f, 1e-6f);
  EXPECT_NEAR(hits[5].score, -1.0f, 1e-6f);
  EXPECT_TRUE(std::isnan(hits[6].score));
  EXPECT_EQ(hits[0].title, "T/same");
  EXPECT_EQ(hits[0].word_count, 40u);

  struct Case {
    std::string name;
    std::vector<float> query;
    std::size_t limit;
    std::vector<std::string> expected;
  };
  // A query whose length differs from the stored vectors is not an error: all rows score 0, so the
  // first rows of the list come back, up to the limit.
  const Case cases[] = {
      {"limit_cuts", {0, 1, 0}, 2, {"/tie-a", "/tie-b"}},  // equal scores keep store order
      {"limit_zero", {1, 2, 3}, 0, {}},
      {"other_length_scores_zero_in_list_order", {1, 2, 3, 4}, 3, {"/zero", "/tie-a", "/same"}},
      {"empty_query", {}, 2, {"/zero", "/tie-a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(urls(search_page_vectors(*store, c.query, c.limit)), c.expected);
  }
}

TEST(VectorStorage, DatabaseFirstAndReloadedAcrossSessions) {
  test::TempDir dir;
  {
    auto store = open(dir);
    ASSERT_TRUE(store_page_vector(*store, "/a", "A", {1, 0}, ngrams(), 31, "s1"));
    ASSERT_TRUE(store_page_vector(*store, "/c", "C", {1, 1}, ngrams(), 33, "s1"));
    const auto list = store->snapshot();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].vector, (std::vector<float>{1, 0}));
    EXPECT_EQ(list[0].ngrams_2, (storage::NgramCounts{{"page vector", 2}}));
    EXPECT_EQ(list[0].crawl_session_id, "s1");
  }
  {
    // A later session's vector of /a replaces the earlier one, in the table and the list.
    auto store = open(dir);
    ASSERT_EQ(store->snapshot().size(), 2u);
    ASSERT_TRUE(store_page_vector(*store, "/a", "A2", {0, 1}, ngrams(), 31, "s2"));
    ASSERT_TRUE(store_page_vector(*store, "/b", "B", {0, 1}, ngrams(), 32, "s2"));
    // Two rows were loaded, /a was replaced in place and /b added, hence 3 and not 4.
    EXPECT_EQ(store->snapshot().size(), 3u);
  }
  auto store = open(dir);
  const auto list = store->snapshot();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(list[0].id.has_value());
  // /a and /b both score 1 and /c about 0.71, so this also checks that list order survives the
  // reload.
  EXPECT_EQ(urls(search_page_vectors(*store, {0, 1}, 5)), (std::vector<std::string>{"/a", "/b", "/c"}));
  for (const auto& r : list) EXPECT_EQ(r.crawl_session_id, r.url == "/c" ? "s1" : "s2") << r.url;
}

TEST(VectorStorage, ConcurrentStoresAndSearches) {
  test::TempDir dir;
  auto store = open(dir);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while earlier threads still run; it also
    // keeps the URLs of the threads distinct.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const std::string url = "/p" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(store_page_vector(*store, url, url, {1.0f * t, 1.0f * i, 1}, ngrams(), 30, "s"));
        (void)search_page_vectors(*store, {1, 1, 1}, 10);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(store->snapshot().size(), 100u);
  // Opens the file a second time while the first store is still alive: all 4 * 25 rows must be in
  // the database, not just in the shared list.
  EXPECT_EQ(open(dir)->snapshot().size(), 100u);
}

}  // namespace
}  // namespace corvane::seo_analyzer::semantic
