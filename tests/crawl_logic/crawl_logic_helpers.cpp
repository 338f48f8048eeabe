/*
 * Serves canned pages to a crawl, records how its optional phases were called, and reads back what
 * the crawl stored and logged. A test fills a LocalSite, takes a config and options from RunSetup,
 * runs the crawl, and then compares request counts, recorded phase inputs, database rows and log
 * texts. The site's page map and hit counts are shared between the test and the server's threads
 * under one mutex. Most failures in here are reported as test failures and the helper then carries
 * on with empty data, so callers should assert on what they get back before using it.
 */
#include "crawl_logic_helpers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "seo_analyzer/i18n.hpp"
#include "seo_analyzer/storage/db.hpp"
#include "seo_analyzer/storage/sessions.hpp"

namespace corvane::crawl_logic::testing {

LocalSite::LocalSite(const std::string& address) {
  // One handler takes all paths. It starts from the 404 page and replaces it just when the path
  // was set, so a test can add pages while the server runs.
  http_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    Page page{404, "<html><body>no such page</body></html>"};
    {
      std::lock_guard lock(mutex_);
      // Counted before the lookup, so requests for unknown paths show up in count() and total()
      // too. The path comes without its query: "/a?x=1" counts as "/a".
      ++seen_[req.path];
      // The page is copied while the lock is held, so the response can be built after it is
      // released, even if set() replaces the entry meanwhile.
      if (auto it = pages_.find(req.path); it != pages_.end()) page = it->second;
    }
    res.status = page.status;
    res.set_content(page.body, page.type);
  });
  if (http_.start(address)) {
    address_ = address;
  } else {
    EXPECT_TRUE(http_.start("127.0.0.1"));
    address_ = "127.0.0.1";
  }
}

void LocalSite::set(const std::string& path, Page page) {
  std::lock_guard lock(mutex_);
  pages_[path] = std::move(page);
}

std::string LocalSite::url(const std::string& path) const { return http_.url_with_host(address_, path); }
std::string LocalSite::host_port() const { return address_ + ":" + std::to_string(http_.port()); }

int LocalSite::count(const std::string& path) const {
  std::lock_guard lock(mutex_);
  // A find instead of operator[] keeps this const and adds no zero entry for a path that was not
  // requested.
  auto it = seen_.find(path);
  return it == seen_.end() ? 0 : it->second;
}

int LocalSite::total() const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const auto& [path, hits] : seen_) n += hits;
  return n;
}

// Title and hrefs are put in without escaping, so pass text free of quotes and angle brackets. The
// title also appears in the description, heading and paragraph, which makes pages with different
// titles differ in content.
std::string html_page(const std::string& title, const std::vector<std::string>& hrefs) {
  std::string out = "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + title +
                    "</title><meta name=\"description\" content=\"All about " + title +
                    "\"></head><body><h1>" + title + "</h1><p>Some words about " + title +
                    " so that the page has text of its own.</p><ul>";
  for (const auto& h : hrefs) out += "<li><a href=\"" + h + "\">link to " + h + "</a></li>";
  return out + "</ul></body></html>";
}

RunSetup::RunSetup() {
  auto made = platform::Runtime::create(platform::RuntimeOptions{4, 64, std::chrono::milliseconds(2000)});
  EXPECT_TRUE(made.has_value());
  if (made) runtime = std::move(*made);
  // The options borrow the runtime as a plain pointer, so the set-up must outlive any crawl that
  // uses them. If creation failed above, the pointer is null.
  options.crawl.loop.runtime = runtime.get();
  // The recorders hold a shared pointer to the calls, not the set-up itself, so a copy of the
  // options stays usable on its own.
  auto calls_ref = calls;
  options.phases.semantic_store = [calls_ref](const SemanticStageInputs& in) -> tl::expected<SemanticStore, PhaseError> {
    calls_ref->order.push_back("semantic");
    calls_ref->semantic = in;
    return SemanticStore{};
  };
  options.phases.sitemap = [calls_ref](crawler::Crawler&, const std::string& url,
                                       const CrawlPhaseOptions&) -> tl::expected<void, CrawlError> {
    calls_ref->order.push_back("sitemap");
    calls_ref->sitemap_url = url;
    return {};
  };
  options.phases.ai_readiness = [calls_ref](const SitePhaseInputs& in, const platform::HttpClient&) {
    calls_ref->order.push_back("ai_readiness");
    calls_ref->ai_readiness = in;
  };
  options.phases.field_vitals = [calls_ref](const SitePhaseInputs& in, const FieldDataInputs& field) {
    calls_ref->order.push_back("field_vitals");
    calls_ref->field_vitals = in;
    calls_ref->field = field;
  };
}

CrawlConfig RunSetup::config(const std::string& url) const {
  CrawlConfig c = seo_analyzer::new_crawl_config(url);
  c.rate_limit_ms = 0;
  c.concurrent_requests = 4;
  seo_analyzer::set_db_path(c, db_path());
  return c;
}

// Returns the first match or null. The pointer leads into this object's vector and ends with it.
// When two rows share a URL, the later one cannot be reached this way.
const storage::StoredPage* StoredSession::page(const std::string& url) const {
  for (const auto& p : pages)
    if (p.url == url) return &p;
  return nullptr;
}

StoredSession load_stored_session(const std::string& db_path, const std::string& session_id) {
  StoredSession out;
  auto db = storage::open_crawl_database(db_path);
  EXPECT_TRUE(db.has_value());
  if (!db) return out;
  auto row = storage::load_crawl_session(*db, session_id);
  EXPECT_TRUE(row.has_value());
  if (row) out.row = *row;
  auto pages = storage::load_session_pages(*db, session_id);
  EXPECT_TRUE(pages.has_value());
  if (pages) out.pages = *pages;
  for (const auto& p : out.pages) {
    auto outputs = storage::load_analyzer_outputs(*db, *p.id);
    EXPECT_TRUE(outputs.has_value());
    // Keyed by URL, so of two rows with the same URL the later one's outputs replace the earlier
    // one's. Tests that need both must load by page id.
    if (outputs) out.outputs[p.url] = *outputs;
  }
  return out;
}

std::size_t count_sessions(const std::string& db_path) {
  if (!std::filesystem::exists(db_path)) return 0;  // a run that opened nothing
  auto db = storage::open_crawl_database(db_path);
  EXPECT_TRUE(db.has_value());
  if (!db) return 0;
  auto all = storage::list_crawl_sessions(*db);
  EXPECT_TRUE(all.has_value());
  return all ? all->size() : 0;
}

std::vector<std::string> keyed_lines(const seo_analyzer::LogCapture& logs) {
  return target_lines(logs, seo_analyzer::kKeyedLogTarget);
}

std::vector<std::string> target_lines(const seo_analyzer::LogCapture& logs, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& e : logs.entries_for(target)) out.push_back(e.message);
  return out;
}

// Markers are stripped from the translated text so that it can be compared with the plain lines of
// a capture.
std::string text_of(std::string_view key, const seo_analyzer::MessageParams& params) {
  return seo_analyzer::without_colour_markers(seo_analyzer::translate_with_params(key, params));
}

::testing::AssertionResult in_order(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  // The position moves forward and never back. For lines A, X, B and expected A, B it stops at 0,
  // steps to 1, skips X and stops at 2; expected B, A fails because A lies behind.
  std::size_t at = 0;
  for (const auto& want : expected) {
    while (at < lines.size() && lines[at] != want) ++at;
    if (at == lines.size()) {
      std::string all;
      for (const auto& l : lines) all += "\n  " + l;
      return ::testing::AssertionFailure() << "missing (or out of order): " << want << "\nlines:" << all;
    }
    // Stepping past the match means that a text expected twice needs two separate lines.
    ++at;
  }
  return ::testing::AssertionSuccess();
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  for (const auto& l : lines)
    if (l == line) return true;
  return false;
}

}  // namespace corvane::crawl_logic::testing
