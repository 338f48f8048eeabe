#pragma once
// HTML tree construction into a flat node store. Private to the HTML layer: the
// public face is HtmlDocument (html.hpp).
//
// The builder follows the tree-construction stage of the HTML parsing algorithm
// with scripting off (noscript content is parsed as markup), for whole documents
// (no fragment parsing). Template contents become ordinary children of their
// template element.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/html_node.hpp"
#include "platform/html_tags.hpp"

namespace corvane::platform::html_detail {

struct Attribute {
  std::string_view name;   // lower case; foreign ones qualified ("xlink:href"), svg ones camel-cased
  std::string_view value;
};

// Bump storage for strings that must live as long as the tree.
class StringArena {
 public:
  std::string_view store(std::string_view s);

 private:
  std::vector<std::unique_ptr<char[]>> chunks_;
  char* cursor_ = nullptr;
  std::size_t left_ = 0;
};

struct Tree {
  std::vector<Node> nodes;  // nodes[0] is the document
  std::vector<Attribute> attributes;
  std::vector<std::string> owned;  // texts assembled from several pieces
  StringArena strings;
  std::uint32_t html = kNoNode;  // the html element (always present after build)
};

// Builds the tree of `input` (already through prepare_input). `input` must
// outlive `tree`: text and attribute values point into it. Stops after the token
// that takes the stack of open elements past `max_open` (tree construction costs
// grow with that depth) and returns where that token starts; returns
// input.size() when the whole input was used.
std::size_t build_tree(std::string_view input, Tree& tree, std::size_t max_open);

}  // namespace corvane::platform::html_detail
