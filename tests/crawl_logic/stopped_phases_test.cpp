// A stop of a crawl run while its field-data phase waits on the Chrome UX Report API (a
// fake on 127.0.0.1 that holds its answer): the query is cut short, no other starts, and
// the run ends as a stop during the loop does, with the session finalised.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "crawl_logic/run_crawl.hpp"
#include "crawl_logic_helpers.hpp"
#include "support/http_test_server.hpp"

namespace corvane::crawl_logic {
namespace {

using namespace std::chrono_literals;
using testing::LocalSite;
using testing::RunSetup;
using testing::ScopedEnv;

// was: the phase ran its queries (each with a 30-s time-out) to the end, and the run then
// reported a completed crawl.
TEST(StoppedPhases, StopDuringTheFieldDataQueries) {
  ScopedEnv env("CRUX_API_KEY", std::nullopt);
  LocalSite site;
  site.set("/robots.txt", {200, "User-agent: *\nAllow: /\n", "text/plain"});
  site.set("/", {200, testing::html_page("Home", {"/a", "/b"})});
  site.set("/a", {200, testing::html_page("A", {"/"})});
  site.set("/b", {200, testing::html_page("B", {"/"})});

  std::atomic<int> queries{0};
  std::atomic<bool> release{false};
  test::HttpTestServer crux;
  crux.server().Post("/v1/records:queryRecord", [&](const httplib::Request&, httplib::Response& res) {
    ++queries;
    for (int i = 0; i < 400 && !release; ++i) std::this_thread::sleep_for(50ms);
    res.status = 404;
  });
  ASSERT_TRUE(crux.start());

  RunSetup setup;
  setup.options.phases.field_vitals = collect_field_vitals;
  setup.options.crux_api_base = crux.url("");
  setup.options.field_data_spacing = 1ms;
  platform::CancelToken stop;
  setup.options.crawl.loop.stop = stop;
  CrawlConfig config = setup.config(site.url("/"));
  seo_analyzer::set_crux_api_key(config, std::string("key"));
  std::thread stopper([&] {
    for (int i = 0; i < 1200 && queries == 0; ++i) std::this_thread::sleep_for(25ms);
    stop.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  const auto result = run_crawl(config, std::nullopt, setup.options);
  const auto took = std::chrono::steady_clock::now() - started;
  stopper.join();
  release = true;

  EXPECT_EQ(queries.load(), 1) << "no query after the stop";
  EXPECT_LT(took, 15s) << "the held query is cut short, not waited out";
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, CrawlError::Kind::interrupted) << result.error().display();
  EXPECT_NE(result.error().display().find("Crawl interrupted after 3 pages"), std::string::npos)
      << result.error().display();
  ASSERT_EQ(testing::count_sessions(setup.db_path()), 1u);
}

}  // namespace
}  // namespace corvane::crawl_logic
