#pragma once
// The issue line, the flat form in which issues leave the system ("pelto.issue/v1"),
// the fix-hint table (built once from data/fix_hints.json, read without locks), and
// the issue summary records with their JSON writers.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json_writer.hpp"
#include "seo_analyzer/issue.hpp"

namespace corvane::seo_analyzer {

inline constexpr std::string_view kIssueSchema = "pelto.issue/v1";

struct IssueLine {
  std::string schema{kIssueSchema};
  std::string key;
  std::string category;
  Severity severity = Severity::medium;
  std::string url;
  std::string message;
  std::optional<std::string> fix_hint;
  std::optional<std::string> docs_url;
};

// Key "uncategorized" when the record has none; never fails.
IssueLine issue_line_from_warning(const WarningOutput& warning, std::string_view page_url);
IssueLine issue_line_from_warning(WarningOutput&& warning, std::string_view page_url);

// The text of `key` before its first "."; the whole key when it has none.
std::string issue_category(std::string_view key);

// Exact, case-sensitive lookup in the 22-row fix-hint table.
std::optional<std::string> fix_hint_for_key(std::string_view key);

struct IssueCount {
  std::string key;
  std::string category;
  Severity severity = Severity::medium;
  std::uint64_t count = 0;
  std::vector<std::string> example_urls;  // at most five, in input order
};

struct IssueSummary {
  std::string schema{kIssueSchema};
  std::uint64_t total = 0;
  std::map<std::string, std::uint64_t> by_severity;  // severity name -> count
  std::map<std::string, std::uint64_t> by_category;
  std::vector<IssueCount> by_key;
};

// Text in declaration order onto the caller's writer; `fix_hint` and `docs_url` are
// left out when absent.
void write_json(platform::JsonWriter& out, const IssueLine& line);
void write_json(platform::JsonWriter& out, const IssueCount& count);
void write_json(platform::JsonWriter& out, const IssueSummary& summary);

// Generic values (members ordered by name), with the same omissions.
nlohmann::json to_json_value(const IssueLine& line);
nlohmann::json to_json_value(const IssueCount& count);
nlohmann::json to_json_value(const IssueSummary& summary);

}  // namespace corvane::seo_analyzer
