#pragma once
// The eleven report types, by the names the command line and the tools use.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::seo_analyzer::output {

enum class OutputType : std::uint8_t {
  json,
  jsonl,
  jsonl_summary,
  xml,
  csv,
  csv_flat,
  html_folder,
  json_files,
  sitemap,
  topic_cluster,
  broken_links,
};

// Every type in declaration order (the order of the command line's help).
inline constexpr std::array<OutputType, 11> kAllOutputTypes = {
    OutputType::json,        OutputType::jsonl,      OutputType::jsonl_summary, OutputType::xml,
    OutputType::csv,         OutputType::csv_flat,   OutputType::html_folder,   OutputType::json_files,
    OutputType::sitemap,     OutputType::topic_cluster, OutputType::broken_links};

// "json", "jsonl-summary", "html-folder", ...
std::string_view output_type_name(OutputType type);

// The variant name shown in messages: "Json", "JsonlSummary", "HtmlFolder", ...
std::string_view output_type_display_name(OutputType type);

// Exact, case-sensitive match of a name; none for anything else.
std::optional<OutputType> parse_output_type(std::string_view name);

}  // namespace corvane::seo_analyzer::output
