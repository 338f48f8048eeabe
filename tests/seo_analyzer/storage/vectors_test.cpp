/*
 * Tests how page vectors, segments and search result rows are stored and read back. The tests
 * write through the library, look at or damage the stored text through the fixture's raw
 * connection, and then load again through the library. Damage is treated in two ways: a bad page
 * vector row fails the whole load and names the column, while an unreadable issue list costs only
 * that list and prints a warning. Inserts that are refused must leave the existing rows as they
 * were.
 */
#include "seo_analyzer/storage/vectors.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "platform/random.hpp"
#include "seo_analyzer/storage/storage_helpers.hpp"

namespace corvane::seo_analyzer::storage::testing {
namespace {

using VectorTest = DbTest;

TEST_F(VectorTest, RoundTripWithExactStoredTexts) {
  EXPECT_TRUE(select_page_vectors(db())->empty());
  // 4294967295 is the largest unsigned 32-bit count, and the quotes in the second key need
  // escaping in JSON.
  auto pv = new_page_vector("https://a.test/", "Title", {0.5f, -1.25f, 0.1f}, 120,
                            {{"hello world", 3}, {"say \"hi\"", 4294967295u}}, {}, "s1");
  EXPECT_FALSE(pv.id);
  auto id = insert_page_vector(db(), pv);
  ASSERT_TRUE(id) << id.error().display();
  // 0.1f is not exactly a tenth, yet its stored text is the short 0.1 and not 0.10000000149; the
  // comparison of whole rows below shows that it still reads back as the same float.
  EXPECT_EQ(scalar_text("SELECT vector FROM page_vectors"), std::optional<std::string>("[0.5,-1.25,0.1]"));
  // An empty map is stored as an empty object. Empty text would not do, as the load rejects it.
  EXPECT_EQ(scalar_text("SELECT ngrams_3 FROM page_vectors"), std::optional<std::string>("{}"));
  EXPECT_EQ(scalar_text("SELECT ngrams_2 FROM page_vectors"),
            std::optional<std::string>(R"({"hello world":3,"say \"hi\"":4294967295})"));
  auto rows = select_page_vectors(db());
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 1u);
  pv.id = *id;
  EXPECT_EQ((*rows)[0], pv);
}

TEST_F(VectorTest, ComponentsReadBackBitExact) {
  std::vector<float> v;
  for (int i = 0; i < 2000; ++i) {
    // A random fraction scaled by a random power of two spreads the values over many magnitudes
    // and both signs.
    const double mantissa = platform::random_unit() * 2 - 1;
    const int exponent = static_cast<int>(platform::random_between(0, 80)) - 40;
    v.push_back(static_cast<float>(std::ldexp(mantissa, exponent)));
  }
  // The edges are the smallest normal, the smallest subnormal and the largest finite float, then
  // negative zero. 16777217 is 2^24 + 1, which a float cannot hold, so the literal itself already
  // rounds to 16777216.
  v.push_back(std::numeric_limits<float>::min());
  v.push_back(std::numeric_limits<float>::denorm_min());
  v.push_back(std::numeric_limits<float>::max());
  v.push_back(-0.0f);
  v.push_back(16777217.0f);
  ASSERT_TRUE(insert_page_vector(db(), new_page_vector("https://a.test/", "", v, 1, {}, {}, "s")));
  auto rows = select_page_vectors(db());
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ((*rows)[0].vector.size(), v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // The bits are compared because == treats -0.0 and 0.0 as equal, so a lost sign would go
    // unnoticed.
    ASSERT_EQ(std::bit_cast<std::uint32_t>((*rows)[0].vector[i]), std::bit_cast<std::uint32_t>(v[i])) << i << " " << v[i];
  }
}

TEST_F(VectorTest, ALaterVectorForAUrlReplacesTheEarlierOne) {
  // was: the second insert failed on the unique URL, so a second crawl stored no vectors
  ASSERT_TRUE(insert_page_vector(db(), new_page_vector("https://a.test/", "First", {1}, 1, {}, {}, "s1")));
  ASSERT_TRUE(insert_page_vector(db(), new_page_vector("https://b.test/", "Other", {3}, 3, {}, {}, "s1")));
  auto second = insert_page_vector(db(), new_page_vector("https://a.test/", "Second", {2}, 2, {}, {}, "s2"));
  ASSERT_TRUE(second) << second.error().display();
  auto rows = select_page_vectors(db());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  // The replacement comes after b.test in the list, although its URL was stored first, and it
  // carries the id that the second insert returned.
  EXPECT_EQ((*rows)[0].url, "https://b.test/");
  EXPECT_EQ((*rows)[1].id, *second);
  EXPECT_EQ((*rows)[1].title, "Second");
  EXPECT_EQ((*rows)[1].crawl_session_id, "s2");

  // An insert that fails keeps the row it would have replaced.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON page_vectors BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The trigger stops the new row from going in, so the old row for this URL must still be there
  // even if replacing it starts with a delete.
  auto refused = insert_page_vector(db(), new_page_vector("https://a.test/", "Third", {4}, 4, {}, {}, "s3"));
  ASSERT_FALSE(refused);
  rows = select_page_vectors(db());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1].title, "Second");
}

TEST_F(VectorTest, NonFiniteComponentIsRefusedAndLaterLoadsStillWork) {
  ASSERT_TRUE(insert_page_vector(db(), new_page_vector("https://a.test/ok", "", {1}, 1, {}, {}, "s")));
  // JSON has no form for NaN or infinity, so such a vector has to be turned away before it is
  // stored.
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    auto r = insert_page_vector(db(), new_page_vector("https://a.test/bad", "", {0.5f, bad}, 1, {}, {}, "s"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DbError::Kind::invalid_value);
    // The bad component stands second, after 0.5, so the message must name index 1.
    EXPECT_NE(r.error().display().find("index 1"), std::string::npos) << r.error().display();
  }
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM page_vectors"), 1);
  auto rows = select_page_vectors(db());
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_EQ(rows->size(), 1u);
}

TEST_F(VectorTest, DamagedStoredRowsFailTheLoadNamingTheColumn) {
  struct Case {
    const char* name;
    const char* update;
    // The column the error must name: 3 for the vector, 5 and 6 for the two ngram maps, 7 for the
    // session.
    int column;
  };
  const Case cases[] = {
      {"null_component", "UPDATE page_vectors SET vector = '[1,null]'", 3},
      {"empty_vector_text", "UPDATE page_vectors SET vector = ''", 3},
      {"trailing_garbage", "UPDATE page_vectors SET vector = '[1] x'", 3},
      {"trailing_comma", "UPDATE page_vectors SET vector = '[1,]'", 3},
      {"leading_zero", "UPDATE page_vectors SET vector = '[01]'", 3},
      {"nested_array", "UPDATE page_vectors SET vector = '[[1]]'", 3},
      {"string_component", "UPDATE page_vectors SET vector = '[\"1\"]'", 3},
      {"object", "UPDATE page_vectors SET vector = '{}'", 3},
      {"negative_count", "UPDATE page_vectors SET ngrams_2 = '{\"a b\":-1}'", 5},
      {"count_beyond_32_bits", "UPDATE page_vectors SET ngrams_2 = '{\"a b\":4294967296}'", 5},
      {"fractional_count", "UPDATE page_vectors SET ngrams_3 = '{\"a b c\":1.5}'", 6},
      {"empty_ngrams_text", "UPDATE page_vectors SET ngrams_3 = ''", 6},
      {"null_session", "UPDATE page_vectors SET crawl_session_id = NULL", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from one sound row, so the error can only come from the update that
    // follows.
    exec("DELETE FROM page_vectors");
    ASSERT_TRUE(insert_page_vector(db(), new_page_vector("https://a.test/", "", {1}, 1, {}, {}, "s")));
    exec(c.update);
    auto rows = select_page_vectors(db());
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().kind, DbError::Kind::conversion);
    EXPECT_EQ(rows.error().column, c.column) << rows.error().display();
  }
  // JSON whitespace around the tokens and any JSON number form are fine.
  exec("UPDATE page_vectors SET vector = ' [ 1 , -2.5E-1,3e2 ] \t\r\n', crawl_session_id = 's'");
  auto rows = select_page_vectors(db());
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_EQ((*rows)[0].vector, (std::vector<float>{1.0f, -0.25f, 300.0f}));
}

TEST_F(VectorTest, SegmentsStoreNameRuleSessionAndTime) {
  auto id = insert_segment(db(), "blog", "/blog/*", "s1");
  ASSERT_TRUE(id);
  EXPECT_EQ(scalar_text("SELECT name || '|' || rule || '|' || crawl_session_id FROM segments"),
            std::optional<std::string>("blog|/blog/*|s1"));
  EXPECT_NE(scalar_text("SELECT created_at FROM segments")->find("+00:00"), std::string::npos);
  // Two inserts in a row into the same table must return ids that follow each other.
  EXPECT_EQ(*insert_segment(db(), "docs", "/docs/", "s1"), *id + 1);
}

SerpAnalysisResult sample_serp() {
  SerpAnalysisResult r;
  r.url = "https://a.test/";
  r.title = "A title";
  r.title_length = 7;
  r.title_pixel_width = 61.5f;
  r.title_truncated = true;
  r.meta_description = std::nullopt;
  r.description_length = 0;
  // 61.5 is exact in binary and 0.1 is not, so together they show whether widths survive storage
  // unchanged.
  r.description_pixel_width = 0.1f;
  r.og_title = "OG";
  r.issues = {SerpIssue::description_missing, SerpIssue::twitter_card_missing};
  r.timestamp = "2026-01-01T00:00:00+00:00";
  return r;
}

TEST_F(VectorTest, SerpRowsRoundTripInInsertionOrder) {
  EXPECT_TRUE(load_serp_analysis(db(), "s1")->empty());
  auto a = sample_serp();
  auto b = sample_serp();
  b.title = std::nullopt;
  b.title_truncated = false;
  b.issues = {};
  // The row for s2 is put between the two for s1: ids 1 and 3 must come back in that order, and id
  // 2 must not appear.
  ASSERT_TRUE(insert_serp_analysis(db(), "s1", a, "google"));
  ASSERT_TRUE(insert_serp_analysis(db(), "s2", a, "bing"));
  ASSERT_TRUE(insert_serp_analysis(db(), "s1", b, "google"));
  EXPECT_EQ(scalar_text("SELECT issues FROM serp_analysis WHERE id = 1"),
            std::optional<std::string>(R"(["DescriptionMissing","TwitterCardMissing"])"));
  EXPECT_EQ(scalar_text("SELECT issues FROM serp_analysis WHERE id = 3"), std::optional<std::string>("[]"));
  EXPECT_EQ(scalar_int("SELECT title_truncated FROM serp_analysis WHERE id = 1"), 1);
  EXPECT_EQ(scalar_int("SELECT title IS NULL FROM serp_analysis WHERE id = 3"), 1);
  EXPECT_EQ(scalar_text("SELECT search_engine FROM serp_analysis WHERE id = 2"), std::optional<std::string>("bing"));
  auto rows = load_serp_analysis(db(), "s1");
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_EQ(*rows, (std::vector<SerpAnalysisResult>{a, b}));
}

TEST_F(VectorTest, DamagedIssuesCostOnlyTheIssueList) {
  // Text that is no JSON, a list with an unknown name, and an object where a list belongs. In the
  // second case the whole list is dropped, not just the unknown name.
  const char* damaged[] = {"not json", R"(["TitleMissing","Bogus"])", R"({"TitleMissing":null})"};
  for (const char* text : damaged) {
    SCOPED_TRACE(text);
    exec("DELETE FROM serp_analysis");
    ASSERT_TRUE(insert_serp_analysis(db(), "s1", sample_serp(), "google"));
    auto conn = raw();
    // The text is bound as a parameter, so its quotes need no escaping in the SQL.
    auto st = conn.prepare("UPDATE serp_analysis SET issues = ?1");
    ASSERT_TRUE(st && st->bind_text(1, text) && st->run());
    ::testing::internal::CaptureStderr();
    auto rows = load_serp_analysis(db(), "s1");
    // Fetched before the asserts, since a fatal failure in between would leave the capture of
    // stderr running.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(rows) << rows.error().display();
    ASSERT_EQ(rows->size(), 1u);
    auto expected = sample_serp();
    expected.issues.clear();
    EXPECT_EQ((*rows)[0], expected);
    // rfind with position 0 tests for a prefix, so nothing may be printed ahead of the warning.
    EXPECT_EQ(err.rfind("Warning: failed to deserialize SERP issues JSON from database: ", 0), 0u) << err;
    EXPECT_NE(err.find(std::string(". Raw value: ") + text + "\n"), std::string::npos) << err;
  }
  // NULL is not treated like damaged text: the load fails and names the column, with no fallback
  // to an empty list.
  exec("UPDATE serp_analysis SET issues = NULL");
  auto rows = load_serp_analysis(db(), "s1");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().column, 13);
}

}  // namespace
}  // namespace corvane::seo_analyzer::storage::testing
