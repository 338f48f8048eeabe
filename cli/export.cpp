/*
 * Turns a report request into one call of the report generators, and runs the `export` command on
 * top of that. run_export_command copies its arguments into an OutputRequest and passes it to
 * run_generate_output, which settles the severity filter, picks the session or the whole-database
 * call, and logs the start and the outcome. Errors travel back as display text.
 */
#include "cli/export.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "cli/setup.hpp"
#include "seo_analyzer/log.hpp"
#include "seo_analyzer/output/generators/dispatch.hpp"
#include "seo_analyzer/output/generators/html_reports.hpp"

namespace corvane::cli {

namespace {

namespace output = seo_analyzer::output;

// The output step compares the words exactly, unlike the lenient parse of other options.
std::optional<seo_analyzer::Severity> exact_severity(const std::string& word) {
  using seo_analyzer::Severity;
  if (word == "low") return Severity::low;
  if (word == "medium") return Severity::medium;
  if (word == "high") return Severity::high;
  if (word == "critical") return Severity::critical;
  return std::nullopt;
}

}  // namespace

// Uses the same comparison as run_generate_output, so a word accepted here never causes the
// warning there.
bool is_report_severity_word(std::string_view word) { return exact_severity(std::string(word)).has_value(); }

tl::expected<void, std::string> run_generate_output(const OutputRequest& request) {
  if (!request.output_type) {
    seo_analyzer::log_error_with("log.crawl_error", {{"error", request.missing_type_message}});
    return tl::make_unexpected(request.missing_type_message);
  }
  const output::OutputType type = *request.output_type;
  const std::string path = request.output_file.value_or(".");

  // Stays empty both when no word was given and when the word is unknown, so "HIGH" gives a
  // warning and then a report without this filter, not a failure.
  std::optional<seo_analyzer::Severity> min_severity;
  if (request.min_severity) {
    min_severity = exact_severity(*request.min_severity);
    if (!min_severity) {
      std::fputs(fmt::format("[WARN] Unknown severity level '{}'. Valid values: low, medium, high, critical. "
                             "Ignoring --min-severity.\n",
                             *request.min_severity)
                     .c_str(),
                 stderr);
    }
  }

  seo_analyzer::log_info_with("log.generating_output",
                              {{"type", std::string(output::output_type_display_name(type))}, {"path", path}});
  // Filled by position: the first two values are both bool, so swapping them would still compile.
  const output::JsonlOptions options{request.include_ngrams, request.aggregate_warnings, min_severity};
  const auto result = request.session_id
                          ? output::generate_session_output(request.db_path, *request.session_id, type, path, options)
                          : output::generate_output(request.db_path, type, path, options);
  if (!result) {
    seo_analyzer::log_error_with("log.output_generation_error", {{"error", result.error().display()}});
    return tl::make_unexpected(result.error().display());
  }
  seo_analyzer::log_info_with("log.output_generated", {{"path", path}});
  return {};
}

tl::expected<int, std::string> run_export_command(const ExportArgs& args) {
  init_i18n_with_fallback("en");
  // Checked ahead of run_generate_output so that a missing type ends as the result 2 and not as an
  // error text.
  if (!args.output_type) {
    std::fputs("`pelto export` requires --output-type (json, jsonl, csv, html-folder, ...).\n", stderr);
    return 2;
  }
  // The template directory is not part of OutputRequest, so it has to be set before the report is
  // generated.
  if (auto set = output::set_html_templates_dir(args.html_templates_dir); !set) {
    return tl::make_unexpected(set.error().display());
  }
  OutputRequest request;
  request.output_file = args.output_file;
  request.session_id = args.session_id;
  request.min_severity = args.min_severity;
  request.db_path = args.db_path;
  request.missing_type_message = "--output-type is required";
  request.output_type = args.output_type;
  request.include_ngrams = args.include_ngrams;
  request.aggregate_warnings = args.aggregate_warnings;
  // run_generate_output has already logged this failure; the text is passed on for the top level
  // to print.
  if (auto done = run_generate_output(request); !done) return tl::make_unexpected(done.error());
  return 0;
}

}  // namespace corvane::cli
