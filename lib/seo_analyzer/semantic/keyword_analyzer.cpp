#include "seo_analyzer/semantic/keyword_analyzer.hpp"

#include <algorithm>
#include <type_traits>

#include "platform/regex.hpp"
#include "platform/unicode.hpp"
#include "seo_analyzer/analyzers/fixed_selector.hpp"

namespace corvane::seo_analyzer::semantic {
namespace {

struct Tables {
  platform::Selector content = analyzers::fixed_selector(
      "p, h1, h2, h3, h4, h5, h6, li, td, th, figcaption, article, section, main, .content, .main-content");
  platform::Selector content_excluded = analyzers::fixed_selector("script, style, code, pre, noscript, template");
  platform::Selector body = analyzers::fixed_selector("body");
  platform::Regex word = platform::Regex::fixed(R"(\b[a-zA-Z]+\b)");
};

const Tables& tables() {
  static const Tables t;
  return t;
}

constexpr std::string_view kAddressSuffixes[] = {"www.", ".com",    ".org",      ".net",      ".io",   ".gov",
                                                 ".edu", "github.", "marlhost.", "tarnwell.", "human."};

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Text appended piece by piece with its white space collapsed: the result is
// collapse_white_space of all pieces concatenated, without building that concatenation
// (which reads nested content elements more than once and is much longer). Pieces are
// whole text nodes, valid UTF-8, so no character spans two of them.
class CollapsedText {
 public:
  void append(std::string_view piece) {
    std::size_t i = 0;
    while (i < piece.size()) {
      const auto b = static_cast<unsigned char>(piece[i]);
      if (b < 0x80) {
        if (platform::is_ascii_space(b)) {
          gap_ = true;
          ++i;
          continue;
        }
        const std::size_t end = platform::ascii_word_end(piece, i + 1);
        add(piece.substr(i, end - i));
        i = end;
        continue;
      }
      const std::size_t at = i;
      if (platform::is_white_space(platform::next_code_point(piece, i))) {
        gap_ = true;
      } else {
        add(piece.substr(at, i - at));
      }
    }
  }
  void space() { gap_ = true; }
  std::string take() { return std::move(out_); }

 private:
  void add(std::string_view run) {
    if (gap_ && !out_.empty()) out_.push_back(' ');
    gap_ = false;
    out_.append(run);
  }
  std::string out_;
  bool gap_ = false;
};

template <typename Out>
void content_text(const platform::ElementRef& element, const platform::Selector& excluded, Out& out) {
  if (element.matches(excluded)) return;
  for (auto child = element.first_child(); child; child = child->next_sibling()) {
    if (child->kind() == platform::HtmlNodeKind::text) {
      out.append(child->text());
    } else if (child->kind() == platform::HtmlNodeKind::element) {
      content_text(*child->element(), excluded, out);
    }
  }
  if constexpr (std::is_same_v<Out, std::string>) {
    out.push_back(' ');
  } else {
    out.space();
  }
}

}  // namespace

// The list "script, style, code, pre, noscript, template, svg, iframe" by tag name: each
// member is one type selector, which matches exactly the elements of that (lower-case)
// name.
bool is_element_text_excluded(const platform::ElementRef& element) {
  static constexpr std::string_view kExcluded[] = {"script",   "style", "code", "pre",
                                                   "noscript", "template", "svg", "iframe"};
  const std::string_view tag = element.tag_name();
  for (const std::string_view name : kExcluded)
    if (name == tag) return true;
  return false;
}

void collect_element_text(const platform::ElementRef& element, std::string& out) {
  for_each_element_text_node(element, [&](std::string_view text) {
    out.append(text);
    out.push_back(' ');
  });
}

void collect_content_text(const platform::ElementRef& element, std::string& out) {
  content_text(element, tables().content_excluded, out);
}

std::string extract_content_text(const platform::HtmlDocument& document) {
  const Tables& t = tables();
  std::vector<platform::ElementRef> taken = document.select(t.content);
  if (taken.empty()) {
    if (auto body = document.select_first(t.body)) taken.push_back(*body);
  }
  CollapsedText text;
  for (const auto& element : taken) content_text(element, t.content_excluded, text);
  return text.take();
}

bool looks_like_prose(std::string_view text) {
  const std::string_view trimmed = platform::trim_white_space(text);
  for (const std::string_view suffix : kAddressSuffixes) {
    if (trimmed.find(suffix) == std::string_view::npos) continue;
    std::string bare(suffix);
    std::erase(bare, '.');
    if (ends_with(trimmed, suffix) || ends_with(trimmed, bare)) return false;
  }
  std::size_t words = 0;
  std::size_t at = 0;
  while (words < 2) {
    const auto m = tables().word.find(trimmed, at);
    if (!m) break;
    ++words;
    at = m->end > m->begin ? m->end : m->end + 1;
    if (at > trimmed.size()) break;
  }
  return words >= 2;
}

}  // namespace corvane::seo_analyzer::semantic
