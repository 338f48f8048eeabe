#pragma once
// One node of a parsed document's flat node store (the tree builder's output). Private
// to the HTML layer: html.hpp sees it only so that HtmlNode's few accessors, which the
// text walkers call once per node, are inline.
#include <cstdint>
#include <string_view>

namespace corvane::platform::html_detail {

enum class Tag : std::uint16_t;  // html_tags.hpp; 0 is Tag::unknown

inline constexpr std::uint32_t kNoNode = 0xFFFFFFFFu;

enum class NodeType : std::uint8_t { document, element, text, comment, doctype };
enum class Namespace : std::uint8_t { html, svg, mathml };

struct Node {
  NodeType type = NodeType::element;
  Namespace ns = Namespace::html;
  Tag tag{};  // Tag::unknown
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

}  // namespace corvane::platform::html_detail
