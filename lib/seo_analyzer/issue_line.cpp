/*
 * Turns warnings into flat issue lines, and puts lines, counts and summaries into JSON either as
 * text on a writer or as generic values. A warning's key decides how the line is labelled: the
 * category is cut from it and the fix hint is looked up by it. The hint table is the one piece of
 * shared state, filled once and then only read. The text and the value form of a record are built
 * separately, so a member added to one has to be added to the other by hand.
 */
#include "seo_analyzer/issue_line.hpp"

#include <unordered_map>

#include "data/embedded.hpp"
#include "platform/json.hpp"
#include "seo_analyzer/utils/text_map.hpp"

namespace corvane::seo_analyzer {

namespace {

using HintTable = utils::TextMap<std::string>;

// Built on first use from the embedded document; a document that does not parse (or
// members that are not texts) leaves the table empty or without those rows, silently:
// a missing hint is a normal answer.
const HintTable& fix_hints() {
  // C++ runs the initialiser of a local static once and makes threads that arrive meanwhile wait
  // for it, so the table needs no lock of its own.
  static const HintTable table = [] {
    HintTable hints;
    auto doc = platform::parse_json(data::fix_hints_json);
    if (!doc || !doc->is_object()) return hints;
    for (const auto& [key, value] : doc->items()) {
      if (value.is_string()) hints.emplace(key, value.get<std::string>());
    }
    return hints;
  }();
  return table;
}

}  // namespace

// Without a "." find gives npos, which substr cuts down to the key's length. "a.b.c" gives "a",
// and a key that starts with "." gives an empty category.
std::string issue_category(std::string_view key) { return std::string(key.substr(0, key.find('.'))); }

std::optional<std::string> fix_hint_for_key(std::string_view key) {
  const auto& table = fix_hints();
  if (auto it = table.find(key); it != table.end()) return it->second;
  return std::nullopt;
}

// Works on a copy, so the caller's record keeps its texts. The explicit temporary is what selects
// the overload below; passing `warning` itself would call this one again without end.
IssueLine issue_line_from_warning(const WarningOutput& warning, std::string_view page_url) {
  return issue_line_from_warning(WarningOutput(warning), page_url);
}

IssueLine issue_line_from_warning(WarningOutput&& warning, std::string_view page_url) {
  IssueLine line;
  // Only an absent key is replaced; one that is present but empty stays empty. The key must be in
  // place first, because the category and the hint are both derived from line.key.
  line.key = warning.key ? std::move(*warning.key) : std::string("uncategorized");
  line.category = issue_category(line.key);
  line.severity = warning.severity;
  line.url = std::string(page_url);
  line.message = std::move(warning.message);
  line.fix_hint = fix_hint_for_key(line.key);
  line.docs_url = std::move(warning.link);
  return line;
}

void write_json(platform::JsonWriter& out, const IssueLine& line) {
  out.begin_object();
  out.key("schema").string(line.schema);
  out.key("key").string(line.key);
  out.key("category").string(line.category);
  out.key("severity").string(severity_name(line.severity));
  out.key("url").string(line.url);
  out.key("message").string(line.message);
  if (line.fix_hint) out.key("fix_hint").string(*line.fix_hint);
  if (line.docs_url) out.key("docs_url").string(*line.docs_url);
  out.end_object();
}

void write_json(platform::JsonWriter& out, const IssueCount& count) {
  out.begin_object();
  out.key("key").string(count.key);
  out.key("category").string(count.category);
  out.key("severity").string(severity_name(count.severity));
  out.key("count").u64(count.count);
  out.key("example_urls").begin_array();
  for (const auto& url : count.example_urls) out.string(url);
  out.end_array();
  out.end_object();
}

void write_json(platform::JsonWriter& out, const IssueSummary& summary) {
  out.begin_object();
  out.key("schema").string(summary.schema);
  out.key("total").u64(summary.total);
  out.key("by_severity").begin_object();
  // The map is ordered by name, so severities come out alphabetically and not by weight.
  for (const auto& [name, n] : summary.by_severity) out.key(name).u64(n);
  out.end_object();
  out.key("by_category").begin_object();
  for (const auto& [name, n] : summary.by_category) out.key(name).u64(n);
  out.end_object();
  out.key("by_key").begin_array();
  for (const auto& count : summary.by_key) write_json(out, count);
  out.end_array();
  out.end_object();
}

nlohmann::json to_json_value(const IssueLine& line) {
  nlohmann::json j = {
      {"schema", line.schema}, {"key", line.key},   {"category", line.category},
      {"severity", to_json_value(line.severity)},   {"url", line.url},
      {"message", line.message},
  };
  if (line.fix_hint) j["fix_hint"] = *line.fix_hint;
  if (line.docs_url) j["docs_url"] = *line.docs_url;
  return j;
}

nlohmann::json to_json_value(const IssueCount& count) {
  return {{"key", count.key},
          {"category", count.category},
          {"severity", to_json_value(count.severity)},
          {"count", count.count},
          {"example_urls", count.example_urls}};
}

nlohmann::json to_json_value(const IssueSummary& summary) {
  // Begun as an array, and the two maps below as objects, so that an empty summary gives [] and {}
  // where a default value would give null.
  nlohmann::json by_key = nlohmann::json::array();
  for (const auto& count : summary.by_key) by_key.push_back(to_json_value(count));
  nlohmann::json by_severity = nlohmann::json::object();
  for (const auto& [name, n] : summary.by_severity) by_severity[name] = n;
  nlohmann::json by_category = nlohmann::json::object();
  for (const auto& [name, n] : summary.by_category) by_category[name] = n;
  return {{"schema", summary.schema},
          {"total", summary.total},
          {"by_severity", std::move(by_severity)},
          {"by_category", std::move(by_category)},
          {"by_key", std::move(by_key)}};
}

}  // namespace corvane::seo_analyzer
