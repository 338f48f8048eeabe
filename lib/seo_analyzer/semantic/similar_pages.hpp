#pragma once
// The similar-pages search of the crawl command (--semantic-query): the query's sentence
// vector against the stored vectors of one crawl session, best first.
#include <cstddef>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "seo_analyzer/semantic/embedding.hpp"
#include "seo_analyzer/semantic/vector_storage.hpp"

namespace corvane::seo_analyzer::semantic {

// At most `limit` pages of `session_id`, ranked as search_page_vectors ranks them.
tl::expected<std::vector<VectorSearchHit>, EmbeddingError> similar_pages(const EmbeddingModel& model,
                                                                        const VectorStorage& storage,
                                                                        std::string_view session_id,
                                                                        std::string_view query, std::size_t limit);

}  // namespace corvane::seo_analyzer::semantic
