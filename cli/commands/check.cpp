/*
 * Audits one URL by running a single-page crawl and then reading the stored result back from the
 * crawl database. The option values are checked first, the crawl writes its session, and the
 * issues of that session are loaded, rendered as rows or JSON and printed. A page that was not
 * fetched ends in an error instead of an empty issue list.
 */
#include "cli/commands/check.hpp"

#include <algorithm>
#include <cstdio>

#include "crawl_logic/run_crawl.hpp"
#include "crawl_logic/run_settings.hpp"
#include "platform/json_writer.hpp"
#include "seo_analyzer/issues/site_checks.hpp"
#include "seo_analyzer/storage/db.hpp"
#include "seo_analyzer/storage/pages.hpp"

namespace corvane::cli {

namespace sa = corvane::seo_analyzer;

tl::expected<CommandOutput, std::string> render_check_output(const CheckArgs& args,
                                                             const std::vector<sa::IssueLine>& issues) {
  int code = 0;
  if (args.fail_on) {
    auto threshold = sa::parse_severity(*args.fail_on);
    if (!threshold) {
      std::fprintf(stderr, "%s\n", unknown_severity_message(*args.fail_on).c_str());
      return CommandOutput{{}, 2};
    }
    for (const auto& line : issues) {
      // Equality counts, and one matching line is enough: with a threshold of high, a single high
      // line gives 4.
      if (line.severity >= *threshold) code = 4;
    }
  }
  // JSON is handled before the empty case, so no issues print as an empty array and not as the
  // sentence below.
  if (args.json) {
    platform::JsonWriter w(platform::JsonLayout::pretty);
    w.begin_array();
    for (const auto& line : issues) sa::write_json(w, line);
    w.end_array();
    return CommandOutput{w.take(), code};
  }
  if (issues.empty()) return CommandOutput{"No issues found for " + args.url, code};
  std::string text;
  for (const auto& line : issues) {
    text += issue_row(sa::severity_name(line.severity), line.key, line.message);
    text += '\n';
  }
  return CommandOutput{trim_end(std::move(text)), code};
}

tl::expected<int, std::string> run_check_command(const CheckArgs& args) {
  // A mistyped value ends the command before the page is fetched or a row is written.
  if (!check_severity_word(args.fail_on) || !check_locale(args.locale)) return 2;
  const sa::CrawlConfig settings = crawl_logic::single_page_config(args.url, args.locale, args.db_path, args.spa);
  auto run = crawl_logic::run_crawl(settings);
  // This kind gets the same wording as the check on stored pages further down; other crawl errors
  // keep their own text.
  if (!run && run.error().kind == crawl_logic::CrawlError::Kind::unfetched) {
    return tl::make_unexpected("could not fetch " + args.url + "; nothing was audited");
  }
  if (!run) return tl::make_unexpected(run.error().display());
  // A run can succeed and still carry no session id, and the steps below dereference that id.
  if (!*run) return tl::make_unexpected(std::string("no crawl session was recorded"));

  // Declared outside the block so that the lines outlive the database handle, which is released
  // before anything is rendered or printed.
  std::vector<sa::IssueLine> issues;
  {
    auto db = sa::storage::open_crawl_database(crawl_logic::database_path(settings));
    if (!db) return tl::make_unexpected(db.error().display());
    // A page that could not be fetched leaves its session without pages (the rows of
    // the site-wide phases are not pages); saying "No issues found" then would report a
    // failure as a clean page.
    auto pages = sa::storage::load_session_pages(*db, **run);
    if (!pages) return tl::make_unexpected(pages.error().display());
    // any_of is false for an empty list, so a session with no rows at all is reported as unfetched
    // too.
    const bool fetched_any = std::any_of(pages->begin(), pages->end(), [](const sa::storage::StoredPage& page) {
      return !crawl_logic::is_site_phase_row(page.crawl_config);
    });
    if (!fetched_any) {
      return tl::make_unexpected("could not fetch " + args.url + "; nothing was audited");
    }
    auto lines = sa::issues::collect_session_issues(*db, **run, sa::issues::IssueFilter{});
    if (!lines) return tl::make_unexpected(lines.error().display());
    issues = std::move(*lines);
  }
  auto output = render_check_output(args, issues);
  if (!output) return tl::make_unexpected(output.error());
  return print_command_output(*output);
}

}  // namespace corvane::cli
