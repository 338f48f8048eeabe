#pragma once
// The semantic page data step: the page's normal analysis, then, for a page worth it,
// its semantic text (title, description, h1-h6 texts and the first 100 paragraphs, words
// joined by single spaces), the n-grams of that text (which replace the page's), its
// sentence vector and the stored row. Gates, in order: XML pages, a crawl without model
// or store, redirects (redirected_to, or a title containing "Redirecting" or "Moved
// Permanently"), fewer than 30 words, a semantic text under 200 bytes. Everything after
// the analysis is best effort: a failed embedding or store write is logged (warn) and
// the page still counts as analysed. Lines are plain English under kAnalyzerLogTarget.
// Tested in tests/seo_analyzer/semantic/semantic_step_test.cpp.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "seo_analyzer/page/analyzer.hpp"

namespace corvane::seo_analyzer::semantic {
class EmbeddingModel;
class VectorStorage;
}  // namespace corvane::seo_analyzer::semantic

namespace corvane::seo_analyzer::page {

inline constexpr std::uint64_t kSemanticMinWords = 30;
inline constexpr std::size_t kSemanticMinTextBytes = 200;
inline constexpr std::size_t kSemanticMaxParagraphs = 100;

struct SemanticPageInputs {
  std::shared_ptr<semantic::EmbeddingModel> model;  // null: no semantic data
  std::shared_ptr<semantic::VectorStorage> store;   // null: no semantic data
  // The n-grams of a text with the crawl's shared text processor, taken under its lock.
  std::function<analyzers::NgramRecord(std::string_view text)> text_ngrams;
  // The page analysis itself; empty: analyze_page.
  std::function<tl::expected<void, PageAnalysisError>(PageAnalysis&, std::string_view, const HeaderMap&)> analyze;
};

tl::expected<void, PageAnalysisError> store_semantic_data(PageAnalysis& page, std::string_view body,
                                                          const HeaderMap& headers, const SemanticPageInputs& inputs,
                                                          std::string_view crawl_session_id);

// Empty when the record holds no content.
std::string build_semantic_text(const PageAnalysis& page);

}  // namespace corvane::seo_analyzer::page
