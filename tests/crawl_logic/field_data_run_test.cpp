// The field-data phase of a whole crawl run against a fake Chrome UX Report API on
// 127.0.0.1: target order, outcomes and their log lines, what is stored with which
// page, lab web-vitals issues lowered by good field metrics, the stop on 429 and on a
// rejected key, the key kept out of every log line, and the crawl state's slots left
// free while a query waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "crawl_logic/run_crawl.hpp"
#include "crawl_logic_helpers.hpp"
#include "seo_analyzer/field_vitals/field_vitals.hpp"
#include "seo_analyzer/storage/db.hpp"

namespace corvane::crawl_logic {
namespace {

using nlohmann::json;
using seo_analyzer::LogCapture;
using seo_analyzer::LogLevel;
using seo_analyzer::Severity;
using seo_analyzer::WarningOutput;
using testing::contains;
using testing::in_order;
using testing::keyed_lines;
using testing::LocalSite;
using testing::RunSetup;
using testing::ScopedEnv;
using testing::text_of;

// The log checks search for "SECRET", so a changed key must still contain that part or they would
// pass without testing anything.
constexpr const char* kKey = "sk-CRUX-SECRET-42";

std::string record_body(const std::string& key_member, double lcp, double inp, double cls) {
  return json{{"record",
               {{"key", json::parse(key_member)},
                {"metrics",
                 {{"largest_contentful_paint", {{"percentiles", {{"p75", lcp}}}}},
                  {"interaction_to_next_paint", {{"percentiles", {{"p75", inp}}}}},
                  {"cumulative_layout_shift", {{"percentiles", {{"p75", std::to_string(cls)}}}}}}},
                {"collectionPeriod",
                 {{"firstDate", {{"year", 2026}, {"month", 11}, {"day", 1}}},
                  {"lastDate", {{"year", 2026}, {"month", 11}, {"day", 28}}}}}}}}
      .dump();
}

// Answers by the asked URL's path (or the origin); records every request body.
class FakeCrux {
 public:
  using Answer = std::function<void(httplib::Response&)>;
  // The handler is registered before the server starts. It stores the body and key of a request
  // before looking for an answer, so queries that end in 404 are recorded too.
  FakeCrux() {
    api_.server().Post("/v1/records:queryRecord", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      bodies_.push_back(req.body);
      keys_.push_back(req.get_param_value("key"));
      const json body = json::parse(req.body, nullptr, false);
      std::string target = body.contains("origin") ? "origin" : body.value("url", "");
      if (const auto at = target.find("/", 8); target != "origin" && at != std::string::npos) target = target.substr(at);
      const auto it = answers_.find(target);
      if (it == answers_.end()) {
        res.status = 404;
        return;
      }
      // The answer runs with the mutex held, so queries are served one after another. An answer
      // must not call bodies() or keys(), which would wait for the same mutex.
      it->second(res);
    });
    EXPECT_TRUE(api_.start());
  }
  // Takes no lock, so register all answers before the crawl starts to ask.
  void on(const std::string& target, Answer a) { answers_[target] = std::move(a); }
  std::string base() const { return api_.url(""); }
  std::vector<json> bodies() const {
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    for (const auto& b : bodies_) out.push_back(json::parse(b));
    return out;
  }
  std::vector<std::string> keys() const {
    std::lock_guard lock(mutex_);
    return keys_;
  }

 private:
  test::HttpTestServer api_;
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> bodies_;
  std::vector<std::string> keys_;
};

FakeCrux::Answer found(std::string body) {
  return [body = std::move(body)](httplib::Response& res) { res.set_content(body, "application/json"); };
}
// Without a body no content is set, as for the plain 500 and 429 answers. The text the crawler
// reports must then come from the status.
FakeCrux::Answer status(int code, std::string body = "") {
  return [code, body = std::move(body)](httplib::Response& res) {
    res.status = code;
    if (!body.empty()) res.set_content(body, "application/json");
  };
}

struct Site {
  Site() {
    site.set("/robots.txt", {200, "User-agent: *\nAllow: /\n", "text/plain"});
    // A blocking script and an image: lab LCP issues on every page.
    const auto with_lab_issues = [](std::string html) {
      // Both closing tags are 7 characters long. The replacement text ends with the same tag, so
      // the new element is inserted just before it and the page stays well formed.
      html.replace(html.find("</head>"), 7, "<script src=\"/app.js\"></script></head>");
      html.replace(html.find("</body>"), 7, "<img src=\"/i.png\" alt=\"i\"></body>");
      return html;
    };
    // Home links to the five other pages and they link back, so "/" has depth 0 and the rest depth
    // 1. With paths of equal length, their query order is then settled by the text.
    site.set("/", {200, with_lab_issues(testing::html_page("Home", {"/a", "/b", "/c", "/d", "/e"}))});
    for (const char* p : {"/a", "/b", "/c", "/d", "/e"}) site.set(p, {200, with_lab_issues(testing::html_page(p, {"/"}))});
  }
  LocalSite site;
};

// Outputs by page id (two rows of a session can share a URL: the origin's and "/").
std::vector<storage::AnalyzerOutputRow> outputs_of(const std::string& db_path, const storage::StoredPage& page) {
  auto db = storage::open_crawl_database(db_path);
  EXPECT_TRUE(db.has_value());
  // A page without an id has no outputs to look up. That case and a database that fails to open
  // both give an empty list.
  if (!db || !page.id) return {};
  return storage::load_analyzer_outputs(*db, *page.id).value_or(std::vector<storage::AnalyzerOutputRow>{});
}

// An empty list can mean no warnings row, an unreadable one or one without issues. Callers that
// depend on issues being there must check for that themselves.
std::vector<WarningOutput> stored_warnings(const std::string& db_path, const storage::StoredPage& page) {
  for (const auto& o : outputs_of(db_path, page)) {
    if (o.analyzer_name == "warnings") {
      return seo_analyzer::read_warning_outputs(o.output_data).value_or(std::vector<WarningOutput>{});
    }
  }
  return {};
}

std::optional<seo_analyzer::field_vitals::FieldVitals> stored_field_vitals(const std::string& db_path,
                                                                          const storage::StoredPage& page) {
  for (const auto& o : outputs_of(db_path, page)) {
    if (o.analyzer_name == "field_vitals") {
      // A row that cannot be read is passed over, so nullopt stands for "no usable field data",
      // not strictly for "no row".
      if (auto r = seo_analyzer::field_vitals::read_field_vitals_row(o.output_data)) return *r;
    }
  }
  return std::nullopt;
}

// The lab issues that belong to largest contentful paint.
bool lcp_lab_key(const std::optional<std::string>& key) {
  static const std::set<std::string> kLcp = {
      "web_vitals.no_critical_css",          "web_vitals.lcp_missing_preload",
      "web_vitals.critical_resource_late",   "web_vitals.found_blocking_scripts",
      "web_vitals.lcp_image_missing_srcset", "web_vitals.found_blocking_resources",
      "web_vitals.lcp_image_missing_loading", "web_vitals.lcp_video_missing_preload",
      "web_vitals.lcp_text_missing_font_display"};
  // Issues without a key cannot be assigned to a metric and count as not belonging to it.
  return key && kLcp.count(*key) > 0;
}

// One run meets each outcome in turn: found for the origin, "/" and "/a", no data for "/b", a
// server error for "/c" and the rate limit at "/d". The no-data answer and the server error let
// the queries go on; the 429 ends them.
TEST(FieldDataRun, OutcomesStorageAndTheStopOn429) {
  // The variable is cleared so that a key in the developer's environment cannot take the place of
  // the configured one.
  ScopedEnv env("CRUX_API_KEY", std::nullopt);
  Site s;
  FakeCrux crux;
  crux.on("origin", found(record_body(R"({"origin":"x"})", 3000, 600, 0.3)));
  crux.on("/", found(record_body("{}", 1800, 100, 0.01)));
  crux.on("/a", found(record_body("{}", 5000, 150, 0.02)));
  crux.on("/b", status(400, R"({"error":{"message":"chrome ux report data not found"}})"));
  crux.on("/c", status(500));
  crux.on("/d", status(429));
  // This page would answer with data, so if the phase went on after the 429, both the request list
  // and the stored rows would show it.
  crux.on("/e", found(record_body("{}", 1, 1, 0)));

  RunSetup setup;
  // Puts the real phase in place of the set-up's recorder, which would note the call and ask
  // nothing.
  setup.options.phases.field_vitals = collect_field_vitals;
  setup.options.crux_api_base = crux.base();
  // The pause between queries is cut to 1 ms to keep the test short.
  setup.options.field_data_spacing = std::chrono::milliseconds(1);
  CrawlConfig config = setup.config(s.site.url("/"));
  seo_analyzer::set_crux_api_key(config, std::string(kKey));
  seo_analyzer::set_device(config, "desktop");
  // The limit is above the site's six pages, so the stop can be put down to the 429 and not to the
  // limit. The origin is not part of the count: the start line says 6 although seven targets are
  // planned.
  config.field_vitals_urls = 10;
  // Captured at trace level, so the search for the key also covers the most detailed lines.
  LogCapture logs(LogLevel::trace);
  const auto result = run_crawl(config, std::nullopt, setup.options);
  ASSERT_TRUE(result && result->has_value());
  const std::string id = **result;

  // Origin first, then the pages by depth, length and text; nothing after the 429.
  const auto bodies = crux.bodies();
  // The origin is asked under "origin" and pages under "url". The configured "desktop" is sent as
  // "DESKTOP".
  std::vector<json> want_bodies = {{{"origin", "http://" + s.site.host_port()}, {"formFactor", "DESKTOP"}}};
  for (const char* p : {"/", "/a", "/b", "/c", "/d"}) {
    want_bodies.push_back({{"url", s.site.url(p)}, {"formFactor", "DESKTOP"}});
  }
  // Comparing the full list checks order and number at once: six requests, the last one for "/d",
  // and no repeat of the failed "/c".
  EXPECT_EQ(bodies, want_bodies);
  for (const auto& k : crux.keys()) EXPECT_EQ(k, kKey) << "the key travels in the query";

  const auto lines = keyed_lines(logs);
  // The closing line still appears after the stop. Its 3 found are the origin, "/" and "/a", and
  // its 1 missing is "/b"; the server error and the 429 count as neither.
  EXPECT_TRUE(in_order(lines, {text_of("log.field_vitals_start", {{"count", "6"}}),
                               text_of("log.field_vitals_failed",
                                       {{"url", s.site.url("/c")}, {"error", "500 Internal Server Error"}}),
                               text_of("log.field_vitals_rate_limited", {{"limit", "150"}, {"done", "3"}}),
                               text_of("log.field_vitals_complete", {{"found", "3"}, {"missing", "1"}})}));
  for (const auto& e : logs.entries()) EXPECT_EQ(e.message.find("SECRET"), std::string::npos) << e.message;

  const auto stored = testing::load_stored_session(setup.db_path(), id);
  const storage::StoredPage* home = nullptr;
  const storage::StoredPage* origin_row = nullptr;
  // The origin's row and the home page have the same URL, so page() could return either. The
  // status code tells them apart: the origin's row has 0, since it was not fetched as a page.
  for (const auto& p : stored.pages) {
    if (p.url != s.site.url("/")) continue;
    (p.status_code == 0 ? origin_row : home) = &p;
  }
  ASSERT_NE(home, nullptr);
  ASSERT_NE(origin_row, nullptr) << "the origin gets a page row of its own";
  EXPECT_EQ(origin_row->crawl_config, R"({"field_vitals":true})");
  const auto origin_record = stored_field_vitals(setup.db_path(), *origin_row);
  ASSERT_TRUE(origin_record);
  // The "x" comes from the answer's record and not from the address that was asked, which shows
  // that the stored key is the one the service returned.
  EXPECT_EQ(origin_record->key, "x");
  EXPECT_EQ(origin_record->scope, seo_analyzer::Scope::origin);
  EXPECT_EQ(origin_record->form_factor, seo_analyzer::FormFactor::desktop);
  EXPECT_EQ(origin_record->period_last, "2026-11-28");
  const auto origin_issues = stored_warnings(setup.db_path(), *origin_row);
  // The origin's bad values for several metrics are summed up in a single issue instead of one per
  // metric.
  ASSERT_EQ(origin_issues.size(), 1u);
  EXPECT_EQ(origin_issues[0].key, "field_vitals.origin_failing");

  // "/": good field LCP lowers its lab LCP issues one step and adds none.
  const auto home_record = stored_field_vitals(setup.db_path(), *home);
  ASSERT_TRUE(home_record);
  EXPECT_EQ(home_record->lcp_ms, 1800.0);
  const auto home_issues = stored_warnings(setup.db_path(), *home);
  std::size_t lowered = 0;
  for (const auto& w : home_issues) {
    // Searching backwards from position 0 is a test for the prefix, so this rejects any issue made
    // from field data.
    EXPECT_FALSE(w.key && w.key->rfind("field_vitals.", 0) == 0);
    if (lcp_lab_key(w.key)) {
      ++lowered;
      const Severity base = seo_analyzer::issue_severity(*w.key);
      // One step down is the preceding enumerator, which relies on the severities being declared
      // in rising order without gaps. Low is the floor and stays low.
      EXPECT_EQ(w.severity, base == Severity::low ? Severity::low : static_cast<Severity>(static_cast<int>(base) - 1))
          << *w.key;
    }
  }
  // The checks in the loop are skipped when no issue matches, so without this count a page lacking
  // such issues would pass unnoticed.
  EXPECT_GT(lowered, 0u) << "the test page raises lab LCP issues";

  // "/a": poor field LCP adds its issue and leaves the lab issues as they were.
  const auto* a = stored.page(s.site.url("/a"));
  ASSERT_NE(a, nullptr);
  const auto a_issues = stored_warnings(setup.db_path(), *a);
  ASSERT_FALSE(a_issues.empty());
  // Field issues are added after the lab issues, so the new one is last. The LCP of 5000 ms is
  // beyond the 4000 ms where "poor" begins; the other two values are good and add nothing.
  EXPECT_EQ(a_issues.back().key, "field_vitals.lcp_poor");
  for (const auto& w : a_issues) {
    if (lcp_lab_key(w.key)) {
      EXPECT_EQ(w.severity, seo_analyzer::issue_severity(*w.key)) << *w.key;
    }
  }
  // Not found, failed and never asked: no field data.
  for (const char* p : {"/b", "/c", "/d", "/e"}) {
    SCOPED_TRACE(p);
    // The page row must exist even so: a query that brings no data does not touch the page the
    // crawl stored.
    const auto* page = stored.page(s.site.url(p));
    ASSERT_NE(page, nullptr);
    EXPECT_FALSE(stored_field_vitals(setup.db_path(), *page));
  }
}

// A rejected key would fail for all targets alike, so the phase stops at once, whereas a single
// server error lets it go on. The origin is asked first, so no page is queried.
TEST(FieldDataRun, RejectedKeyStopsAfterTheFirstQuery) {
  ScopedEnv env("CRUX_API_KEY", kKey);  // from the environment this time
  Site s;
  FakeCrux crux;
  // The service reports the rejection with status 400, the same as for "data not found" above, so
  // the phase has to tell the two apart by the body.
  crux.on("origin", status(400, R"({"error":{"message":"API key not valid. Please pass a valid API key.",)"
                                R"("details":[{"reason":"API_KEY_INVALID"}]}})"));
  RunSetup setup;
  setup.options.phases.field_vitals = collect_field_vitals;
  setup.options.crux_api_base = crux.base();
  setup.options.field_data_spacing = std::chrono::milliseconds(1);
  CrawlConfig config = setup.config(s.site.url("/"));
  // A limit below the six crawled pages shows in the start line, which says 3.
  config.field_vitals_urls = 3;
  LogCapture logs(LogLevel::trace);
  // The crawl itself still succeeds; trouble with field data does not fail the run.
  ASSERT_TRUE(run_crawl(config, std::nullopt, setup.options));
  EXPECT_EQ(crux.bodies().size(), 1u);
  const auto lines = keyed_lines(logs);
  // The query that was rejected counts neither as found nor as missing, so both totals are 0. The
  // service's own message is passed on in the log line.
  EXPECT_TRUE(in_order(lines, {text_of("log.field_vitals_start", {{"count", "3"}}),
                               text_of("log.field_vitals_unauthorized",
                                       {{"error", "API key not valid. Please pass a valid API key."}}),
                               text_of("log.field_vitals_complete", {{"found", "0"}, {"missing", "0"}})}));
  for (const auto& e : logs.entries()) EXPECT_EQ(e.message.find("SECRET"), std::string::npos) << e.message;
}

// While the fake service sits on a query, another thread takes both slots exclusively
// (as a writer of the crawl state would) and then reads the session's pages through
// them; the service answers only once that thread is done. A phase holding the slots
// across its queries would keep the thread out for the whole wait.
TEST(FieldDataRun, NoSlotLockIsHeldWhileAQueryWaits) {
  ScopedEnv env("CRUX_API_KEY", std::nullopt);
  Site s;
  FakeCrux crux;

  // Guards the two pointers below, which the phase sets and the service's threads read.
  std::mutex slots_mutex;
  std::shared_ptr<storage::DatabaseSlot> database;
  std::shared_ptr<storage::SessionSlot> session;
  std::atomic<int> queries{0}, locked{0}, pages_read{0};
  const auto slow_found = [&](std::string body) {
    return [&, body = std::move(body)](httplib::Response& res) {
      ++queries;
      std::shared_ptr<storage::DatabaseSlot> db;
      std::shared_ptr<storage::SessionSlot> id;
      {
        // The pointers are copied under the lock and the slots used outside it. The copies also
        // keep the slots alive while the helper thread works.
        std::lock_guard lock(slots_mutex);
        db = database;
        id = session;
      }
      // The query stays open during this thread's work, because the answer is set after the join.
      std::thread other([&, db, id] {
        if (!db || !id) return;
        // The deadline turns a held slot into a failed count after 15 seconds instead of a test
        // that hangs.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        bool both = false;
        while (!both && std::chrono::steady_clock::now() < deadline) {
          // Both slots are tried without blocking, and the first is released if the second is
          // busy. Waiting for one while holding the other could deadlock with code that takes them
          // in the opposite order.
          if (db->mutex.try_lock()) {
            if (id->mutex.try_lock()) {
              both = true;
              id->mutex.unlock();
            }
            db->mutex.unlock();
          }
          if (!both) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!both) return;
        ++locked;
        // Reading needs shared locks, which are taken after the exclusive attempt has succeeded
        // and been undone.
        std::shared_lock db_lock(db->mutex);
        std::shared_lock id_lock(id->mutex);
        if (!db->value || !id->value) return;
        // The pages must already be stored and readable while the phase is waiting, so an empty
        // list does not count.
        if (auto pages = storage::load_session_pages(*db->value, *id->value); pages && !pages->empty()) ++pages_read;
      });
      // The join comes before the response, so the phase cannot go on, and take its locks again,
      // until the helper is done.
      other.join();
      res.set_content(body, "application/json");
    };
  };
  crux.on("origin", slow_found(record_body(R"({"origin":"x"})", 1000, 100, 0.01)));
  crux.on("/", slow_found(record_body("{}", 1800, 100, 0.01)));

  RunSetup setup;
  // Wraps the real phase to get at the slots. They have to be published before it is called,
  // because its first query already needs them.
  setup.options.phases.field_vitals = [&](const SitePhaseInputs& inputs, const FieldDataInputs& field) {
    {
      std::lock_guard lock(slots_mutex);
      database = inputs.database;
      session = inputs.session;
    }
    collect_field_vitals(inputs, field);
  };
  setup.options.crux_api_base = crux.base();
  setup.options.field_data_spacing = std::chrono::milliseconds(1);
  CrawlConfig config = setup.config(s.site.url("/"));
  seo_analyzer::set_crux_api_key(config, std::string(kKey));
  // One page plus the origin makes the two queries expected below.
  config.field_vitals_urls = 1;
  const auto result = run_crawl(config, std::nullopt, setup.options);
  ASSERT_TRUE(result && result->has_value());

  EXPECT_EQ(queries.load(), 2);
  EXPECT_EQ(locked.load(), 2) << "the slots were held while the service was asked";
  EXPECT_EQ(pages_read.load(), 2);
  // Both records are still stored, under the locks taken again for them.
  const auto stored = testing::load_stored_session(setup.db_path(), **result);
  // Counted over rows and not by URL, because the origin's row and "/" share one and a lookup by
  // URL would find just one of them.
  std::size_t with_field_data = 0;
  for (const auto& p : stored.pages) {
    if (stored_field_vitals(setup.db_path(), p)) ++with_field_data;
  }
  EXPECT_EQ(with_field_data, 2u);
}

}  // namespace
}  // namespace corvane::crawl_logic
