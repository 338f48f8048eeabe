/*
 * Turns the stored page vectors into one HTML page that shows groups of similar pages. One
 * similarity search per vector yields both the links, one per pair of pages, and a neighbour table
 * that holds every link in both directions. A stack walk over that table gives connected pages the
 * same group number, so linking must be finished before grouping starts. Nodes and links are then
 * written as JSON, escaped and put into the template. A failed vector load, an empty vector set or
 * a failed template load returns an error instead.
 */
#include "seo_analyzer/output/generators/topic_cluster.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/json_writer.hpp"
#include "seo_analyzer/output/generators/sitemap_graph.hpp"
#include "seo_analyzer/page/metadata.hpp"
#include "seo_analyzer/semantic/vector_storage.hpp"
#include "seo_analyzer/storage/pages.hpp"
#include "seo_analyzer/storage/vectors.hpp"

namespace corvane::seo_analyzer::output {
namespace {

// Hits asked for in each page's search. A pair is linked when either page's search returns the
// other, so a page with more similar pages than this can still gain links from their searches.
constexpr std::size_t kSearchLimit = 500;
constexpr float kMinSimilarity = 0.35f;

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
  auto store = semantic::load_page_vectors(db);
  if (!store) return tl::unexpected(ReportError{store.error().display()});
  const std::vector<storage::PageVector> rows = (*store)->snapshot();
  if (rows.empty()) {
    return tl::unexpected(ReportError{
        "No page vectors found in database. Topic clustering requires semantic analysis to be enabled during crawl. "
        "Please re-crawl with 'set enable-semantic-analysis true' before running the crawl."});
  }

  std::vector<Link> links;
  // Keys of the pairs already linked, the smaller URL first: b finding a and a finding b both give
  // "a|b", so the second sighting adds no second link.
  std::unordered_set<std::string> pairs;
  std::unordered_map<std::string, std::vector<std::string>> neighbours;
  for (const auto& row : rows) {
    for (const auto& hit : semantic::search_page_vectors(**store, row.vector, kSearchLimit)) {
      const auto& other = hit.url;
      // The negated test also drops a score that is not a number; a score of exactly the limit is
      // dropped too.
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
      // A URL can be pushed by several neighbours before it is first popped, so the check is
      // repeated here.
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
      // A page that cannot be read stays a node, without description and image.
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
