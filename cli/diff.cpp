/*
 * Compares two stored crawl sessions and prints which issues are new, fixed or still present. The
 * command confirms that both sessions exist, has the storage layer compute the report, and passes
 * it to build_diff_output for the text or JSON form and the exit code. Only new issues can trigger
 * --fail-on; fixed and persisting ones never affect it.
 */
#include "cli/diff.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "platform/json_writer.hpp"
#include "seo_analyzer/storage/sessions.hpp"

namespace corvane::cli {

namespace sa = corvane::seo_analyzer;
namespace storage = corvane::seo_analyzer::storage;

// Gives no value when there are no new issues, which callers must tell apart from the lowest
// severity.
std::optional<sa::Severity> highest_issue_severity(const storage::DiffReport& report) {
  std::optional<sa::Severity> highest;
  for (const auto& line : report.new_issues) {
    if (!highest || line.severity > *highest) highest = line.severity;
  }
  return highest;
}

// Both issue arrays are written even when empty, so readers of the JSON can rely on the keys.
// Persisting issues appear only as a number.
std::string serialize_diff_report(const storage::DiffReport& report, bool pretty) {
  platform::JsonWriter w(pretty ? platform::JsonLayout::pretty : platform::JsonLayout::compact);
  w.begin_object();
  w.key("schema").string(report.schema);
  w.key("base_session").string(report.base_session);
  w.key("compare_session").string(report.compare_session);
  w.key("new_issues").begin_array();
  for (const auto& line : report.new_issues) sa::write_json(w, line);
  w.end_array();
  w.key("fixed_issues").begin_array();
  for (const auto& line : report.fixed_issues) sa::write_json(w, line);
  w.end_array();
  w.key("persisting").u64(report.persisting);
  w.end_object();
  return w.take();
}

tl::expected<CommandOutput, std::string> build_diff_output(const DiffArgs& args, const storage::DiffReport& report) {
  int code = 0;
  if (args.fail_on) {
    auto threshold = sa::parse_severity(*args.fail_on);
    if (!threshold) {
      std::fprintf(stderr, "%s\n", unknown_severity_message(*args.fail_on).c_str());
      return CommandOutput{{}, 2};
    }
    const auto highest = highest_issue_severity(report);
    // Without new issues there is no highest severity and the code stays 0. With new issues of
    // medium and high and a threshold of high, the highest equals the threshold and the code is 4.
    if (highest && *highest >= *threshold) code = 4;
  }
  if (args.json) return CommandOutput{serialize_diff_report(report, true), code};

  std::string text = fmt::format("{} new, {} fixed, {} still present ({} -> {})\n", report.new_issues.size(),
                                 report.fixed_issues.size(), report.persisting, report.base_session,
                                 report.compare_session);
  auto section = [&](const char* heading, const std::vector<sa::IssueLine>& lines) {
    // An empty group is left out together with its heading and blank line.
    if (lines.empty()) return;
    text += '\n';
    text += heading;
    text += '\n';
    for (const auto& line : lines) {
      text += "  ";
      // The last column is the URL, since a diff spans many pages; the check command puts the
      // message there.
      text += issue_row(sa::severity_name(line.severity), line.key, line.url);
      text += '\n';
    }
  };
  section("New:", report.new_issues);
  section("Fixed:", report.fixed_issues);
  // Removes the newline that ends the summary or the last row, because printing adds one.
  return CommandOutput{trim_end(std::move(text)), code};
}

tl::expected<int, std::string> run_diff_command(const DiffArgs& args) {
  auto db = storage::open_existing_crawl_database(args.db_path);
  if (!db) return tl::make_unexpected(db.error().display());
  // The base is looked up first, so when both ids are unknown only the base is named.
  for (const std::string* id : {&args.base, &args.compare}) {
    auto row = storage::load_crawl_session(*db, *id);
    if (!row) return tl::make_unexpected(row.error().display());
    // A failed lookup is an error, while a lookup that finds no row means a mistyped id and ends
    // with exit code 2.
    if (!*row) {
      std::fprintf(stderr, "No crawl session '%s' in %s\n", id->c_str(), args.db_path.c_str());
      return 2;
    }
  }
  auto report = storage::diff_sessions(*db, args.base, args.compare);
  if (!report) return tl::make_unexpected(report.error().display());
  // The ids as given on the command line go into the report before rendering, as both output forms
  // print them.
  report->base_session = args.base;
  report->compare_session = args.compare;
  auto output = build_diff_output(args, *report);
  if (!output) return tl::make_unexpected(output.error());
  return print_command_output(*output);
}

}  // namespace corvane::cli
