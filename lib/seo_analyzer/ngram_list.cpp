/*
 * Builds, fills and searches a sorted list of texts with counts, held as one run of bytes and one
 * end offset per text. A text starts where the one before it ends, so an append adds its bytes
 * first and then records the new total as its end. Nothing here checks the order of appended
 * texts, yet the binary search and the map conversion depend on it.
 */
#include "seo_analyzer/ngram_list.hpp"

#include <algorithm>
#include <cstring>

namespace corvane::seo_analyzer {

NgramList::NgramList(std::initializer_list<std::pair<std::string_view, std::uint32_t>> counts) {
  std::vector<std::pair<std::string_view, std::uint32_t>> sorted(counts.begin(), counts.end());
  std::sort(sorted.begin(), sorted.end());
  for (const auto& [text, count] : sorted) push_back(text, count);
}

NgramList NgramList::from_map(const NgramCounts& counts) {
  NgramList out;
  std::size_t bytes = 0;
  for (const auto& [text, count] : counts) bytes += text.size();
  out.reserve(counts.size(), bytes);
  for (const auto& [text, count] : counts) out.push_back(text, count);
  return out;
}

void NgramList::reserve(std::size_t entries, std::size_t bytes) {
  entries_.reserve(entries);
  texts_.reserve(bytes);
}

void NgramList::push_back(std::string_view text, std::uint32_t count) {
  texts_.insert(texts_.end(), text.begin(), text.end());
  entries_.push_back(Entry{static_cast<std::uint32_t>(texts_.size()), count});
}

// The joined text's length first, so that the bytes are grown once and the words copied
// into place (small copies: one size check, not one per word and space).
void NgramList::push_back_joined(const std::string_view* words, std::size_t n, std::uint32_t count) {
  // No words give an empty text; without this case n - 1 would wrap around to a huge length.
  if (n == 0) {
    entries_.push_back(Entry{static_cast<std::uint32_t>(texts_.size()), count});
    return;
  }
  // One space between neighbours: "red" and "car" give 1 + 3 + 3 = 7 bytes.
  std::size_t length = n - 1;
  for (std::size_t k = 0; k < n; ++k) length += words[k].size();
  const std::size_t from = texts_.size();
  texts_.resize(from + length);
  char* put = texts_.data() + from;
  for (std::size_t k = 0; k < n; ++k) {
    if (k > 0) *put++ = ' ';
    std::memcpy(put, words[k].data(), words[k].size());
    put += words[k].size();
  }
  entries_.push_back(Entry{static_cast<std::uint32_t>(texts_.size()), count});
}

NgramList::Filler::Filler(std::size_t entries, std::size_t bytes) {
  list_.entries_.resize(entries);
  // The slack keeps a caller's overrun after the last text inside the vector.
  list_.texts_.resize(bytes + kSlack);
  texts_ = list_.texts_.data();
  entry_ = list_.entries_.data();
}

NgramList NgramList::Filler::finish() && {
  list_.texts_.resize(used_);
  // entry_ has moved on once per text given out, so its distance from the start is the count.
  // Shrinking may move the block and leave entry_ dangling, so this comes first.
  list_.entries_.resize(static_cast<std::size_t>(entry_ - list_.entries_.data()));
  // Room made for a bound (texts that turned out to repeat) is given back where it is much.
  if (list_.texts_.capacity() - used_ > used_ / 4 + 4096) list_.texts_.shrink_to_fit();
  // With 1000 entries in use, more than 762 spare ones trigger the shrink.
  if (list_.entries_.capacity() - list_.entries_.size() > list_.entries_.size() / 4 + 512) list_.entries_.shrink_to_fit();
  return std::move(list_);
}

std::optional<std::uint32_t> NgramList::find(std::string_view text) const {
  std::size_t lo = 0;
  std::size_t hi = entries_.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const Item item = (*this)[mid];
    if (item.text < text) {
      lo = mid + 1;
    } else if (text < item.text) {
      hi = mid;
    } else {
      return item.count;
    }
  }
  return std::nullopt;
}

NgramCounts NgramList::to_map() const {
  NgramCounts out;
  // Texts come in ascending order, so the end is the right hint and spares a search per insert.
  for (const Item item : *this) out.emplace_hint(out.end(), std::string(item.text), item.count);
  return out;
}

// Equal bytes are not enough: "ab", "c" and "a", "bc" join to the same three bytes and differ only
// in their ends.
bool NgramList::same_entries(const NgramList& other) const {
  return entries_.size() == other.entries_.size() &&
         std::equal(entries_.begin(), entries_.end(), other.entries_.begin(),
                    [](const Entry& a, const Entry& b) { return a.end == b.end && a.count == b.count; });
}

}  // namespace corvane::seo_analyzer
