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
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace corvane::platform {

class ElementRef;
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
  // The lower-case type names the members require of the elements they match
  // (`a[href], img` gives a and img), or null when some member can match any
  // element (`.x`, `[href]`, `*`). Documents use it to visit only candidates.
  const std::vector<std::string>* subject_types() const;

 private:
  explicit Selector(std::shared_ptr<const CompiledSelector> compiled);
  std::shared_ptr<const CompiledSelector> compiled_;
};

}  // namespace corvane::platform
