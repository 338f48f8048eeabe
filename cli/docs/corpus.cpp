/*
 * Turns one documentation text into pages, titled sections and a weighted term index, and ranks
 * the sections against a question with BM25. Building runs one way: build_docs_corpus groups the
 * text into blocks, read_body cuts each page's body into sections, and index_sections counts terms
 * last, because document frequencies and the mean length need the full set. A section's index ties
 * sections, term_freqs and lengths together, so the three must keep the same order and size. The
 * question passes through the same DocsTokenizer as the index, since terms match only by exact
 * equality.
 */
#include "cli/docs/corpus.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "platform/unicode.hpp"

namespace corvane::cli::docs {

namespace {

using platform::code_point_count;
using platform::trim_white_space;

constexpr std::array<std::string_view, 48> kStopWords = {
    "the",  "a",    "an",   "of",   "to",    "in",    "on",    "for",  "is",   "it",    "and",   "or",
    "how",  "do",   "i",    "my",   "with",  "what",  "does",  "can",  "be",   "are",   "this",  "that",
    "as",   "by",   "at",   "from", "you",   "your",  "me",    "we",   "when", "which", "there", "if",
    "not",  "no",   "so",   "its",  "into",  "than",  "then",  "about", "will", "was",  "pelto", "corvane"};

bool is_stop_word(std::string_view token) {
  return std::find(kStopWords.begin(), kStopWords.end(), token) != kStopWords.end();
}

struct Synonym {
  std::string_view key;
  std::array<std::string_view, 3> expansions;  // unused slots empty
};

// Keys must be in the form DocsTokenizer produces: lower case, with a plural "s" already cut. A
// key "limits" would never be found, because the question's "limits" arrives as "limit". Rows work
// in one direction: "remote" brings in "hosted", but "hosted" has no row.
constexpr Synonym kSynonyms[] = {
    {"js", {"javascript", "spa"}},
    {"javascript", {"spa", "render"}},
    {"spa", {"javascript", "render"}},
    {"render", {"javascript", "spa"}},
    {"rendering", {"javascript", "spa"}},
    {"mcp", {"connector"}},
    {"connector", {"mcp"}},
    {"cloud", {"hosted"}},
    {"remote", {"hosted"}},
    {"online", {"hosted"}},
    {"limit", {"budget", "max", "cap"}},
    {"cap", {"limit", "max"}},
    {"crawling", {"crawl"}},
    {"crawler", {"crawl"}},
    {"scan", {"crawl", "check"}},
    {"audit", {"crawl", "check"}},
    {"warning", {"issue"}},
    {"finding", {"issue"}},
    {"update", {"version", "changelog", "release"}},
    {"upgrade", {"version", "changelog", "release"}},
    {"latest", {"version", "changelog", "release"}},
    {"version", {"changelog", "release"}},
    {"install", {"download", "setup"}},
    {"installation", {"install", "download"}},
    {"setup", {"install", "configure"}},
    {"download", {"install"}},
    {"sitemap", {"xml"}},
    {"gentle", {"rate", "concurrent", "polite"}},
    {"slow", {"rate", "concurrent"}},
    {"fast", {"rate", "concurrent", "profile"}},
    {"offline", {"local", "snapshot"}},
    {"delete", {"retention", "sweep"}},
    {"keep", {"retention"}},
    {"kept", {"retention"}},
    {"expire", {"retention"}},
    {"snippet", {"serp", "title", "description"}},
    {"google", {"serp", "snippet"}},
};

const Synonym* find_synonyms(std::string_view token) {
  for (const Synonym& row : kSynonyms) {
    if (row.key == token) return &row;
  }
  return nullptr;
}

// Calls `fn(line)` for each line: lines end at "\n" (a "\r" before it is dropped), a last
// line without "\n" counts, and a text ending in "\n" has no empty line after it.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    std::string_view line =
        nl == std::string_view::npos ? text.substr(start) : text.substr(start, nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

std::string_view strip_newlines(std::string_view s) {
  while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

// The byte length of the first `chars` characters of `s`.
std::size_t prefix_bytes(std::string_view s, std::size_t chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < chars && i < s.size(); ++n) platform::next_code_point(s, i);
  return i;
}

struct Piece {
  std::string text;
  std::size_t chars = 0;
};

// A paragraph over the limit, as pieces of whole lines where lines fit and
// limit-sized cuts of the lines that do not.
void long_paragraph_pieces(std::string_view paragraph, std::vector<Piece>& out) {
  Piece gathered;
  for_each_line(paragraph, [&](std::string_view line) {
    std::size_t line_chars = code_point_count(line);
    // A line of 6000 characters leaves two pieces of 2500 here and goes on with 1000. The test is
    // strict, so a rest of exactly 2500 stays whole and joins the gathering below.
    while (line_chars > kDocsSectionMaxChars) {
      if (!gathered.text.empty()) {
        out.push_back(std::move(gathered));
        gathered = {};
      }
      const std::size_t cut = prefix_bytes(line, kDocsSectionMaxChars);
      out.push_back({std::string(line.substr(0, cut)), kDocsSectionMaxChars});
      line.remove_prefix(cut);
      line_chars -= kDocsSectionMaxChars;
    }
    if (!gathered.text.empty()) {
      // The extra 1 is the "\n" that rejoins the two lines: 1500 gathered plus a line of 1000
      // makes 2501 and starts a new piece.
      if (gathered.chars + 1 + line_chars <= kDocsSectionMaxChars) {
        gathered.text += '\n';
        gathered.chars += 1;
      } else {
        out.push_back(std::move(gathered));
        gathered = {};
      }
    }
    gathered.text += line;
    gathered.chars += line_chars;
  });
  if (!gathered.text.empty()) out.push_back(std::move(gathered));
}

// Packs paragraphs greedily into parts within the limit. Paragraphs of 1000, 1200 and 900
// characters give two parts: the first two make 2202 with their separator, and the third would
// bring that to 3104.
std::vector<std::string> split_section_text(std::string_view text) {
  if (code_point_count(text) <= kDocsSectionMaxChars) return {std::string(text)};
  std::vector<Piece> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t cut = text.find("\n\n", start);
    const std::string_view paragraph =
        cut == std::string_view::npos ? text.substr(start) : text.substr(start, cut - start);
    const std::size_t chars = code_point_count(paragraph);
    if (chars <= kDocsSectionMaxChars) {
      pieces.push_back({std::string(paragraph), chars});
    } else {
      long_paragraph_pieces(paragraph, pieces);
    }
    if (cut == std::string_view::npos) break;
    start = cut + 2;
  }
  std::vector<std::string> parts;
  Piece current;
  for (Piece& piece : pieces) {
    if (!current.text.empty() && current.chars + 2 + piece.chars > kDocsSectionMaxChars) {
      parts.push_back(std::move(current.text));
      current = {};
    }
    if (!current.text.empty()) {
      current.text += "\n\n";
      current.chars += 2;
    }
    current.text += piece.text;
    current.chars += piece.chars;
  }
  if (!trim_white_space(current.text).empty()) parts.push_back(std::move(current.text));
  return parts;
}

struct BodyState {
  std::string_view page_title;
  std::string_view page_url;
  std::string buffer;
  std::optional<std::string> heading;
  std::optional<std::string> sub_heading;
};

// Closes the section collected in buffer under the headings now in state, so a caller must flush
// before it changes a heading. A blank buffer adds nothing: "## Setup" followed at once by "###
// Linux" gives no section for "Setup" alone, only "Page > Setup > Linux" once text follows.
void flush_docs_section(BodyState& state, std::vector<DocSection>& sections) {
  // trimmed is a view into buffer, so the buffer may be cleared only after the split has copied
  // the text.
  const std::string_view trimmed = trim_white_space(state.buffer);
  if (trimmed.empty()) {
    state.buffer.clear();
    return;
  }
  std::string title(state.page_title);
  if (state.heading) title += " > " + *state.heading;
  if (state.sub_heading) title += " > " + *state.sub_heading;
  std::vector<std::string> parts = split_section_text(trimmed);
  const std::size_t n = parts.size();
  for (std::size_t i = 0; i < n; ++i) {
    std::string part_title = title;
    if (n > 1) part_title += " (part " + std::to_string(i + 1) + " of " + std::to_string(n) + ")";
    sections.push_back({std::string(state.page_title), std::string(state.page_url), std::move(part_title),
                        std::move(parts[i])});
  }
  state.buffer.clear();
}

void read_body(std::string_view title, std::string_view url, std::string_view body,
               std::vector<DocSection>& sections) {
  BodyState state{title, url, {}, std::nullopt, std::nullopt};
  bool in_code = false;
  bool heading_seen = false;
  for_each_line(body, [&](std::string_view line) {
    // A fence may be indented, and each fence line flips in_code. Heading marks inside a code
    // block, such as a shell comment "# install", therefore stay text. An unclosed fence keeps the
    // rest of the body as text.
    if (platform::trim_white_space_start(line).starts_with("```")) {
      state.buffer.append(line).push_back('\n');
      in_code = !in_code;
      return;
    }
    if (in_code) {
      state.buffer.append(line).push_back('\n');
      return;
    }
    if (line.starts_with("### ")) {
      flush_docs_section(state, sections);
      state.sub_heading = std::string(trim_white_space(line.substr(4)));
      heading_seen = true;
    } else if (line.starts_with("## ")) {
      flush_docs_section(state, sections);
      state.heading = std::string(trim_white_space(line.substr(3)));
      state.sub_heading.reset();
      heading_seen = true;
    } else if (line.starts_with("# ")) {
      // A leading "# Title" repeats the page title: it opens no section of its own.
      if (!heading_seen) {
        heading_seen = true;
        // With text ahead of it, the first "# " line is not a leading title, so it falls through
        // and opens a section like "## ".
        if (trim_white_space(state.buffer).empty()) return;
      }
      flush_docs_section(state, sections);
      state.heading = std::string(trim_white_space(line.substr(2)));
      state.sub_heading.reset();
    } else {
      state.buffer.append(line).push_back('\n');
    }
  });
  flush_docs_section(state, sections);
}

std::optional<std::string> preamble_version(std::string_view preamble) {
  std::optional<std::string> version;
  for_each_line(preamble, [&](std::string_view line) {
    if (version) return;
    while (line.starts_with("- ")) line.remove_prefix(2);
    if (line.starts_with("Latest version")) version = std::string(trim_white_space(line));
  });
  return version;
}

void index_sections(DocsCorpus& corpus) {
  corpus.term_freqs.reserve(corpus.sections.size());
  corpus.lengths.reserve(corpus.sections.size());
  for (const DocSection& section : corpus.sections) {
    DocsTermMap<float> terms;
    float length = 0.0f;
    const auto add = [&](std::string_view text, float weight) {
      DocsTokenizer tokens(text);
      while (auto token = tokens.next()) {
        auto it = terms.find(*token);
        if (it == terms.end()) it = terms.emplace(std::move(*token), 0.0f).first;
        // Frequency and length grow by the same weight: a word once in the title and twice in the
        // text adds 3 + 1 + 1 = 5 to both, so the two stay in the same unit.
        it->second += weight;
        length += weight;
      }
    };
    add(section.title, 3.0f);
    add(section.text, 1.0f);
    // terms holds each word once, so a section adds 1 to a word's document frequency however often
    // it repeats the word. The loop has to come before terms is moved away.
    for (const auto& [term, weight] : terms) {
      auto it = corpus.doc_freq.find(term);
      if (it == corpus.doc_freq.end()) it = corpus.doc_freq.emplace(term, 0).first;
      ++it->second;
    }
    corpus.term_freqs.push_back(std::move(terms));
    corpus.lengths.push_back(length);
  }
  if (corpus.sections.empty()) {
    corpus.avg_length = 1.0f;
    return;
  }
  float sum = 0.0f;
  for (const float length : corpus.lengths) sum += length;
  // Scoring divides by avg_length; the floor of 1 keeps that defined when no section holds a
  // countable token.
  corpus.avg_length = std::max(sum / static_cast<float>(corpus.lengths.size()), 1.0f);
}

}  // namespace

// Takes the next run of letters and numbers from pos_ and normalises it, going on to the following
// run when the token is dropped. pos_ is the only state that changes, so a call resumes right
// after the last run.
std::optional<std::string> DocsTokenizer::next() {
  while (pos_ < text_.size()) {
    // One run of letters and numbers.
    while (pos_ < text_.size()) {
      std::size_t probe = pos_;
      if (platform::is_alphanumeric(platform::next_code_point(text_, probe))) break;
      pos_ = probe;
    }
    const std::size_t start = pos_;
    while (pos_ < text_.size()) {
      std::size_t probe = pos_;
      if (!platform::is_alphanumeric(platform::next_code_point(text_, probe))) break;
      pos_ = probe;
    }
    if (pos_ == start) continue;
    std::string token = platform::to_lower(text_.substr(start, pos_ - start));
    // This test comes before the plural cut, which would turn "does" into "doe" and let it
    // through.
    if (is_stop_word(token)) continue;
    // size counts bytes: a lone "x" is dropped and "7" kept, while a single letter outside ASCII
    // takes two or more bytes in UTF-8 and passes.
    if (token.size() == 1) {
      if (token[0] >= '0' && token[0] <= '9') return token;
      continue;
    }
    // "sections" becomes "section", while "class", "status" and words under four bytes such as
    // "css" keep their "s".
    if (token.size() >= 4 && token.back() == 's' && !token.ends_with("ss") && !token.ends_with("us")) {
      token.pop_back();
    }
    // Cutting the "s" can produce a stop word: "whats" becomes "what".
    if (is_stop_word(token)) continue;
    return token;
  }
  return std::nullopt;
}

std::vector<std::string> tokenize_docs_text(std::string_view text) {
  std::vector<std::string> out;
  DocsTokenizer tokens(text);
  while (auto token = tokens.next()) out.push_back(std::move(*token));
  return out;
}

// Accepts a block only when its first line is "# " plus a title, its second is blank and its third
// is "Source:" plus text starting with "http". The fixed positions matter because
// build_docs_corpus uses this test to tell a new page from a "---" rule inside one.
std::optional<DocsPageHeader> parse_docs_page_header(std::string_view block) {
  const std::size_t nl1 = block.find('\n');
  const std::string_view line1 = block.substr(0, nl1);
  if (line1.size() < 2 || !line1.starts_with("# ")) return std::nullopt;
  const std::string_view title = trim_white_space(line1.substr(2));
  if (nl1 == std::string_view::npos) return std::nullopt;
  const std::size_t nl2 = block.find('\n', nl1 + 1);
  if (nl2 == std::string_view::npos) return std::nullopt;
  if (!trim_white_space(block.substr(nl1 + 1, nl2 - nl1 - 1)).empty()) return std::nullopt;
  const std::size_t nl3 = block.find('\n', nl2 + 1);
  const std::string_view line3 =
      nl3 == std::string_view::npos ? block.substr(nl2 + 1) : block.substr(nl2 + 1, nl3 - nl2 - 1);
  if (line3.size() < 7 || !line3.starts_with("Source:")) return std::nullopt;
  const std::string_view url = trim_white_space(line3.substr(7));
  if (title.empty() || url.size() < 4 || !url.starts_with("http")) return std::nullopt;
  const std::string_view body = nl3 == std::string_view::npos ? std::string_view() : block.substr(nl3 + 1);
  return DocsPageHeader{title, url, body};
}

DocsCorpus build_docs_corpus(std::string_view input) {
  std::string text;
  text.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') continue;
    text.push_back(input[i]);
  }

  std::vector<std::string> blocks;
  std::size_t start = 0;
  while (true) {
    const std::size_t sep = text.find("\n---\n", start);
    const std::string_view piece = strip_newlines(
        sep == std::string::npos ? std::string_view(text).substr(start)
                                 : std::string_view(text).substr(start, sep - start));
    // The first block is kept even without a header, since there is none before it to join; this
    // is how a preamble gets in.
    if (!parse_docs_page_header(piece) && !blocks.empty()) {
      // Not a page: a "---" rule inside the page before, which keeps its lines.
      blocks.back().append("\n\n---\n\n").append(piece);
    } else {
      blocks.emplace_back(piece);
    }
    if (sep == std::string::npos) break;
    start = sep + 5;
  }

  DocsCorpus corpus;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // Headers are parsed again because joined pieces may have lengthened a block since the first
    // test, and the body must include them. The views point into blocks, which stays unchanged
    // during this loop.
    const auto header = parse_docs_page_header(blocks[i]);
    if (header) {
      corpus.pages.push_back({std::string(header->title), std::string(header->url)});
      read_body(header->title, header->url, header->body, corpus.sections);
    } else if (i == 0) {
      corpus.docs_version = preamble_version(blocks[i]);
    }
  }
  index_sections(corpus);
  return corpus;
}

std::vector<DocPage> list_docs_pages(const DocsCorpus& corpus) { return corpus.pages; }

std::optional<std::string> check_docs_file(const DocsCorpus& corpus) {
  if (corpus.pages.empty()) return std::string(kNoDocsPagesError);
  return std::nullopt;
}

std::vector<QueryTerm> prepare_docs_query(std::string_view question) {
  std::vector<QueryTerm> query;
  const auto raise = [&](std::string_view term, float weight) {
    for (QueryTerm& held : query) {
      if (held.term == term) {
        // A word both typed and reached as a synonym keeps the higher weight in either order.
        // "install setup" gives install 1, download 0.5, setup 1 and configure 0.5: setup enters
        // at 0.5 as a synonym of install and is raised when its own turn comes.
        held.weight = std::max(held.weight, weight);
        return;
      }
    }
    query.push_back({std::string(term), weight});
  };
  DocsTokenizer tokens(question);
  while (auto token = tokens.next()) {
    raise(*token, 1.0f);
    // Expansions are table words: never expanded again, never tokenized.
    if (const Synonym* row = find_synonyms(*token)) {
      for (const std::string_view expansion : row->expansions) {
        if (!expansion.empty()) raise(expansion, 0.5f);
      }
    }
  }
  return query;
}

float bm25_section_score(const DocsCorpus& corpus, std::size_t index, const std::vector<QueryTerm>& query) {
  constexpr float k1 = 1.2f;
  constexpr float b = 0.75f;
  const DocsTermMap<float>& terms = corpus.term_freqs[index];
  if (query.empty() || terms.empty()) return 0.0f;
  const float n = static_cast<float>(corpus.sections.size());
  const float dl = corpus.lengths[index];
  // Longer sections need more hits for the same score. At the mean length norm is 1.2; at twice
  // the mean it is (1.5 + 0.25) * 1.2 = 2.1.
  const float norm = ((dl * b) / corpus.avg_length + (1.0f - b)) * k1;
  float score = 0.0f;
  for (const QueryTerm& q : query) {
    const auto hit = terms.find(q.term);
    if (hit == terms.end()) continue;
    const float tf = hit->second;
    const auto df_hit = corpus.doc_freq.find(q.term);
    const float df = df_hit == corpus.doc_freq.end() ? 0.0f : static_cast<float>(df_hit->second);
    // The + 1.0f keeps the logarithm above 0 even for a word that every section holds: with n = df
    // = 10 it is log(0.5 / 10.5 + 1), about 0.047. score_docs_sections relies on this when it
    // takes a score above 0 as a match.
    const float idf = std::log(((n - df) + 0.5f) / (df + 0.5f) + 1.0f);
    // Repeats count less and less: at the mean length a tf of 1 gives the factor 2.2 / 2.2 = 1,
    // and a tf of 5 gives 11 / 6.2, about 1.77. The factor stays below 2.2.
    score += idf * q.weight * tf * (k1 + 1.0f) / (tf + norm);
  }
  return score;
}

std::vector<DocsHit> score_docs_sections(const DocsCorpus& corpus, const std::vector<QueryTerm>& query) {
  std::vector<DocsHit> hits;
  for (std::size_t i = 0; i < corpus.sections.size(); ++i) {
    const float score = bm25_section_score(corpus, i, query);
    if (score > 0.0f) hits.push_back({i, score});
  }
  return hits;
}

std::vector<DocsHit> search_docs_corpus(const DocsCorpus& corpus, std::string_view question, std::size_t k) {
  const std::vector<QueryTerm> query = prepare_docs_query(question);
  if (k == 0 || query.empty()) return {};
  std::vector<DocsHit> hits = score_docs_sections(corpus, query);
  // Total order: score, highest first; equal (or unordered) scores by section index.
  const auto better = [](const DocsHit& a, const DocsHit& b) {
    if (a.score > b.score) return true;
    if (b.score > a.score) return false;
    return a.index < b.index;
  };
  if (hits.size() > k) {
    // Only the best k need sorting; the order of the rest is left open and resize drops them.
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(k), hits.end(), better);
    hits.resize(k);
  } else {
    std::sort(hits.begin(), hits.end(), better);
  }
  return hits;
}

}  // namespace corvane::cli::docs
