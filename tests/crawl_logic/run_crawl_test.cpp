// Whole crawl runs over local sites on 127.0.0.x: what a run stores (session row with
// its settings summary, page rows, analyzer outputs), its log lines in order, the gates
// of the optional phases, the network guard, errors that still get the later phases
// and the finalisation, and crawl databases that cannot be opened.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "crawl_logic/run_crawl.hpp"
#include "crawl_logic_helpers.hpp"
#include "seo_analyzer/semantic/model_store.hpp"
#include "seo_analyzer/storage/db.hpp"
#include "seo_analyzer/storage/jobs.hpp"

namespace corvane::crawl_logic {
namespace {

using seo_analyzer::LogCapture;
using seo_analyzer::LogLevel;
using testing::contains;
using testing::in_order;
using testing::keyed_lines;
using testing::LocalSite;
using testing::RunSetup;
using testing::ScopedEnv;
using testing::text_of;

// "/" links to two pages, a page refused by robots.txt and a page on another host.
struct TestSite {
  // Both servers are members, so they exist before this body runs and external.url() can give the
  // address that goes into the home page's link. The two loopback addresses are what make the
  // second server another host.
  TestSite() : site("127.0.0.1"), external("127.0.0.2") {
    external.set("/ext", {200, testing::html_page("Elsewhere", {})});
    site.set("/robots.txt", {200, "User-agent: *\nDisallow: /private/\n", "text/plain"});
    site.set("/", {200, testing::html_page("Home", {"/a", "/b", "/private/x", external.url("/ext")})});
    site.set("/a", {200, testing::html_page("Page A", {"/", "/b"})});
    site.set("/b", {200, testing::html_page("Page B", {"/a"})});
  }
  LocalSite site;
  LocalSite external;
};

// Tells whether a page has an output of this analyzer. A URL that was never stored and a page
// without that output both give false.
bool has_output(const testing::StoredSession& s, const std::string& url, const std::string& name) {
  auto it = s.outputs.find(url);
  if (it == s.outputs.end()) return false;
  for (const auto& o : it->second)
    if (o.analyzer_name == name) return true;
  return false;
}

// Counts the pages that were really analysed, adding 0 or 1 for each row. The number of rows would
// not do for a comparison with total_pages, since a page refused by robots.txt has a row as well.
std::size_t analysed_pages(const testing::StoredSession& s) {
  std::size_t n = 0;
  for (const auto& p : s.pages) n += has_output(s, p.url, "complete_analysis");
  return n;
}

TEST(RunCrawl, LocalSiteIntoOneSession) {
  // Keeps a key in the machine's environment from opening the field-data phase, which this test
  // expects to stop at its gate.
  ScopedEnv no_key("CRUX_API_KEY", std::nullopt);
  TestSite t;
  RunSetup setup;
  const CrawlConfig config = setup.config(t.site.url("/"));
  LogCapture logs(LogLevel::info);
  const auto result = run_crawl(config, std::nullopt, setup.options);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  ASSERT_TRUE(result->has_value());
  const std::string id = **result;

  const auto stored = testing::load_stored_session(setup.db_path(), id);
  ASSERT_TRUE(stored.row.has_value());
  EXPECT_EQ(stored.row->crawl_session_id, id);
  EXPECT_EQ(stored.row->start_url, config.url);
  EXPECT_EQ(stored.row->app_version, "26.11.18");
  // The summary is compared as exact text: keys in alphabetical order, no spaces, and null for a
  // crawl without a page limit. The values are those of setup.config, as this test changes none of
  // them.
  EXPECT_EQ(stored.row->crawl_config,
            R"({"concurrent_requests":4,"disable_external_links":false,"max_pages":null,"rate_limit_ms":0})");
  EXPECT_TRUE(stored.row->end_time.has_value()) << "finalised";
  for (const char* path : {"/", "/a", "/b"}) {
    SCOPED_TRACE(path);
    // page() gives a pointer that is null when the URL has no row, hence the ASSERT before it is
    // used.
    const auto* page = stored.page(t.site.url(path));
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->status_code, 200);
    EXPECT_NE(page->html_content.find("<title>"), std::string::npos);
    EXPECT_TRUE(has_output(stored, page->url, "complete_analysis"));
    EXPECT_TRUE(has_output(stored, page->url, "warnings"));
  }
  const auto* refused = stored.page(t.site.url("/private/x"));
  ASSERT_NE(refused, nullptr) << "a page refused by robots.txt is recorded";
  // Status 0 marks a page that was never requested. The server's own count for the path confirms
  // that the refusal came before any request.
  EXPECT_EQ(refused->status_code, 0);
  EXPECT_EQ(t.site.count("/private/x"), 0);
  // The rules are fetched once and serve all pages of the run.
  EXPECT_EQ(t.site.count("/robots.txt"), 1);
  EXPECT_EQ(stored.row->total_pages, static_cast<std::int32_t>(analysed_pages(stored)));

  const auto lines = keyed_lines(logs);
  const std::string pages = std::to_string(stored.row->total_pages);
  // The sequence also fixes the phases of a run: the database is ready before the first fetch, the
  // field-data gate comes after the crawl, and the session is finalised before the run reports its
  // id.
  EXPECT_TRUE(in_order(lines, {text_of("log.no_effective_page_limit"),
                               text_of("log.about_to_create_crawler", {{"type", "database_storage"}}),
                               text_of("log.crawler_created"), text_of("log.starting_crawl", {{"url", config.url}}),
                               text_of("log.database_initialized", {{"session", id}, {"path", setup.db_path()}}),
                               text_of("log.fetching_url", {{"url", config.url}}),
                               text_of("log.extracted_domain", {{"domain", t.site.host_port()}}),
                               text_of("log.field_vitals_no_key"),
                               text_of("log.database_finalized", {{"session", id}, {"pages", pages}}),
                               text_of("log.crawl_completed_with_id", {{"crawl_id", id}}),
                               text_of("log.database_location", {{"path", setup.db_path()}})}));
  EXPECT_EQ(lines.back(), text_of("log.database_location", {{"path", setup.db_path()}}));

  // The AI-readiness audit ran after the crawl, on this session; without a key the
  // field-data phase stopped at its gate.
  EXPECT_EQ(setup.calls->order, std::vector<std::string>{"ai_readiness"});
  // Asserted before the recorded inputs are dereferenced below; they are empty when the phase did
  // not run.
  ASSERT_TRUE(setup.calls->ai_readiness.has_value());
  const auto& ai = *setup.calls->ai_readiness;
  EXPECT_EQ(ai.start_url, config.url);
  EXPECT_EQ(ai.marker, R"({"ai_readiness":true})");
  // Profile 0 is the full one, which is what a configuration without a chosen profile ends up
  // with.
  EXPECT_EQ(ai.selection.profile, 0);
  // The audit is handed the session id the run later returns, together with a database that is
  // still open, so its results can be stored beside the pages.
  EXPECT_EQ(ai.session->value, std::optional<std::string>(id));
  EXPECT_TRUE(ai.database->value.has_value());

  // Every run starts a session of its own.
  const auto again = run_crawl(config, std::nullopt, setup.options);
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_NE(**again, id);
  // The second run went into the same database file and added a row; it did not replace the first
  // session.
  EXPECT_EQ(testing::count_sessions(setup.db_path()), 2u);
}

// The settings of the single-page check: one page, external links neither followed nor
// probed, and a session whose settings summary says so.
TEST(RunCrawl, SinglePageCheck) {
  TestSite t;
  RunSetup setup;
  // These settings come from single_page_config and not from the setup, so the summary below shows
  // its 20 requests and 50 ms. The database path is passed in to keep the session in the test's
  // own directory.
  const CrawlConfig config = single_page_config(t.site.url("/"), "en", setup.db_path());
  LogCapture logs(LogLevel::info);
  const auto result = run_crawl(config, std::nullopt, setup.options);
  ASSERT_TRUE(result.has_value() && result->has_value());
  const auto stored = testing::load_stored_session(setup.db_path(), **result);
  ASSERT_TRUE(stored.row.has_value());
  EXPECT_EQ(stored.row->crawl_config,
            R"({"concurrent_requests":20,"disable_external_links":true,"max_pages":1,"rate_limit_ms":50})");
  // The check reads the stored summary text, so the format of that summary and this function have
  // to change together.
  EXPECT_TRUE(seo_analyzer::is_single_page_session(stored.row->crawl_config));
  EXPECT_EQ(analysed_pages(stored), 1u);
  EXPECT_TRUE(has_output(stored, t.site.url("/"), "complete_analysis"));
  EXPECT_EQ(stored.row->total_pages, 1);
  EXPECT_EQ(t.external.total(), 0);
  EXPECT_TRUE(contains(keyed_lines(logs), text_of("log.effective_page_limit_user", {{"limit", "1"}})));
}

// Only the full profile (and a name that falls back to it) runs the two site phases.
TEST(RunCrawl, ProfilesGateTheSitePhases) {
  struct Case {
    const char* profile;
    // Compared only in the rows whose site phases run, because the selection is read from the
    // recorded inputs of the field-data phase.
    std::uint8_t selected;
    bool site_phases;
    bool warns;
  };
  // The rows also cover the spelling of names: "Critical Only" and "quick-scan" are accepted
  // without a warning. "fastest" is unknown, so it is logged as invalid and treated as the full
  // profile, number 0 with both site phases.
  const Case kCases[] = {
      {"full", 0, true, false},       {"Critical Only", 1, false, false}, {"core", 2, false, false},
      {"standard", 3, false, false},  {"quick-scan", 4, false, false},    {"custom", 5, false, false},
      {"fastest", 0, true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.profile);
    RunSetup setup;
    CrawlConfig config = setup.config("http://127.0.0.1:9/");
    config.ignore_robots = true;
    // With no page allowed and robots.txt ignored the crawl has nothing to fetch, so it does not
    // matter whether anything listens at the start URL. What is left of the run is its setup, its
    // phases and its finalisation.
    config.max_pages = 0;
    seo_analyzer::set_audit_profile(config, c.profile);
    // With a key in place, a field-data phase that does not run can only have been stopped by the
    // profile.
    seo_analyzer::set_crux_api_key(config, "k");
    LogCapture logs(LogLevel::info);
    ASSERT_TRUE(run_crawl(config, std::nullopt, setup.options).has_value());
    const std::vector<std::string> expected =
        c.site_phases ? std::vector<std::string>{"ai_readiness", "field_vitals"} : std::vector<std::string>{};
    // Comparing the whole list checks two things at once: which phases ran, and that the
    // AI-readiness audit came before the field data.
    EXPECT_EQ(setup.calls->order, expected);
    if (c.site_phases) {
      EXPECT_EQ(setup.calls->field_vitals->selection.profile, c.selected);
      EXPECT_EQ(setup.calls->field_vitals->marker, R"({"field_vitals":true})");
    }
    const auto lines = keyed_lines(logs);
    // The profile is looked at before the key. A profile without site phases therefore leaves no
    // line about a key, and the full one has a key here.
    EXPECT_FALSE(contains(lines, text_of("log.field_vitals_no_key"))) << "skipped without a line";
    // Compared as two booleans, so a warning for a valid name fails the row just as a missing one
    // for "fastest" does.
    EXPECT_EQ(contains(lines, text_of("log.invalid_audit_profile", {{"profile", c.profile}, {"default", "full"}})),
              c.warns);
  }
}

TEST(RunCrawl, FieldDataKeyAndInputs) {
  struct Case {
    const char* name;
    std::optional<std::string> configured;
    std::optional<std::string> env;
    bool guard;
    std::optional<std::string> key;  // none: "log.field_vitals_no_key" and no phase
  };
  // The configured key is trimmed and wins if something is left of it: " k1 " gives "k1" although
  // the environment has a key too. "   " trims to nothing, so " e2 " is taken from the environment
  // and becomes "e2". Under the guard neither source counts.
  const Case kCases[] = {
      {"configured_trimmed", " k1 ", "env", false, "k1"},
      {"blank_configured_uses_env", "   ", " e2 ", false, "e2"},
      {"blank_env_is_no_key", std::nullopt, "  ", false, std::nullopt},
      {"guard_drops_both", "k3", "e3", true, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("CRUX_API_KEY", c.env);
    RunSetup setup;
    // A host name and not a loopback address, because the guarded row would otherwise be refused
    // at its start URL and never come to the question of the key. With no page allowed the name is
    // not fetched.
    CrawlConfig config = setup.config("http://site.test:9/");
    config.ignore_robots = true;
    config.max_pages = 0;
    config.network_guard = c.guard;
    seo_analyzer::set_crux_api_key(config, c.configured);
    seo_analyzer::set_device(config, "Mobile");
    config.field_vitals_urls = 7;
    // The run works out an effective key of its own. This copy shows that it does so without
    // writing the trimmed or borrowed key back into the caller's configuration.
    const CrawlConfig before = config;
    LogCapture logs(LogLevel::info);
    ASSERT_TRUE(run_crawl(config, std::nullopt, setup.options).has_value());
    EXPECT_EQ(config.crux_api_key, before.crux_api_key) << "the caller's settings stay as they were";
    EXPECT_EQ(contains(keyed_lines(logs), text_of("log.field_vitals_no_key")), !c.key.has_value());
    // ASSERT and not EXPECT, since the block below dereferences the recorded inputs whenever the
    // row expects a key.
    ASSERT_EQ(setup.calls->field.has_value(), c.key.has_value());
    if (c.key) {
      EXPECT_EQ(setup.calls->field->api_key, *c.key);
      EXPECT_EQ(setup.calls->field->max_targets, 7u);
      // The device name "Mobile" set above arrives as the phone form factor, and field_vitals_urls
      // arrives as the limit of targets.
      EXPECT_EQ(setup.calls->field->form_factor, FormFactor::phone);
      EXPECT_EQ(setup.calls->field_vitals->settings.crux_api_key, c.key) << "the effective settings carry the key";
    }
  }
}

// Under the guard a start URL at a private address is refused up front: the crawl still
// runs (and its page task refuses the URL again, so nothing is fetched), the session is
// finalised, and the run ends with the refusal as the cause (was: a completed crawl of no
// page); neither site phase runs.
TEST(RunCrawl, GuardRefusesPrivateStartUrl) {
  TestSite t;
  RunSetup setup;
  CrawlConfig config = setup.config(t.site.url("/"));
  config.network_guard = true;
  // A key is set so that the missing phase cannot be put down to a missing key. The check further
  // down that no such line was logged shows that the gate was not even reached.
  seo_analyzer::set_crux_api_key(config, "k");
  LogCapture logs(LogLevel::info);
  const auto result = run_crawl(config, std::nullopt, setup.options);
  ASSERT_FALSE(result.has_value());
  // The expected reason is taken from the same parser the guard uses, so the test does not repeat
  // its wording. It relies on the parser refusing this URL, since error() is read without a check.
  const auto refusal = seo_analyzer::parse_guarded_url(config.url).error().display();
  EXPECT_EQ(result.error().kind, CrawlError::Kind::unfetched);
  EXPECT_EQ(result.error().display(), config.url + " could not be fetched: " + refusal);
  const auto lines = keyed_lines(logs);
  // The refusal is logged before the page limit, which shows that the start URL is judged ahead of
  // the crawl and not first by the page task.
  EXPECT_TRUE(in_order(lines, {text_of("log.page_analysis_error", {{"url", config.url}, {"error", refusal}}),
                               text_of("log.no_effective_page_limit"),
                               text_of("log.crawl_error", {{"error", result.error().display()}})}));
  EXPECT_FALSE(contains(lines, text_of("log.field_vitals_no_key")));
  // The first keyed line is the refusal, logged as a warning because the run goes on after it.
  EXPECT_EQ(logs.entries_for(seo_analyzer::kKeyedLogTarget).front().level, LogLevel::warn);
  EXPECT_TRUE(setup.calls->order.empty());
  EXPECT_EQ(t.site.total(), 0);
  ASSERT_EQ(testing::count_sessions(setup.db_path()), 1u);
  auto db = storage::open_crawl_database(setup.db_path());
  ASSERT_TRUE(db.has_value());
  // A failed run returns no session id, so the id is read from the list of sessions. The count
  // above has made sure that there is exactly one.
  const auto stored = testing::load_stored_session(setup.db_path(), storage::list_crawl_sessions(*db)->front().crawl_session_id);
  ASSERT_TRUE(stored.row.has_value());
  EXPECT_TRUE(stored.row->end_time.has_value());
  EXPECT_EQ(analysed_pages(stored), 0u);
}

// A guarded crawl of a host name that the test's resolver maps to 127.0.0.1 (the one
// address its address test lets through): the pages are crawled and the AI-readiness
// audit runs, but a configured field-data key is never used.
TEST(RunCrawl, GuardedCrawlOfAnAllowedName) {
  TestSite t;
  RunSetup setup;
  seo_analyzer::GuardedResolver resolver = seo_analyzer::new_guarded_resolver();
  // Stands in for the name lookup of the machine. One name is known and answers with the requested
  // port unchanged, so the URL can carry the local server's own port; other names fail as unknown.
  resolver.lookup = std::make_shared<const seo_analyzer::LookupFn>(
      [](const std::string& host,
         std::uint16_t port) -> tl::expected<std::vector<seo_analyzer::SocketAddress>, std::string> {
        if (host == "site.test") return std::vector<seo_analyzer::SocketAddress>{{*platform::IpAddress::parse("127.0.0.1"), port}};
        return tl::unexpected(std::string("Name or service not known"));
      });
  resolver.forbidden = std::make_shared<const std::function<bool(const platform::IpAddress&)>>(
      [](const platform::IpAddress& ip) { return ip.to_string() != "127.0.0.1" && seo_analyzer::is_forbidden_ip(ip); });
  setup.options.guarded_resolver = resolver;
  // The robots.txt client is built apart from the crawl's own client and needs the same resolver,
  // or site.test could not be resolved for it. The lambda holds a copy of the resolver, so it does
  // not depend on the local variable.
  setup.options.robots_client = [resolver](const std::string& ua, bool) -> std::optional<platform::HttpClient> {
    platform::HttpClientConfig cfg;
    cfg.user_agent = ua;
    cfg.redirect = seo_analyzer::guarded_redirect_policy();
    auto client = platform::HttpClient::build(seo_analyzer::apply_guarded_resolver(cfg, true, resolver));
    // A client that cannot be built is reported as no client at all; the reason is dropped here.
    return client ? std::optional<platform::HttpClient>(std::move(*client)) : std::nullopt;
  };
  const std::string base = "http://site.test:" + std::to_string(t.site.port());
  CrawlConfig config = setup.config(base + "/");
  config.network_guard = true;
  seo_analyzer::set_crux_api_key(config, "k");
  LogCapture logs(LogLevel::info);
  const auto result = run_crawl(config, std::nullopt, setup.options);
  ASSERT_TRUE(result.has_value() && result->has_value());
  const auto stored = testing::load_stored_session(setup.db_path(), **result);
  // The pages are stored under the name that was crawled, not under the address it resolved to.
  for (const char* path : {"/", "/a", "/b"}) EXPECT_TRUE(has_output(stored, base + path, "complete_analysis")) << path;
  EXPECT_EQ(t.site.count("/robots.txt"), 1);
  EXPECT_EQ(setup.calls->order, std::vector<std::string>{"ai_readiness"});
  // A key is configured, yet the run logs the line for a missing one: the guard drops the key
  // before the gate looks at it.
  EXPECT_TRUE(contains(keyed_lines(logs), text_of("log.field_vitals_no_key")));
}

// A crawl that ends with an error still gets its site phases and its finalisation;
// only then is the error logged and returned.
TEST(RunCrawl, CrawlErrorsComeAfterPhasesAndFinalisation) {
  struct Case {
    const char* name;
    std::string url;
    bool spa;
    bool guard;
    bool real_sitemap;
    CrawlError::Kind kind;
    std::string text;
    // Whether the AI-readiness audit is expected to run although the crawl failed. Where it is
    // false, the audit is skipped with one line in the log saying why.
    bool ai_readiness;
  };
  const Case kCases[] = {
      {"browser_not_built", "http://127.0.0.1:9/", true, false, false, CrawlError::Kind::unavailable,
       "JavaScript rendering (--spa) is not available in this build", true},
      // The bad user agent also keeps the guarded AI-readiness client from being built.
      {"guarded_client_not_built", "http://site.test:9/", false, true, false, CrawlError::Kind::guard_unavailable,
       "The network guard could not be set up", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedEnv no_key("CRUX_API_KEY", std::nullopt);
    RunSetup setup;
    CrawlConfig config = setup.config(c.url);
    config.ignore_robots = true;
    config.max_pages = 0;
    config.is_spa = c.spa;
    config.network_guard = c.guard;
    // The literal is split because a hex escape takes in all the hex digits that follow:
    // "\x01agent" in one piece would read the "a" as part of the escape. The control character is
    // what makes the user agent unusable for an HTTP client.
    if (c.guard) seo_analyzer::set_user_agent(config, "bad\x01" "agent");
    if (c.real_sitemap) setup.options.phases.sitemap = crawl_from_sitemap;
    // A browser crawl needs a page fetch to work with; without one it ends as unavailable.
    if (c.spa && !c.real_sitemap) setup.options.crawl.rendered_fetch = nullptr;
    LogCapture logs(LogLevel::info);
    const auto result = run_crawl(config, std::nullopt, setup.options);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().display(), c.text);
    EXPECT_EQ(setup.calls->order, c.ai_readiness ? std::vector<std::string>{"ai_readiness"} : std::vector<std::string>{});
    const auto lines = keyed_lines(logs);
    ASSERT_EQ(testing::count_sessions(setup.db_path()), 1u);
    auto db = storage::open_crawl_database(setup.db_path());
    ASSERT_TRUE(db.has_value());
    // The error carries no session id, so the row is found through the list. The count above
    // guarantees the one entry that front() needs.
    const auto sessions = storage::list_crawl_sessions(*db);
    ASSERT_TRUE(sessions.has_value());
    const auto& row = sessions->front();
    EXPECT_TRUE(row.end_time.has_value()) << "finalised before the error is reported";
    // This is the order the test is about: the gate of the last site phase, then the finalisation
    // with no pages, then the error.
    EXPECT_TRUE(in_order(lines, {text_of("log.field_vitals_no_key"),
                                 text_of("log.database_finalized", {{"session", row.crawl_session_id}, {"pages", "0"}}),
                                 text_of("log.crawl_error", {{"error", c.text}})}));
    EXPECT_EQ(lines.back(), text_of("log.crawl_error", {{"error", c.text}}));
    // The line with the database's location belongs to a successful run, where it comes last.
    EXPECT_FALSE(contains(lines, text_of("log.database_location", {{"path", setup.db_path()}})));
    const auto dev = testing::target_lines(logs, kCrawlLogicTarget);
    // The target of the crawl logic stays silent unless the audit had to be skipped, so the count
    // catches stray lines in both rows.
    EXPECT_EQ(dev.size(), c.ai_readiness ? 0u : 1u);
    if (!c.ai_readiness && !dev.empty()) {
      EXPECT_EQ(dev[0].rfind("AI-readiness audit skipped: guarded client unavailable: ", 0), 0u) << dev[0];
    }
  }
}

// Without a job id a database that cannot be opened only costs the storage; with one
// the run ends at once with the error, before anything is fetched, and leaves nothing.
TEST(RunCrawl, DatabaseThatCannotBeOpened) {
  struct Case {
    const char* name;
    bool directory;  // the path is a directory, else a file in a missing directory
    std::optional<std::string> job_id;
  };
  // Two kinds of unusable path, each without and with a job id. The checks below are the same for
  // all four rows: the run fails with database_init whether or not a job is given.
  const Case kCases[] = {{"missing_dir", false, std::nullopt},
                         {"directory", true, std::nullopt},
                         {"missing_dir_job", false, "job-1"},
                         {"directory_job", true, "job-2"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedEnv no_key("CRUX_API_KEY", std::nullopt);
    TestSite t;
    RunSetup setup;
    // SQLite cannot open a directory as a database file, and it does not create missing parent
    // directories, so both paths fail at opening.
    const std::filesystem::path path = c.directory ? setup.dir.path() : setup.dir.path() / "missing" / "crawl.db";
    CrawlConfig config = setup.config(t.site.url("/"));
    // Replaces the working path that setup.config put in, which is why it comes after that call.
    seo_analyzer::set_db_path(config, path.string());
    LogCapture logs(LogLevel::info);
    const auto result = run_crawl(config, c.job_id, setup.options);
    const auto lines = keyed_lines(logs);
    // was: without a job the whole site was crawled, every page lost, and the run
    // reported success.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, CrawlError::Kind::database_init);
    const std::string prefix = "crawl database could not be initialized at " + path.string() + ": ";
    EXPECT_EQ(result.error().display().rfind(prefix, 0), 0u) << result.error().display();
    EXPECT_GT(result.error().display().size(), prefix.size()) << "the cause follows";
    // Other failures of a run are logged as log.crawl_error. This one ends earlier and is only
    // returned, so the starting line stays the last one.
    EXPECT_EQ(lines.back(), text_of("log.starting_crawl", {{"url", config.url}})) << "nothing logged after it";
    EXPECT_EQ(t.site.total(), 0) << "not even robots.txt";
    EXPECT_TRUE(setup.calls->order.empty());
    if (!c.directory) {
      // A failed opening must not create the missing directory on its way.
      EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
    }
  }
}

// A session is recorded whole or not at all: here a trigger refuses the segment rows
// that follow the session row.
TEST(RunCrawl, NothingHalfWritten) {
  // Run without and with a job id, as both ways of starting a session have to write it as a whole.
  for (const std::optional<std::string>& job_id : {std::optional<std::string>{}, std::optional<std::string>{"job-3"}}) {
    SCOPED_TRACE(job_id.value_or("no job"));
    TestSite t;
    RunSetup setup;
    {
      // Opening the database first creates its tables, so there is a segments table to hang the
      // trigger on. The trigger is part of the file and therefore also acts on the connection the
      // run opens later.
      auto db = storage::open_crawl_database(setup.db_path());
      ASSERT_TRUE(db.has_value());
      auto made = db->with_connection([](platform::SqliteConnection& conn) {
        return conn.execute(
            "CREATE TRIGGER refuse_segments BEFORE INSERT ON segments BEGIN SELECT RAISE(ABORT, 'segments refused'); "
            "END");
      });
      ASSERT_TRUE(made.has_value());
    }
    CrawlConfig config = setup.config(t.site.url("/"));
    // At least one segment is needed, or no segment row would be inserted and the trigger would
    // never fire.
    config.segments = {{"pages", "/"}};
    const auto result = run_crawl(config, job_id, setup.options);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().display().find("segments refused"), std::string::npos) << result.error().display();
    // The session row is written before the segment rows, so finding none means that it was rolled
    // back with them.
    EXPECT_EQ(testing::count_sessions(setup.db_path()), 0u) << "no session row without its segments";
  }
}

TEST(RunCrawl, JobRowGetsTheSession) {
  ScopedEnv no_key("CRUX_API_KEY", std::nullopt);
  // The first pass lets the job row be updated, the second one freezes it. Both must end in a
  // successful run.
  for (bool refuse_update : {false, true}) {
    SCOPED_TRACE(refuse_update);
    TestSite t;
    RunSetup setup;
    {
      auto db = storage::open_crawl_database(setup.db_path());
      ASSERT_TRUE(db.has_value());
      // The job has to be in the table before the run starts, since the run updates an existing
      // row and is given just its id.
      ASSERT_TRUE(storage::insert_job(*db, "job-9", t.site.url("/")).has_value());
      if (refuse_update) {
        // The trigger refuses updates alone, so the job can still be read afterwards, and the
        // writes of the crawl to its other tables are not touched.
        ASSERT_TRUE(db->with_connection([](platform::SqliteConnection& conn) {
                        return conn.execute(
                            "CREATE TRIGGER freeze_jobs BEFORE UPDATE ON jobs BEGIN SELECT RAISE(ABORT, 'jobs "
                            "frozen'); END");
                      }).has_value());
      }
    }
    LogCapture logs(LogLevel::info);
    const auto result = run_crawl(setup.config(t.site.url("/")), std::string("job-9"), setup.options);
    ASSERT_TRUE(result.has_value() && result->has_value()) << "a job row that cannot be updated is only a warning";
    auto db = storage::open_crawl_database(setup.db_path());
    ASSERT_TRUE(db.has_value());
    const auto job = storage::load_job(*db, "job-9");
    // Two checks in one: the query worked, and it found a row.
    ASSERT_TRUE(job.has_value() && job->has_value());
    const auto dev = testing::target_lines(logs, kCrawlLogicTarget);
    if (refuse_update) {
      EXPECT_EQ((*job)->session_id, std::nullopt);
      ASSERT_EQ(dev.size(), 1u);
      // The message begins with the session and the job it concerns and ends with the cause from
      // the database, so the link can still be traced by hand.
      EXPECT_EQ(dev[0].rfind("could not record session " + **result + " on job job-9: ", 0), 0u) << dev[0];
      EXPECT_NE(dev[0].find("jobs frozen"), std::string::npos);
    } else {
      EXPECT_EQ((*job)->session_id, std::optional<std::string>(**result));
      EXPECT_TRUE(dev.empty());
    }
    // Checked in both passes: the frozen job row does not keep the run from reporting its
    // completed crawl.
    EXPECT_TRUE(contains(keyed_lines(logs), text_of("log.crawl_completed_with_id", {{"crawl_id", **result}})));
  }
}

TEST(RunCrawl, SemanticStage) {
  struct Case {
    const char* name;
    bool enabled;
    bool stand_in;  // the build's own stage, finding no model (and never downloading here)
  };
  const Case kCases[] = {{"off", false, false}, {"prepared", true, false}, {"unavailable", true, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RunSetup setup;
    CrawlConfig config = setup.config("http://127.0.0.1:9/");
    config.ignore_robots = true;
    config.max_pages = 0;
    config.enable_semantic_analysis = c.enabled;
    // Set in all three rows. In the "off" row it shows that a model path alone does not start the
    // stage.
    seo_analyzer::set_model_path(config, "/models/here");
    if (c.stand_in) {
      // Puts the real preparation in place of the setup's recording one, with changed settings.
      // The recorded calls therefore say nothing about this stage in the row, and the checks go by
      // the log.
      setup.options.phases.semantic_store = [](const SemanticStageInputs& in) {
        // The settings start from those of the process and then lose their two other places to
        // look, so a model installed on the machine cannot change the outcome and /models/here is
        // the one path left.
        auto store = seo_analyzer::semantic::ModelStoreSettings::from_process();
        store.env_model_path.reset();
        store.per_user_dir.reset();  // no download target, so no download
        return prepare_semantic_store_using(in, store);
      };
    }
    LogCapture logs(LogLevel::info);
    const auto result = run_crawl(config, std::nullopt, setup.options);
    ASSERT_TRUE(result.has_value() && result->has_value()) << "the crawl goes on whatever the stage does";
    const auto lines = keyed_lines(logs);
    const auto state_lines = testing::target_lines(logs, kStateTarget);
    const std::string store_line = text_of("log.vector_store_using_dir", {{"path", setup.db_path()}});
    // A build without a digest says so; one with a digest finds no file matching it.
    const std::string failed_prefix = text_of(
        "log.database_init_failed",
        {{"error", seo_analyzer::semantic::model_sha256().empty()
                       ? "Semantic storage init failed: this build has no expected SHA-256 for the semantic model"
                       : "Semantic storage init failed: the semantic model (all-MiniLM-L12-v2/model.safetensors) was "
                         "not found in /models/here, "}});
    if (!c.enabled) {
      EXPECT_EQ(setup.calls->order, std::vector<std::string>{"ai_readiness"});
      EXPECT_FALSE(contains(lines, store_line));
    } else if (c.stand_in) {
      const auto failed = std::find_if(lines.begin(), lines.end(),
                                       [&](const std::string& l) { return l.rfind(failed_prefix, 0) == 0; });
      // Asserted because the next line dereferences the iterator.
      ASSERT_NE(failed, lines.end());
      // The start URL is still taken up after the failure, so a missing model costs the semantic
      // part and not the crawl.
      EXPECT_TRUE(in_order(lines, {*failed, text_of("log.fetching_url", {{"url", config.url}})}));
      EXPECT_FALSE(contains(lines, store_line));
      EXPECT_TRUE(state_lines.empty());
    } else {
      // The stage is prepared before the crawl, while the audit belongs after it.
      EXPECT_EQ(setup.calls->order, (std::vector<std::string>{"semantic", "ai_readiness"}));
      EXPECT_EQ(setup.calls->semantic->model_path, std::optional<std::string>("/models/here"));
      EXPECT_EQ(setup.calls->semantic->db_path, setup.db_path());
      EXPECT_TRUE(setup.calls->semantic->allow_download);
      // The store must be ready before the first page is taken up.
      EXPECT_TRUE(in_order(lines, {store_line, text_of("log.fetching_url", {{"url", config.url}})}));
      // This line goes to a log target of its own, which is why it is collected apart from the
      // keyed lines.
      EXPECT_EQ(state_lines, std::vector<std::string>{"Semantic storage initialized at: " + setup.db_path()});
    }
  }
}

// The browser kind crawls through its page fetch, which is handed the crawl's user agent.
TEST(RunCrawl, BrowserCrawlThroughItsPageFetch) {
  TestSite t;
  RunSetup setup;
  auto agents = std::make_shared<std::vector<std::string>>();
  // The list and its lock are shared pointers because the fetch is copied into the options and may
  // be called by several page tasks at once. The copies must all write to the same list.
  auto mutex = std::make_shared<std::mutex>();
  setup.options.crawl.rendered_fetch = [agents, mutex](const std::string& url, const std::string& agent)
      -> tl::expected<std::string, std::string> {
    {
      // The lock covers the shared list and is released before the page is built, so parallel
      // fetches do not wait for each other longer than needed.
      std::lock_guard lock(*mutex);
      agents->push_back(agent);
    }
    // The title takes the URL from its last slash on, so a URL ending in "/a" gives "Rendered /a".
    // All rendered pages link to "/a", which leads the crawl from "/" to a second page and then to
    // nothing new.
    const std::string body = testing::html_page("Rendered " + url.substr(url.rfind('/')), {"/a"});
    // The page fetch returns more than the HTML: a JSON text with the content and two times in
    // milliseconds.
    nlohmann::json envelope{{"__content", body}, {"__total_load_time_millis", 5}, {"__ttfb_millis", 2}};
    return envelope.dump();
  };
  CrawlConfig config = setup.config(t.site.url("/"));
  config.is_spa = true;
  seo_analyzer::set_user_agent(config, "corvane-browser-test");
  const auto result = run_crawl(config, std::nullopt, setup.options);
  ASSERT_TRUE(result.has_value() && result->has_value()) << (result ? "" : result.error().display());
  const auto stored = testing::load_stored_session(setup.db_path(), **result);
  EXPECT_TRUE(has_output(stored, t.site.url("/"), "complete_analysis"));
  EXPECT_TRUE(has_output(stored, t.site.url("/a"), "complete_analysis"));
  std::lock_guard lock(*mutex);
  // Without this check the loop below would pass on an empty list, that is, if the browser fetch
  // had never been used.
  ASSERT_FALSE(agents->empty());
  for (const auto& a : *agents) EXPECT_EQ(a, "corvane-browser-test");
}

// The selection reaches every page analysis of the crawl: the stored findings of a page
// follow the profile (the content checks answer to kinds 5 to 7, link and metadata
// checks to kinds 0 to 4; the custom profile enables no kind).
TEST(RunCrawl, ProfileReachesPageAnalysis) {
  // Says which groups of findings the profile should leave in the page's stored warnings, told
  // apart by the beginning of their keys.
  struct Case {
    const char* profile;
    bool link_and_meta;
    bool content;
  };
  // The three rows go from no kind through the link and metadata checks to all of them, so each
  // group is seen both missing and present.
  const Case kCases[] = {{"custom", false, false}, {"critical", true, false}, {"full", true, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.profile);
    TestSite t;
    RunSetup setup;
    CrawlConfig config = setup.config(t.site.url("/a"));
    // The crawl starts at "/a" and stops after it, so the findings examined below belong to one
    // known page.
    config.max_pages = 1;
    seo_analyzer::set_audit_profile(config, c.profile);
    const auto result = run_crawl(config, std::nullopt, setup.options);
    ASSERT_TRUE(result.has_value() && result->has_value());
    const auto stored = testing::load_stored_session(setup.db_path(), **result);
    std::string warnings;
    // at() throws if the page has no outputs, which fails the test by itself. The text starts
    // empty, so a missing warnings output is caught by the ASSERT below.
    for (const auto& o : stored.outputs.at(t.site.url("/a")))
      if (o.analyzer_name == "warnings") warnings = o.output_data;
    ASSERT_FALSE(warnings.empty());
    // A search in the raw text, which relies on the output being stored without spaces between key
    // and value. The dot after the group name keeps longer names with the same beginning from
    // matching.
    EXPECT_EQ(warnings.find("\"key\":\"link.") != std::string::npos, c.link_and_meta) << warnings;
    EXPECT_EQ(warnings.find("\"key\":\"meta.") != std::string::npos, c.link_and_meta) << warnings;
    EXPECT_EQ(warnings.find("\"key\":\"content.") != std::string::npos, c.content) << warnings;
  }
}

}  // namespace
}  // namespace corvane::crawl_logic

namespace corvane::crawl_logic {
namespace {

// A run stopped from outside (Ctrl+C, the hosted worker handing its job back) takes no
// further URL, skips the site phases, still finalises the session with what it stored,
// and says so instead of reporting a completed crawl.
TEST(RunCrawl, StopTokenEndsTheRunEarly) {
  testing::LocalSite site;
  // The pages form a chain in which "/p0" links to "/p1" and so on. A page becomes known only
  // after the one before it has been read, so parallel requests cannot run far ahead and the
  // number of pages fetched after the stop stays small.
  for (int i = 0; i < 40; ++i)
    site.set("/p" + std::to_string(i), {200, testing::html_page("Page " + std::to_string(i),
                                                                {"/p" + std::to_string(i + 1)})});
  RunSetup setup;
  CrawlConfig config = setup.config(site.url("/p0"));
  // The pause between requests gives the stopping thread time to act long before the chain ends.
  config.rate_limit_ms = 100;
  setup.options.crawl.loop.stop = platform::CancelToken();
  // The copy shares its state with the token in the options, so cancelling it here reaches the
  // loop of the running crawl.
  const platform::CancelToken stop = setup.options.crawl.loop.stop;
  // Waits for the request for "/p2", so the stop falls in the middle of a running crawl, and asks
  // every 5 ms. The thread uses locals by reference and is joined before the first ASSERT can
  // leave the test.
  std::thread stopper([&] {
    while (site.count("/p2") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.cancel();
  });
  LogCapture logs(LogLevel::info);
  const auto result = run_crawl(config, std::nullopt, setup.options);
  stopper.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, CrawlError::Kind::interrupted);
  // The stop need not take effect at once: pages already under way when "/p2" is seen may still
  // finish. "/p6" lies far enough along the chain to allow for that.
  EXPECT_LT(site.count("/p6"), 1) << "the loop went on after the stop";
  EXPECT_TRUE(setup.calls->order.empty()) << "site phases ran";
  auto db = storage::open_crawl_database(setup.db_path());
  ASSERT_TRUE(db.has_value());
  const auto sessions = storage::list_crawl_sessions(*db);
  ASSERT_TRUE(sessions.has_value() && sessions->size() == 1u);
  // The run returned an error without a plain id, so the session comes from the list.
  const auto stored = testing::load_stored_session(setup.db_path(), sessions->front().crawl_session_id);
  ASSERT_TRUE(stored.row.has_value());
  EXPECT_TRUE(stored.row->end_time.has_value()) << "finalised";
  // The total has to match what was stored up to the stop, since the finalisation also runs for an
  // interrupted crawl.
  EXPECT_EQ(stored.row->total_pages, static_cast<std::int64_t>(analysed_pages(stored)));
  // Built from the stored row, so the message must agree with the database. The word follows the
  // number: "1 page", but "0 pages" or "3 pages".
  EXPECT_EQ(result.error().display(),
            fmt::format("Crawl interrupted after {} page{}; the data stored so far is kept in {} (session {})",
                        stored.row->total_pages, stored.row->total_pages == 1 ? "" : "s", setup.db_path(),
                        stored.row->crawl_session_id));
  EXPECT_FALSE(contains(keyed_lines(logs), text_of("log.crawl_completed_with_id",
                                                   {{"crawl_id", stored.row->crawl_session_id}})));
}

// The start URL cannot be fetched at all: the run's error names it and the cause, and
// the site phases do not describe a server that is not there. A start URL that can never
// be crawled is refused before the database is opened, so it leaves no session. A site
// whose robots.txt refuses everything was reached: a success whose last line says why
// nothing was stored.
TEST(RunCrawl, StartUrlThatCannotBeFetched) {
  ScopedEnv no_key("CRUX_API_KEY", std::nullopt);
  LocalSite site;
  site.set("/page.html", {200, testing::html_page("Just a page", {"/a"})});
  LocalSite closed("127.0.0.1");
  closed.set("/robots.txt", {200, "User-agent: *\nDisallow: /\n", "text/plain"});
  closed.set("/", {200, testing::html_page("Private", {"/a"})});
  // A loopback port with no listener, so a request to it is refused at once and needs no outside
  // network.
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::closed_loopback_port()) + "/";
  // The defaults let the rows leave out what does not apply. Most rows end before the session
  // count and so expect one session; the rows that write 0 are those refused before the database
  // is opened.
  struct Case {
    const char* name;
    std::string url;
    bool sitemap = false, spa = false, guard = false, robots = false;
    std::optional<CrawlError::Kind> kind;  // none: success
    std::string text;                      // the error text begins so; on success, the last line
    std::size_t sessions = 1;
  };
  // A URL is taken for a sitemap in two ways: "not_a_sitemap" sets the flag, while
  // "sitemap_refused" leaves it off and is recognised by the URL itself. Both therefore end with
  // the sitemap kind of error.
  const Case kCases[] = {
      {"connection_refused", refused, false, false, false, false, CrawlError::Kind::unfetched,
       refused + " could not be fetched: "},
      // The test's resolver knows no such name; the machine's is never asked.
      {"unresolvable_name", "http://nothere.test:9/", false, false, true, false, CrawlError::Kind::unfetched,
       "http://nothere.test:9/ could not be fetched: "},
      {"ftp_scheme", "ftp://127.0.0.1:9/", false, false, false, false, CrawlError::Kind::unfetched,
       "ftp://127.0.0.1:9/ could not be fetched: the crawler fetches only http and https URLs", 0},
      {"not_a_sitemap", site.url("/page.html"), true, false, false, false, CrawlError::Kind::sitemap,
       site.url("/page.html") + " is not a sitemap: "},
      {"sitemap_refused", refused + "sitemap.xml", false, false, false, false, CrawlError::Kind::sitemap,
       "the sitemap " + refused + "sitemap.xml could not be fetched: "},
      {"bare_host", "notaurl", false, false, false, false, CrawlError::Kind::invalid_url, "Invalid URL", 0},
      {"browser_sitemap_without_host", "/sitemap.xml", false, true, false, false, CrawlError::Kind::sitemap,
       "Invalid sitemap URL", 0},
      {"robots_disallows_all", closed.url("/"), false, false, false, true, std::nullopt,
       "No page was stored: robots.txt disallows " + closed.url("/") + " for this crawler"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RunSetup setup;
    // The real sitemap phase is put in, because its error texts are among those checked here.
    setup.options.phases.sitemap = crawl_from_sitemap;
    if (c.guard) {
      seo_analyzer::GuardedResolver resolver = seo_analyzer::new_guarded_resolver();
      // No name resolves under this lookup, so the guarded row fails the same way on any machine.
      resolver.lookup = std::make_shared<const seo_analyzer::LookupFn>(
          [](const std::string&, std::uint16_t) -> tl::expected<std::vector<seo_analyzer::SocketAddress>, std::string> {
            return tl::unexpected(std::string("Name or service not known"));
          });
      setup.options.guarded_resolver = resolver;
    }
    CrawlConfig config = setup.config(c.url);
    config.is_sitemap = c.sitemap;
    config.is_spa = c.spa;
    config.network_guard = c.guard;
    // The rules are obeyed in just one row. In the others robots.txt stays out of the way, so the
    // error comes from the start URL itself.
    config.ignore_robots = !c.robots;
    LogCapture logs(LogLevel::info);
    const auto result = run_crawl(config, std::nullopt, setup.options);
    if (c.kind) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, *c.kind);
      // Compared by its beginning, since the cause that follows can depend on the system.
      EXPECT_EQ(result.error().display().rfind(c.text, 0), 0u) << result.error().display();
      // Holds for the rows without a session as well: the error is logged even if the database was
      // never opened.
      EXPECT_EQ(keyed_lines(logs).back(), text_of("log.crawl_error", {{"error", result.error().display()}}));
      EXPECT_TRUE(setup.calls->order.empty()) << "site phases ran";
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().display();
      const auto dev = testing::target_lines(logs, kCrawlLogicTarget);
      ASSERT_FALSE(dev.empty());
      // The explanation is a plain line of the crawl logic and not a keyed one. The check after
      // this one looks at the whole log to make sure that nothing follows it.
      EXPECT_EQ(dev.back(), c.text);
      EXPECT_EQ(logs.entries().back().message, c.text) << "the last line";
    }
    EXPECT_EQ(testing::count_sessions(setup.db_path()), c.sessions);
    // Where no session is expected there is no row to examine, and front() below needs one.
    if (c.sessions == 0) continue;
    auto db = storage::open_crawl_database(setup.db_path());
    ASSERT_TRUE(db.has_value());
    const auto sessions = storage::list_crawl_sessions(*db);
    ASSERT_TRUE(sessions.has_value() && !sessions->empty());
    EXPECT_EQ(sessions->front().total_pages, 0);
    // A run that stored no page is finalised all the same, whether it ended with an error or as a
    // success.
    EXPECT_TRUE(sessions->front().end_time.has_value());
  }
}

}  // namespace
}  // namespace corvane::crawl_logic
