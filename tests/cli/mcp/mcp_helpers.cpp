/*
 * Support code for the MCP tool tests: it compares replies with golden files, serves a small local
 * web site to crawl, and writes ready-made sessions straight into a database. The site's handlers
 * read the fixture's state on each request, so a test can change page content or hold crawls open
 * while the server runs. Replies holding ids or ports that vary per run go through replace_all
 * before expect_golden compares them.
 */
#include "mcp_helpers.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "seo_analyzer/issue.hpp"
#include "seo_analyzer/storage/pages.hpp"
#include "seo_analyzer/storage/sessions.hpp"

namespace corvane::cli::mcp::test {

namespace {

// Aborts instead of returning null, because TestRuntime dereferences the result while it is still
// initializing its members.
std::unique_ptr<platform::Runtime> make_runtime() {
  auto made = platform::Runtime::create(platform::RuntimeOptions{4, 64, std::chrono::milliseconds(2000)});
  if (!made) std::abort();
  return std::move(*made);
}

std::string page(const std::string& title, const std::string& description, const std::string& body) {
  std::string head = "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + title + "</title>";
  if (!description.empty()) head += "<meta name=\"description\" content=\"" + description + "\">";
  return head + "</head><body><h1>" + title + "</h1><p>Words about " + title +
         " so that the page has some text of its own to count.</p>" + body + "</body></html>";
}

}  // namespace

// With CORVANE_UPDATE_GOLDEN set to any value, even an empty one, the file is rewritten and
// nothing is compared. A missing file fails the test but returns only from this function, so the
// caller runs on.
void expect_golden(const std::string& name, const std::string& text) {
  const std::string path = std::string(CORVANE_FIXTURES_DIR) + "/mcp/" + name;
  if (std::getenv("CORVANE_UPDATE_GOLDEN") != nullptr) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << path << " (CORVANE_UPDATE_GOLDEN=1 writes it)";
  const std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, want) << "golden file " << path;
}

// Longer keys go first, so a key contained in another cannot break it up: with "ab" to X and "abc"
// to Y, "abc" becomes Y and not "Xc". Later pairs also see text put in by earlier ones.
std::string replace_all(std::string text, std::vector<std::pair<std::string, std::string>> replacements) {
  std::stable_sort(replacements.begin(), replacements.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  for (const auto& [from, to] : replacements) {
    // An empty key matches at every position, so the loop below would never end.
    if (from.empty()) continue;
    // The search resumes behind the inserted text, so replacing "a" by "aa" terminates.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

// entered_ needs a live runtime_, and members are initialized in the order the class declares
// them, not in the order of this list.
TestRuntime::TestRuntime() : runtime_(make_runtime()), entered_(runtime_->enter()) {}

McpSite::McpSite() {
  auto& s = http_.server();
  s.Get("/robots.txt", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("User-agent: *\nAllow: /\n", "text/plain");
  });
  s.Get("/", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(page("Home of the tool test site", "The home page of the small site that the MCP tool tests crawl.",
                       "<a href=\"/a\">page a</a> <a href=\"/b\">page b</a>"),
                  "text/html");
  });
  s.Get("/a", [this](const httplib::Request&, httplib::Response& r) {
    r.set_content(version_ == 1 ? page("A", "", "<img src=\"/i.png\">") : page("Page a with a better title", "", ""),
                  "text/html");
  });
  s.Get("/b", [this](const httplib::Request&, httplib::Response& r) {
    r.set_content(page(version_ == 1 ? "Page b of the tool test site"
                                     : "Page b of the tool test site, now with a title far too long for any search "
                                       "result to show it whole",
                       version_ == 1 ? "A second page with a description of a fitting length for tests." : "",
                       "<script src=\"/s.js\"></script>"),
                  "text/html");
  });
  // Holds the answer until release() or for 60 s at most, which keeps a crawl running as long as a
  // test needs. After release() further gate requests are answered at once.
  s.Get("/gate/.*", [this](const httplib::Request&, httplib::Response& r) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!released_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.set_content(page("Gate", "", ""), "text/html");
  });
  EXPECT_TRUE(http_.start());
}

// Runs before the members are destroyed, so handlers still waiting at a gate can return.
McpSite::~McpSite() { release(); }

void McpSite::release() { released_ = true; }

void store_session(const std::string& db_path, const std::string& session_id, const std::string& start_time,
                   const std::vector<StoredPageKeys>& pages, const std::string& crawl_config) {
  namespace storage = corvane::seo_analyzer::storage;
  auto db = storage::open_crawl_database(db_path);
  ASSERT_TRUE(db.has_value()) << db.error().display();
  storage::CrawlSessionRow row{std::nullopt, session_id, "http://127.0.0.1:9/", start_time, start_time,
                               static_cast<std::int32_t>(pages.size()), "26.11.18", crawl_config};
  // The session row goes in before its pages, which refer to it by session_id. Its page count
  // comes from the list, so a failed insert below leaves a count that is too high.
  ASSERT_TRUE(storage::insert_crawl_session(*db, row).has_value());
  for (const auto& page : pages) {
    auto stored = storage::build_page_row(page.url, "<html></html>", {}, {}, 200, "{}", "26.11.18", std::nullopt,
                                          std::string("[]"), std::nullopt);
    auto id = storage::insert_page(*db, stored, session_id);
    ASSERT_TRUE(id.has_value()) << id.error().display();
    std::vector<corvane::seo_analyzer::WarningOutput> warnings;
    for (const auto& key : page.keys) warnings.push_back(corvane::seo_analyzer::new_issue(key));
    // A page without keys still gets a "warnings" output, built from an empty list.
    auto out = storage::insert_analyzer_output(
        *db, storage::new_analyzer_output(*id, "warnings", corvane::seo_analyzer::to_json_value(warnings)));
    ASSERT_TRUE(out.has_value()) << out.error().display();
  }
}

}  // namespace corvane::cli::mcp::test
