#pragma once
// Records of the HTML report's visualization files (force_directed.json,
// word_cloud.json, tree_graph.json), written only, in the indented layout; floats are
// written as the shortest text of their 32-bit value.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json_writer.hpp"

namespace corvane::seo_analyzer {

struct GraphNode {
  std::string id;
  std::uint64_t group = 0;
  float radius = 0.0f;
};

struct GraphLink {
  std::string source;
  std::string target;
  float value = 0.0f;
};

struct WordCloudEntry {
  std::string text;
  std::uint64_t value = 0;
};

struct UrlTreeNode {
  std::string name;
  std::string path;
  std::vector<UrlTreeNode> children;  // left out of the JSON when empty
  std::optional<std::string> url;     // left out of the JSON when absent
  std::uint64_t size = 0;
};

void write_json(platform::JsonWriter& out, const GraphNode& v);
void write_json(platform::JsonWriter& out, const GraphLink& v);
void write_json(platform::JsonWriter& out, const WordCloudEntry& v);
// Writes the node and, through itself, its children.
void serialize_tree_node(platform::JsonWriter& out, const UrlTreeNode& node);

}  // namespace corvane::seo_analyzer
