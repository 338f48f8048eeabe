/*
 * Opens a crawl database, picks the session to report on and hands its pages to the writer for the
 * requested type. The entry point without a session id takes the first listed session and then
 * calls the one with an id, which does the real work. There, stored SERP analysis takes precedence
 * over pages, and a session with neither ends in an error. Failures travel back as return values,
 * with database errors converted to report errors on the way.
 */
#include "seo_analyzer/output/generators/dispatch.hpp"

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "platform/sqlite.hpp"
#include "platform/url.hpp"
#include "seo_analyzer/crawl_config.hpp"
#include "seo_analyzer/output/generators/csv.hpp"
#include "seo_analyzer/output/generators/html_reports.hpp"
#include "seo_analyzer/output/generators/json.hpp"
#include "seo_analyzer/output/generators/jsonl.hpp"
#include "seo_analyzer/output/generators/snippet_report.hpp"
#include "seo_analyzer/output/generators/staged_report.hpp"
#include "seo_analyzer/output/generators/visualizations/force_directed.hpp"
#include "seo_analyzer/output/generators/xml.hpp"
#include "seo_analyzer/output/report_path.hpp"
#include "seo_analyzer/storage/sessions.hpp"
#include "seo_analyzer/storage/vectors.hpp"

namespace corvane::seo_analyzer::output {

namespace {

using storage::CrawlDatabase;

// Returns the unexpected wrapper, so callers with different result types can return it directly.
tl::unexpected<ReportError> db_error(const storage::DbError& e) { return report_failure(e.display()); }

tl::expected<CrawlDatabase, ReportError> open_database(const std::string& db_path) {
  auto db = storage::open_existing_crawl_database(std::filesystem::path(db_path));
  if (!db) return db_error(db.error());
  // A report reads each page once: mapping the file would only add every page read to
  // the process's resident memory (up to the gigabyte the crawl maps) for no reuse.
  auto unmapped = db->with_connection([](platform::SqliteConnection& conn) { return conn.execute("PRAGMA mmap_size=0"); });
  if (!unmapped) return report_failure(unmapped.error().message);
  return std::move(*db);
}

// Only a JSON true turns a flag on: a missing key, the number 1, the string "true" or a config
// that is not an object all count as off.
bool flag_set(const nlohmann::json& config, const char* name) {
  if (!config.is_object()) return false;
  const auto it = config.find(name);
  return it != config.end() && it->is_boolean() && it->get<bool>();
}

// The start URL's host without port, as the URL parser writes it.
std::optional<std::string> site_host_of(const storage::CrawlSessionRow& session) {
  const auto url = platform::Url::parse(session.start_url);
  if (!url) return std::nullopt;
  const auto host = url->host();
  // An absent and an empty host are treated alike, so callers get either a usable name or nothing.
  if (!host || host->empty()) return std::nullopt;
  return std::string(*host);
}

// Writes the optional graph data first and the HTML pages last. Without a session row there are no
// flags to read, so the graphs are skipped and the report is written with no site host.
ReportResult write_html_folder(const PageSource& pages, const std::string& path,
                               const std::optional<storage::CrawlSessionRow>& session) {
  std::optional<std::string> site_host;
  if (session) {
    const nlohmann::json config = parse_crawl_config_json(session->crawl_config);
    const bool force = flag_set(config, "enable_force_directed_graph");
    const bool tree = flag_set(config, "enable_tree_graph");
    const bool words = flag_set(config, "enable_word_cloud");
    // The folder is made only if at least one graph is wanted, so a plain report has no empty one.
    if (force || tree || words) {
      const auto folder = std::filesystem::path(path) / "visualizations";
      if (auto made = create_folder(folder.string()); !made) return made;
      using Writer = tl::expected<std::string, ReportError> (*)(const PageSource&);
      // The writers share one signature, so a new graph needs just a flag and a row here. Each
      // makes its own pass over the pages, and only if wanted.
      const struct {
        bool wanted;
        Writer writer;
        const char* file;
      } files[] = {{force, write_force_directed_graph, "force_directed.json"},
                   {tree, write_tree_graph, "tree_graph.json"},
                   {words, write_word_cloud, "word_cloud.json"}};
      for (const auto& f : files) {
        if (!f.wanted) continue;
        auto text = f.writer(pages);
        if (!text) return tl::make_unexpected(text.error());
        // The first failure stops the whole report; files written before it stay under the path
        // given, which is the staged one when called through write_staged.
        if (auto w = write_whole_file((folder / f.file).string(), *text); !w) return w;
      }
    }
    site_host = site_host_of(*session);
  }
  return write_html_report(pages, path, site_host, html_templates_dir());
}

// Takes the builder's result with its error still inside, so a failed build is passed on before
// anything is written to the path.
ReportResult write_text_report(const tl::expected<std::string, ReportError>& text, const std::string& path) {
  if (!text) return tl::make_unexpected(text.error());
  return write_whole_file(path, *text);
}

// One report of the session at `path`.
ReportResult write_report(const CrawlDatabase& db, const PageSource& pages, std::string_view session_id,
                          OutputType type, const std::string& path,
                          const std::optional<storage::CrawlSessionRow>& session, const JsonlOptions& options) {
  // Without a default label, compilers can warn when a new output type has no case. Most writers
  // work from the page source, but the sitemap and topic clusters query the database themselves.
  switch (type) {
    case OutputType::json: return write_json_report(pages, path);
    case OutputType::jsonl: return write_jsonl(pages, path, options);
    case OutputType::jsonl_summary: return write_jsonl_summary(pages, path, options);
    case OutputType::xml: return write_xml_report(pages, path);
    case OutputType::csv: return write_csv_pages(pages, path, false);
    case OutputType::csv_flat: return write_csv_pages(pages, path, true);
    case OutputType::html_folder: return write_html_folder(pages, path, session);
    case OutputType::json_files: return write_json_files(pages, path);
    case OutputType::sitemap: return write_sitemap_graph_file(db, session_id, path);
    case OutputType::topic_cluster: return write_text_report(write_topic_clusters(db), path);
    case OutputType::broken_links: return write_broken_links_csv(pages, path);
  }
  // Reached only by a value outside the listed cases, such as an integer cast to the enum.
  return report_failure("unknown output type");
}

}  // namespace

// Serves callers that name no session. The database is opened here just to find the id and is
// opened again by the call at the end.
ReportResult generate_output(const std::string& db_path, OutputType type, const std::string& output_path,
                             const JsonlOptions& options) {
  auto db = open_database(db_path);
  if (!db) return tl::make_unexpected(db.error());
  auto sessions = storage::list_crawl_sessions(*db);
  if (!sessions) return db_error(sessions.error());
  // Must come before front(), which is undefined on an empty list.
  if (sessions->empty()) return report_failure("No crawl sessions found in database");
  return generate_session_output(db_path, sessions->front().crawl_session_id, type, output_path, options);
}

ReportResult generate_session_output(const std::string& db_path, std::string_view session_id, OutputType type,
                                     const std::string& output_path, const JsonlOptions& options) {
  auto db = open_database(db_path);
  if (!db) return tl::make_unexpected(db.error());

  auto serp = storage::load_serp_analysis(*db, session_id);
  if (!serp) return db_error(serp.error());
  // A session with SERP analysis gets the snippet report and returns here, so its pages are not
  // looked at even if it has some.
  if (!serp->empty()) {
    return write_staged(serp_report_path(output_path, type, session_id),
                        [&](const std::string& staged) { return write_snippet_report(*serp, type, staged); });
  }

  // The session is read a window of pages at a time by each writer's passes.
  auto pages = PageSource::session(*db, session_id);
  if (!pages) return tl::make_unexpected(pages.error());
  // An empty source has two causes, told apart for the user: the id matches no session, or the
  // session exists but has no pages.
  if (pages->size() == 0) {
    auto stored = storage::load_crawl_session(*db, session_id);
    if (!stored) return db_error(stored.error());
    if (!*stored) return report_failure(fmt::format("No crawl session '{}' in {}", session_id, db_path));
    return report_failure("No pages found for this session");
  }

  // The row may be missing without this being an error; the HTML report is the one type that uses
  // it, and copes with its absence.
  auto session = storage::load_crawl_session(*db, session_id);
  if (!session) return db_error(session.error());
  // The final path is settled before staging starts, so a failure to work it out leaves no
  // temporary output behind.
  auto path = session_report_path(*db, session_id, type, output_path);
  if (!path) return db_error(path.error());

  // Written under a temporary name and put in place once whole: a failure leaves the
  // report it was to replace as it was.
  return write_staged(*path, [&](const std::string& staged) {
    return write_report(*db, *pages, session_id, type, staged, *session, options);
  });
}

}  // namespace corvane::seo_analyzer::output
