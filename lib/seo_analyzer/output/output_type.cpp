/*
 * Maps each report type to its two spellings, and a command name back to its type. Parsing
 * compares the given name with the texts of the first switch, so the names accepted and the names
 * printed come from one place.
 */
#include "seo_analyzer/output/output_type.hpp"

namespace corvane::seo_analyzer::output {

std::string_view output_type_name(OutputType type) {
  switch (type) {
    case OutputType::json: return "json";
    case OutputType::jsonl: return "jsonl";
    case OutputType::jsonl_summary: return "jsonl-summary";
    case OutputType::xml: return "xml";
    case OutputType::csv: return "csv";
    case OutputType::csv_flat: return "csv-flat";
    case OutputType::html_folder: return "html-folder";
    case OutputType::json_files: return "json-files";
    case OutputType::sitemap: return "sitemap";
    case OutputType::topic_cluster: return "topic-cluster";
    case OutputType::broken_links: return "broken-links";
  }
  // Reached only by a value that is no enumerator. The switch has no default, so compilers can
  // warn when a new type lacks a case.
  return "json";
}

std::string_view output_type_display_name(OutputType type) {
  switch (type) {
    case OutputType::json: return "Json";
    case OutputType::jsonl: return "Jsonl";
    case OutputType::jsonl_summary: return "JsonlSummary";
    case OutputType::xml: return "Xml";
    case OutputType::csv: return "Csv";
    case OutputType::csv_flat: return "CsvFlat";
    case OutputType::html_folder: return "HtmlFolder";
    case OutputType::json_files: return "JsonFiles";
    case OutputType::sitemap: return "Sitemap";
    case OutputType::topic_cluster: return "TopicCluster";
    case OutputType::broken_links: return "BrokenLinks";
  }
  return "Json";
}

std::optional<OutputType> parse_output_type(std::string_view name) {
  // A type left out of kAllOutputTypes could not be parsed, even with a name above.
  for (OutputType type : kAllOutputTypes) {
    if (output_type_name(type) == name) return type;
  }
  return std::nullopt;
}

}  // namespace corvane::seo_analyzer::output
