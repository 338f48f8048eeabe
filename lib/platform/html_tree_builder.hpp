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

#include "platform/html_tags.hpp"

namespace corvane::platform::html_detail {

inline constexpr std::uint32_t kNoNode = 0xFFFFFFFFu;

enum class NodeType : std::uint8_t { document, element, text, comment, doctype };
enum class Namespace : std::uint8_t { html, svg, mathml };

struct Attribute {
  std::string_view name;   // lower case; foreign ones qualified ("xlink:href"), svg ones camel-cased
  std::string_view value;
};

struct Node {
  NodeType type = NodeType::element;
  Namespace ns = Namespace::html;
  Tag tag = Tag::unknown;
  std::uint32_t parent = kNoNode;
  std::uint32_t first_child = kNoNode;
  std::uint32_t last_child = kNoNode;
  std::uint32_t prev_sibling = kNoNode;
  std::uint32_t next_sibling = kNoNode;
  std::string_view name;  // element: lower-case local name; doctype: the doctype name
  std::string_view text;  // text and comment data
  std::uint32_t attr_begin = 0;
  std::uint32_t attr_count = 0;
  std::uint32_t owned_text = kNoNode;  // index into Tree::owned while a text node grows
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
