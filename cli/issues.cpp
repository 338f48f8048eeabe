/*
 * Resolves one stored session, collects the issues in it that pass the filter and renders them as
 * a summary or a list, each as text or pretty JSON. build_issues_output only builds text and an
 * exit code; run_issues_command passes them on for printing. Database errors and a given id that
 * is not stored travel back as error text, while a missing session or an unknown severity word is
 * reported on standard error and ends with code 2.
 */
#include "cli/issues.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "platform/json_writer.hpp"
#include "seo_analyzer/issue.hpp"
#include "seo_analyzer/issues/site_checks.hpp"
#include "seo_analyzer/issues/summary.hpp"
#include "seo_analyzer/storage/sessions.hpp"

namespace corvane::cli {

namespace sa = corvane::seo_analyzer;
namespace storage = corvane::seo_analyzer::storage;

std::optional<std::string> latest_session_id(const storage::CrawlDatabase& db) {
  auto sessions = storage::list_crawl_sessions(db);
  if (!sessions || sessions->empty()) return std::nullopt;
  // The stable sort keeps the listed order among equal start times, so back() is the last listed
  // of them.
  std::stable_sort(sessions->begin(), sessions->end(),
                   [](const auto& a, const auto& b) { return a.start_time < b.start_time; });
  return sessions->back().crawl_session_id;
}

tl::expected<CommandOutput, std::string> build_issues_output(const IssuesArgs& args) {
  auto db = storage::open_existing_crawl_database(args.db_path);
  if (!db) return tl::make_unexpected(db.error().display());

  std::optional<std::string> session = args.session_id;
  if (session) {
    // An id that names nothing is a mistake to report, not a session without issues.
    auto stored = storage::session_is_stored(*db, *session);
    if (!stored) return tl::make_unexpected(stored.error().display());
    if (!*stored) return tl::make_unexpected(fmt::format("No crawl session '{}' in {}", *session, args.db_path));
  } else {
    session = latest_session_id(*db);
  }
  // Only the default lookup can leave this empty, since a given id was confirmed above.
  if (!session) {
    std::fprintf(stderr, "No crawl sessions found in %s\n", args.db_path.c_str());
    return CommandOutput{{}, 2};
  }

  sa::issues::IssueFilter filter;
  if (args.min_severity) {
    auto severity = sa::parse_severity(*args.min_severity);
    if (!severity) {
      std::fprintf(stderr, "%s\n", unknown_severity_message(*args.min_severity).c_str());
      return CommandOutput{{}, 2};
    }
    filter.min_severity = *severity;
  }
  filter.key = args.key;
  filter.category = args.category;
  filter.url_prefix = args.url_prefix;

  // The filter applies while collecting, so the summary's total and counts below cover only the
  // issues that passed it, not the whole session.
  auto lines = sa::issues::collect_packed_session_issues(*db, *session, filter);
  if (!lines) return tl::make_unexpected(lines.error().display());

  // The summary flag is tested first, so with both flags set the summary is what gets written as
  // JSON.
  if (args.summary) {
    const sa::IssueSummary summary = sa::issues::summarize_packed_issues(*lines);
    if (args.json) {
      platform::JsonWriter w(platform::JsonLayout::pretty);
      sa::write_json(w, summary);
      return CommandOutput{w.take(), 0};
    }
    std::string text = fmt::format("{} issues in session {}", summary.total, *session);
    for (const auto& entry : summary.by_key) {
      text += "\n  ";
      text += issue_row(sa::severity_name(entry.severity), entry.key, std::to_string(entry.count));
    }
    return CommandOutput{std::move(text), 0};
  }
  // No matching issue gives an empty array here, but empty text in the plain form below; both exit
  // with 0.
  if (args.json) {
    platform::JsonWriter w(platform::JsonLayout::pretty);
    w.begin_array();
    for (std::size_t i = 0; i < lines->size(); ++i) sa::issues::write_json(w, *lines, i);
    w.end_array();
    return CommandOutput{w.take(), 0};
  }
  std::string text;
  for (std::size_t i = 0; i < lines->size(); ++i) {
    if (!text.empty()) text += '\n';
    text += issue_row(sa::severity_name(lines->severity(i)), lines->key(i), lines->url(i));
  }
  return CommandOutput{std::move(text), 0};
}

tl::expected<int, std::string> run_issues_command(const IssuesArgs& args) {
  auto output = build_issues_output(args);
  if (!output) return tl::make_unexpected(output.error());
  return print_command_output(*output);
}

}  // namespace corvane::cli
