#include "seo_analyzer/issues/summary.hpp"

#include <algorithm>
#include <map>

namespace corvane::seo_analyzer::issues {

IssueSummary summarize_issues_by_severity(const std::vector<IssueLine>& lines) {
  IssueSummary summary;
  summary.total = lines.size();
  std::map<std::string, IssueCount> by_key;
  for (const auto& line : lines) {
    ++summary.by_severity[std::string(severity_name(line.severity))];
    ++summary.by_category[line.category];
    auto [it, inserted] = by_key.try_emplace(line.key);
    IssueCount& entry = it->second;
    if (inserted) {
      // The first line of a key gives its category and severity.
      entry.key = line.key;
      entry.category = line.category;
      entry.severity = line.severity;
    }
    ++entry.count;
    if (entry.example_urls.size() < 5) entry.example_urls.push_back(line.url);
  }
  summary.by_key.reserve(by_key.size());
  for (auto& [key, entry] : by_key) summary.by_key.push_back(std::move(entry));
  std::stable_sort(summary.by_key.begin(), summary.by_key.end(), [](const IssueCount& a, const IssueCount& b) {
    if (a.severity != b.severity) return a.severity > b.severity;
    if (a.count != b.count) return a.count > b.count;
    return a.key < b.key;
  });
  return summary;
}

}  // namespace corvane::seo_analyzer::issues
