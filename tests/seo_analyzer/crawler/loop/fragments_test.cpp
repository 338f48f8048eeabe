// Links into a page ("#a", "page#b", "page.html#c", a bare "#") name one document: the
// crawl fetches each document once and stores it without a fragment, and the reports find
// every page that links to a missing one, whatever fragment the link carries.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "loop_helpers.hpp"
#include "seo_analyzer/issues/site_checks.hpp"
#include "seo_analyzer/output/generators/csv.hpp"

namespace corvane::seo_analyzer::crawler {
namespace {

using testing::CrawlRun;
using testing::Reply;
using testing::SiteServer;

std::vector<output::PageWithOutputs> stored_pages(const CrawlRun& run) {
  std::vector<output::PageWithOutputs> out;
  for (auto& row : run.rows()) {
    auto outputs = run.outputs(*row.id);
    out.push_back(output::PageWithOutputs{std::move(row), std::move(outputs)});
  }
  return out;
}

TEST(CrawlFragments, OneFetchPerDocumentAndEveryReferrerOfAMissingPage) {
  for (std::uint64_t concurrency : {1u, 4u}) {
    SCOPED_TRACE(concurrency);
    SiteServer site;
    site.start("127.0.0.1");
    site.set("/robots.txt", Reply{200, "User-agent: *\n", "text/plain"});
    // Each page links to the missing one with a fragment of its own (index.html without).
    site.set("/docs/index.html",
             Reply{200, testing::html_page("Index", {"#a", "#", "page#b", "page.html#c", "page.html", "other.html#top",
                                                     "missing.html"})});
    site.set("/docs/page", Reply{200, testing::html_page("Page", {"#x", "index.html#a", "missing.html#s1"})});
    site.set("/docs/page.html", Reply{200, testing::html_page("Page html", {"page#b", "#", "missing.html#s2"})});
    site.set("/docs/other.html", Reply{200, testing::html_page("Other", {"index.html", "missing.html#s3"})});
    site.set("/docs/missing.html", Reply{404, "<html><body>not here</body></html>"});

    CrawlConfig config = new_crawl_config(site.url("/docs/index.html#start"));
    config.concurrent_requests = concurrency;
    config.rate_limit_ms = 0;
    config.disable_external_links = true;
    CrawlRun run(config);
    run.seed(config.url, site.host_port());
    run.run();

    const struct {
      const char* path;
      int status;
    } documents[] = {{"/docs/index.html", 200}, {"/docs/page", 200}, {"/docs/page.html", 200},
                     {"/docs/other.html", 200}, {"/docs/missing.html", 404}};
    std::set<std::string> stored;
    for (const auto& row : run.rows()) {
      EXPECT_EQ(row.url.find('#'), std::string::npos) << row.url;
      stored.insert(row.url);
    }
    EXPECT_EQ(stored.size(), std::size(documents));
    for (const auto& d : documents) {
      SCOPED_TRACE(d.path);
      EXPECT_TRUE(stored.contains(site.url(d.path)));
      EXPECT_EQ(site.count("HEAD", d.path), 1);
      EXPECT_EQ(site.count("GET", d.path), 1);
    }

    const std::set<std::string> referrers = {site.url("/docs/index.html"), site.url("/docs/page"),
                                             site.url("/docs/page.html"), site.url("/docs/other.html")};
    // The broken-links report: one row per referring page, the link as written.
    const std::string csv = (run.dir.path() / "broken.csv").string();
    ASSERT_TRUE(output::write_broken_links_csv(stored_pages(run), csv).has_value());
    std::ifstream in(csv);
    std::string line;
    std::getline(in, line);
    std::set<std::string> reported;
    while (std::getline(in, line)) {
      EXPECT_NE(line.find(",404,"), std::string::npos) << line;
      reported.insert(line.substr(0, line.find(',')));
    }
    EXPECT_EQ(reported, referrers);

    // The site check of broken internal links.
    std::set<std::string> broken;
    {
      std::shared_lock db(run.state.database->mutex);
      std::shared_lock session(run.state.crawl_id->mutex);
      auto lines = issues::collect_session_issues(*run.state.database->value, *run.state.crawl_id->value,
                                                  issues::IssueFilter{"link.broken_internal", std::nullopt, std::nullopt, std::nullopt});
      ASSERT_TRUE(lines.has_value());
      for (const auto& l : *lines) broken.insert(l.url);
    }
    EXPECT_EQ(broken, referrers);
  }
}

}  // namespace
}  // namespace corvane::seo_analyzer::crawler
