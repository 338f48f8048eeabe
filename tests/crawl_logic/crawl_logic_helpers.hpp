#pragma once
// Local sites and run set-ups for the crawl run tests: a cpp-httplib server on
// 127.0.0.x serving a fixed map of pages and counting requests, a small runtime for the
// crawl loop, a recorder that stands in for the optional phases, and readers of what a
// run left in its crawl database and its log.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crawl_logic/run_crawl.hpp"
#include "platform/runtime/runtime.hpp"
#include "seo_analyzer/log.hpp"
#include "seo_analyzer/storage/pages.hpp"
#include "support/http_test_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace corvane::crawl_logic::testing {

struct Page {
  int status = 200;
  std::string body;
  std::string type = "text/html; charset=utf-8";
};

// Unknown paths answer 404.
class LocalSite {
 public:
  // Binds `address`, or 127.0.0.1 when that cannot be bound.
  explicit LocalSite(const std::string& address = "127.0.0.1");
  void set(const std::string& path, Page page);
  std::string url(const std::string& path) const;  // "http://ADDRESS:PORT/path"
  std::string host_port() const;
  int port() const { return http_.port(); }
  int count(const std::string& path) const;  // GET and HEAD requests of the path
  int total() const;

 private:
  test::HttpTestServer http_;
  std::string address_;
  mutable std::mutex mutex_;
  std::map<std::string, Page> pages_;
  std::map<std::string, int> seen_;
};

// An HTML page with a title, a description, some text and one link per href.
std::string html_page(const std::string& title, const std::vector<std::string>& hrefs);

// What the phase stand-ins were called with, in call order.
struct PhaseCalls {
  std::vector<std::string> order;  // "semantic", "sitemap", "ai_readiness", "field_vitals"
  std::optional<SemanticStageInputs> semantic;
  std::optional<std::string> sitemap_url;
  std::optional<SitePhaseInputs> ai_readiness;
  std::optional<SitePhaseInputs> field_vitals;
  std::optional<FieldDataInputs> field;
};

// A run set-up: its own runtime, a temporary directory, the recorder wired in as every
// optional phase (the semantic stage succeeds with empty slots, the sitemap intake
// succeeds without crawling).
struct RunSetup {
  RunSetup();
  RunCrawlOptions options;
  std::shared_ptr<PhaseCalls> calls = std::make_shared<PhaseCalls>();
  test::TempDir dir;
  std::unique_ptr<platform::Runtime> runtime;
  std::string db_path() const { return dir.file("crawl.db").string(); }
  // The config every run test starts from: no delay, 4 in flight, this set-up's database.
  CrawlConfig config(const std::string& url) const;
};

// Everything a session left in a crawl database file.
struct StoredSession {
  std::optional<storage::CrawlSessionRow> row;
  std::vector<storage::StoredPage> pages;
  std::map<std::string, std::vector<storage::AnalyzerOutputRow>> outputs;  // by page URL
  const storage::StoredPage* page(const std::string& url) const;
};
StoredSession load_stored_session(const std::string& db_path, const std::string& session_id);
std::size_t count_sessions(const std::string& db_path);  // 0 when there is no such file

// The keyed lines' texts and the developer lines of one target.
std::vector<std::string> keyed_lines(const seo_analyzer::LogCapture& logs);
std::vector<std::string> target_lines(const seo_analyzer::LogCapture& logs, std::string_view target);
std::string text_of(std::string_view key, const seo_analyzer::MessageParams& params = {});
// `expected` occurs in `lines` in this order (other lines may come between).
::testing::AssertionResult in_order(const std::vector<std::string>& lines, const std::vector<std::string>& expected);
bool contains(const std::vector<std::string>& lines, const std::string& line);

// Sets or clears an environment variable for one scope.
using test::ScopedEnv;

}  // namespace corvane::crawl_logic::testing
