/*
 * Derives three JSON texts from the page rows: a link graph, a tree of URL path segments and a
 * ranking of title words. Each writer receives the pages through a callback that gathers data in
 * local containers, and writes the JSON only after the read has succeeded; a read error is
 * returned instead of a partial text. The link graph reads the pages twice, the other two once.
 */
#include "seo_analyzer/output/generators/visualizations/force_directed.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "platform/json_writer.hpp"
#include "platform/unicode.hpp"
#include "platform/url.hpp"
#include "seo_analyzer/page/metadata.hpp"
#include "seo_analyzer/visualization.hpp"

namespace corvane::seo_analyzer::output {

namespace {

using platform::JsonLayout;
using platform::JsonWriter;

constexpr std::size_t kMaxLinkedForRadius = 20;
constexpr std::size_t kWordCloudSize = 100;
constexpr std::size_t kMinWordBytes = 4;

// The stored link list when it is a JSON array of strings; none otherwise.
std::optional<std::vector<std::string>> outgoing_links(const storage::StoredPage& page) {
  if (!page.outgoing_links) return std::nullopt;
  const auto value = read_stored_json(*page.outgoing_links);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> links;
  links.reserve(value->size());
  for (const auto& v : *value) {
    // One entry that is not a string discards the whole list, so the page then counts as having no
    // outgoing links.
    if (!v.is_string()) return std::nullopt;
    links.push_back(v.get<std::string>());
  }
  return links;
}

}  // namespace

// Only the page rows are read, without their HTML.
storage::PageReadParts rows_only(bool html) {
  storage::PageReadParts parts;
  parts.html = html;
  parts.outputs = false;
  return parts;
}

tl::expected<std::string, ReportError> write_force_directed_graph(const PageSource& pages) {
  // Gathered in a pass of its own, because a page may link to one that is read later; in a single
  // pass such a link would look uncrawled and be dropped.
  std::unordered_set<std::string> crawled;
  auto listed = pages.each(rows_only(false), [&](const PageWithOutputs& p) -> ReportResult {
    crawled.insert(p.page.url);
    return {};
  });
  if (!listed) return tl::unexpected(listed.error());

  std::vector<GraphNode> nodes;
  std::vector<GraphLink> links;
  nodes.reserve(pages.size());
  auto read = pages.each(rows_only(false), [&](const PageWithOutputs& p) -> ReportResult {
    const auto& url = p.page.url;
    GraphNode node{url, static_cast<std::uint64_t>(std::count(url.begin(), url.end(), '/')), 5.0f};
    // Targets in order of first occurrence, each with its weight.
    std::vector<std::pair<std::string, float>> weights;
    // Position of each target in weights, so a repeated target raises its existing weight: links
    // to x, y, x give x 2 and y 1.
    std::unordered_map<std::string, std::size_t> slot;
    if (auto targets = outgoing_links(p.page)) {
      for (auto& target : *targets) {
        if (target == url || crawled.count(target) == 0) continue;
        const auto [it, fresh] = slot.emplace(target, weights.size());
        if (fresh) weights.emplace_back(target, 0.0f);
        weights[it->second].second += 1.0f;
      }
    }
    for (auto& [target, value] : weights) links.push_back(GraphLink{url, std::move(target), value});
    // Counts distinct targets, not links: 3 targets give a radius of 8, and 20 or more give 25.
    node.radius = static_cast<float>(std::min(weights.size(), kMaxLinkedForRadius)) + 5.0f;
    nodes.push_back(std::move(node));
    return {};
  });
  if (!read) return tl::unexpected(read.error());

  JsonWriter out(JsonLayout::pretty, 2);
  out.begin_object();
  out.key("nodes").begin_array();
  for (const auto& n : nodes) write_json(out, n);
  out.end_array();
  out.key("links").begin_array();
  for (const auto& l : links) write_json(out, l);
  out.end_array();
  out.end_object();
  return out.take();
}

namespace {

// Children are sized before their parent, whose size is their sum plus one if the node itself
// carries a page URL. Path segments without a page of their own add nothing themselves.
void set_sizes(UrlTreeNode& node) {
  std::uint64_t size = node.url ? 1 : 0;
  for (auto& child : node.children) {
    set_sizes(child);
    size += child.size;
  }
  node.size = size;
}

}  // namespace

tl::expected<std::string, ReportError> write_tree_graph(const PageSource& pages) {
  UrlTreeNode root{"root", "/", {}, std::nullopt, 0};
  auto read = pages.each(rows_only(false), [&](const PageWithOutputs& p) -> ReportResult {
    const auto parsed = platform::Url::parse(p.page.url);
    if (!parsed) return {};
    UrlTreeNode* node = &root;
    if (!parsed->has_opaque_path()) {
      for (const auto segment : parsed->path_segments()) {
        if (segment.empty()) continue;
        auto it = std::find_if(node->children.begin(), node->children.end(),
                               [&](const UrlTreeNode& c) { return c.name == segment; });
        if (it == node->children.end()) {
          std::string path = node->path;
          if (path.empty() || path.back() != '/') path += '/';
          path.append(segment);
          node->children.push_back(UrlTreeNode{std::string(segment), std::move(path), {}, std::nullopt, 0});
          it = std::prev(node->children.end());
        }
        // The pointer stays valid because from here on only children below this node are added;
        // the vector holding the node is not touched again during this walk.
        node = &*it;
      }
    }
    // A node keeps one URL: "/x" and "/x/" share a node, since empty segments are skipped, and the
    // page read last stays.
    node->url = p.page.url;
    return {};
  });
  if (!read) return tl::unexpected(read.error());
  set_sizes(root);
  JsonWriter out(JsonLayout::pretty, 2);
  serialize_tree_node(out, root);
  return out.take();
}

tl::expected<std::string, ReportError> write_word_cloud(const PageSource& pages) {
  std::unordered_map<std::string, std::uint64_t> counts;
  auto read = pages.each(rows_only(true), [&](const PageWithOutputs& p) -> ReportResult {
    const auto title = page::extract_title(p.page);
    if (!title) return {};
    for (const auto piece : platform::split_white_space(*title)) {
      std::string kept;
      for (std::size_t i = 0; i < piece.size();) {
        const std::size_t start = i;
        const char32_t c = platform::next_code_point(piece, i);
        // The bytes from start to i are the code point just read, so it is copied unchanged:
        // "don't" becomes "dont".
        if (c != 0xFFFD && platform::is_alphanumeric(c)) kept.append(piece.substr(start, i - start));
      }
      std::string word = platform::to_lower(kept);
      // Length is taken in bytes after lowercasing: "seo" has 3 and is dropped, while "été" has 5
      // in UTF-8 and counts.
      if (word.size() >= kMinWordBytes) ++counts[word];
    }
    return {};
  });
  if (!read) return tl::unexpected(read.error());
  std::vector<WordCloudEntry> entries;
  entries.reserve(counts.size());
  for (auto& [text, value] : counts) entries.push_back(WordCloudEntry{text, value});
  // Equal counts in word order, so that one session always gives the same file.
  std::sort(entries.begin(), entries.end(), [](const WordCloudEntry& a, const WordCloudEntry& b) {
    if (a.value != b.value) return a.value > b.value;
    return a.text < b.text;
  });
  if (entries.size() > kWordCloudSize) entries.resize(kWordCloudSize);
  JsonWriter out(JsonLayout::pretty, 2);
  out.begin_array();
  for (const auto& e : entries) write_json(out, e);
  out.end_array();
  return out.take();
}

}  // namespace corvane::seo_analyzer::output
