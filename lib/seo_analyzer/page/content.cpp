#include "seo_analyzer/page/content.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/ascii_runs.hpp"
#include "platform/css_selector.hpp"
#include "platform/regex.hpp"
#include "platform/unicode.hpp"

namespace corvane::seo_analyzer::page {
namespace {

// Decodes the UTF-8 sequence at `i`; sets `len` to its byte length. A malformed sequence
// decodes as U+FFFD of length 1, which is no white space, so it is kept by trimming.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto bits = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if ((b0 & 0xE0) == 0xC0 && cont(1)) {
    len = 2;
    return (static_cast<char32_t>(b0 & 0x1F) << 6) | bits(1);
  }
  if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    len = 3;
    return (static_cast<char32_t>(b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2);
  }
  if ((b0 & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    len = 4;
    return (static_cast<char32_t>(b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
  }
  len = 1;
  return 0xFFFD;
}

// Byte length of the white-space character that ends at `end` (0 when none). White-space
// characters are at most three bytes long, and continuation bytes are 10xxxxxx.
std::size_t white_space_before(std::string_view s, std::size_t end) {
  for (std::size_t back = 1; back <= 3 && back <= end; ++back) {
    const auto b = static_cast<unsigned char>(s[end - back]);
    if ((b & 0xC0) == 0x80) continue;
    std::size_t len = 0;
    const char32_t c = decode_at(s, end - back, len);
    return (len == back && is_white_space(c)) ? back : 0;
  }
  return 0;
}

bool is_ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_word(unsigned char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_'; }

// Word characters as the regular-expression library's \b sees them (letters, marks,
// decimal digits, connector punctuation of every script: platform::is_word_char).
class WordCharacters {
 public:
  bool at(std::string_view s, std::size_t i) const {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return is_ascii_word(c);
    // A malformed sequence decodes as U+FFFD (the engine matches it as U+001A): no word character.
    return platform::is_word_char(platform::next_code_point(s, i));
  }
  // The character that ends right before byte `end`.
  bool before(std::string_view s, std::size_t end) const {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t next = start;
    const char32_t c = platform::next_code_point(s, next);
    if (next != end) return false;  // the byte before is part of no well-formed sequence
    return platform::is_word_char(c);
  }
};

const platform::Selector& fixed_selector(std::string_view text) {
  // The fixed selectors of this module; compiled once each.
  struct Entry {
    std::string_view text;
    platform::Selector selector;
  };
  static const std::vector<Entry> table = [] {
    std::vector<Entry> t;
    for (std::string_view s : {"h1, h2, h3, h4, h5, h6", "blockquote, pre, code, strong, em, mark", "body"}) {
      t.push_back({s, *platform::Selector::compile(s)});
    }
    return t;
  }();
  for (const auto& e : table)
    if (e.text == text) return e.selector;
  std::abort();  // only the names above are asked for
}

// One query for all the listed tags; each element's text goes to the list of its tag, so
// every list keeps document order. Empty texts are dropped and tags without texts get no
// entry.
void collect_texts(const platform::HtmlDocument& document, const platform::Selector& tags, TextListMap& into) {
  const std::vector<platform::ElementRef> elements = document.select(tags);
  // The elements of each tag, counted first: a tag's list is made once for all of them
  // instead of copying itself each time it doubles.
  std::vector<std::pair<std::string_view, std::size_t>> counts;  // the few tags
  const auto entry_of = [](auto& entries, std::string_view tag) {
    return std::find_if(entries.begin(), entries.end(), [&](const auto& entry) { return entry.first == tag; });
  };
  for (const auto& el : elements) {
    const std::string_view tag = el.tag_name();
    auto it = entry_of(counts, tag);
    if (it == counts.end()) it = counts.insert(counts.end(), {tag, 0});
    ++it->second;
  }
  std::vector<std::pair<std::string_view, std::vector<std::string>>> found;  // the few tags, first seen first
  found.reserve(counts.size());
  for (const auto& el : elements) {
    std::string t = element_text(el);
    if (t.empty()) continue;
    const std::string_view tag = el.tag_name();
    auto it = entry_of(found, tag);
    if (it == found.end()) {
      it = found.insert(found.end(), {tag, {}});
      it->second.reserve(entry_of(counts, tag)->second);
    }
    it->second.push_back(std::move(t));
  }
  for (auto& [tag, texts] : found) into[std::string(tag)] = std::move(texts);  // replaces a list stored before
}

using platform::CollapsedText;

// Calls `text` with each text node below `root`, in order, leaving out the subtrees that
// match an excluded selector. Walks with an explicit stack so deep documents cannot
// overflow the thread's stack. The excluded elements below the root are found by one
// selection over its subtree (which sorts most elements out by their tag and attribute
// names) and marked by node number, instead of testing the selector on each element walked.
template <typename Text>
void for_each_root_text_node(const platform::ElementRef& root, const std::optional<platform::Selector>& excluded,
                             Text&& text) {
  if (excluded && excluded->matches(root)) return;
  std::vector<bool> marked;
  if (excluded) {
    for (const platform::ElementRef& el : root.select(*excluded)) {
      if (el.node_index() >= marked.size()) marked.resize(std::size_t{el.node_index()} + 1);
      marked[el.node_index()] = true;
    }
  }
  const auto is_excluded = [&marked](const platform::ElementRef& el) {
    return el.node_index() < marked.size() && marked[el.node_index()];
  };
  // Per open element, its next child to visit.
  std::vector<std::optional<platform::HtmlNode>> stack;
  stack.push_back(root.first_child());
  while (!stack.empty()) {
    std::optional<platform::HtmlNode>& top = stack.back();
    if (!top) {
      stack.pop_back();
      continue;
    }
    const platform::HtmlNode node = *top;
    top = node.next_sibling();
    const platform::HtmlNodeKind kind = node.kind();
    if (kind == platform::HtmlNodeKind::text) {
      text(node.text());
    } else if (kind == platform::HtmlNodeKind::element) {
      const platform::ElementRef el = *node.element();
      if (!is_excluded(el)) stack.push_back(el.first_child());
    }
  }
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  // Text whose first and last bytes are ASCII but no white space is trimmed already (an
  // ASCII byte is a whole character): element texts and attribute values mostly are.
  const auto plain = [](char c) { return platform::ascii_detail::is_plain(static_cast<unsigned char>(c)); };
  if (!text.empty() && plain(text.front()) && plain(text.back())) return text;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 0;
    const char32_t c = decode_at(text, begin, len);
    if (!is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t len = white_space_before(text, end);
    if (len == 0) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

std::string collapse_white_space(std::string_view text) {
  CollapsedText out;
  out.reserve(text.size());
  out.append(text);
  return out.take();
}

std::string element_text(const platform::ElementRef& element) {
  std::string all = element.text();
  const std::string_view trimmed = trim_white_space(all);
  if (trimmed.size() == all.size()) return all;
  return std::string(trimmed);
}

PageContentBlock new_page_content_block(bool track_headings, bool track_additional_info) {
  PageContentBlock block;
  if (track_headings) block.headings.emplace();
  if (track_additional_info) block.additional_info.emplace();
  return block;
}

namespace {

// The keyword text's roots and the excluded list, or the error of a configured selector.
struct ContentRoots {
  std::vector<platform::ElementRef> roots;
  std::optional<platform::Selector> excluded;
};

// The configured selectors compiled: the excluded ones as one list, the content ones
// each on its own, or the first error in the order they are tried (the excluded first).
struct CompiledSelectors {
  std::optional<platform::Selector> excluded;
  std::optional<std::vector<platform::Selector>> content;
};

tl::expected<CompiledSelectors, std::string> compile_selectors(const AnalysisSettings& settings) {
  // Each configured selector is compiled on its own so an error names it; the walk then
  // tests one list made of all of them.
  CompiledSelectors out;
  if (settings.exclude_selectors && !settings.exclude_selectors->empty()) {
    std::string joined;
    for (const auto& text : *settings.exclude_selectors) {
      auto s = platform::Selector::compile(text);
      if (!s) return tl::unexpected(s.error().display());
      if (!joined.empty()) joined += ", ";
      joined += text;
    }
    auto list = platform::Selector::compile(joined);
    if (!list) return tl::unexpected(list.error().display());
    out.excluded = std::move(*list);
  }
  if (settings.content_selectors) {
    out.content.emplace();
    for (const auto& text : *settings.content_selectors) {
      auto s = platform::Selector::compile(text);
      if (!s) return tl::unexpected(s.error().display());
      out.content->push_back(std::move(*s));
    }
  }
  return out;
}

// The settings of a crawl are the same for every page, so each thread keeps the
// compiled form of the last selector texts it met and compiles again only when they
// differ. Compiling is deterministic: the kept result, error included, is the one a new
// compile would give.
const tl::expected<CompiledSelectors, std::string>& compiled_selectors(const AnalysisSettings& settings) {
  struct Kept {
    std::optional<std::vector<std::string>> exclude_texts;
    std::optional<std::vector<std::string>> content_texts;
    std::optional<tl::expected<CompiledSelectors, std::string>> compiled;
  };
  thread_local Kept kept;
  if (!kept.compiled || kept.exclude_texts != settings.exclude_selectors ||
      kept.content_texts != settings.content_selectors) {
    kept.compiled = compile_selectors(settings);
    kept.exclude_texts = settings.exclude_selectors;
    kept.content_texts = settings.content_selectors;
  }
  return *kept.compiled;
}

tl::expected<ContentRoots, std::string> content_roots(const platform::HtmlDocument& document,
                                                      const AnalysisSettings& settings) {
  const auto& compiled = compiled_selectors(settings);
  if (!compiled) return tl::unexpected(compiled.error());
  ContentRoots out;
  out.excluded = compiled->excluded;
  if (compiled->content) {
    for (const auto& s : *compiled->content)
      for (const auto& el : document.select(s)) out.roots.push_back(el);
  } else {
    out.roots = document.select(fixed_selector("body"));
  }
  return out;
}

}  // namespace

tl::expected<std::string, std::string> select_content_root(const platform::HtmlDocument& document,
                                                           const AnalysisSettings& settings) {
  auto found = content_roots(document, settings);
  if (!found) return tl::unexpected(std::move(found.error()));
  CollapsedText text;
  for (const auto& root : found->roots)
    for_each_root_text_node(root, found->excluded, [&](std::string_view node) {
      text.append(node);
      text.space();  // the texts of two nodes never run into each other
    });
  return text.take();
}

// The matches of \b[a-zA-Z]+\b are exactly the maximal runs of word characters made of
// ASCII letters only: a run glued to a digit, an underscore or a non-ASCII letter or mark
// has no boundary where the letters end. Scanning for those runs gives the same count as
// the pattern at a fraction of its cost (the pattern tries every position of the text);
// tested against the pattern in tests/seo_analyzer/page/content_test.cpp.
namespace {

// count_keyword_words over several texts.
class KeywordWordCounter {
 public:
  std::uint64_t count(std::string_view text) {
    std::uint64_t count = 0;
    std::size_t i = 0;
    while (i < text.size()) {
      if (!is_ascii_letter(static_cast<unsigned char>(text[i]))) {
        ++i;
        continue;
      }
      const std::size_t j = i + platform::ascii_letter_run(text.data() + i, text.size() - i);
      // ASCII neighbours decided here, as WordCharacters decides them.
      const auto before = i == 0 ? 0u : static_cast<unsigned char>(text[i - 1]);
      const auto after = j == text.size() ? 0u : static_cast<unsigned char>(text[j]);
      const bool starts_word = i == 0 || (before < 0x80 ? !is_ascii_word(before) : !word_.before(text, i));
      const bool ends_word = j == text.size() || (after < 0x80 ? !is_ascii_word(after) : !word_.at(text, j));
      if (starts_word && ends_word) ++count;
      i = j;
    }
    return count;
  }

 private:
  WordCharacters word_;
};

}  // namespace

std::uint64_t count_keyword_words(std::string_view text) { return KeywordWordCounter().count(text); }

tl::expected<void, std::string> extract_keyword_text(PageContentBlock& block,
                                                     const platform::HtmlDocument& document,
                                                     const AnalysisSettings& settings, semantic::PageWords* body_words) {
  auto found = content_roots(document, settings);
  if (!found) return tl::unexpected("Failed to extract text for keyword analysis: " + found.error());
  // The words of the keyword text, counted text node by text node without building it: a
  // space follows every node, and collapsing only turns runs of white space (no word
  // characters) into one space or none at the ends, so no word spans two nodes and each
  // node's words are what the pattern finds in the collapsed text.
  KeywordWordCounter counter;
  std::uint64_t words = 0;
  for (const auto& root : found->roots)
    for_each_root_text_node(root, found->excluded, [&](std::string_view node) {
      // The n-gram step's scan of the node counted its words already, where it could.
      if (body_words) {
        if (const auto counted = body_words->letter_words(node)) {
          words += *counted;
          return;
        }
      }
      words += counter.count(node);
    });
  block.total_word_count = words;
  if (block.headings) collect_texts(document, fixed_selector("h1, h2, h3, h4, h5, h6"), *block.headings);
  if (block.additional_info)
    collect_texts(document, fixed_selector("blockquote, pre, code, strong, em, mark"), *block.additional_info);
  return {};
}

}  // namespace corvane::seo_analyzer::page
