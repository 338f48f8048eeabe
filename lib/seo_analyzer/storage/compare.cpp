#include "seo_analyzer/storage/compare.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/allocator.hpp"
#include "platform/url.hpp"
#include "seo_analyzer/issues/site_checks.hpp"

namespace corvane::seo_analyzer::storage {

namespace {

using issues::PackedIssueLines;

// A (page, key) pair as two small numbers: each distinct URL is normalised once and
// each normalised URL and key gets a number, so a session of millions of lines costs a
// word per pair instead of two texts. A list's own URL and key numbers are mapped once
// each (`ListIds`), so a line costs two array reads.
class PairIndex {
 public:
  struct ListIds {
    std::vector<std::uint32_t> urls, keys;
  };
  ListIds ids_of(const PackedIssueLines& lines) {
    ListIds ids;
    ids.urls.resize(lines.url_count());
    for (std::uint32_t u = 0; u < lines.url_count(); ++u) {
      ids.urls[u] =
          normalized_.try_emplace(normalize_url_for_compare(lines.url_text(u)), static_cast<std::uint32_t>(normalized_.size()))
              .first->second;
    }
    ids.keys.resize(lines.key_count());
    for (std::uint32_t k = 0; k < lines.key_count(); ++k) {
      ids.keys[k] = keys_.try_emplace(std::string(lines.key_text(k)), static_cast<std::uint32_t>(keys_.size())).first->second;
    }
    return ids;
  }
  std::size_t url_count() const { return normalized_.size(); }
  std::size_t key_count() const { return keys_.size(); }

 private:
  std::unordered_map<std::string, std::uint32_t> normalized_;
  std::unordered_map<std::string, std::uint32_t> keys_;
};

// A set of (page, key) pairs, one bit per pair of every URL number with every key number:
// a session has some 100,000 URLs and a few dozen keys, so a few megabytes instead of a
// hash set of millions of entries. Should the table grow past kMostBits (a list with
// very many keys), a hash set of the pairs' places instead.
class PairSet {
 public:
  static constexpr std::size_t kMostBits = std::size_t{1} << 30;
  explicit PairSet(const PairIndex& index)
      : keys_(index.key_count()), dense_(index.url_count() * keys_ <= kMostBits) {
    if (dense_) bits_.resize(index.url_count() * keys_);
  }
  std::size_t place_of(const PairIndex::ListIds& ids, const PackedIssueLines& lines, std::size_t i) const {
    return static_cast<std::size_t>(ids.urls[lines.url_id_of(i)]) * keys_ + ids.keys[lines.key_id(i)];
  }
  // Whether the pair was new.
  bool insert(std::size_t at) {
    if (!dense_) return sparse_.insert(at).second;
    if (bits_[at]) return false;
    bits_[at] = true;
    return true;
  }
  bool contains(std::size_t at) const { return dense_ ? static_cast<bool>(bits_[at]) : sparse_.contains(at); }
  std::uint64_t shared_with(const PairSet& other) const {
    std::uint64_t n = 0;
    if (dense_) {
      for (std::size_t at = 0; at < bits_.size(); ++at) n += bits_[at] && other.bits_[at] ? 1 : 0;
      return n;
    }
    for (const std::size_t at : sparse_) n += other.sparse_.contains(at) ? 1 : 0;
    return n;
  }

 private:
  std::size_t keys_;
  bool dense_;
  std::vector<bool> bits_;
  std::unordered_set<std::size_t> sparse_;
};

PairSet pairs_of(const PairIndex& index, const PackedIssueLines& lines, const PairIndex::ListIds& ids) {
  PairSet out(index);
  for (std::size_t i = 0; i < lines.size(); ++i) out.insert(out.place_of(ids, lines, i));
  return out;
}

// The lines in the order the report gives them: critical first, then by key, then by URL,
// lines equal in all three in the order given.
void sort_report_lines(std::vector<IssueLine>& lines) {
  std::stable_sort(lines.begin(), lines.end(), [](const IssueLine& a, const IssueLine& b) {
    if (a.severity != b.severity) return a.severity > b.severity;  // critical first
    if (a.key != b.key) return a.key < b.key;
    return a.url < b.url;
  });
}

// Lines whose pair `other` lacks, the first line of each pair only.
std::vector<IssueLine> missing_from(const PairIndex& index, const PackedIssueLines& lines,
                                    const PairIndex::ListIds& ids, const PairSet& other) {
  std::vector<IssueLine> out;
  PairSet kept(index);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t at = kept.place_of(ids, lines, i);
    if (other.contains(at)) continue;
    if (kept.insert(at)) out.push_back(lines.line(i));
  }
  sort_report_lines(out);
  return out;
}

// The lines in their order, packed.
PackedIssueLines packed(const std::vector<IssueLine>& lines) {
  PackedIssueLines out;
  for (const auto& line : lines) out.add(line);
  return out;
}

DiffReport diff_packed(const PackedIssueLines& base, const PackedIssueLines& compare) {
  PairIndex index;
  const auto base_ids = index.ids_of(base);
  const auto compare_ids = index.ids_of(compare);
  const PairSet base_pairs = pairs_of(index, base, base_ids);
  const PairSet compare_pairs = pairs_of(index, compare, compare_ids);
  DiffReport report;
  report.new_issues = missing_from(index, compare, compare_ids, base_pairs);
  report.fixed_issues = missing_from(index, base, base_ids, compare_pairs);
  report.persisting = base_pairs.shared_with(compare_pairs);
  return report;
}

using PackedCollector = std::function<DbResult<PackedIssueLines>(const CrawlDatabase&, std::string_view)>;

// Distinct texts in byte order, numbered by their rank, kept front-coded: in blocks of
// kBlock texts, the first in full and each next one as the length it shares with the one
// before and the rest. A site's URLs share most of their bytes, so 100,000 of them take
// about a megabyte instead of several.
class SortedTexts {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  explicit SortedTexts(std::vector<std::string> texts) {
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    count_ = static_cast<std::uint32_t>(texts.size());
    blocks_.reserve(texts.size() / kBlock + 1);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i % kBlock == 0) {
        blocks_.push_back(bytes_.size());
        put_number(texts[i].size());
        bytes_ += texts[i];
        continue;
      }
      const std::string& before = texts[i - 1];
      const std::string& text = texts[i];
      std::size_t shared = 0;
      while (shared < before.size() && shared < text.size() && before[shared] == text[shared]) ++shared;
      put_number(shared);
      put_number(text.size() - shared);
      bytes_.append(text, shared);
    }
    bytes_.shrink_to_fit();
  }

  std::uint32_t size() const { return count_; }

  // The text's rank, or kNone when it is not among them.
  std::uint32_t find(std::string_view text) const {
    // The last block whose first text is not after `text`.
    std::size_t low = 0, high = blocks_.size();
    while (low < high) {
      const std::size_t mid = low + (high - low) / 2;
      if (head(mid) <= text) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
    if (low == 0) return kNone;
    const std::size_t block = low - 1;
    std::size_t at = blocks_[block];
    std::string current(take_text(at));
    std::uint32_t rank = static_cast<std::uint32_t>(block * kBlock);
    const std::uint32_t last = std::min<std::uint32_t>(count_, rank + kBlock);
    while (true) {
      if (current == text) return rank;
      if (current > text || ++rank == last) return kNone;
      const std::size_t shared = take_number(at);
      const std::size_t rest = take_number(at);
      current.resize(shared);
      current.append(bytes_, at, rest);
      at += rest;
    }
  }

 private:
  static constexpr std::size_t kBlock = 16;

  void put_number(std::size_t n) {
    while (n >= 0x80) {
      bytes_.push_back(static_cast<char>((n & 0x7F) | 0x80));
      n >>= 7;
    }
    bytes_.push_back(static_cast<char>(n));
  }
  std::size_t take_number(std::size_t& at) const {
    std::size_t n = 0;
    for (int shift = 0;; shift += 7) {
      const auto byte = static_cast<unsigned char>(bytes_[at++]);
      n |= static_cast<std::size_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return n;
    }
  }
  std::string_view take_text(std::size_t& at) const {
    const std::size_t length = take_number(at);
    const std::string_view text = std::string_view(bytes_).substr(at, length);
    at += length;
    return text;
  }
  std::string_view head(std::size_t block) const {
    std::size_t at = blocks_[block];
    return take_text(at);
  }

  std::string bytes_;
  std::vector<std::size_t> blocks_;  // where each block starts in bytes_
  std::uint32_t count_ = 0;
};

// A set of (key, URL) pairs by number, each key's URLs either one bit per URL number or,
// when the key has few of them, their numbers sorted: never more than a bit per URL and
// key nor more than four bytes per pair.
class PairTable {
 public:
  PairTable(std::uint32_t url_count, std::vector<std::vector<std::uint32_t>> per_key) : rows_(per_key.size()) {
    for (std::size_t k = 0; k < per_key.size(); ++k) {
      auto& ids = per_key[k];
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      size_ += ids.size();
      if (ids.size() * 32 > url_count) {
        rows_[k].bits.assign((std::size_t{url_count} + 63) / 64, 0);
        for (const std::uint32_t u : ids) rows_[k].bits[u / 64] |= std::uint64_t{1} << (u % 64);
      } else {
        rows_[k].ids = std::move(ids);
      }
      std::vector<std::uint32_t>().swap(ids);
    }
  }
  bool contains(std::uint32_t key, std::uint32_t url) const {
    if (key >= rows_.size()) return false;
    const Row& row = rows_[key];
    if (!row.bits.empty()) return url / 64 < row.bits.size() && ((row.bits[url / 64] >> (url % 64)) & 1) != 0;
    return std::binary_search(row.ids.begin(), row.ids.end(), url);
  }
  // Distinct pairs.
  std::uint64_t size() const { return size_; }

 private:
  struct Row {
    std::vector<std::uint64_t> bits;
    std::vector<std::uint32_t> ids;
  };
  std::vector<Row> rows_;
  std::uint64_t size_ = 0;
};

// What is kept of the base session between its reads: its normalised URLs and keys,
// numbered, and its (page, key) pairs.
struct BaseSide {
  SortedTexts urls;
  std::unordered_map<std::string, std::uint32_t> keys;
  PairTable pairs;
};

// A list's URL and key numbers in the base side's numbers (kNone: the base has no such
// URL or key), and in numbers of the list's own (`own_urls`: one per distinct
// normalised URL, `own_url_count` of them) for telling the first line of a pair.
struct SideIds {
  std::vector<std::uint32_t> urls, keys, own_urls;
  std::uint32_t own_url_count = 0;
};

std::vector<std::string> normalized_urls_of(const PackedIssueLines& lines) {
  std::vector<std::string> out(lines.url_count());
  for (std::uint32_t u = 0; u < lines.url_count(); ++u) out[u] = normalize_url_for_compare(lines.url_text(u));
  return out;
}

SideIds side_ids_of(const PackedIssueLines& lines, const SortedTexts& urls,
                    const std::unordered_map<std::string, std::uint32_t>& keys) {
  SideIds ids;
  const std::vector<std::string> normalized = normalized_urls_of(lines);
  ids.urls.resize(normalized.size());
  ids.own_urls.resize(normalized.size());
  std::unordered_map<std::string_view, std::uint32_t> own;
  own.reserve(normalized.size());
  for (std::size_t u = 0; u < normalized.size(); ++u) {
    ids.urls[u] = urls.find(normalized[u]);
    ids.own_urls[u] = own.try_emplace(normalized[u], static_cast<std::uint32_t>(own.size())).first->second;
  }
  ids.own_url_count = static_cast<std::uint32_t>(own.size());
  ids.keys.resize(lines.key_count());
  for (std::uint32_t k = 0; k < lines.key_count(); ++k) {
    const auto it = keys.find(std::string(lines.key_text(k)));
    ids.keys[k] = it == keys.end() ? SortedTexts::kNone : it->second;
  }
  return ids;
}

BaseSide base_side_of(const PackedIssueLines& lines) {
  std::unordered_map<std::string, std::uint32_t> keys;
  for (std::uint32_t k = 0; k < lines.key_count(); ++k) {
    keys.try_emplace(std::string(lines.key_text(k)), static_cast<std::uint32_t>(keys.size()));
  }
  SortedTexts urls(normalized_urls_of(lines));
  const SideIds ids = side_ids_of(lines, urls, keys);
  std::vector<std::vector<std::uint32_t>> per_key(keys.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    per_key[ids.keys[lines.key_id(i)]].push_back(ids.urls[lines.url_id_of(i)]);
  }
  PairTable pairs(urls.size(), std::move(per_key));
  return BaseSide{std::move(urls), std::move(keys), std::move(pairs)};
}

// The positions of the lines that `skip` leaves, the first line of each (normalised
// page, key) pair only, in list order. A bit per own URL of each key met, or a hash set
// of the pairs should those bits pass kMostBits (a list with very many keys).
template <class Skip>
std::vector<std::size_t> first_of_pairs(const PackedIssueLines& lines, const SideIds& ids, Skip skip) {
  constexpr std::size_t kMostBits = std::size_t{1} << 27;
  const std::size_t words = (std::size_t{ids.own_url_count} + 63) / 64;
  const bool dense = words * 64 * lines.key_count() <= kMostBits;
  std::vector<std::vector<std::uint64_t>> seen(dense ? lines.key_count() : 0);
  std::unordered_set<std::uint64_t> seen_pairs;
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (skip(i)) continue;
    const std::uint32_t u = ids.own_urls[lines.url_id_of(i)];
    if (dense) {
      auto& bits = seen[lines.key_id(i)];
      if (bits.empty()) bits.assign(words, 0);
      const std::uint64_t bit = std::uint64_t{1} << (u % 64);
      if ((bits[u / 64] & bit) != 0) continue;
      bits[u / 64] |= bit;
    } else if (!seen_pairs.insert(std::uint64_t{lines.key_id(i)} << 32 | u).second) {
      continue;
    }
    out.push_back(i);
  }
  return out;
}

// What changes whenever anything is committed to the file: PRAGMA data_version of the
// caller's connection (commits of other connections) and the rows that connection itself
// changed (its own writes, which data_version does not count).
DbResult<std::string> data_version_of(const CrawlDatabase& db) {
  return db.with_connection([](platform::SqliteConnection& conn) -> DbResult<std::string> {
    auto text = conn.pragma_text("data_version");
    if (!text) return tl::make_unexpected(DbError::from(text.error()));
    return text->value_or(std::string()) + ":" + std::to_string(conn.total_changes());
  });
}

// Both sessions' lists held at once.
DbResult<DiffReport> diff_in_one_pass(const CrawlDatabase& db, std::string_view base_session,
                                      std::string_view compare_session, const PackedCollector& collect) {
  auto base = collect(db, base_session);
  if (!base) return tl::make_unexpected(base.error());
  auto compare = collect(db, compare_session);
  if (!compare) return tl::make_unexpected(compare.error());
  return diff_packed(*base, *compare);
}

// One session's list held at a time: the base session is read for its (page, key) pairs
// alone, the compare session for its new lines and for which of the base's pairs it has,
// and the base session again for its fixed lines. When anything was committed to the
// file between the first read and the last, the reads may disagree, and the comparison is
// made again holding both lists.
DbResult<DiffReport> diff_collected(const CrawlDatabase& db, std::string_view base_session,
                                    std::string_view compare_session, const PackedCollector& collect) {
  auto version_before = data_version_of(db);
  if (!version_before) return tl::make_unexpected(version_before.error());
  std::optional<BaseSide> base_side;
  {
    auto base = collect(db, base_session);
    if (!base) return tl::make_unexpected(base.error());
    base_side = base_side_of(*base);
  }
  platform::release_free_memory();

  PackedIssueLines new_lines;
  std::optional<PairTable> kept;  // the base's pairs the compare session has too
  {
    auto compare = collect(db, compare_session);
    if (!compare) return tl::make_unexpected(compare.error());
    const SideIds ids = side_ids_of(*compare, base_side->urls, base_side->keys);
    std::vector<std::vector<std::uint32_t>> per_key(base_side->keys.size());
    const auto in_base = [&](std::size_t i) {
      const std::uint32_t u = ids.urls[compare->url_id_of(i)];
      const std::uint32_t k = ids.keys[compare->key_id(i)];
      if (u == SortedTexts::kNone || k == SortedTexts::kNone || !base_side->pairs.contains(k, u)) return false;
      per_key[k].push_back(u);
      return true;
    };
    for (const std::size_t i : first_of_pairs(*compare, ids, in_base)) new_lines.add(compare->line(i));
    kept.emplace(base_side->urls.size(), std::move(per_key));
  }
  platform::release_free_memory();

  std::vector<IssueLine> fixed;
  {
    auto base = collect(db, base_session);
    if (!base) return tl::make_unexpected(base.error());
    const SideIds ids = side_ids_of(*base, base_side->urls, base_side->keys);
    const auto in_compare = [&](std::size_t i) {
      return kept->contains(ids.keys[base->key_id(i)], ids.urls[base->url_id_of(i)]);
    };
    for (const std::size_t i : first_of_pairs(*base, ids, in_compare)) fixed.push_back(base->line(i));
  }
  platform::release_free_memory();

  auto version_after = data_version_of(db);
  if (!version_after) return tl::make_unexpected(version_after.error());
  if (*version_after != *version_before) {
    auto report = diff_in_one_pass(db, base_session, compare_session, collect);
    if (!report) return tl::make_unexpected(report.error());
    report->base_session = std::string(base_session);
    report->compare_session = std::string(compare_session);
    return report;
  }
  DiffReport report;
  report.base_session = std::string(base_session);
  report.compare_session = std::string(compare_session);
  report.new_issues = new_lines.lines();
  sort_report_lines(report.new_issues);
  report.fixed_issues = std::move(fixed);
  sort_report_lines(report.fixed_issues);
  report.persisting = kept->size();
  return report;
}

}  // namespace

std::string normalize_url_for_compare(std::string_view url) {
  auto parsed = platform::Url::parse(url);
  if (!parsed) return std::string(url);
  if (auto host = parsed->host()) {
    std::string lower(*host);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Special hosts come out of the parser in lower case already; opaque hosts of other
    // schemes keep what was written.
    if (lower != *host && !parsed->set_host(lower)) return std::string(url);
  }
  const std::string_view path = parsed->path();
  if (!parsed->has_opaque_path() && path.size() > 1 && path.back() == '/') {
    const std::string trimmed(path.substr(0, path.size() - 1));
    if (!parsed->set_path(trimmed)) return std::string(url);
  }
  return parsed->href();
}

DiffReport compute_issue_diff(const std::vector<IssueLine>& base, const std::vector<IssueLine>& compare) {
  return diff_packed(packed(base), packed(compare));
}

DbResult<DiffReport> diff_sessions(const CrawlDatabase& db, std::string_view base_session,
                                   std::string_view compare_session, const SessionIssueCollector& collect) {
  return diff_collected(db, base_session, compare_session,
                        [&](const CrawlDatabase& d, std::string_view session) -> DbResult<PackedIssueLines> {
                          auto lines = collect(d, session);
                          if (!lines) return tl::make_unexpected(lines.error());
                          return packed(*lines);
                        });
}

DbResult<DiffReport> diff_sessions(const CrawlDatabase& db, std::string_view base_session,
                                   std::string_view compare_session) {
  return diff_collected(db, base_session, compare_session, [](const CrawlDatabase& d, std::string_view session) {
    return issues::collect_packed_session_issues(d, session, issues::IssueFilter{});
  });
}

}  // namespace corvane::seo_analyzer::storage
