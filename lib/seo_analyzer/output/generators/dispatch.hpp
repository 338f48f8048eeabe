#pragma once
// The report dispatch: opens the crawl database, takes the given or the newest
// session, resolves the report path and runs the one writer of the output type. A
// snippet-only session (one with snippet-preview rows) gets the snippet report
// instead. Nothing is logged or printed; failures come back as one error, and what was
// written before a failure stays.
#include <string>
#include <string_view>

#include "seo_analyzer/output/generators/report_common.hpp"
#include "seo_analyzer/output/output_type.hpp"

namespace corvane::seo_analyzer::output {

// "No crawl sessions found in database" when the database holds no session.
ReportResult generate_output(const std::string& db_path, OutputType type, const std::string& output_path,
                             const JsonlOptions& options);

// "No pages found for this session" for a session without snippet rows and pages
// (an unknown id included); "Page missing ID" for a page row without id.
ReportResult generate_session_output(const std::string& db_path, std::string_view session_id, OutputType type,
                                     const std::string& output_path, const JsonlOptions& options);

}  // namespace corvane::seo_analyzer::output
