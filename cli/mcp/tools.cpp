/*
 * Answers the assistant's tool calls with one JSON text each. The reading tools share a path: open
 * the database, resolve the session where one may be omitted, load the rows or the cached issue
 * lines, then write the reply, and the first step that fails ends the call with an error result.
 * The page check instead runs a one-page crawl, as a runtime task when there is a runtime, and
 * reads back the session it stored. Issue lines for the report, query and summary come from one
 * per-session cache, whereas the page check collects its new session's lines directly.
 */
#include "cli/mcp/tools.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "cli/diff.hpp"
#include "cli/docs/tool.hpp"
#include "crawl_logic/phases.hpp"
#include "platform/json.hpp"
#include "platform/json_writer.hpp"
#include "platform/runtime/runtime.hpp"
#include "seo_analyzer/issues/issue_cache.hpp"
#include "seo_analyzer/issues/site_checks.hpp"
#include "seo_analyzer/issues/summary.hpp"
#include "seo_analyzer/storage/compare.hpp"
#include "seo_analyzer/storage/pages.hpp"
#include "seo_analyzer/storage/sessions.hpp"

namespace corvane::cli::mcp {

namespace sa = corvane::seo_analyzer;
namespace storage = corvane::seo_analyzer::storage;
using nlohmann::json;

namespace {

// Name of the analyzer row whose output holds the whole page analysis; page_analysis looks for
// exactly this text.
constexpr std::string_view kCompleteAnalysis = "complete_analysis";

// A missing member and one that is no string both give nullopt, so the report shows null. An empty
// string is kept as a value.
std::optional<std::string> text_member(const json& analysis, const char* name) {
  auto it = analysis.find(name);
  if (it == analysis.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Accepts whole numbers from zero up. For example 12 gives 12, while -1, 12.0 and "12" all give
// nullopt.
std::optional<std::uint64_t> count_member(const json& analysis, const char* name) {
  auto it = analysis.find(name);
  if (it == analysis.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A non-negative number can still be held as a signed integer, for instance when a json value
  // was built from an int, so the sign is checked before the cast to unsigned.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// An empty array gives 0 and a missing one gives nullopt, which keeps "none found" apart from "not
// known" in the report.
std::optional<std::uint64_t> array_length(const json& analysis, const char* name) {
  auto it = analysis.find(name);
  if (it == analysis.end() || !it->is_array()) return std::nullopt;
  return it->size();
}

void optional_u64(platform::JsonWriter& w, const std::optional<std::uint64_t>& v) {
  if (v) {
    w.u64(*v);
  } else {
    w.null();
  }
}

// A session without an end time (finished_at null: killed, or still running) shows the
// pages it holds, not the 0 stored until its end.
json crawl_list_row(const storage::CrawlSessionRow& s, std::int64_t total_pages) {
  return json{{"finished_at", s.end_time ? json(*s.end_time) : json(nullptr)},
              {"session_id", s.crawl_session_id},
              {"start_url", s.start_url},
              {"started_at", s.start_time},
              {"total_pages", total_pages}};
}

// Converts the half-open range from begin to end. The caller must keep end within lines.size(), as
// the index is not checked here; equal bounds give an empty array, not null.
json issue_lines_value(const std::vector<sa::IssueLine>& lines, std::size_t begin, std::size_t end) {
  json out = json::array();
  for (std::size_t i = begin; i < end; ++i) out.push_back(sa::to_json_value(lines[i]));
  return out;
}

// The analysis of a stored page, null when there is none or it does not parse.
json page_analysis(const storage::CrawlDatabase& db, const storage::StoredPage& page) {
  // A page without an id has no key to look its outputs up by. Here and below a failure becomes
  // null, so the report is still written with its stored fields and issues.
  if (!page.id) return nullptr;
  auto outputs = storage::load_analyzer_outputs(db, *page.id);
  if (!outputs) return nullptr;
  for (const auto& row : *outputs) {
    // The first row with the right name decides: if its text does not parse, the answer is null
    // and later rows are not tried.
    if (row.analyzer_name != kCompleteAnalysis) continue;
    auto parsed = platform::parse_json(row.output_data);
    return parsed ? std::move(*parsed) : json(nullptr);
  }
  return nullptr;
}

}  // namespace

// Each member is read on its own, so one of the wrong type does not cost the others. A value that
// is no object, such as the null from page_analysis, returns at once and leaves the report as it
// was.
void fill_page_analysis(PageReport& report, const json& analysis) {
  if (!analysis.is_object()) return;
  report.title = text_member(analysis, "title");
  report.meta_description = text_member(analysis, "description");
  report.og_title = text_member(analysis, "og_title");
  report.og_description = text_member(analysis, "og_description");
  report.word_count = count_member(analysis, "total_word_count");
  report.internal_link_count = array_length(analysis, "internal_links");
  report.external_link_count = array_length(analysis, "external_links");
  report.image_count = array_length(analysis, "images");
  report.script_count = array_length(analysis, "scripts");
  report.stylesheet_count = array_length(analysis, "stylesheets");
  // Headings are copied as they stand, whatever their JSON type, because the reply passes them
  // through unchanged.
  if (auto it = analysis.find("headings"); it != analysis.end() && !it->is_null()) report.headings = *it;
  report.ttfb_millis = count_member(analysis, "ttfb_millis");
  if (auto it = analysis.find("web_vitals_score"); it != analysis.end() && it->is_number()) {
    report.web_vitals_score = it->get<double>();
  }
}

// Written through JsonWriter because a plain nlohmann object would sort its members by name, and
// this reply keeps the declared order. Absent values are written as null, so the set of keys is
// the same for every page.
std::string page_report_text(const PageReport& r) {
  platform::JsonWriter w(platform::JsonLayout::pretty);
  w.begin_object();
  w.key("session_id").string(r.session_id);
  w.key("url").string(r.url);
  w.key("status_code").i64(r.status_code);
  w.key("redirected_to").optional_string(r.redirected_to);
  w.key("crawled_at").string(r.crawled_at);
  w.key("segment").optional_string(r.segment);
  w.key("title").optional_string(r.title);
  w.key("meta_description").optional_string(r.meta_description);
  w.key("og_title").optional_string(r.og_title);
  w.key("og_description").optional_string(r.og_description);
  optional_u64(w.key("word_count"), r.word_count);
  optional_u64(w.key("internal_link_count"), r.internal_link_count);
  optional_u64(w.key("external_link_count"), r.external_link_count);
  optional_u64(w.key("image_count"), r.image_count);
  optional_u64(w.key("script_count"), r.script_count);
  optional_u64(w.key("stylesheet_count"), r.stylesheet_count);
  w.key("headings").value(r.headings);
  optional_u64(w.key("ttfb_millis"), r.ttfb_millis);
  w.key("web_vitals_score");
  if (r.web_vitals_score) {
    w.f64(*r.web_vitals_score);
  } else {
    w.null();
  }
  // The count is taken from the same vector that is written next, so the two cannot disagree.
  w.key("issue_count").u64(r.issues.size());
  w.key("issues").begin_array();
  for (const auto& line : r.issues) sa::write_json(w, line);
  w.end_array();
  w.end_object();
  return w.take();
}

std::string list_crawls_tool(const LocalMcpServer& server) {
  auto db = open_tool_database(server);
  if (!db) return tool_error_result("database_error", db.error());
  auto sessions = storage::list_crawl_sessions(*db);
  if (!sessions) return tool_error_result("database_error", sessions.error().display());
  // Oldest crawl first; sessions with the same start time keep the order in which storage listed
  // them.
  std::stable_sort(sessions->begin(), sessions->end(),
                   [](const auto& a, const auto& b) { return a.start_time < b.start_time; });
  json rows = json::array();
  for (const auto& s : *sessions) {
    // Skipped before the page total is read, so single-page checks cost no query and are not part
    // of count.
    if (sa::is_single_page_session(s.crawl_config)) continue;
    auto total = storage::session_page_total(*db, s);
    if (!total) return tool_error_result("database_error", total.error().display());
    rows.push_back(crawl_list_row(s, *total));
  }
  // The size must be read before the return statement moves rows away.
  const std::size_t count = rows.size();
  return tool_json_result(json{{"count", count}, {"crawls", std::move(rows)}});
}

std::string page_report_tool(const LocalMcpServer& server, const PageReportParams& params) {
  auto db = open_tool_database(server);
  if (!db) return tool_error_result("database_error", db.error());
  auto session = resolve_session(server, *db, params.session_id);
  if (!session) return tool_error_result("unknown_session", session.error());
  auto page = storage::load_page_by_url(*db, params.url, *session);
  if (!page) return tool_error_result("database_error", page.error().display());
  // The outer result tells a failed read, the inner optional a URL that is not in this session;
  // they get different error codes.
  if (!*page) {
    return tool_error_result(
        "unknown_page",
        fmt::format("'{}' was not crawled in session {}. URLs must match exactly, including the scheme and any "
                    "trailing slash.",
                    params.url, *session));
  }
  const storage::StoredPage& stored = **page;
  auto lines = sa::issues::cached_session_issues(server.db_path, *db, *session);
  if (!lines) return tool_error_result("query_failed", lines.error().display());

  PageReport report;
  report.session_id = *session;
  report.url = stored.url;
  report.status_code = stored.status_code;
  report.redirected_to = stored.redirected_to;
  report.crawled_at = stored.crawl_timestamp;
  report.segment = stored.segment_name;
  fill_page_analysis(report, page_analysis(*db, stored));
  const sa::issues::PackedIssueLines& all = **lines;
  // The URL is looked up once and the lines are then compared by its number instead of by text.
  // kNone means that no line can match, so the issue list stays empty and the scan is skipped.
  if (const std::uint32_t url = all.find_url(stored.url); url != sa::issues::PackedIssueLines::kNone) {
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all.url_id_of(i) == url) report.issues.push_back(all.line(i));
    }
  }
  return page_report_text(report);
}

std::string query_issues_tool(const LocalMcpServer& server, const QueryIssuesParams& params) {
  auto db = open_tool_database(server);
  if (!db) return tool_error_result("database_error", db.error());
  auto session = resolve_session(server, *db, params.session_id);
  if (!session) return tool_error_result("unknown_session", session.error());
  sa::issues::IssueFilter filter;
  // An unknown word must be refused here: parse_severity leaves min_severity empty for it, which
  // is the same state as no severity filter at all.
  if (params.min_severity) {
    filter.min_severity = sa::parse_severity(*params.min_severity);
    if (!filter.min_severity) {
      return tool_error_result(
          "invalid_argument",
          fmt::format("Unknown severity '{}'. Use low, medium, high, or critical.", *params.min_severity));
    }
  }
  filter.key = params.key;
  filter.category = params.category;
  filter.url_prefix = params.url_prefix;
  // Assistants page through one session's issues call after call: the session is read
  // once, each filter applied once, and a page costs its own lines.
  auto all = sa::issues::cached_session_issues(server.db_path, *db, *session);
  if (!all) return tool_error_result("query_failed", all.error().display());
  const auto view = sa::issues::cached_filter_view(*all, filter);
  // The view holds positions into the session's packed lines, not the lines themselves. Both view
  // and all must stay alive while the page is built from them.
  const auto& positions = *view;

  const std::uint64_t total = positions.size();
  // An offset past the end is pulled back to total, which yields an empty page instead of an
  // error. The reply's offset shows this adjusted value, not the one asked for.
  const std::uint64_t start = std::min(params.offset.value_or(0), total);
  // A missing limit means the full page size, 0 becomes 1 and 500 becomes 100. The lower bound of
  // 1 lets a caller that follows next_offset make progress.
  const std::uint64_t page_size = std::clamp<std::uint64_t>(params.limit.value_or(kIssuePageMax), 1, kIssuePageMax);
  const std::uint64_t end = std::min(start + page_size, total);  // start <= total, page_size <= 100: no overflow
  // Null marks the last page. With total 250 and page size 100, offset 100 gives next_offset 200;
  // offset 200 returns 50 lines and null. A page that ends exactly at total also gives null.
  const json next_offset = start + page_size < total ? json(end) : json(nullptr);
  json page_lines = json::array();
  for (std::uint64_t i = start; i < end; ++i) page_lines.push_back(sa::to_json_value((*all)->line(positions[i])));
  return tool_json_result(json{{"issues", std::move(page_lines)},
                               {"next_offset", next_offset},
                               {"offset", start},
                               {"returned", end - start},
                               {"schema", sa::kIssueSchema},
                               {"session_id", *session},
                               {"total", total}});
}

std::string issues_summary_tool(const LocalMcpServer& server, const SessionParams& params) {
  auto db = open_tool_database(server);
  if (!db) return tool_error_result("database_error", db.error());
  auto session = resolve_session(server, *db, params.session_id);
  if (!session) return tool_error_result("unknown_session", session.error());
  auto lines = sa::issues::cached_session_issues(server.db_path, *db, *session);
  if (!lines) return tool_error_result("query_failed", lines.error().display());
  // The summary covers all lines of the session, since this tool takes no filter.
  return tool_json_result(
      json{{"session_id", *session}, {"summary", sa::to_json_value(sa::issues::summarize_packed_issues(**lines))}});
}

std::string compare_crawls_tool(const LocalMcpServer& server, const CompareCrawlsParams& params) {
  auto db = open_tool_database(server);
  if (!db) return tool_error_result("database_error", db.error());
  // Both ids are looked up before the comparison, base first, so a mistyped id is answered with
  // unknown_session and a hint instead of a diff failure.
  for (const std::string* id : {&params.base_session, &params.compare_session}) {
    auto row = storage::load_crawl_session(*db, *id);
    if (!row) return tool_error_result("database_error", row.error().display());
    if (!*row) {
      return tool_error_result("unknown_session",
                               fmt::format("No crawl session '{}' in {}. Call list_crawls to see what is available.",
                                           *id, server.db_label));
    }
  }
  auto report = storage::diff_sessions(*db, params.base_session, params.compare_session);
  if (!report) return tool_error_result("diff_failed", report.error().display());
  return serialize_diff_report(*report, true);
}

tl::expected<std::pair<std::string, std::vector<sa::IssueLine>>, std::string> single_page_check_task(
    const LocalMcpServer& server, sa::CrawlConfig settings) {
  // The settings are a private copy, so forcing one page and no external links does not reach the
  // caller.
  settings.max_pages = 1;
  settings.disable_external_links = true;
  // The path comes from the settings of this crawl, so the database opened afterwards is the one
  // the crawl was told to write to.
  const std::string db_path = settings.db_path.value_or(std::string(sa::kDefaultDbPath));
  auto run = server.run_crawl(settings, std::nullopt);
  // An unfetched page gets the same wording as the check on stored pages below, so the two ways of
  // noticing it read alike.
  if (!run && run.error().kind == crawl_logic::CrawlError::Kind::unfetched) {
    return tl::make_unexpected("could not fetch " + settings.url + "; nothing was audited");
  }
  if (!run) return tl::make_unexpected(run.error().display());
  // The run can succeed and still bring no session id; without this test the dereference below
  // would be undefined.
  if (!*run) return tl::make_unexpected(std::string("no crawl session was recorded"));
  const std::string& session = **run;
  auto db = storage::open_crawl_database(db_path);
  if (!db) return tl::make_unexpected(db.error().display());
  // A page that could not be fetched leaves the session without pages (the site phases'
  // rows are no pages); its issue list must not read as a clean page (the check command
  // says the same).
  auto pages = storage::load_session_pages(*db, session);
  if (!pages) return tl::make_unexpected(pages.error().display());
  if (std::none_of(pages->begin(), pages->end(),
                   [](const storage::StoredPage& page) { return !crawl_logic::is_site_phase_row(page.crawl_config); }))
    return tl::make_unexpected("could not fetch " + settings.url + "; nothing was audited");
  // The empty filter collects the session's issues without narrowing them.
  auto lines = sa::issues::collect_session_issues(*db, session, sa::issues::IssueFilter{});
  if (!lines) return tl::make_unexpected(lines.error().display());
  return std::pair{session, std::move(*lines)};
}

std::string check_page_tool(const LocalMcpServer& server, const CheckPageParams& params) {
  sa::CrawlConfig settings = tool_crawl_config(server, params.url);
  // tool_crawl_config has already applied the overrides, so the caller's spa wish is combined with
  // lightweight again here. Otherwise this assignment would undo the ban on a browser.
  settings.is_spa = params.spa && !server.crawl_overrides.lightweight;

  using CheckResult = decltype(single_page_check_task(server, settings));
  // Two layers of result: the outer one says whether the task ended normally, the inner one
  // whether the check succeeded. The decltype above only names the inner type and runs no crawl.
  platform::TaskResult<CheckResult> joined;
  if (platform::Runtime* runtime = platform::Runtime::current()) {
    // The crawl keeps only copies, so it may outlive an abandoned call.
    joined = runtime->spawn([server, settings] { return single_page_check_task(server, settings); }).join();
  } else {
    joined = single_page_check_task(server, settings);
  }
  if (!joined) return tool_error_result("check_failed", panic_payload_text("the page check", joined.error()));
  if (!*joined) return tool_error_result("check_failed", joined->error());
  // Bound by reference into joined, so the lines are not copied; joined must outlive both names.
  auto& [session, lines] = **joined;
  return platform::to_compact(json{{"issue_count", lines.size()},
                                   {"issues", issue_lines_value(lines, 0, lines.size())},
                                   {"schema", sa::kIssueSchema},
                                   {"session_id", session},
                                   {"url", params.url}});
}

std::string search_docs_local(const LocalMcpServer& server, const SearchDocsParams& params) {
  return docs::search_docs_tool(params, server.docs_source);
}

}  // namespace corvane::cli::mcp
