#pragma once
// CSS selector compiler and matcher for the grammar the analyzers use: selector
// lists `a, b`; type and `*`; `#id`; `.class`; `[a]`, `[a=v]`, `[a^=v]`, `[a*=v]`
// (v quoted with ' or ", or a bare identifier); `:not(simple)`; the descendant
// combinator and `>`. Values compare exactly and case-sensitively; type and
// attribute names ASCII case-insensitively (HTML documents). Anything else, such
// as `+`, `~`, `$=` or `:hover`, is refused as unsupported.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace corvane::platform {

class ElementRef;
class HtmlDocument;
struct HtmlTree;          // private to the HTML layer (html_document_tree.hpp)
struct CompiledSelector;  // private to css_selector.cpp

struct SelectorError {
  std::string selector;  // the text given to compile(), unchanged
  std::string reason;    // e.g. "expected ']' at offset 14"
  std::size_t offset = 0;
  // "Invalid selector '<selector>': <reason>"
  std::string display() const;
};

// A compiled selector list. Immutable; copies share the compiled form, and one
// Selector may be used from several threads at once.
class Selector {
 public:
  static tl::expected<Selector, SelectorError> compile(std::string_view text);

  std::string_view text() const;
  // True when `element` matches any member of the list.
  bool matches(const ElementRef& element) const;

 private:
  friend class HtmlDocument;
  friend class ElementRef;
  explicit Selector(std::shared_ptr<const CompiledSelector> compiled);
  // The matches among the elements at positions [begin, end) of a document's
  // element list, in document order, each once: all of them, or the first.
  void select_into(const HtmlTree& tree, std::uint32_t begin, std::uint32_t end, std::vector<ElementRef>& out) const;
  std::optional<ElementRef> first_in(const HtmlTree& tree, std::uint32_t begin, std::uint32_t end) const;

  std::shared_ptr<const CompiledSelector> compiled_;
};

}  // namespace corvane::platform
