// MCP tool benchmarks.
//   BM_ToolsListBuildAndWrite: one tools/list's registry build (ten definitions, schemas
//     from the cache) plus the text of the definition array. Target: under 50 us.
//   BM_QueryIssues2000Pages: one query_issues call (default page of 100) on a stored
//     session of 2,000 pages with 8 issues each and a real page's stored analysis, site
//     checks included, after an earlier call read the session. Target: under 50 ms.
//   BM_QueryIssues2000PagesAfterWrite: the same call after a commit to the database,
//     which reads the whole session again.
//   scripts/dev bench mcp
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "cli/mcp/router.hpp"
#include "cli/mcp/tools.hpp"
#include "seo_analyzer/issue.hpp"
#include "seo_analyzer/storage/pages.hpp"
#include "seo_analyzer/storage/sessions.hpp"

namespace {

using namespace corvane;
namespace mcp = corvane::cli::mcp;
namespace storage = corvane::seo_analyzer::storage;

void BM_ToolsListBuildAndWrite(benchmark::State& state) {
  for (auto _ : state) {
    const auto router = mcp::build_local_tool_router();
    std::string text = platform::mcp::tools_list_json(router.definitions());
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ToolsListBuildAndWrite)->Unit(benchmark::kMicrosecond);

// A database holding one finished session of `pages` pages, each linking to the next.
std::string build_session(const std::filesystem::path& dir, int pages) {
  const std::string path = (dir / "crawl.db").string();
  auto db = storage::open_crawl_database(path);
  if (!db) std::abort();
  storage::CrawlSessionRow row{std::nullopt, "s-bench", "http://127.0.0.1:9/", "2026-01-01T00:00:00+00:00",
                               "2026-01-01T00:10:00+00:00", pages, "26.11.18", "{}"};
  if (!storage::insert_crawl_session(*db, row)) std::abort();
  const std::vector<std::string> keys{"meta.missing_canonical", "meta.no_opengraph",    "meta.no_twitter_card",
                                      "mobile.missing_viewport", "content.too_short",   "css.no_responsive_design",
                                      "mobile.no_service_worker", "web_vitals.no_critical_css"};
  std::vector<seo_analyzer::WarningOutput> warnings;
  for (const auto& k : keys) warnings.push_back(seo_analyzer::new_issue(k));
  const auto warnings_json = seo_analyzer::to_json_value(warnings);
  // A real page's analysis (about 9 KB of compact JSON), titled per page.
  std::ifstream in(std::string(CORVANE_FIXTURES_DIR) + "/records/analyzed_duplicate_metas.pretty.json");
  const nlohmann::json stored_analysis = nlohmann::json::parse(in);
  db->with_connection([](platform::SqliteConnection& c) { (void)c.execute("BEGIN"); });
  for (int i = 0; i < pages; ++i) {
    const std::string url = "http://127.0.0.1:9/p" + std::to_string(i);
    const std::string links = "[{\"url\":\"http://127.0.0.1:9/p" + std::to_string(i + 1) + "\"}]";
    auto page = storage::build_page_row(url, "<html></html>", {}, {}, 200, "{}", "26.11.18", std::nullopt, links,
                                        std::nullopt);
    auto id = storage::insert_page(*db, page, std::string("s-bench"));
    if (!id) std::abort();
    nlohmann::json analysis = stored_analysis;
    analysis["title"] = "Page " + std::to_string(i);
    analysis["description"] = "About page " + std::to_string(i);
    (void)storage::insert_analyzer_output(*db, storage::new_analyzer_output(*id, "complete_analysis", analysis));
    (void)storage::insert_analyzer_output(*db, storage::new_analyzer_output(*id, "warnings", warnings_json));
  }
  db->with_connection([](platform::SqliteConnection& c) { (void)c.execute("COMMIT"); });
  return path;
}

// One session database for the query benchmarks, removed at exit.
struct BenchSession {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("corvane-mcp-bench-" + std::to_string(::getpid()));
  std::string path;
  BenchSession() {
    std::filesystem::create_directories(dir);
    path = build_session(dir, 2000);
  }
  ~BenchSession() { std::filesystem::remove_all(dir); }
};

const std::string& session_path() {
  static const BenchSession session;
  return session.path;
}

void query_once(benchmark::State& state, const mcp::LocalMcpServer& server) {
  std::string reply = mcp::query_issues_tool(server, mcp::QueryIssuesParams{});
  if (reply.find("\"total\": 16000") == std::string::npos) state.SkipWithError("unexpected reply");
  benchmark::DoNotOptimize(reply);
}

// Calls after the first, as an assistant pages through the issues.
void BM_QueryIssues2000Pages(benchmark::State& state) {
  const auto server = mcp::new_local_mcp_server(session_path(), "en");
  for (auto _ : state) query_once(state, server);
}
BENCHMARK(BM_QueryIssues2000Pages)->Unit(benchmark::kMillisecond);

// A call after another connection has committed to the database: the session is read
// afresh.
void BM_QueryIssues2000PagesAfterWrite(benchmark::State& state) {
  const auto server = mcp::new_local_mcp_server(session_path(), "en");
  auto writer = storage::open_crawl_database(session_path());
  if (!writer) std::abort();
  for (auto _ : state) {
    state.PauseTiming();
    writer->with_connection([](platform::SqliteConnection& c) {
      if (!c.execute("UPDATE crawl_metadata SET total_pages = total_pages + 1")) std::abort();
    });
    state.ResumeTiming();
    query_once(state, server);
  }
}
BENCHMARK(BM_QueryIssues2000PagesAfterWrite)->Unit(benchmark::kMillisecond);

}  // namespace
