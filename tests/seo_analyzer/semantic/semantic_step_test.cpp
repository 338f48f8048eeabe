// The semantic page data step: its gates, the semantic text, the n-grams it recomputes
// and the stored row, with the test model.
#include <gtest/gtest.h>

#include "platform/sqlite.hpp"
#include "seo_analyzer/log.hpp"
#include "seo_analyzer/page/semantic_step.hpp"
#include "seo_analyzer/semantic/embedding.hpp"
#include "seo_analyzer/semantic/vector_storage.hpp"
#include "support/semantic_model.hpp"
#include "support/temp_dir.hpp"

namespace corvane::seo_analyzer::page {
namespace {

// The static keeps the load result for the whole run, so every case shares one model. A failed
// load is kept too: each later call throws the same error again instead of retrying.
std::shared_ptr<semantic::EmbeddingModel> model() {
  static const auto loaded = semantic::load_embedding_model(test::shared_test_model());
  if (!loaded) throw std::runtime_error(loaded.error().display());
  return *loaded;
}

PageAnalysis page_for(const std::string& url) {
  auto p = new_page_analysis(url, "https://example.com", true, true, "utf-8", std::make_shared<AnalysisSettings>());
  EXPECT_TRUE(p);
  return std::move(*p);
}

// Puts a space before each copy but the first, so none trails: 40 copies of "crawler" come to 40 *
// 7 + 39 = 319 bytes, well past the 200 the step asks for. Zero copies give an empty string.
std::string words(std::size_t n, const std::string& w = "word") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i ? " " : "") + w;
  return out;
}

// What analyze_page would have left on the record, set directly.
struct Shape {
  std::optional<std::string> title;
  std::string html;
  // Set apart from html, so the word gate and the length gate can be tried one at a time; the
  // default of 40 passes the minimum of 30.
  std::uint64_t word_count = 40;
  bool xml = false;
  bool redirect = false;
};

// The analyze callback holds its own copy of the shape, so it does not depend on the caller's
// object staying alive.
SemanticPageInputs inputs_for(const Shape& shape, std::shared_ptr<semantic::VectorStorage> store, bool with_model) {
  SemanticPageInputs in;
  in.model = with_model ? model() : nullptr;
  in.store = std::move(store);
  in.analyze = [shape](PageAnalysis& p, std::string_view, const HeaderMap&) -> tl::expected<void, PageAnalysisError> {
    p.metadata.title = shape.title;
    p.content = shape.html;
    p.content_block.total_word_count = shape.word_count;
    p.is_xml = shape.xml;
    if (shape.redirect) p.redirected_to = "https://example.com/elsewhere";
    analyzers::NgramRecord own;
    // A marker: "document" stands for the n-grams of the page analysis and "semantic" for those
    // counted from the semantic text, so the record left on the page shows which of the two came
    // last.
    own.ngrams_1 = {{"document", 1}};
    p.ngrams = own;
    return {};
  };
  in.text_ngrams = [](std::string_view text) {
    analyzers::NgramRecord r;
    r.ngrams_1 = {{"semantic", 1}};
    // A single bigram whatever the text, which is why a stored row must hold exactly one.
    r.ngrams_2 = {{"from text", static_cast<std::uint32_t>(text.size())}};
    return r;
  };
  return in;
}

TEST(SemanticStep, GatesAndTheStoredRow) {
  test::TempDir dir;
  auto store = *semantic::open_vector_storage(dir.file("crawl.db"));
  const std::string body = "<p>" + words(40, "crawler") + "</p>";  // 40 x 8 bytes of semantic text
  // 196 letters and " ab" make 199 bytes of text, the tags not counted. The cases using it have no
  // title, which would add to the length, and keep the default word count, so only the length gate
  // can stop them.
  const std::string p199 = "<p>" + std::string(199 - 3, 'x') + " ab</p>";
  const std::string p200 = "<p>" + std::string(200 - 3, 'x') + " ab</p>";
  struct Case {
    std::string name;
    Shape shape;
    bool with_model;
    std::string debug_line;  // empty: no line of the step's own
    bool stored;
  };
  const Case cases[] = {
      {"xml", {"T", body, 40, true}, true, "", false},
      {"no_model", {"T", body}, false, "", false},
      {"redirect", {"T", body, 40, false, true}, true, "page is a redirect", false},
      {"title_moved", {"301 Moved Permanently", body}, true, "title indicates redirect", false},
      {"title_lower_case_redirecting", {"redirecting soon", body}, true, "Semantic analysis completed", true},
      {"29_words", {"T", body, 29}, true, "word count too low (29)", false},
      {"30_words", {std::nullopt, body, 30}, true, "Semantic analysis completed", true},
      {"199_bytes", {std::nullopt, p199}, true, "extracted content too short (199)", false},
      {"200_bytes", {std::nullopt, p200}, true, "Semantic analysis completed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = "https://example.com/" + c.name;
    PageAnalysis page = page_for(url);
    LogCapture logs(LogLevel::debug);
    // A page stopped at a gate is still a success; only the log and the store tell the outcomes
    // apart.
    ASSERT_TRUE(store_semantic_data(page, "", {}, inputs_for(c.shape, store, c.with_model), "session-1"));
    const auto lines = logs.entries_for(kAnalyzerLogTarget);
    if (c.debug_line.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].message.find(url), std::string::npos);
      EXPECT_NE(lines[0].message.find(c.debug_line), std::string::npos) << lines[0].message;
    }
    const auto list = store->snapshot();
    // All cases share one store, so rows of earlier cases are still in the snapshot and the row
    // has to be found by its URL.
    const auto row = std::find_if(list.begin(), list.end(), [&](const auto& r) { return r.url == url; });
    EXPECT_EQ(row != list.end(), c.stored);
    // The n-grams are the semantic text's exactly when the step got that far.
    ASSERT_TRUE(page.ngrams);
    EXPECT_EQ(page.ngrams->ngrams_1.contains("semantic"), c.stored);
    if (row != list.end()) {
      EXPECT_EQ(row->vector.size(), semantic::kEmbeddingDimensions);
      EXPECT_EQ(row->title, c.shape.title.value_or(""));
      EXPECT_EQ(row->word_count, static_cast<std::int64_t>(c.shape.word_count));
      EXPECT_EQ(row->crawl_session_id, "session-1");
      EXPECT_EQ(row->ngrams_2.size(), 1u);
    }
  }
  // A vector the database refuses is logged; the page is still analysed.
  {
    // A second connection to the same file adds the trigger. The trigger is part of the database,
    // so it outlives this block and aborts the next insert made through the store.
    auto conn = platform::SqliteConnection::open(dir.file("crawl.db").string());
    ASSERT_TRUE(conn && conn->execute("CREATE TRIGGER refuse BEFORE INSERT ON page_vectors BEGIN "
                                      "SELECT RAISE(ABORT, 'refused'); END"));
  }
  PageAnalysis page = page_for("https://example.com/30_words");
  LogCapture logs(LogLevel::warn);
  ASSERT_TRUE(store_semantic_data(page, "", {}, inputs_for({"T", body, 30}, store, true), "session-1"));
  const auto lines = logs.entries_for(kAnalyzerLogTarget);
  ASSERT_EQ(lines.size(), 1u);
  // rfind from position 0 matches only at the start, which leaves the database's own reason after
  // the colon open.
  EXPECT_EQ(lines[0].message.rfind("Failed to store semantic data for https://example.com/30_words: ", 0), 0u);
}

TEST(SemanticStep, SemanticTextTakesTitleDescriptionHeadingsAndTheFirstParagraphs) {
  PageAnalysis page = page_for("https://example.com/");
  page.metadata.title = "The  title";
  page.metadata.description = "A description";
  // The h2 stands before the h1 to show that headings keep document order, not level order. The
  // paragraph inside the h1 is read twice, once with its heading and once as a paragraph, and so
  // uses up one of the 100.
  std::string html = "<h2>Second <em>level</em></h2><p>first <b>para</b></p><h1>Top<p>inside heading</p></h1>";
  for (int i = 0; i < 150; ++i) html += "<p>p" + std::to_string(i) + "</p>";
  page.content = html;
  const std::string text = build_semantic_text(page);
  EXPECT_EQ(text.rfind("The title A description Second level Top inside heading first para inside heading p0 p1 ", 0),
            0u)
      << text;
  // 100 paragraphs in all: the two above, then p0 to p97.
  EXPECT_NE(text.find(" p97"), std::string::npos);
  EXPECT_EQ(text.find(" p98"), std::string::npos);
  // The title and description are still set here: without content they are not used either.
  page.content.reset();
  EXPECT_EQ(build_semantic_text(page), "");
}

}  // namespace
}  // namespace corvane::seo_analyzer::page
