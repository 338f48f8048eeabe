#pragma once
// The report of a snippet-only session: its snippet-preview rows as json or csv; every
// other output type is refused with "Output type <Name> not yet supported for SERP
// analysis results" and no file is created.
#include <string>
#include <vector>

#include "seo_analyzer/output/generators/report_common.hpp"
#include "seo_analyzer/output/output_type.hpp"
#include "seo_analyzer/storage/vectors.hpp"

namespace corvane::seo_analyzer::output {

ReportResult write_snippet_report(const std::vector<storage::SerpAnalysisResult>& rows, OutputType type,
                                  const std::string& path);

}  // namespace corvane::seo_analyzer::output
