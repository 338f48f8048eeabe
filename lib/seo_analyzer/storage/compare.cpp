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

// A (page, key) pair as two small numbers: each distinct URL is normalised once and
// each normalised URL and key gets a number, so a session of millions of lines costs a
// word per pair instead of two texts.
class PairIndex {
 public:
  std::uint64_t pair(const IssueLine& line) {
    auto url = raw_urls_.find(line.url);
    if (url == raw_urls_.end()) {
      const auto normalized =
          normalized_.try_emplace(normalize_url_for_compare(line.url), static_cast<std::uint32_t>(normalized_.size()))
              .first;
      url = raw_urls_.emplace(line.url, normalized->second).first;
    }
    const auto key = keys_.try_emplace(line.key, static_cast<std::uint32_t>(keys_.size())).first;
    return (static_cast<std::uint64_t>(url->second) << 32) | key->second;
  }

 private:
  std::unordered_map<std::string, std::uint32_t> raw_urls_;
  std::unordered_map<std::string, std::uint32_t> normalized_;
  std::unordered_map<std::string, std::uint32_t> keys_;
};

using PairSet = std::unordered_set<std::uint64_t>;

PairSet pairs_of(const std::vector<IssueLine>& lines, PairIndex& index) {
  PairSet out;
  out.reserve(lines.size());
  for (const auto& line : lines) out.insert(index.pair(line));
  return out;
}

// Lines whose pair `other` lacks, the first line of each pair only.
std::vector<IssueLine> missing_from(const std::vector<IssueLine>& lines, const PairSet& other, PairIndex& index) {
  std::vector<IssueLine> out;
  PairSet kept;
  for (const auto& line : lines) {
    const std::uint64_t p = index.pair(line);
    if (other.contains(p)) continue;
    if (kept.insert(p).second) out.push_back(line);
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
  PairIndex index;
  const PairSet base_pairs = pairs_of(base, index);
  const PairSet compare_pairs = pairs_of(compare, index);
  DiffReport report;
  report.new_issues = missing_from(compare, base_pairs, index);
  report.fixed_issues = missing_from(base, compare_pairs, index);
  report.persisting = shared_pairs(base_pairs, compare_pairs);
  return report;
}

DbResult<DiffReport> diff_sessions(const CrawlDatabase& db, std::string_view base_session,
                                   std::string_view compare_session, const SessionIssueCollector& collect) {
  // Only one session's lines are held at a time: the base session's pairs first, then
  // the compare session's lines give its pairs and the new lines, then the base session
  // is read again for the fixed ones. A large session's lines are most of the memory a
  // comparison takes; reading one again costs less than holding two.
  PairIndex index;
  PairSet base_pairs;
  {
    auto base = collect(db, base_session);
    if (!base) return tl::make_unexpected(base.error());
    base_pairs = pairs_of(*base, index);
  }
  DiffReport report;
  PairSet compare_pairs;
  {
    auto compare = collect(db, compare_session);
    if (!compare) return tl::make_unexpected(compare.error());
    compare_pairs = pairs_of(*compare, index);
    report.new_issues = missing_from(*compare, base_pairs, index);
  }
  report.persisting = shared_pairs(base_pairs, compare_pairs);
  base_pairs = {};
  {
    auto base = collect(db, base_session);
    if (!base) return tl::make_unexpected(base.error());
    report.fixed_issues = missing_from(*base, compare_pairs, index);
  }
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
