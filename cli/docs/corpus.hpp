#pragma once
// The documentation corpus: the full-text documentation file read into pages and
// sections, with the weighted term index that the BM25 search scores.
//
// File format (UTF-8, "\n" or "\r\n" line ends): blocks separated by "---" lines. A page
// block opens with "# Title", a blank line and "Source: http...", then its markdown body;
// a block without that header belongs to the block before it, and a first block without
// one is the preamble, whose "Latest version" bullet gives the documentation version.
// "#", "##" and "###" lines of a body (outside ``` code blocks) open sections; a section
// longer than kDocsSectionMaxChars characters is split into titled parts.
//
// A corpus never changes once built; share it through DocsCorpusPtr and read it from any
// number of threads. Tested in tests/cli/docs/corpus_test.cpp.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvane::cli::docs {

// Section texts longer than this many characters (scalar values, not bytes) are split.
inline constexpr std::size_t kDocsSectionMaxChars = 2500;

// What the loader of a fetched file reports when no page header was found in it.
inline constexpr std::string_view kNoDocsPagesError = "no pages in the documentation file";

struct DocPage {
  std::string title;
  std::string url;
};

struct DocSection {
  std::string page;   // title of its page
  std::string url;    // URL of its page
  std::string title;  // "Page > Heading > Sub-heading", plus " (part i of n)" when split
  std::string text;
};

struct DocsTermHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using DocsTermMap = std::unordered_map<std::string, V, DocsTermHash, std::equal_to<>>;

struct DocsCorpus {
  std::vector<DocSection> sections;  // document order; the index is a section's identity
  std::vector<DocPage> pages;        // document order
  std::vector<DocsTermMap<float>> term_freqs;  // per section: term -> weighted frequency
  std::vector<float> lengths;                  // per section: 3 per title token + 1 per text token
  DocsTermMap<std::uint64_t> doc_freq;         // term -> number of sections holding it
  float avg_length = 1.0f;                     // mean of lengths, at least 1
  std::optional<std::string> docs_version;
};
using DocsCorpusPtr = std::shared_ptr<const DocsCorpus>;

// Never fails: any text, the empty one included, gives a corpus (perhaps with no pages).
DocsCorpus build_docs_corpus(std::string_view text);

std::vector<DocPage> list_docs_pages(const DocsCorpus& corpus);

// kNoDocsPagesError when the corpus holds no page (the check a fetched file must pass).
std::optional<std::string> check_docs_file(const DocsCorpus& corpus);

// Word tokens in text order, repeats kept: runs of letters and numbers, lower-cased,
// without stop words and one-byte tokens (but digits), with a plural "s" removed.
std::vector<std::string> tokenize_docs_text(std::string_view text);

// The tokenizer as a step function over one text; the text must outlive it.
class DocsTokenizer {
 public:
  explicit DocsTokenizer(std::string_view text) : text_(text) {}
  std::optional<std::string> next();

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

struct DocsPageHeader {
  std::string_view title;
  std::string_view url;
  std::string_view body;
};
// The header of a block (views into `block`), or none when the block is not a page.
std::optional<DocsPageHeader> parse_docs_page_header(std::string_view block);

// ---- search ----------------------------------------------------------------------------

struct QueryTerm {
  std::string term;
  float weight = 1.0f;  // 1 for a typed word, 0.5 for a synonym
};

// The question's tokens, each once, with their synonyms in order of first appearance.
std::vector<QueryTerm> prepare_docs_query(std::string_view question);

struct DocsHit {
  std::size_t index = 0;  // into corpus.sections
  float score = 0.0f;     // always > 0
};

// BM25 (k1 1.2, b 0.75) of one section; `index` must be below the number of sections.
float bm25_section_score(const DocsCorpus& corpus, std::size_t index, const std::vector<QueryTerm>& query);

// Every section scoring above 0, in section order.
std::vector<DocsHit> score_docs_sections(const DocsCorpus& corpus, const std::vector<QueryTerm>& query);

// The best `k` sections for `question`, highest score first, equal scores in section
// order. Never fails; an empty list for k 0 or a question of stop words.
std::vector<DocsHit> search_docs_corpus(const DocsCorpus& corpus, std::string_view question, std::size_t k);

}  // namespace corvane::cli::docs
