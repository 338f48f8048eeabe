/*
 * Turns graph, word cloud and site tree records into JSON through a writer the caller owns. Each
 * function writes one complete object with its keys in a fixed order, leaving any array around it
 * to the caller. The tree function calls itself for the children while the parent's array is still
 * open.
 */
#include "seo_analyzer/visualization.hpp"

namespace corvane::seo_analyzer {

using platform::JsonWriter;

void write_json(JsonWriter& out, const GraphNode& v) {
  out.begin_object();
  out.key("id").string(v.id);
  out.key("group").u64(v.group);
  out.key("radius").f32(v.radius);
  out.end_object();
}

void write_json(JsonWriter& out, const GraphLink& v) {
  out.begin_object();
  out.key("source").string(v.source);
  out.key("target").string(v.target);
  out.key("value").f32(v.value);
  out.end_object();
}

void write_json(JsonWriter& out, const WordCloudEntry& v) {
  out.begin_object();
  out.key("text").string(v.text);
  out.key("value").u64(v.value);
  out.end_object();
}

// Recursion depth follows the depth of the site's path tree, which is bounded by the
// crawled URLs' lengths.
void serialize_tree_node(JsonWriter& out, const UrlTreeNode& node) {
  out.begin_object();
  out.key("name").string(node.name);
  out.key("path").string(node.path);
  if (!node.children.empty()) {
    out.key("children").begin_array();
    for (const auto& child : node.children) serialize_tree_node(out, child);
    out.end_array();
  }
  // Presence decides, not content: a url holding an empty string is still written.
  if (node.url) out.key("url").string(*node.url);
  out.key("size").u64(node.size);
  out.end_object();
}

}  // namespace corvane::seo_analyzer
