/*
 * Runs a page's normal analysis, then joins its title, description, headings and paragraphs into
 * one text and stores that text's vector. The analysis has to come first, since the later gates
 * read the title and word count from the page record. The cheap gates run before the HTML is
 * parsed again to build the text. An analysis error is the one failure handed back to the caller;
 * each later exit returns success.
 */
#include "seo_analyzer/page/semantic_step.hpp"

#include <fmt/format.h>

#include "platform/css_selector.hpp"
#include "platform/html.hpp"
#include "platform/unicode.hpp"
#include "seo_analyzer/log.hpp"
#include "seo_analyzer/semantic/embedding.hpp"
#include "seo_analyzer/semantic/vector_storage.hpp"

namespace corvane::seo_analyzer::page {
namespace {

void debug(const std::string& text) { log_debug(kAnalyzerLogTarget, text); }

// Compiled once, on the first call, and shared by later pages; the dereference relies on both
// fixed texts compiling.
const platform::Selector& selector(bool headings) {
  static const platform::Selector h = *platform::Selector::compile("h1, h2, h3, h4, h5, h6");
  static const platform::Selector p = *platform::Selector::compile("p");
  return headings ? h : p;
}

// The space after each text node keeps neighbouring elements apart, but it also splits a word
// broken by inline markup: "big<b>ger</b>" gives "big ger".
void append_text_pieces(const platform::ElementRef& element, std::string& out) {
  for (const auto piece : element.text_nodes()) {
    out += piece;
    out += ' ';
  }
}

}  // namespace

std::string build_semantic_text(const PageAnalysis& page) {
  if (!page.content) return {};
  const auto document = platform::HtmlDocument::parse(*page.content);
  std::string parts;
  if (page.metadata.title) parts += *page.metadata.title + " ";
  if (page.metadata.description) parts += *page.metadata.description + " ";
  // Headings from the whole document go in before the first paragraph, so the text does not follow
  // page order.
  for (const auto& h : document.select(selector(true))) append_text_pieces(h, parts);
  std::size_t paragraphs = 0;
  for (const auto& p : document.select(selector(false))) {
    // The 101st paragraph finds the counter at 100 and ends the loop; paragraphs without text
    // count too.
    if (paragraphs++ == kSemanticMaxParagraphs) break;
    append_text_pieces(p, parts);
  }
  return platform::collapse_white_space(parts);
}

tl::expected<void, PageAnalysisError> store_semantic_data(PageAnalysis& page, std::string_view body,
                                                          const HeaderMap& headers, const SemanticPageInputs& inputs,
                                                          std::string_view crawl_session_id) {
  auto analysed = inputs.analyze ? inputs.analyze(page, body, headers) : analyze_page(page, body, headers);
  if (!analysed) return analysed;
  if (page.is_xml || !inputs.model || !inputs.store) return {};

  const std::string& url = page.url;
  if (page.redirected_to) {
    debug(fmt::format("Skipping semantic analysis for {} - page is a redirect", url));
    return {};
  }
  // The match is case-sensitive: a title of "redirecting" passes this gate.
  if (const auto& title = page.metadata.title;
      title && (title->find("Redirecting") != std::string::npos || title->find("Moved Permanently") != std::string::npos)) {
    debug(fmt::format("Skipping semantic analysis for {} - title indicates redirect", url));
    return {};
  }
  const std::uint64_t words = page.content_block.total_word_count;
  if (words < kSemanticMinWords) {
    debug(fmt::format("Skipping semantic analysis for {} - word count too low ({})", url, words));
    return {};
  }
  const std::string text = build_semantic_text(page);
  // The size is in UTF-8 bytes, so 100 two-byte letters are enough.
  if (text.size() < kSemanticMinTextBytes) {
    debug(fmt::format("Skipping semantic analysis for {} - extracted content too short ({})", url, text.size()));
    return {};
  }

  // From here on the page's n-grams are those of its semantic text, whatever follows.
  // Without a text n-gram function the page's own n-grams are stored with the vector.
  analyzers::NgramRecord ngrams = inputs.text_ngrams ? inputs.text_ngrams(text)
                                                     : page.ngrams.value_or(analyzers::NgramRecord{});
  // With no n-gram function and no n-grams on the page, this turns an absent record into an empty
  // one.
  page.ngrams = ngrams;

  auto vector = semantic::embed_text(*inputs.model, text);
  if (!vector) {
    log_dev_warn(kAnalyzerLogTarget, fmt::format("Failed to generate embedding for {}: {}", url, vector.error().display()));
    return {};
  }
  // An absent title is stored as an empty string.
  auto stored = semantic::store_page_vector(*inputs.store, url, page.metadata.title.value_or(std::string()),
                                            std::move(*vector), ngrams, words, crawl_session_id);
  if (!stored) {
    log_dev_warn(kAnalyzerLogTarget, fmt::format("Failed to store semantic data for {}: {}", url, stored.error().display()));
  } else {
    debug(fmt::format("Semantic analysis completed for {}", url));
  }
  return {};
}

}  // namespace corvane::seo_analyzer::page
