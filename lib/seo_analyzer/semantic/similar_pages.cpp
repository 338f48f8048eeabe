/*
 * Ranks one crawl session's stored page vectors against a query: embeds the query, filters a
 * snapshot of the store, then scores, ranks and maps the rest to hits.
 */
#include "seo_analyzer/semantic/similar_pages.hpp"

#include <algorithm>

namespace corvane::seo_analyzer::semantic {

tl::expected<std::vector<VectorSearchHit>, EmbeddingError> similar_pages(const EmbeddingModel& model,
                                                                        const VectorStorage& storage,
                                                                        std::string_view session_id,
                                                                        std::string_view query, std::size_t limit) {
  auto vector = embed_text(model, query);
  if (!vector) return tl::unexpected(vector.error());
  std::vector<storage::PageVector> records = storage.snapshot();
  // Filtering comes before scoring so that scoring and map_vector_hits work on the same records.
  std::erase_if(records, [&](const storage::PageVector& r) { return r.crawl_session_id != session_id; });
  auto scores = score_page_vectors(records, *vector);
  rank_scores(scores);
  return map_vector_hits(scores, limit, records);
}

}  // namespace corvane::seo_analyzer::semantic
