/*
 * Counts issue lines into one summary. A single pass fills tables indexed by severity, category
 * and key number; the tables are then turned into named totals and a sorted list of keys. Plain
 * issue lines are packed first and go through the same pass, so both entry points count alike.
 */
#include "seo_analyzer/issues/summary.hpp"

#include <algorithm>
#include <array>
#include <map>

namespace corvane::seo_analyzer::issues {

IssueSummary summarize_packed_issues(const PackedIssueLines& lines) {
  // Counted by key number, so a line costs a few increments; texts are made per key.
  IssueSummary summary;
  summary.total = lines.size();
  std::array<std::uint64_t, 4> by_severity{};
  std::vector<std::uint32_t> seen_order;  // key numbers in the order first seen
  std::vector<IssueCount> by_key(lines.key_count());
  std::vector<bool> seen(lines.key_count());
  std::vector<std::uint64_t> category_counts;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    ++by_severity[static_cast<std::size_t>(lines.severity(i))];
    const std::uint32_t category = lines.category_id(i);
    // Category numbers can arrive in any order, so the table grows on demand: a first line with
    // category 5 makes six slots, the new ones zero.
    if (category >= category_counts.size()) category_counts.resize(category + 1);
    ++category_counts[category];
    const std::uint32_t key = lines.key_id(i);
    IssueCount& entry = by_key[key];
    if (!seen[key]) {
      seen[key] = true;
      seen_order.push_back(key);
      entry.key = std::string(lines.key(i));
      entry.category = std::string(lines.category(i));
      entry.severity = lines.severity(i);
    }
    ++entry.count;
    // The first five lines of a key supply its examples, so input order decides which URLs appear,
    // and a repeated URL takes a place each time.
    if (entry.example_urls.size() < 5) entry.example_urls.emplace_back(lines.url(i));
  }
  // Severities and categories without lines get no entry, so a reader must take a missing name as
  // zero.
  for (std::size_t s = 0; s < by_severity.size(); ++s) {
    if (by_severity[s] != 0) summary.by_severity[std::string(severity_name(static_cast<Severity>(s)))] = by_severity[s];
  }
  for (std::uint32_t c = 0; c < category_counts.size(); ++c) {
    if (category_counts[c] != 0) summary.by_category[std::string(lines.category_text(c))] = category_counts[c];
  }
  summary.by_key.reserve(seen_order.size());
  // Each key number is in seen_order once, so its entry is moved out only once.
  for (const std::uint32_t key : seen_order) summary.by_key.push_back(std::move(by_key[key]));
  std::sort(summary.by_key.begin(), summary.by_key.end(), [](const IssueCount& a, const IssueCount& b) {
    if (a.severity != b.severity) return a.severity > b.severity;
    if (a.count != b.count) return a.count > b.count;
    return a.key < b.key;
  });
  return summary;
}

IssueSummary summarize_issues_by_severity(const std::vector<IssueLine>& lines) {
  PackedIssueLines packed;
  for (const auto& line : lines) packed.add(line);
  return summarize_packed_issues(packed);
}

}  // namespace corvane::seo_analyzer::issues
