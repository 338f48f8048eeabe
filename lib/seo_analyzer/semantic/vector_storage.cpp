/*
 * Loads the page vectors of a crawl database into a VectorStorage, adds to it and searches it by
 * cosine similarity. Opening leads to load_page_vectors, whose rows become the list;
 * store_page_vector then writes each new record to the table and the list. A search scores the
 * list, ranks the (index, score) pairs and turns the first ones into hits. Those pairs point into
 * the list by position, so they hold only while it does not change.
 */
#include "seo_analyzer/semantic/vector_storage.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace corvane::seo_analyzer::semantic {
namespace {

// For example, q (1, 0) and v (3, 4) give dot 3, qq 1 and vv 25, so 3 / (1 * 5) = 0.6.
float cosine(const std::vector<float>& q, const std::vector<float>& v) {
  if (q.empty() || q.size() != v.size()) return 0.0f;
  float dot = 0.0f, qq = 0.0f, vv = 0.0f;
  for (std::size_t i = 0; i < q.size(); ++i) {
    dot += q[i] * v[i];
    qq += q[i] * q[i];
    vv += v[i] * v[i];
  }
  // A zero vector has no direction, and dividing 0 by 0 below would give a NaN.
  if (qq == 0.0f || vv == 0.0f) return 0.0f;
  return dot / (std::sqrt(qq) * std::sqrt(vv));
}

storage::NgramCounts copy_counts(const NgramList& counts) {
  storage::NgramCounts out;
  out.reserve(counts.size());
  // emplace keeps the first count if a text comes up twice.
  for (const NgramList::Item item : counts) out.emplace(std::string(item.text), item.count);
  return out;
}

}  // namespace

std::vector<storage::PageVector> VectorStorage::snapshot() const {
  std::shared_lock lock(mutex_);
  return records_;
}

tl::expected<std::shared_ptr<VectorStorage>, storage::DbError> open_vector_storage(const std::filesystem::path& db_path) {
  auto db = storage::open_crawl_database(db_path);
  if (!db) return tl::unexpected(db.error());
  return load_page_vectors(std::move(*db));
}

tl::expected<std::shared_ptr<VectorStorage>, storage::DbError> load_page_vectors(storage::CrawlDatabase db) {
  auto rows = storage::select_page_vectors(db);
  if (!rows) return tl::unexpected(rows.error());
  return std::make_shared<VectorStorage>(std::move(db), std::move(*rows));
}

tl::expected<void, storage::DbError> store_page_vector(VectorStorage& storage, std::string_view url,
                                                       std::string_view title, std::vector<float> vector,
                                                       const analyzers::NgramRecord& ngrams,
                                                       std::uint64_t word_count, std::string_view crawl_session_id) {
  storage::PageVector record = storage::new_page_vector(
      std::string(url), std::string(title), std::move(vector), static_cast<std::int64_t>(word_count),
      copy_counts(ngrams.ngrams_2), copy_counts(ngrams.ngrams_3), std::string(crawl_session_id));
  // Database first, without the list's lock; the list changes only once the row is in.
  if (auto inserted = storage::insert_page_vector(storage.db_, record); !inserted) {
    return tl::unexpected(inserted.error());
  }
  std::unique_lock lock(storage.mutex_);
  // The comparison reads record.url, so the record may be moved into the list only after this.
  std::erase_if(storage.records_, [&](const storage::PageVector& r) { return r.url == record.url; });
  storage.records_.push_back(std::move(record));
  return {};
}

std::vector<std::pair<std::size_t, float>> score_page_vectors(const std::vector<storage::PageVector>& records,
                                                              const std::vector<float>& query) {
  std::vector<std::pair<std::size_t, float>> scores;
  scores.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) scores.emplace_back(i, cosine(query, records[i].vector));
  return scores;
}

std::vector<VectorSearchHit> map_vector_hits(const std::vector<std::pair<std::size_t, float>>& sorted,
                                             std::size_t limit, const std::vector<storage::PageVector>& records) {
  std::vector<VectorSearchHit> hits;
  hits.reserve(std::min(limit, sorted.size()));
  for (std::size_t i = 0; i < sorted.size() && i < limit; ++i) {
    const auto& r = records[sorted[i].first];
    // A negative count would wrap in the cast, -1 becoming 18446744073709551615, so it is shown as
    // 0.
    hits.push_back({r.url, r.title, static_cast<std::uint64_t>(std::max<std::int64_t>(r.word_count, 0)),
                    sorted[i].second});
  }
  return hits;
}

std::vector<VectorSearchHit> search_page_vectors(const VectorStorage& storage, std::vector<float> query,
                                                 std::size_t limit) {
  // Held until the hits are copied out: a store in between could erase a record and shift the
  // positions held in scores.
  std::shared_lock lock(storage.mutex_);
  auto scores = score_page_vectors(storage.records_, query);
  rank_scores(scores);
  return map_vector_hits(scores, limit, storage.records_);
}

void rank_scores(std::vector<std::pair<std::size_t, float>>& scores) {
  // NaN compares as never higher, so it sinks below every number and the order stays a
  // strict weak one.
  std::stable_sort(scores.begin(), scores.end(), [](const auto& a, const auto& b) {
    // Scores 0.2, NaN, 0.9, 0.2 at positions 0 to 3 come out as positions 2, 0, 3, 1.
    if (std::isnan(a.second)) return false;
    if (std::isnan(b.second)) return true;
    return a.second > b.second;
  });
}

}  // namespace corvane::seo_analyzer::semantic
