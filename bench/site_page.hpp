#pragma once
// The page of the generated bench site: about 30 KB of varied text with twenty links to
// other pages of a site of `pages` pages. The crawl benchmarks serve these pages and the
// page and store benchmarks analyse one, so they measure the same work. Header-only.
//
// The text is drawn like ordinary prose: a vocabulary of about 4,000 distinct words (the
// common English function words first, then made-up words of two to four syllables) with
// Zipf frequencies (rank r drawn in proportion to 1/r), sentences of 4 to 28 words,
// paragraphs of 1 to 9 sentences and headings every few paragraphs. A page that repeats one
// paragraph keeps the n-gram maps and word counts tiny and hides the cost of text analysis.
// Every page's text is its own and the same on every run (seeded by the page number).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::bench {

namespace detail {

// splitmix64: small, fast and the same everywhere.
class PageRandom {
 public:
  explicit PageRandom(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [lo, hi].
  int between(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<std::uint64_t>(hi - lo + 1)); }
  double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }

 private:
  std::uint64_t state_;
};

constexpr std::array<std::string_view, 120> kCommonWords = {
    "the",    "of",     "and",    "to",     "a",       "in",     "is",      "it",      "you",    "that",
    "he",     "was",    "for",    "on",     "are",     "with",   "as",      "they",    "be",     "at",
    "one",    "have",   "this",   "from",   "or",      "had",    "by",      "not",     "but",    "what",
    "some",   "we",     "can",    "out",    "other",   "were",   "all",     "there",   "when",   "up",
    "use",    "your",   "how",    "said",   "an",      "each",   "she",     "which",   "do",     "their",
    "time",   "if",     "will",   "way",    "about",   "many",   "then",    "them",    "would",  "write",
    "like",   "so",     "these",  "her",    "long",    "make",   "thing",   "see",     "him",    "two",
    "has",    "look",   "more",   "day",    "could",   "go",     "come",    "did",     "number", "sound",
    "no",     "most",   "people", "my",     "over",    "know",   "water",   "than",    "call",   "first",
    "who",    "may",    "down",   "side",   "been",    "now",    "find",    "any",     "new",    "work",
    "part",   "take",   "get",    "place",  "made",    "live",   "where",   "after",   "back",   "little",
    "only",   "round",  "man",    "year",   "came",    "show",   "every",   "good",    "me",     "give"};

constexpr std::size_t kVocabularySize = 4000;

// Made-up words of two to four syllables, distinct, the same on every run.
inline const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    constexpr std::array<std::string_view, 20> onsets = {"b", "c", "d", "f", "g", "h", "l", "m", "n", "p",
                                                         "r", "s", "t", "v", "w", "br", "st", "pl", "tr", "ch"};
    constexpr std::array<std::string_view, 8> nuclei = {"a", "e", "i", "o", "u", "ai", "ou", "ea"};
    constexpr std::array<std::string_view, 6> codas = {"", "n", "r", "s", "t", "l"};
    std::vector<std::string> out(kCommonWords.begin(), kCommonWords.end());
    PageRandom rng(7);
    std::vector<std::string> made;
    while (out.size() < kVocabularySize) {
      std::string w;
      const int syllables = rng.between(2, 4);
      for (int s = 0; s < syllables; ++s) {
        w += onsets[rng.next() % onsets.size()];
        w += nuclei[rng.next() % nuclei.size()];
        w += codas[rng.next() % codas.size()];
      }
      if (std::find(out.begin(), out.end(), w) == out.end()) out.push_back(std::move(w));
    }
    return out;
  }();
  return words;
}

// Cumulative Zipf weights over the vocabulary's ranks.
inline const std::vector<double>& zipf_cumulative() {
  static const std::vector<double> cumulative = [] {
    std::vector<double> out(kVocabularySize);
    double sum = 0;
    for (std::size_t r = 0; r < kVocabularySize; ++r) out[r] = (sum += 1.0 / static_cast<double>(r + 1));
    for (double& c : out) c /= sum;
    return out;
  }();
  return cumulative;
}

inline const std::string& draw_word(PageRandom& rng) {
  const auto& cumulative = zipf_cumulative();
  const auto it = std::lower_bound(cumulative.begin(), cumulative.end(), rng.unit());
  const auto rank = std::min<std::size_t>(static_cast<std::size_t>(it - cumulative.begin()), kVocabularySize - 1);
  return vocabulary()[rank];
}

inline void append_sentence(std::string& out, PageRandom& rng) {
  const int words = rng.between(4, 28);
  for (int w = 0; w < words; ++w) {
    std::string word = draw_word(rng);
    if (w == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
    if (w > 0) out += (rng.between(0, 11) == 0) ? ", " : " ";
    const int mark = rng.between(0, 60);
    if (mark == 0)
      out += "<em>" + word + "</em>";
    else if (mark == 1)
      out += "<strong>" + word + "</strong>";
    else if (mark == 2)
      out += "<code>" + word + "</code>";
    else
      out += word;
  }
  out += rng.between(0, 9) == 0 ? "? " : ". ";
}

}  // namespace detail

inline std::string site_page_body(int i, int pages) {
  detail::PageRandom rng(static_cast<std::uint64_t>(i) + 1);
  const std::string n = std::to_string(i);
  std::string title;
  for (int w = 0, words = rng.between(3, 7); w < words; ++w) title += (w ? " " : "") + detail::draw_word(rng);
  std::string out = "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
                    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                    "<title>Page " + n + ": " + title + "</title>"
                    "<meta name=\"description\" content=\"Page " + n + " of the bench site, about " + title + ".\">"
                    "<link rel=\"stylesheet\" href=\"/static/site.css\"></head><body>"
                    "<header><nav><ul>";
  // Twenty links: the next page keeps every page reachable, the others make a dense graph.
  for (int step : {1, 2, 3, 7, 13, 29, 50, 101, 211, 389, 499, 613, 757, 997, 1201, 1499, 1601, 1789, 1901, 1999}) {
    const std::string j = std::to_string((i + step) % pages);
    out += "<li><a href=\"/p/" + j + ".html\">Page " + j + "</a></li>";
  }
  out += "</ul></nav></header><main><h1>" + title + "</h1>";
  for (int p = 0; out.size() < 30'000; ++p) {
    if (p % 3 == 0) {
      out += "<h2>";
      for (int w = 0, words = rng.between(2, 6); w < words; ++w) out += (w ? " " : "") + detail::draw_word(rng);
      out += "</h2>";
    }
    out += "<p>";
    for (int s = 0, sentences = rng.between(1, 9); s < sentences; ++s) detail::append_sentence(out, rng);
    out += "</p>";
  }
  return out + "</main><footer><p>Bench site footer</p></footer></body></html>";
}

}  // namespace corvane::bench
