#include "seo_analyzer/output/generators/snippet_report.hpp"

#include <fmt/format.h>

#include "seo_analyzer/serp_analyzer.hpp"

namespace corvane::seo_analyzer::output {

ReportResult write_snippet_report(const std::vector<storage::SerpAnalysisResult>& rows, OutputType type,
                                  const std::string& path) {
  // Refused before anything touches the file system: no file for an unsupported type.
  if (type == OutputType::json) return write_whole_file(path, serp_report_json(rows));
  if (type == OutputType::csv) return write_whole_file(path, serp_report_csv(rows));
  return report_failure(
      fmt::format("Output type {} not yet supported for SERP analysis results", output_type_display_name(type)));
}

}  // namespace corvane::seo_analyzer::output
