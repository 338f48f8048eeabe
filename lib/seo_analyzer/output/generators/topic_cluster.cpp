#include "seo_analyzer/output/generators/topic_cluster.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/json_writer.hpp"
#include "seo_analyzer/output/generators/sitemap_graph.hpp"
#include "seo_analyzer/page/metadata.hpp"
#include "seo_analyzer/storage/pages.hpp"
#include "seo_analyzer/storage/vectors.hpp"

namespace corvane::seo_analyzer::output {
namespace {

constexpr std::size_t kSearchLimit = 500;
constexpr float kMinSimilarity = 0.35f;

struct Hit {
  std::size_t row = 0;
  float score = 0;
};

// Cosine similarity in 32-bit floats; 0 for vectors of unequal or zero length or with
// a zero sum of squares.
float cosine(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size() || a.empty()) return 0.0f;
  float dot = 0.0f, na = 0.0f, nb = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  if (na == 0.0f || nb == 0.0f) return 0.0f;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

// The `limit` best rows for `query`, highest score first, equal scores in store order.
// A score that is not a number (overflowing sums) sorts last, keeping the order strict.
std::vector<Hit> search(const std::vector<storage::PageVector>& rows, const std::vector<float>& query,
                        std::size_t limit) {
  std::vector<Hit> hits;
  hits.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) hits.push_back({i, cosine(query, rows[i].vector)});
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    if (std::isnan(a.score)) return false;
    if (std::isnan(b.score)) return true;
    return a.score > b.score;
  });
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

struct Node {
  std::string url;
  std::uint64_t group = 0;
  std::string title;
  std::optional<std::string> description, image;
};

struct Link {
  std::string source, target;
  float value = 0;
};

}  // namespace

tl::expected<std::string, ReportError> write_topic_clusters(const storage::CrawlDatabase& db) {
  auto loaded = storage::select_page_vectors(db);
  if (!loaded) return tl::unexpected(ReportError{loaded.error().display()});
  const auto& rows = *loaded;
  if (rows.empty()) {
    return tl::unexpected(ReportError{
        "No page vectors found in database. Topic clustering requires semantic analysis to be enabled during crawl. "
        "Please re-crawl with 'set enable-semantic-analysis true' before running the crawl."});
  }

  std::vector<Link> links;
  std::unordered_set<std::string> pairs;
  std::unordered_map<std::string, std::vector<std::string>> neighbours;
  for (const auto& row : rows) {
    for (const auto& hit : search(rows, row.vector, kSearchLimit)) {
      const auto& other = rows[hit.row].url;
      if (other == row.url || !(hit.score > kMinSimilarity)) continue;
      const bool row_first = row.url < other;
      std::string pair = (row_first ? row.url : other) + "|" + (row_first ? other : row.url);
      if (pairs.insert(std::move(pair)).second) links.push_back({row.url, other, hit.score});
      neighbours[row.url].push_back(other);
      neighbours[other].push_back(row.url);
    }
  }

  std::vector<Node> nodes;
  std::unordered_set<std::string> visited;
  std::uint64_t cluster = 0;
  for (const auto& row : rows) {
    if (visited.contains(row.url)) continue;
    ++cluster;
    std::vector<std::string> members;
    std::vector<std::string> stack{row.url};
    while (!stack.empty()) {
      std::string url = std::move(stack.back());
      stack.pop_back();
      if (!visited.insert(url).second) continue;
      if (const auto it = neighbours.find(url); it != neighbours.end()) {
        for (const auto& n : it->second) {
          if (!visited.contains(n)) stack.push_back(n);
        }
      }
      members.push_back(std::move(url));
    }
    for (const auto& url : members) {
      const auto first = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.url == url; });
      Node node{url, cluster, first->title, std::nullopt, std::nullopt};
      const auto stored = storage::load_page_by_url(db, url, first->crawl_session_id);
      if (stored && *stored) {
        node.description = page::extract_meta_description(**stored);
        node.image = page::extract_share_image(**stored);
      }
      nodes.push_back(std::move(node));
    }
  }

  platform::JsonWriter w;
  w.begin_object().key("nodes").begin_array();
  for (const auto& n : nodes) {
    w.begin_object();
    w.key("id").string(n.url);
    w.key("group").u64(n.group);
    w.key("url").string(n.url);
    w.key("title").string(n.title);
    w.key("description").optional_string(n.description);
    w.key("image").optional_string(n.image);
    w.end_object();
  }
  w.end_array().key("links").begin_array();
  for (const auto& l : links) {
    w.begin_object().key("source").string(l.source).key("target").string(l.target).key("value").f32(l.value).end_object();
  }
  w.end_array().end_object();
  const std::string document = escape_less_than(w.text());

  auto text = load_configured_template("topic_cluster_graph.html");
  if (!text) return tl::unexpected(text.error());
  return fill_graph_template(text->view(), document);
}

}  // namespace corvane::seo_analyzer::output
