// Snippet runs against a site served on 127.0.0.1 by the test, and the snippet report's
// JSON and CSV forms read back by parsers and compared field by field.
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/json_writer.hpp"
#include "platform/sqlite.hpp"
#include "seo_analyzer/log.hpp"
#include "seo_analyzer/net_guard.hpp"
#include "seo_analyzer/output/generators/snippet_report.hpp"
#include "seo_analyzer/serp_analyzer.hpp"
#include "seo_analyzer/storage/db.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace corvane::seo_analyzer;
using corvane::test::HttpTestServer;

constexpr int kPages = 30;
constexpr std::string_view kFailPrefix = "Failed to analyze URL: ";

// Page i: a title of its own, a description on even pages, og and twitter tags on every
// third; a text with a comma, quotes and a line break so the CSV must quote.
std::string page_html(int i) {
  // The title carries a comma, quotes and an entity. The tests expect "&amp;" back as written, so
  // the analysed title is the source text and not its decoded form.
  std::string head = "<title>Page " + std::to_string(i) + ", \"quoted\" &amp; more</title>";
  if (i % 2 == 0) head += "<meta name=\"description\" content=\"line one\nline two, with a comma\">";
  // The remainders decide the mix: page 0 has the description and the social tags, 1 has neither,
  // 2 the description alone, 3 the social tags alone. The empty og:description gives a value that
  // is present but empty, unlike a missing tag.
  if (i % 3 == 0) {
    head += "<meta property=\"og:title\" content=\"OG " + std::to_string(i) +
            "\"><meta property=\"og:description\" content=\"\"><meta name=\"twitter:title\" content=\"T\">"
            "<meta name=\"twitter:description\" content=\"TD\">";
  }
  return "<!DOCTYPE html><html><head>" + head + "</head><body>p</body></html>";
}

// Serves the pages and records how many /p/ handlers run at once. Handlers run on the server's
// threads, which is why the counters are atomic; a test resets the peak between runs, when no
// request is open.
class SnippetSite : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    s.Get(R"(/p/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      // The count includes this request, so a lone request gives a peak of 1.
      const int now = ++in_flight_;
      int seen = max_in_flight_.load();
      // Raises the peak without overwriting a higher one. With now 3 and seen 2, if another
      // handler stores 4 first, the exchange fails and loads 4 into seen; 3 > 4 is false and the
      // loop ends.
      while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
      }
      // Keeps the request open long enough for others to overlap it. With an instant answer, a run
      // that ignored its limit could still show a low peak.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      res.set_content(page_html(std::stoi(req.matches[1])), "text/html");
      // The count drops before the response goes out, so it can fall short of the requests the
      // client has open. The tests on several requests at once therefore check an upper bound.
      --in_flight_;
    });
    s.Get("/gone", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("<html><head><title>Not here any more</title></head></html>", "text/html");
    });
    s.Get("/latin1", [](const httplib::Request&, httplib::Response& res) {
      // Byte E9 is a letter in Latin-1 but a broken sequence in UTF-8 when a space follows. The
      // space also ends the hex escape, which would otherwise take in further hex digits.
      res.set_content(std::string("<title>caf\xE9 au lait</title>"), "text/html");
    });
    // Routes are registered before the start. A failed start is a fatal failure in SetUp, and the
    // test body is then not run.
    ASSERT_TRUE(server_.start());
  }

  CrawlConfig config(std::uint64_t concurrency, std::uint64_t rate_limit_ms = 0) const {
    CrawlConfig c = new_crawl_config(server_.url("/"));
    c.concurrent_requests = concurrency;
    c.rate_limit_ms = rate_limit_ms;
    return c;
  }

  // Returns the messages in the order the capture holds them. The level is checked here, so a
  // failure logged at another level fails whichever test calls this.
  static std::vector<std::string> failures(const LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& e : logs.entries_for(kSerpLogTarget)) {
      EXPECT_EQ(e.level, LogLevel::warn);
      out.push_back(e.message);
    }
    return out;
  }

  HttpTestServer server_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
};

// A port on 127.0.0.1 that nothing listens on any more.
std::string closed_port_url() {
  // The URL is built into the return value before the local server is destroyed at the closing
  // brace. EXPECT is used because a fatal ASSERT cannot stand in a function that returns a value.
  HttpTestServer gone;
  EXPECT_TRUE(gone.start());
  return gone.url("/nothing");
}

TEST_F(SnippetSite, ThirtyPagesInInputOrderFailuresLoggedAndLeftOut) {
  std::vector<std::string> urls;
  for (int i = 0; i < kPages; ++i) urls.push_back(server_.url("/p/" + std::to_string(i)));
  // The inserts go from front to back, so these positions are final: the closed port at 7, /gone
  // at 12, the empty string at 20. Pages 0 to 6 keep their indexes, page 7 moves to 8 and page 18
  // to 21.
  urls.insert(urls.begin() + 7, closed_port_url());
  urls.insert(urls.begin() + 12, server_.url("/gone"));
  urls.insert(urls.begin() + 20, "");  // an empty line of a list file

  LogCapture logs;
  const std::vector<SerpAnalysisResult> results = analyze_serp_urls(urls, config(4));

  // Filtering the input keeps its order: 30 pages and /gone stay, the closed port and the empty
  // string drop out, so 31 results are expected from 33 entries.
  std::vector<std::string> expected_urls;
  for (const auto& u : urls) {
    if (u.find("/p/") != std::string::npos || u.find("/gone") != std::string::npos) expected_urls.push_back(u);
  }
  std::vector<std::string> got_urls;
  for (const auto& r : results) got_urls.push_back(r.url);
  EXPECT_EQ(got_urls, expected_urls);
  // An upper bound alone, as scheduling decides whether four requests ever overlap.
  EXPECT_LE(max_in_flight_.load(), 4);

  const auto lines = failures(logs);
  // One line for the closed port and one for the empty string; the 404 adds none.
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    // Searching backwards from position 0 can match at the very start alone, so this is a
    // starts-with test.
    EXPECT_EQ(line.rfind(kFailPrefix, 0), 0u) << line;
  }
  // The 404 page is analysed from its body like any other.
  const auto gone = std::find_if(results.begin(), results.end(), [](const auto& r) { return r.url.ends_with("/gone"); });
  ASSERT_NE(gone, results.end());
  EXPECT_EQ(gone->title, "Not here any more");
  // The first URL left out stood at index 7, so index 3 is still page 3.
  const auto& third = results[3];
  EXPECT_EQ(third.title, "Page 3, \"quoted\" &amp; more");
  EXPECT_EQ(third.og_title, "OG 3");
  // This holds just for an optional that has a value; an absent description would not equal "".
  EXPECT_EQ(third.og_description, "");
}

TEST_F(SnippetSite, ConcurrencyBoundsRequestsInFlight) {
  for (std::uint64_t limit : {1, 2}) {
    SCOPED_TRACE(limit);
    // The peak does not fall by itself, so the figure of the previous limit would spill into this
    // one.
    max_in_flight_ = 0;
    std::vector<std::string> urls;
    for (int i = 0; i < 6; ++i) urls.push_back(server_.url("/p/" + std::to_string(i)));
    const auto results = analyze_serp_urls(urls, config(limit, limit == 1 ? 2 : 0));
    EXPECT_EQ(results.size(), urls.size());
    EXPECT_LE(max_in_flight_.load(), static_cast<int>(limit));
  }
  // Zero permits would start nothing: the run goes one URL at a time instead.
  max_in_flight_ = 0;
  const auto one_by_one = analyze_serp_urls({server_.url("/p/1"), server_.url("/p/2")}, config(0));
  EXPECT_EQ(one_by_one.size(), 2u);
  // An exact value works here: a handled request makes the peak at least 1, and going one at a
  // time keeps it there.
  EXPECT_EQ(max_in_flight_.load(), 1);
}

TEST_F(SnippetSite, BodyThatIsNotUtf8IsReadLossily) {
  const auto results = analyze_serp_urls({server_.url("/latin1")}, config(1));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].title, "caf\xEF\xBF\xBD au lait");
  // Characters are counted, not bytes: 3 for "caf", 1 for the replacement character and 8 for " au
  // lait" make 12, while the UTF-8 text takes 14 bytes.
  EXPECT_EQ(results[0].title_length, 12u);
}

TEST_F(SnippetSite, GuardRefusesBeforeAnyRequest) {
  CrawlConfig guarded = config(2);
  guarded.network_guard = true;
  struct Case {
    std::string_view name;
    std::string url;
    std::string error;
  };
  // The expected text comes from parse_guarded_url itself, so the run must log the guard's own
  // refusal. Calling error() requires that the guard refuses each URL listed here.
  const Case cases[] = {
      {"private literal", "http://10.0.0.1/", parse_guarded_url("http://10.0.0.1/").error().display()},
      {"ftp scheme", "ftp://127.0.0.1/x", parse_guarded_url("ftp://127.0.0.1/x").error().display()},
      {"loopback test server", server_.url("/p/1"), parse_guarded_url(server_.url("/p/1")).error().display()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    EXPECT_TRUE(analyze_serp_urls({c.url}, guarded).empty());
    EXPECT_EQ(failures(logs), std::vector<std::string>{std::string(kFailPrefix) + c.error});
  }
  // The loopback case points at the running site and would have raised the peak, so 0 shows that
  // it was refused before a request was handled.
  EXPECT_EQ(max_in_flight_.load(), 0);

  // A guarded context whose client could not be built: every URL fails after its pause.
  auto no_client = std::make_shared<const SerpContext>(
      SerpContext{std::make_shared<const CrawlConfig>(config(2)), std::nullopt});
  LogCapture logs;
  EXPECT_TRUE(analyze_serp_urls(no_client, {server_.url("/p/1"), server_.url("/p/2")}).empty());
  EXPECT_EQ(failures(logs), (std::vector<std::string>(2, std::string(kFailPrefix) +
                                                           "The network guard could not be set up")));
}

// ---- report forms -------------------------------------------------------------------

// RFC 4180 records: quoted fields may hold commas, doubled quotes and line breaks.
std::vector<std::vector<std::string>> parse_csv(std::string_view text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // Must be tested before the closing quote, or the first of two quotes would end the field.
      // In "a""b" the pair adds one quote and ++i skips its second half, giving a"b.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field.push_back('"');
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field.push_back(c);
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      // A moved-from string has an unspecified value, so clear() is what makes it empty for the
      // next field. The same holds for the row below.
      field.clear();
    } else if (c == '\n') {
      row.push_back(std::move(field));
      field.clear();
      rows.push_back(std::move(row));
      row.clear();
    } else {
      field.push_back(c);
    }
  }
  // Leftovers mean the text stopped inside a record: "a,b" without a line feed leaves "b" in field
  // and "a" in row.
  EXPECT_TRUE(field.empty() && row.empty()) << "the last record lacks its line feed";
  return rows;
}

// Sets names and order for both forms: the JSON keys are compared with it in sequence, and it is
// the CSV header row.
const char* const kFields[] = {"url",
                               "title",
                               "title_length",
                               "title_pixel_width",
                               "title_truncated",
                               "meta_description",
                               "description_length",
                               "description_pixel_width",
                               "description_truncated",
                               "og_title",
                               "og_description",
                               "twitter_title",
                               "twitter_description",
                               "issues",
                               "timestamp"};

// Comparing bit patterns asks for the exact float, without tolerance, and tells 0.0 from -0.0.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// The text fields as the CSV holds them: absent and empty both read as empty.
std::string text_or_empty(const std::optional<std::string>& t) { return t.value_or(""); }

std::string issue_list(const SerpAnalysisResult& r) {
  std::string out;
  for (auto i : r.issues) out += (out.empty() ? "" : ";") + std::string(serialize_serp_issue_kind(i));
  return out;
}

std::vector<SerpAnalysisResult> sample_results(const HttpTestServer& server, const CrawlConfig& c) {
  // Six pages cover the four combinations of description and social tags; /gone and the long title
  // bring the list to 8.
  std::vector<std::string> urls;
  for (int i = 0; i < 6; ++i) urls.push_back(server.url("/p/" + std::to_string(i)));
  urls.push_back(server.url("/gone"));
  auto results = analyze_serp_urls(urls, c);
  // A long title, so one width is truncated and not a whole number.
  results.push_back(analyze_serp_preview(c, "http://127.0.0.1/w", "<title>" + std::string(40, 'W') + "</title>"));
  return results;
}

TEST_F(SnippetSite, JsonReportReadsBackFieldByField) {
  const auto results = sample_results(server_, config(4));
  ASSERT_EQ(results.size(), 8u);
  const std::string text = serp_report_json(results);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.rfind("[\n  {\n    \"url\": ", 0), 0u) << text.substr(0, 40);
  // ordered_json keeps keys in the order read. The plain json type sorts them, and the key-order
  // check below would then fail.
  const auto doc = nlohmann::ordered_json::parse(text);
  ASSERT_EQ(doc.size(), results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(results[i].url);
    const auto& o = doc[i];
    const auto& r = results[i];
    std::vector<std::string> keys;
    for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, std::vector<std::string>(std::begin(kFields), std::end(kFields)));
    EXPECT_EQ(o["url"], r.url);
    // Tells null from "": pages 0 and 3 have an empty og:description, which must come back as a
    // string and not as null.
    auto opt = [&](const char* k, const std::optional<std::string>& v) {
      if (v) {
        EXPECT_EQ(o[k], *v) << k;
      } else {
        EXPECT_TRUE(o[k].is_null()) << k;
      }
    };
    opt("title", r.title);
    opt("meta_description", r.meta_description);
    opt("og_title", r.og_title);
    opt("og_description", r.og_description);
    opt("twitter_title", r.twitter_title);
    opt("twitter_description", r.twitter_description);
    EXPECT_EQ(o["title_length"].get<std::uint64_t>(), r.title_length);
    EXPECT_EQ(o["description_length"].get<std::uint64_t>(), r.description_length);
    // The parser makes an integer of a number without fraction or exponent, so a width written as
    // "0" would fail here.
    EXPECT_TRUE(o["title_pixel_width"].is_number_float());
    // Read as a double and then narrowed: equal bits mean the written digits are enough to recover
    // the original float.
    EXPECT_EQ(bits(static_cast<float>(o["title_pixel_width"].get<double>())), bits(r.title_pixel_width));
    EXPECT_EQ(bits(static_cast<float>(o["description_pixel_width"].get<double>())), bits(r.description_pixel_width));
    EXPECT_EQ(o["title_truncated"].get<bool>(), r.title_truncated);
    EXPECT_EQ(o["description_truncated"].get<bool>(), r.description_truncated);
    std::vector<std::string> issues;
    for (auto k : r.issues) issues.emplace_back(serialize_serp_issue_kind(k));
    EXPECT_EQ(o["issues"].get<std::vector<std::string>>(), issues);
    EXPECT_EQ(o["timestamp"], r.timestamp);
  }
  // Whole widths keep ".0"; a page without a description writes 0.0.
  EXPECT_NE(text.find("\"description_pixel_width\": 0.0,"), std::string::npos);
  EXPECT_TRUE(results.back().title_truncated);
}

TEST_F(SnippetSite, CsvReportReadsBackFieldByField) {
  const auto results = sample_results(server_, config(4));
  const std::string text = serp_report_csv(results);
  const auto rows = parse_csv(text);
  // Line breaks inside descriptions add no rows, since parse_csv keeps them in the quoted field: 8
  // results and the header make 9.
  ASSERT_EQ(rows.size(), results.size() + 1);
  EXPECT_EQ(rows[0], std::vector<std::string>(std::begin(kFields), std::end(kFields)));
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    SCOPED_TRACE(r.url);
    const std::vector<std::string> want = {r.url,
                                           text_or_empty(r.title),
                                           std::to_string(r.title_length),
                                           corvane::platform::json_f32_text(r.title_pixel_width),
                                           r.title_truncated ? "true" : "false",
                                           text_or_empty(r.meta_description),
                                           std::to_string(r.description_length),
                                           corvane::platform::json_f32_text(r.description_pixel_width),
                                           r.description_truncated ? "true" : "false",
                                           text_or_empty(r.og_title),
                                           text_or_empty(r.og_description),
                                           text_or_empty(r.twitter_title),
                                           text_or_empty(r.twitter_description),
                                           issue_list(r),
                                           r.timestamp};
    EXPECT_EQ(rows[i + 1], want);
    EXPECT_EQ(bits(std::stof(rows[i + 1][3])), bits(r.title_pixel_width));
  }
  // Quoted only when needed: the plain header row and the integer fields are bare.
  EXPECT_EQ(text.find('"'), text.find("\"Page 0, "));
}

// parse_csv takes a bare carriage return as ordinary data and would not notice missing quotes, so
// the raw text is searched, including the commas on both sides.
TEST(SnippetCsv, CarriageReturnAloneIsQuoted) {
  SerpAnalysisResult r;
  r.url = "http://127.0.0.1/";
  r.title = "a\rb";
  r.timestamp = "t";
  const std::string text = serp_report_csv({r});
  EXPECT_NE(text.find(",\"a\rb\","), std::string::npos) << text;
}

// Stored rows come back with the same values, so the report of a stored session is the
// report of the run; the engine is stored as configured, not normalised.
TEST_F(SnippetSite, StoredRowsRoundTripAndReportFilesMatch) {
  CrawlConfig c = config(4);
  set_serp_engine(c, "Bing-Mobile");
  const auto results = sample_results(server_, c);
  // Declared before db, so the database object is destroyed first and the directory after it.
  corvane::test::TempDir dir;
  auto db = storage::open_crawl_database(dir.file("crawl.db"));
  ASSERT_TRUE(db) << db.error().display();
  for (const auto& r : results) ASSERT_TRUE(storage::insert_serp_analysis(*db, "s-1", r, c.serp_engine));
  auto loaded = storage::load_serp_analysis(*db, "s-1");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, results);
  auto engines = db->with_connection([](corvane::platform::SqliteConnection& conn) -> storage::DbResult<std::string> {
    auto st = conn.prepare("SELECT DISTINCT search_engine FROM serp_analysis");
    // A failed prepare or an empty table yields an empty string, which then fails the comparison
    // with the configured engine name.
    if (!st || !*st->step()) return std::string();
    return *st->text(0);
  });
  ASSERT_TRUE(engines);
  EXPECT_EQ(*engines, "Bing-Mobile");

  const std::string json_path = dir.file("r.json").string(), csv_path = dir.file("r.csv").string();
  ASSERT_TRUE(output::write_snippet_report(*loaded, output::OutputType::json, json_path));
  ASSERT_TRUE(output::write_snippet_report(*loaded, output::OutputType::csv, csv_path));
  // Binary mode keeps line feeds and carriage returns as written. A file that cannot be opened
  // reads as empty, which cannot equal either report.
  auto slurp = [](const std::string& p) {
    std::string s;
    std::FILE* f = std::fopen(p.c_str(), "rb");
    char buf[4096];
    for (std::size_t n; f && (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    if (f) std::fclose(f);
    return s;
  };
  EXPECT_EQ(slurp(json_path), serp_report_json(results));
  EXPECT_EQ(slurp(csv_path), serp_report_csv(results));
}

}  // namespace
