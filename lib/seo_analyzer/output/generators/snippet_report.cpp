#include "seo_analyzer/output/generators/snippet_report.hpp"

#include <fmt/format.h>

namespace corvane::seo_analyzer::output {

ReportResult write_snippet_report(const std::vector<storage::SerpAnalysisResult>&, OutputType type,
                                  const std::string&) {
  if (type != OutputType::json && type != OutputType::csv) {
    return report_failure(
        fmt::format("Output type {} not yet supported for SERP analysis results", output_type_display_name(type)));
  }
  // The json and csv layouts of the snippet rows come with the snippet-preview mode.
  return report_failure("the snippet-preview report is not available in this build yet");
}

}  // namespace corvane::seo_analyzer::output
