/*
 * Gathers the readable text of an HTML page into one string. Selector texts are compiled first,
 * then root elements are chosen, and a depth-first walk appends their text nodes in document order
 * while skipping excluded subtrees. One buffer runs through the whole walk, so spacing between
 * nodes depends on how the text so far ends.
 */
#include "seo_analyzer/analyzers/page_text.hpp"

#include <algorithm>

#include "platform/unicode.hpp"

namespace corvane::seo_analyzer::analyzers {

namespace {

// Stops at the first selector that does not compile and returns its error, so no partial list gets
// out.
tl::expected<std::vector<platform::Selector>, std::string> compile_all(const std::vector<std::string>& texts) {
  std::vector<platform::Selector> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    auto s = platform::Selector::compile(t);
    if (!s) return tl::make_unexpected(s.error().display());
    out.push_back(*std::move(s));
  }
  return out;
}

// Text nodes are always kept apart by white space: "Hel" followed by "lo" gives "Hel lo". A blank
// node adds a gap only if it holds a real space; one made of line breaks alone adds nothing.
void append_text_node(std::string_view raw, std::string& buffer) {
  std::string text(raw);
  std::replace(text.begin(), text.end(), '\n', ' ');
  const auto rest = platform::trim_white_space(text);
  const bool needs_gap = !buffer.empty() && !platform::ends_with_white_space(buffer);
  if (!rest.empty()) {
    if (needs_gap) buffer.push_back(' ');
    buffer.append(rest);
  } else if (needs_gap && raw.find(' ') != std::string_view::npos) {
    buffer.push_back(' ');
  }
}

}  // namespace

// The exclusion test covers the starting element too, but not its ancestors: a root inside an
// excluded element is still read.
void collect_element_text(const platform::ElementRef& element, std::string& buffer,
                          const std::optional<std::vector<platform::Selector>>& excluded) {
  if (excluded) {
    for (const auto& s : *excluded) {
      if (s.matches(element)) return;
    }
  }
  // Nesting is bounded by the parser's open-element cap, so recursion is safe.
  for (auto child = element.first_child(); child; child = child->next_sibling()) {
    if (child->kind() == platform::HtmlNodeKind::text) {
      append_text_node(child->text(), buffer);
    } else if (child->kind() == platform::HtmlNodeKind::element) {
      collect_element_text(*child->element(), buffer, excluded);
    }
  }
}

tl::expected<std::string, std::string> collect_page_text(
    const platform::HtmlDocument& document, const std::optional<std::vector<std::string>>& content_selectors,
    const std::optional<std::vector<std::string>>& exclude_selectors) {
  std::optional<std::vector<platform::Selector>> content;
  if (content_selectors) {
    auto compiled = compile_all(*content_selectors);
    if (!compiled) return tl::make_unexpected(compiled.error());
    content = std::move(*compiled);
  }
  std::optional<std::vector<platform::Selector>> excluded;
  if (exclude_selectors) {
    auto compiled = compile_all(*exclude_selectors);
    if (!compiled) return tl::make_unexpected(compiled.error());
    excluded = std::move(*compiled);
  }

  std::vector<platform::ElementRef> roots;
  if (content) {
    // Roots are not deduplicated, so an element matched by two selectors, or nested in another
    // root, contributes its text twice. Selectors that match nothing give an empty result, without
    // falling back to the body.
    for (const auto& s : *content) {
      auto found = document.select(s);
      roots.insert(roots.end(), found.begin(), found.end());
    }
  } else {
    auto body = platform::Selector::compile("body");
    if (!body) return tl::make_unexpected("Failed to parse default body selector: " + body.error().reason);
    roots = document.select(*body);
  }

  std::string buffer;
  for (const auto& root : roots) collect_element_text(root, buffer, excluded);
  return platform::collapse_white_space(buffer);
}

tl::expected<std::string, std::string> page_output_to_json(const PageOutput& page) {
  // The in-memory writer has no failure of its own; the error side is kept for callers
  // that treat the stored text as a fallible step.
  return page_output_pretty_text(page);
}

}  // namespace corvane::seo_analyzer::analyzers
