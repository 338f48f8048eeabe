// The URL queue. A crawl pushes every link it finds that is not yet visited, so a page
// linked from many pages sits in the queue many times before it is taken (some 20 entries
// per stored page on a site of 20-40 links a page). One heap text per entry cost about
// 130 bytes each; here an entry is 4 bytes and each distinct text is held once, in blocks.
#include "seo_analyzer/crawler/crawler_state/url_queue.hpp"

#include <algorithm>
#include <functional>

namespace corvane::seo_analyzer::crawler {
namespace {

// Texts are packed into blocks of this size; a longer text gets a block of its own.
constexpr std::size_t kBlockBytes = 64 * 1024;

std::size_t hash_of(std::string_view text) { return std::hash<std::string_view>{}(text); }

}  // namespace

void UrlQueue::push_back(std::string_view url) { entries_.push_back(intern(url)); }

void UrlQueue::pop_back() {
  entries_.pop_back();
  if (!entries_.empty()) return;
  // No entry is left to name a text: the texts go, the tables keep their room.
  spans_.clear();
  blocks_.clear();
  std::fill(index_.begin(), index_.end(), 0);
}

void UrlQueue::clear() {
  // Fresh values, not "= {}": that picks the initializer-list assignment, which keeps the
  // storage.
  entries_ = std::vector<std::uint32_t>();
  spans_ = std::vector<Span>();
  blocks_ = std::vector<std::string>();
  index_ = std::vector<std::uint32_t>();
}

std::uint32_t UrlQueue::intern(std::string_view url) {
  if ((spans_.size() + 1) * 2 > index_.size()) grow_index();
  const std::size_t mask = index_.size() - 1;
  std::size_t slot = hash_of(url) & mask;
  for (; index_[slot] != 0; slot = (slot + 1) & mask) {
    if (text(index_[slot] - 1) == url) return index_[slot] - 1;
  }
  // Lengths and offsets fit 32 bits: a found URL is part of a page body, whose size is capped.
  if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < url.size()) {
    blocks_.emplace_back();
    blocks_.back().reserve(std::max(kBlockBytes, url.size()));
  }
  std::string& block = blocks_.back();
  const auto id = static_cast<std::uint32_t>(spans_.size());
  spans_.push_back({static_cast<std::uint32_t>(blocks_.size() - 1), static_cast<std::uint32_t>(block.size()),
                    static_cast<std::uint32_t>(url.size())});
  block.append(url);
  index_[slot] = id + 1;
  return id;
}

void UrlQueue::grow_index() {
  index_.assign(index_.empty() ? 1024 : index_.size() * 2, 0);
  const std::size_t mask = index_.size() - 1;
  for (std::uint32_t id = 0; id < spans_.size(); ++id) {
    std::size_t slot = hash_of(text(id)) & mask;
    while (index_[slot] != 0) slot = (slot + 1) & mask;
    index_[slot] = id + 1;
  }
}

}  // namespace corvane::seo_analyzer::crawler
