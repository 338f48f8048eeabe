/*
 * Holds the stop words as a set and answers single lookups from an index derived from it. The
 * first lookup builds that index, which builds the set if needed, so a new word is added only to
 * the set.
 */
#include "seo_analyzer/utils/stop_words.hpp"

#include <array>
#include <vector>

namespace corvane::seo_analyzer::utils {

const std::unordered_set<std::string_view>& stop_words() {
  static const std::unordered_set<std::string_view> kWords{
      "a", "about", "above", "after", "again", "against", "ain", "all", "am", "an", "and", "any", "are", "aren",
      "as", "at", "be", "because", "been", "before", "being", "below", "between", "both", "but", "by", "can",
      "couldn", "d", "did", "didn", "do", "does", "doesn", "doing", "don", "down", "during", "each", "few", "for",
      "from", "further", "had", "hadn", "has", "hasn", "have", "haven", "having", "he", "her", "here", "hers",
      "herself", "him", "himself", "his", "how", "i", "if", "in", "into", "is", "isn", "it", "its", "itself",
      "just", "ll", "m", "ma", "me", "mightn", "more", "most", "mustn", "my", "myself", "needn", "no", "nor",
      "not", "now", "o", "of", "off", "on", "once", "only", "or", "other", "our", "ours", "ourselves", "out",
      "over", "own", "re", "s", "same", "shan", "she", "should", "shouldn", "so", "some", "such", "t", "than",
      "that", "the", "their", "theirs", "them", "themselves", "then", "there", "these", "they", "this", "those",
      "through", "to", "too", "under", "until", "up", "ve", "very", "was", "wasn", "we", "were", "weren", "what",
      "when", "where", "which", "while", "who", "whom", "why", "will", "with", "won", "wouldn", "y", "you",
      "your", "yours", "yourself", "yourselves"};
  return kWords;
}

namespace {

// The words by length and first letter: a lookup compares a few words of the same
// length instead of hashing (the text processor asks once per token).
constexpr std::size_t kMaxLength = 10;

// Each length owns 26 consecutive lists: "the" goes to 3 * 26 + 19 = 97, and the highest index is
// 10 * 26 + 25 = 285 of 286. index() needs a word of 1 to 10 characters starting with a to z, so
// new stop words must fit that or kMaxLength must grow.
struct Buckets {
  std::array<std::vector<std::string_view>, (kMaxLength + 1) * 26> lists;

  Buckets() {
    for (const std::string_view w : stop_words()) lists[index(w)].push_back(w);
  }
  static std::size_t index(std::string_view w) {
    return w.size() * 26 + static_cast<std::size_t>(w.front() - 'a');
  }
};

const Buckets& buckets() {
  static const Buckets b;
  return b;
}

}  // namespace

bool is_stop_word(std::string_view word) {
  // These checks establish what index() requires; without them an empty or overlong word would
  // read outside the data.
  if (word.empty() || word.size() > kMaxLength || word.front() < 'a' || word.front() > 'z') return false;
  for (const std::string_view w : buckets().lists[Buckets::index(word)])
    if (w == word) return true;
  return false;
}

}  // namespace corvane::seo_analyzer::utils
