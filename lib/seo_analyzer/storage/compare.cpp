#include "seo_analyzer/storage/compare.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "platform/url.hpp"
#include "seo_analyzer/issues/site_checks.hpp"

namespace corvane::seo_analyzer::storage {

namespace {

struct Pair {
  std::string url;
  std::string key;
  bool operator==(const Pair&) const = default;
};

struct PairHash {
  std::size_t operator()(const Pair& p) const {
    const std::size_t h = std::hash<std::string>{}(p.url);
    return h ^ (std::hash<std::string>{}(p.key) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

using PairSet = std::unordered_set<Pair, PairHash>;

Pair pair_of(const IssueLine& line) { return Pair{normalize_url_for_compare(line.url), line.key}; }

PairSet pairs_of(const std::vector<IssueLine>& lines) {
  PairSet out;
  for (const auto& line : lines) out.insert(pair_of(line));
  return out;
}

// Lines whose pair `other` lacks, the first line of each pair only.
std::vector<IssueLine> missing_from(const std::vector<IssueLine>& lines, const PairSet& other) {
  std::vector<IssueLine> out;
  PairSet kept;
  for (const auto& line : lines) {
    Pair p = pair_of(line);
    if (other.contains(p)) continue;
    if (kept.insert(std::move(p)).second) out.push_back(line);
  }
  std::stable_sort(out.begin(), out.end(), [](const IssueLine& a, const IssueLine& b) {
    if (a.severity != b.severity) return a.severity > b.severity;  // critical first
    if (a.key != b.key) return a.key < b.key;
    return a.url < b.url;
  });
  return out;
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
  const PairSet base_pairs = pairs_of(base);
  const PairSet compare_pairs = pairs_of(compare);
  DiffReport report;
  report.new_issues = missing_from(compare, base_pairs);
  report.fixed_issues = missing_from(base, compare_pairs);
  const PairSet& smaller = base_pairs.size() <= compare_pairs.size() ? base_pairs : compare_pairs;
  const PairSet& larger = &smaller == &base_pairs ? compare_pairs : base_pairs;
  for (const auto& p : smaller) {
    if (larger.contains(p)) ++report.persisting;
  }
  return report;
}

DbResult<DiffReport> diff_sessions(const CrawlDatabase& db, std::string_view base_session,
                                   std::string_view compare_session, const SessionIssueCollector& collect) {
  auto base = collect(db, base_session);
  if (!base) return tl::make_unexpected(base.error());
  auto compare = collect(db, compare_session);
  if (!compare) return tl::make_unexpected(compare.error());
  DiffReport report = compute_issue_diff(*base, *compare);
  report.base_session = std::string(base_session);
  report.compare_session = std::string(compare_session);
  return report;
}

DbResult<DiffReport> diff_sessions(const CrawlDatabase& db, std::string_view base_session,
                                   std::string_view compare_session) {
  return diff_sessions(db, base_session, compare_session, [](const CrawlDatabase& d, std::string_view session) {
    return issues::collect_session_issues(d, session, issues::IssueFilter{});
  });
}

}  // namespace corvane::seo_analyzer::storage
