#pragma once
// The page vector store: one sentence vector per page URL with its title, word count
// and two- and three-word n-gram counts, in the crawl database (table page_vectors) and
// in memory, searched by cosine similarity. The list in memory holds every row of the
// database when the store was built, then the records added since, in that order.
//
// Storing writes the database first (its own lock) and only then the list (the store's
// write lock), so the two locks are never held together; a failed insert (a URL the
// table already holds) leaves the list as it was. A search holds the read lock while it
// scores, sorts and copies; several may run at once. Tested in tests/seo_analyzer/semantic/.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "seo_analyzer/analyzers/registry.hpp"
#include "seo_analyzer/storage/db.hpp"
#include "seo_analyzer/storage/vectors.hpp"

namespace corvane::seo_analyzer::semantic {

struct VectorSearchHit {
  std::string url;
  std::string title;
  std::uint64_t word_count = 0;
  float score = 0;  // cosine similarity
};

class VectorStorage {
 public:
  VectorStorage(storage::CrawlDatabase db, std::vector<storage::PageVector> records)
      : db_(std::move(db)), records_(std::move(records)) {}
  const storage::CrawlDatabase& database() const { return db_; }
  // A copy of the list, in store order.
  std::vector<storage::PageVector> snapshot() const;

 private:
  friend tl::expected<void, storage::DbError> store_page_vector(VectorStorage&, std::string_view, std::string_view,
                                                                std::vector<float>, const analyzers::NgramRecord&,
                                                                std::uint64_t, std::string_view);
  friend std::vector<VectorSearchHit> search_page_vectors(const VectorStorage&, std::vector<float>, std::size_t);
  storage::CrawlDatabase db_;
  mutable std::shared_mutex mutex_;
  std::vector<storage::PageVector> records_;
};

// Opens a connection of its own to the database file, then loads it.
tl::expected<std::shared_ptr<VectorStorage>, storage::DbError> open_vector_storage(const std::filesystem::path& db_path);
// Every stored row of every session; one unreadable row fails the load.
tl::expected<std::shared_ptr<VectorStorage>, storage::DbError> load_page_vectors(storage::CrawlDatabase db);

tl::expected<void, storage::DbError> store_page_vector(VectorStorage& storage, std::string_view url,
                                                       std::string_view title, std::vector<float> vector,
                                                       const analyzers::NgramRecord& ngrams,
                                                       std::uint64_t word_count, std::string_view crawl_session_id);

// At most `limit` hits, best first; equal scores keep store order, and a score that is
// not a number never ranks above one that is. Never fails.
std::vector<VectorSearchHit> search_page_vectors(const VectorStorage& storage, std::vector<float> query,
                                                 std::size_t limit);

// (index, cosine score) per record in list order: 0 for an empty query, a length that
// differs, or a zero vector on either side; float32 sums in index order.
std::vector<std::pair<std::size_t, float>> score_page_vectors(const std::vector<storage::PageVector>& records,
                                                              const std::vector<float>& query);
// Sorts scores best first, stably; a score that is not a number ranks below every number.
void rank_scores(std::vector<std::pair<std::size_t, float>>& scores);
// The first `limit` of the sorted pairs as hits.
std::vector<VectorSearchHit> map_vector_hits(const std::vector<std::pair<std::size_t, float>>& sorted,
                                             std::size_t limit, const std::vector<storage::PageVector>& records);

}  // namespace corvane::seo_analyzer::semantic
