#pragma once
// The data behind HtmlDocument and ElementRef: the node store and the element
// index built once after tree construction. Private to html.cpp and the selector
// matcher (css_selector.cpp), which walks the index instead of the nodes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/html_tags.hpp"
#include "platform/html_tree_builder.hpp"

namespace corvane::platform {

namespace html_detail {

// One of 64 bits standing for an attribute name, ASCII case folded (selectors
// compare attribute names case-insensitively). An element's signature is the OR
// of its names' bits: a name whose bit is missing is certainly absent.
inline std::uint64_t attribute_name_bit(std::string_view name) {
  if (name.empty()) return 1;
  std::uint32_t h = static_cast<std::uint32_t>(name.size());
  h = h * 31 + static_cast<unsigned char>(to_lower_ascii(name.front()));
  h = h * 31 + static_cast<unsigned char>(to_lower_ascii(name[name.size() / 2]));
  h = h * 31 + static_cast<unsigned char>(to_lower_ascii(name.back()));
  return std::uint64_t{1} << ((h * 0x9E3779B1u) >> 26);
}

}  // namespace html_detail

// Elements are addressed by their position in document order. The subtree of the
// element at position p is the range [p + 1, subtree_end[p]); tag_positions holds,
// for each tag id t, the positions of its elements in ascending order at
// [tag_offsets[t], tag_offsets[t + 1]) (Tag::unknown gathers every other name).
struct HtmlTree {
  std::string source;
  std::string prepared;  // the source after input preprocessing, when that changed it
  html_detail::Tree tree;
  std::size_t parsed_bytes = 0;
  bool truncated = false;

  // Per position:
  std::vector<std::uint32_t> elements;            // node index
  std::vector<std::uint32_t> subtree_end;         // one past its last descendant
  std::vector<std::uint32_t> parent;              // position of the parent element, kNoNode for none
  std::vector<html_detail::Tag> tags;             // the node's tag id
  std::vector<std::uint64_t> attribute_bits;      // signature of its attribute names
  std::uint64_t any_attribute_bits = 0;           // OR of all signatures

  std::vector<std::uint32_t> position;            // per node: its position (elements only)
  std::vector<std::uint32_t> tag_offsets;         // Tag::count + 1 entries
  std::vector<std::uint32_t> tag_positions;

  const html_detail::Node& node(std::uint32_t i) const { return tree.nodes[i]; }
  const html_detail::Node& element_at(std::uint32_t pos) const { return tree.nodes[elements[pos]]; }
};

}  // namespace corvane::platform
