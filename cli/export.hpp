#pragma once
// The output step shared by `crawl` and `export`, and the `export` command body.
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "cli/cli.hpp"
#include "seo_analyzer/output/output_type.hpp"

namespace corvane::cli {

// The request of one report.
struct OutputRequest {
  std::optional<std::string> output_file;  // absent: "."
  std::optional<std::string> session_id;   // absent: the newest session
  std::optional<std::string> min_severity;  // the word as typed
  std::string db_path = "crawl.db";
  std::string missing_type_message;  // the error when output_type is absent
  std::optional<seo_analyzer::output::OutputType> output_type;
  bool include_ngrams = false;
  bool aggregate_warnings = false;
};

// Checks the request, logs "log.generating_output", runs the report dispatch and logs
// the outcome ("log.output_generated" or "log.output_generation_error"). An unknown
// severity word is warned about on standard error and ignored (exact words only).
tl::expected<void, std::string> run_generate_output(const OutputRequest& request);
// The words --min-severity takes in the report step: low, medium, high, critical, exactly.
bool is_report_severity_word(std::string_view word);

// `export`: 2 without --output-type (the database is not opened), 0 when the report is
// written; every other failure is an error for the top level to print.
tl::expected<int, std::string> run_export_command(const ExportArgs& args);

}  // namespace corvane::cli
