#include "seo_analyzer/storage/compare.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>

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
  std::stable_sort(out.begin(), out.end(), [](const IssueLine& a, const IssueLine& b) {
    if (a.severity != b.severity) return a.severity > b.severity;  // critical first
    if (a.key != b.key) return a.key < b.key;
    return a.url < b.url;
  });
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

DbResult<DiffReport> diff_collected(const CrawlDatabase& db, std::string_view base_session,
                                    std::string_view compare_session, const PackedCollector& collect) {
  // Each session is read once, one after the other; packed, the base session's lines
  // are small beside what reading the other takes.
  auto base = collect(db, base_session);
  if (!base) return tl::make_unexpected(base.error());
  auto compare = collect(db, compare_session);
  if (!compare) return tl::make_unexpected(compare.error());
  DiffReport report = diff_packed(*base, *compare);
  report.base_session = std::string(base_session);
  report.compare_session = std::string(compare_session);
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
