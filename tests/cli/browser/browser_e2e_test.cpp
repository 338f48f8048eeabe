// The built program's browser and sitemap crawls against sites served on 127.0.0.1:
// `crawl --spa` stores every page of a site linked partly by script with its rendered
// HTML (and the HTML report shows it), `check --spa` audits the rendered page, and
// `crawl --is-sitemap` of a sitemap index stores every page its child sitemaps list.
// The program's browsers get their profiles under the test's own TMPDIR, so the test
// can see that every one was removed and that no browser process is left.
#include <dirent.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crawl_logic/phases.hpp"
#include "seo_analyzer/storage/db.hpp"
#include "seo_analyzer/storage/pages.hpp"
#include "support/chrome_support.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace storage = corvane::seo_analyzer::storage;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Processes whose command line mentions `text` (our browsers name their profile in it).
int processes_mentioning(const std::string& text) {
  int n = 0;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string cmdline = slurp(std::string("/proc/") + e->d_name + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    n += cmdline.find(text) != std::string::npos;
  }
  ::closedir(dir);
  return n;
}

// A page whose title and part of its text and links are set by script.
std::string spa_page(const std::string& name, const std::vector<std::string>& static_links,
                     const std::vector<std::string>& script_links) {
  std::string html = "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Shell</title></head><body>";
  for (const auto& l : static_links) html += "<a href=\"" + l + "\">" + l + "</a>";
  html += "<script>document.title='Rendered " + name + "';"
          "const p=document.createElement('p');p.textContent='rendered by script';document.body.appendChild(p);";
  for (const auto& l : script_links) {
    html += "{const a=document.createElement('a');a.href='" + l + "';a.textContent='" + l +
            "';document.body.appendChild(a);}";
  }
  return html + "</script></body></html>";
}

class ProgramCrawl : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two generations of pages keep the crawl short: every page waits over 4 s in its browser.
    pages_["/"] = spa_page("home", {"/p1"}, {"/p2", "/p3", "/p4"});
    for (const char* p : {"/p1", "/p2", "/p3", "/p4"}) pages_[p] = spa_page(p + 1, {}, {});
    server_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.path.size() > 4 && req.path.substr(req.path.size() - 4) == ".xml") {
        const auto it = sitemaps_.find(req.path);
        if (it != sitemaps_.end()) return res.set_content(it->second, "application/xml");
      }
      const auto it = pages_.find(req.path);
      if (it == pages_.end()) {
        res.status = 404;
        return res.set_content("not here", "text/plain");
      }
      res.set_content(it->second, "text/html");
    });
    ASSERT_TRUE(server_.start());
    std::filesystem::create_directory(tmp());
  }

  std::filesystem::path tmp() const { return dir_.file("tmp"); }
  std::string db() const { return dir_.file("crawl.db").string(); }

  int run(const std::string& args, std::string* out = nullptr) {
    const auto out_file = dir_.file("out.txt");
    // No field-data key from the environment: nothing may leave the machine.
    const std::string cmd = "cd '" + dir_.path().string() + "' && env -u CRUX_API_KEY TMPDIR='" + tmp().string() +
                            "' CORVANE_CHROMIUM_FLAGS='" + corvane::test::loopback_chrome_args()[0] + "' '" +
                            CORVANE_PROGRAM "' " + args + " >'" + out_file.string() + "' 2>&1 </dev/null";
    const int status = std::system(cmd.c_str());
    if (out) *out = slurp(out_file);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // url -> stored HTML of the newest session's pages (the rows the site audit adds for
  // robots.txt and llms.txt are no crawled pages).
  std::map<std::string, std::string> stored_pages() {
    std::map<std::string, std::string> out;
    auto database = storage::open_crawl_database(db());
    EXPECT_TRUE(database.has_value());
    if (!database) return out;
    std::string list;
    EXPECT_EQ(run("list --json --db-path '" + db() + "'", &list), 0);
    const auto sessions = nlohmann::json::parse(list);
    EXPECT_FALSE(sessions.empty());
    if (sessions.empty()) return out;
    auto pages = storage::load_session_pages(*database, sessions[0]["crawl_session_id"].get<std::string>());
    EXPECT_TRUE(pages.has_value());
    if (pages) {
      for (auto& p : *pages)
        if (!corvane::crawl_logic::is_site_phase_row(p.crawl_config)) out[p.url] = std::move(p.html_content);
    }
    return out;
  }

  void expect_no_browser_left() {
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(tmp())) {
      if (e.path().filename().string().rfind("corvane-chrome-", 0) == 0) left.push_back(e.path().string());
    }
    EXPECT_TRUE(left.empty()) << "profile not removed: " << (left.empty() ? "" : left[0]);
    EXPECT_EQ(processes_mentioning(tmp().string() + "/corvane-chrome-"), 0);
  }

  corvane::test::TempDir dir_;
  corvane::test::HttpTestServer server_;
  std::map<std::string, std::string> pages_;
  std::map<std::string, std::string> sitemaps_;
};

TEST_F(ProgramCrawl, SpaCrawlStoresEveryRenderedPage) {
  if (!corvane::test::chrome_for_tests()) GTEST_SKIP() << corvane::test::kNoChrome;
  std::string out;
  ASSERT_EQ(run("crawl '" + server_.url("/") + "' --spa --disable-external-links --ignore-robots --rate-limit 0 "
                "--concurrent-requests 5 --db-path '" + db() + "'", &out),
            0)
      << out;
  const auto pages = stored_pages();
  ASSERT_EQ(pages.size(), 5u) << out;
  for (const char* name : {"home", "p1", "p2", "p3", "p4"}) {
    const std::string path = std::string(name) == "home" ? "/" : "/" + std::string(name);
    SCOPED_TRACE(path);
    ASSERT_EQ(pages.count(server_.url(path)), 1u);
    const std::string& html = pages.at(server_.url(path));
    EXPECT_NE(html.find("<title>Rendered " + std::string(name) + "</title>"), std::string::npos) << html;
    EXPECT_NE(html.find("<p>rendered by script</p>"), std::string::npos);
  }

  const auto report = dir_.file("report");
  ASSERT_EQ(run("crawl --generate-output --output-type html-folder --output-file '" + report.string() +
                "' --db-path '" + db() + "'", &out),
            0)
      << out;
  std::string all;
  for (const auto& e : std::filesystem::recursive_directory_iterator(report)) {
    if (e.is_regular_file()) all += slurp(e.path());
  }
  EXPECT_NE(all.find("Rendered home"), std::string::npos) << "the report shows the rendered title";
  expect_no_browser_left();
}

TEST_F(ProgramCrawl, SpaCheckAuditsTheRenderedPage) {
  if (!corvane::test::chrome_for_tests()) GTEST_SKIP() << corvane::test::kNoChrome;
  // Served without a title at all: only the script gives it one, and most of the text.
  pages_["/bare"] = "<!DOCTYPE html><html lang=\"en\"><head></head><body><h1>Bare</h1>"
                    "<script>document.title='A title written by the page script';"
                    "const p=document.createElement('p');p.textContent='words '.repeat(100);"
                    "document.body.appendChild(p);</script></body></html>";
  std::string plain, rendered;
  run("check '" + server_.url("/bare") + "' --json --db-path '" + db() + "'", &plain);
  ASSERT_EQ(run("check '" + server_.url("/bare") + "' --spa --json --db-path '" + db() + "'", &rendered), 0)
      << rendered;
  EXPECT_NE(plain.find("meta.missing_title"), std::string::npos) << plain;
  EXPECT_EQ(rendered.find("meta.missing_title"), std::string::npos) << rendered;
  // Only the browser fetch keeps the served HTML, so only it measures the render gap.
  EXPECT_EQ(plain.find("ai_readiness.text_requires_javascript"), std::string::npos) << plain;
  EXPECT_NE(rendered.find("ai_readiness.text_requires_javascript"), std::string::npos) << rendered;
  expect_no_browser_left();
}

TEST_F(ProgramCrawl, SitemapIndexCrawlStoresEveryListedPage) {
  const auto loc = [&](const std::string& p) { return "<loc>" + server_.url(p) + "</loc>"; };
  sitemaps_["/index.xml"] = "<?xml version=\"1.0\"?><sitemapindex><sitemap>" + loc("/one.xml") +
                            "</sitemap><sitemap>" + loc("/two.xml") + "</sitemap></sitemapindex>";
  sitemaps_["/one.xml"] = "<urlset><url>" + loc("/p1") + "</url><url>" + loc("/p2") + "</url></urlset>";
  sitemaps_["/two.xml"] = "<urlset><url>" + loc("/p3") + "</url><url>" + loc("/p4") + "</url></urlset>";
  std::string out;
  // The listed pages link nowhere without script, so these are all the crawl meets.
  ASSERT_EQ(run("crawl '" + server_.url("/index.xml") + "' --is-sitemap --disable-external-links "
                "--ignore-robots --rate-limit 0 --db-path '" + db() + "'", &out),
            0)
      << out;
  const auto pages = stored_pages();
  EXPECT_EQ(pages.size(), 4u) << out;
  for (const char* p : {"/p1", "/p2", "/p3", "/p4"}) EXPECT_EQ(pages.count(server_.url(p)), 1u) << p;
  EXPECT_EQ(pages.count(server_.url("/index.xml")), 0u) << "the sitemap itself is never a page";
}

}  // namespace
