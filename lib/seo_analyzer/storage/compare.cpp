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
  static std::uint64_t pair(const ListIds& ids, const PackedIssueLines& lines, std::size_t i) {
    return (static_cast<std::uint64_t>(ids.urls[lines.url_id_of(i)]) << 32) | ids.keys[lines.key_id(i)];
  }

 private:
  std::unordered_map<std::string, std::uint32_t> normalized_;
  std::unordered_map<std::string, std::uint32_t> keys_;
};

using PairSet = std::unordered_set<std::uint64_t>;

PairSet pairs_of(const PackedIssueLines& lines, const PairIndex::ListIds& ids) {
  PairSet out;
  out.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) out.insert(PairIndex::pair(ids, lines, i));
  return out;
}

// Lines whose pair `other` lacks, the first line of each pair only.
std::vector<IssueLine> missing_from(const PackedIssueLines& lines, const PairIndex::ListIds& ids, const PairSet& other) {
  std::vector<IssueLine> out;
  PairSet kept;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::uint64_t p = PairIndex::pair(ids, lines, i);
    if (other.contains(p)) continue;
    if (kept.insert(p).second) out.push_back(lines.line(i));
  }
  std::stable_sort(out.begin(), out.end(), [](const IssueLine& a, const IssueLine& b) {
    if (a.severity != b.severity) return a.severity > b.severity;  // critical first
    if (a.key != b.key) return a.key < b.key;
    return a.url < b.url;
  });
  return out;
}

std::uint64_t shared_pairs(const PairSet& a, const PairSet& b) {
  const PairSet& smaller = a.size() <= b.size() ? a : b;
  const PairSet& larger = &smaller == &a ? b : a;
  std::uint64_t n = 0;
  for (const auto p : smaller) {
    if (larger.contains(p)) ++n;
  }
  return n;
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
  const PairSet base_pairs = pairs_of(base, base_ids);
  const PairSet compare_pairs = pairs_of(compare, compare_ids);
  DiffReport report;
  report.new_issues = missing_from(compare, compare_ids, base_pairs);
  report.fixed_issues = missing_from(base, base_ids, compare_pairs);
  report.persisting = shared_pairs(base_pairs, compare_pairs);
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
