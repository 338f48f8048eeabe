#include "seo_analyzer/output/generators/jsonl.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "platform/json_writer.hpp"

namespace corvane::seo_analyzer::output {

namespace {

bool below(const nlohmann::json& warning, const std::optional<Severity>& min) {
  return min && warning_severity(warning) < *min;
}

std::string line_text(const nlohmann::json& object) {
  std::string text = platform::write_json(object, platform::JsonLayout::compact);
  text += '\n';
  return text;
}

template <class Build>
ReportResult write_lines(const std::vector<PageWithOutputs>& pages, const std::string& path,
                         const JsonlOptions& options, Build build) {
  auto file = ReportFile::create(path);
  if (!file) return tl::make_unexpected(file.error());
  if (options.aggregate_warnings) {
    if (auto w = file->write(line_text(aggregate_warnings(pages, options))); !w) return w;
  }
  for (const auto& page : pages) {
    if (auto w = file->write(line_text(build(page))); !w) return w;
  }
  return file->close();
}

}  // namespace

Severity warning_severity(const nlohmann::json& warning) {
  if (warning.is_object()) {
    const auto it = warning.find("severity");
    if (it != warning.end() && it->is_string()) {
      const auto& word = it->get_ref<const std::string&>();
      if (word == "low") return Severity::low;
      if (word == "high") return Severity::high;
      if (word == "critical") return Severity::critical;
      return Severity::medium;
    }
    const auto key = warning.find("key");
    if (key != warning.end() && key->is_string()) return issue_severity(key->get_ref<const std::string&>());
  }
  return issue_severity("");
}

const nlohmann::json* find_json_key(const nlohmann::json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto direct = value.find(std::string(name));
  if (direct != value.end()) return &*direct;
  for (const auto& [member, child] : value.items()) {
    if (const auto* hit = find_json_key(child, name)) return hit;
  }
  return nullptr;
}

nlohmann::json build_page_json(const PageWithOutputs& page, const JsonlOptions& options) {
  nlohmann::json object = nlohmann::json::object();
  object["url"] = page.page.url;
  object["status_code"] = page.page.status_code;
  object["crawl_timestamp"] = page.page.crawl_timestamp;
  for (const auto& output : page.outputs) {
    auto value = read_stored_json(output.output_data);
    if (!value) continue;
    if (value->is_object()) {
      if (!options.include_ngrams) {
        value->erase("ngrams_1");
        value->erase("ngrams_2");
        value->erase("ngrams_3");
      }
      const auto warnings = value->find("warnings");
      if (options.min_severity && warnings != value->end() && warnings->is_array()) {
        auto& list = *warnings;
        nlohmann::json kept = nlohmann::json::array();
        for (auto& w : list) {
          if (!below(w, options.min_severity)) kept.push_back(std::move(w));
        }
        list = std::move(kept);
      }
    }
    object[output.analyzer_name] = std::move(*value);
  }
  return object;
}

nlohmann::json build_summary_json(const nlohmann::json& page_object, const PageWithOutputs& page) {
  nlohmann::json warnings = nlohmann::json::array();
  for (const auto& [name, value] : page_object.items()) {
    if (name == "url" || name == "status_code" || name == "crawl_timestamp") continue;
    if (!value.is_object()) continue;
    const auto list = value.find("warnings");
    if (list == value.end() || !list->is_array()) continue;
    for (const auto& w : *list) warnings.push_back(w);
  }
  nlohmann::json summary = nlohmann::json::object();
  summary["url"] = page.page.url;
  summary["status_code"] = page.page.status_code;
  summary["redirected_to"] = page.page.redirected_to ? nlohmann::json(*page.page.redirected_to) : nlohmann::json();
  summary["warning_count"] = static_cast<std::uint64_t>(warnings.size());
  summary["warnings"] = std::move(warnings);
  const auto* ttfb = find_json_key(page_object, "ttfb_millis");
  summary["ttfb_millis"] = ttfb != nullptr ? *ttfb : nlohmann::json();
  const auto* score = find_json_key(page_object, "web_vitals_score");
  summary["web_vitals_score"] = score != nullptr ? *score : nlohmann::json();
  return summary;
}

nlohmann::json aggregate_warnings(const std::vector<PageWithOutputs>& pages, const JsonlOptions& options) {
  struct Entry {
    std::uint64_t count = 0;
    std::vector<std::string> affected_urls;
  };
  std::unordered_map<std::string, Entry> table;
  std::uint64_t total = 0;
  for (const auto& page : pages) {
    for (const auto& output : page.outputs) {
      const auto value = read_stored_json(output.output_data);
      if (!value || !value->is_object()) continue;
      const auto list = value->find("warnings");
      if (list == value->end() || !list->is_array()) continue;
      for (const auto& w : *list) {
        if (below(w, options.min_severity)) continue;
        std::string key = "unknown";
        if (w.is_object()) {
          const auto k = w.find("key");
          if (k != w.end() && k->is_string()) key = k->get<std::string>();
        }
        ++total;
        auto& entry = table[key];
        ++entry.count;
        if (std::find(entry.affected_urls.begin(), entry.affected_urls.end(), page.page.url) ==
            entry.affected_urls.end()) {
          entry.affected_urls.push_back(page.page.url);
        }
      }
    }
  }
  // Equal counts are ordered by key so that one session always gives the same line.
  std::vector<std::pair<std::string, Entry>> entries(table.begin(), table.end());
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (a.second.count != b.second.count) return a.second.count > b.second.count;
    return a.first < b.first;
  });
  nlohmann::json aggregated = nlohmann::json::array();
  for (auto& [key, entry] : entries) {
    nlohmann::json item = nlohmann::json::object();
    item["severity"] = std::string(severity_name(issue_severity(key)));
    item["key"] = key;
    item["count"] = entry.count;
    item["affected_urls"] = std::move(entry.affected_urls);
    aggregated.push_back(std::move(item));
  }
  nlohmann::json summary = nlohmann::json::object();
  summary["_record_type"] = "site_summary";
  summary["aggregated_warnings"] = std::move(aggregated);
  summary["total_pages"] = static_cast<std::uint64_t>(pages.size());
  summary["total_warnings"] = total;
  return summary;
}

ReportResult write_jsonl(const std::vector<PageWithOutputs>& pages, const std::string& path,
                         const JsonlOptions& options) {
  return write_lines(pages, path, options, [&](const PageWithOutputs& page) { return build_page_json(page, options); });
}

ReportResult write_jsonl_summary(const std::vector<PageWithOutputs>& pages, const std::string& path,
                                 const JsonlOptions& options) {
  return write_lines(pages, path, options, [&](const PageWithOutputs& page) {
    return build_summary_json(build_page_json(page, options), page);
  });
}

}  // namespace corvane::seo_analyzer::output
