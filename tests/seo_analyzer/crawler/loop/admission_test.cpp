// Admission of page analyses by their bytes: a request waits until it fits, one is always
// admitted when nothing else is, requests are served in arrival order; analyses that wait
// on nothing outside run on the compute pool and the others do not; and a crawl of pages
// larger than the whole budget still stores every page.
#include "seo_analyzer/crawler/crawler_state/analysis_admission.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loop_helpers.hpp"
#include "platform/processors.hpp"

namespace corvane::seo_analyzer::crawler {
namespace {

using namespace std::chrono_literals;

// Long enough for a waiting thread to have been let through by mistake on a loaded machine;
// a pass never depends on it being short.
constexpr auto kSettle = 200ms;

// Polls `done` for up to a minute.
bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A finished crawl of `site` from `start` (no delay, robots.txt not read).
std::unique_ptr<testing::CrawlRun> crawl(testing::SiteServer& site, const std::string& start,
                                         bool disable_external_links, std::uint64_t concurrent_requests) {
  CrawlConfig config = new_crawl_config(site.url(start));
  config.concurrent_requests = concurrent_requests;
  config.rate_limit_ms = 0;
  config.ignore_robots = true;
  config.disable_external_links = disable_external_links;
  auto run = std::make_unique<testing::CrawlRun>(config);
  run->seed(site.url(start), site.host_port());
  run->run();
  return run;
}

// Waits (up to a minute) until `n` requests wait.
bool until_waiting(const AnalysisAdmission& admission, std::size_t n) {
  return wait_until([&] { return admission.waiting() >= n; });
}

TEST(AnalysisAdmission, WaitsUntilTheBytesFit) {
  AnalysisAdmission admission(100);
  auto first = admission.admit(60);
  EXPECT_EQ(admission.admitted_bytes(), 60u);
  std::atomic<bool> admitted{false};
  std::thread second([&] {
    auto ticket = admission.admit(60);
    admitted = true;
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(admitted.load()) << "60 + 60 passed a budget of 100";
  ASSERT_TRUE(until_waiting(admission, 1));
  auto small = std::thread([&] { auto t = admission.admit(10); });  // fits, but arrives later: waits its turn
  ASSERT_TRUE(until_waiting(admission, 2));
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(admission.waiting(), 2u);
  first.release();
  second.join();
  small.join();
  EXPECT_TRUE(admitted.load());
  EXPECT_EQ(admission.admitted_bytes(), 0u);
  EXPECT_EQ(admission.waiting(), 0u);
}

TEST(AnalysisAdmission, AdmitsOneLargerThanTheBudgetAlone) {
  AnalysisAdmission admission(100);
  {
    auto huge = admission.admit(1000);  // nothing else admitted: in at once
    EXPECT_EQ(admission.admitted_bytes(), 1000u);
    std::atomic<bool> admitted{false};
    std::thread next([&] {
      auto ticket = admission.admit(1);
      admitted = true;
    });
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(admitted.load());
    huge.release();
    next.join();
    EXPECT_TRUE(admitted.load());
  }
  // A moved ticket gives its bytes back once.
  auto a = admission.admit(40);
  AnalysisAdmission::Ticket b = std::move(a);
  a.release();
  EXPECT_EQ(admission.admitted_bytes(), 40u);
  b = AnalysisAdmission::Ticket();
  EXPECT_EQ(admission.admitted_bytes(), 0u);
}

TEST(AnalysisAdmission, ServesRequestsInArrivalOrder) {
  AnalysisAdmission admission(100);
  auto holder = admission.admit(100);
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto ticket = admission.admit(100);  // each needs the whole budget: one at a time
      std::lock_guard lock(order_mutex);
      order.push_back(i);
    });
    // The next thread arrives only once this one waits.
    ASSERT_TRUE(until_waiting(admission, static_cast<std::size_t>(i + 1)));
  }
  holder.release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

// Only an analysis that waits on nothing outside the process runs on the compute pool: one
// that waits on a peer runs on the blocking pool, also while every compute thread is busy.
TEST(AnalysisAdmission, OnlyAnalysesThatWaitOnNothingOutsideTakeTheComputePool) {
  struct Case {
    const char* name;
    void (*set)(AnalysisSettings&);
    const char* scheme;
    bool local;
  };
  const Case cases[] = {
      {"external links off, http", [](AnalysisSettings& s) { s.disable_external_links = true; }, "http", true},
      {"external links probed", [](AnalysisSettings&) {}, "http", false},
      {"certificate probe of https", [](AnalysisSettings& s) { s.disable_external_links = true; }, "https", false},
      {"a language model", [](AnalysisSettings& s) { s.disable_external_links = true; s.use_openai_analyzer = true; },
       "http", false},
      {"another language model",
       [](AnalysisSettings& s) { s.disable_external_links = true; s.use_gemini_analyzer = true; }, "http", false},
  };
  auto runtime = platform::Runtime::create({.worker_threads = 1, .compute_threads = 1});
  ASSERT_TRUE(runtime.has_value());
  platform::CancelToken release;
  auto holder = (*runtime)->spawn_compute([&] { return release.wait_for(60s); });
  ASSERT_TRUE(wait_until([&] {
    const auto stats = (*runtime)->stats();
    return stats.compute_threads == 1 && stats.compute_queued == 0;
  }));
  std::vector<platform::Task<int>> queued;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnalysisSettings settings;
    c.set(settings);
    const bool local = analysis_is_local(settings, c.scheme);
    EXPECT_EQ(local, c.local);
    auto task = spawn_analysis(**runtime, local, [] { return 1; });
    if (local) {
      queued.push_back(std::move(task));
      EXPECT_TRUE(wait_until([&] { return (*runtime)->stats().compute_queued == queued.size(); }));
    } else {
      EXPECT_TRUE(task.join().has_value());
      EXPECT_FALSE(holder.is_finished()) << "waited for the busy compute thread";
    }
  }
  release.cancel();
  EXPECT_TRUE(holder.join().has_value());
  for (auto& task : queued) EXPECT_TRUE(task.join().has_value());
}

// A crawl runs its analyses on the compute pool when they wait on nothing outside, and
// leaves it untouched when they probe external links.
TEST(AnalysisAdmission, CrawlAnalysesOnTheComputePoolOnlyWhenLocal) {
  for (const bool external_links_off : {true, false}) {
    SCOPED_TRACE(external_links_off ? "external links off" : "external links probed");
    testing::SiteServer site;
    site.start("127.0.0.1");
    site.set("/a", testing::Reply{200, testing::html_page("A", {"/b"})});
    site.set("/b", testing::Reply{200, testing::html_page("B", {"/a"})});
    const auto run = crawl(site, "/a", external_links_off, 4);
    EXPECT_EQ(run->page_results(), 2u);
    EXPECT_EQ(run->runtime->stats().compute_threads > 0, external_links_off);
  }
}

TEST(AnalysisAdmission, WeightAndBudget) {
  EXPECT_LT(analysis_weight(30'000), analysis_weight(1'000'000));
  EXPECT_GE(analysis_weight(1'000'000), 16'000'000u);
  EXPECT_GT(analysis_weight(0), 0u);
  EXPECT_GE(analysis_budget(), 64ull << 20);
  EXPECT_GE(analysis_budget(), (16ull << 20) * platform::usable_processors());
  // Pages of a small site never wait for one another at the usual concurrencies.
  EXPECT_GE(analysis_budget() / analysis_weight(30'000), 64u);
}

// Pages of 4 MB (each weighs more than the budget of a machine with four processors or
// fewer) at concurrency 6: every page is analysed and stored, one after another where the
// budget says so.
TEST(AnalysisAdmission, CrawlOfPagesLargerThanTheBudgetStoresEveryPage) {
  testing::SiteServer site;
  site.start("127.0.0.1");
  constexpr int kPages = 6;
  std::string text;
  for (int i = 0; text.size() < 4'000'000; ++i) text += "<p>Paragraph " + std::to_string(i) + " of plain words here.</p>\n";
  std::vector<std::string> hrefs;
  for (int i = 1; i < kPages; ++i) hrefs.push_back("/p/" + std::to_string(i));
  for (int i = 0; i < kPages; ++i) {
    std::string page = testing::html_page("Page " + std::to_string(i), i == 0 ? hrefs : std::vector<std::string>{});
    page.insert(page.find("</body>"), text);
    site.set("/p/" + std::to_string(i), testing::Reply{200, page});
  }
  const auto run = crawl(site, "/p/0", true, 6);
  EXPECT_EQ(run->page_results(), static_cast<std::size_t>(kPages));
  const auto rows = run->rows();
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kPages));
  for (const auto& row : rows) EXPECT_GT(row.html_content.size(), 4'000'000u) << row.url;
}

}  // namespace
}  // namespace corvane::seo_analyzer::crawler
