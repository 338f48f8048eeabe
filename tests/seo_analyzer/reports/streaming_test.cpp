// The report writers reading a stored session a window of pages at a time write the
// same bytes as from the whole page list loaded at once; the site steps' rows in the
// HTML index and the site-map graph; the origin's field data in the html-folder report.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "seo_analyzer/output/generators/csv.hpp"
#include "seo_analyzer/output/generators/html_folder.hpp"
#include "seo_analyzer/output/generators/json.hpp"
#include "seo_analyzer/output/generators/jsonl.hpp"
#include "seo_analyzer/output/generators/sitemap_graph.hpp"
#include "seo_analyzer/output/generators/visualizations/force_directed.hpp"
#include "seo_analyzer/output/generators/xml.hpp"
#include "seo_analyzer/reports/reports_helpers.hpp"
#include "seo_analyzer/storage/pages.hpp"
#include "seo_analyzer/storage/sessions.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace corvane::seo_analyzer;
using namespace corvane::seo_analyzer::output;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kSession = "s-stream";
// Has no trailing slash, because the URLs built from it add the slash or the path themselves.
constexpr const char* kSite = "http://127.0.0.1:8000";

// Only the LCP has a value and the other metrics are null. The key is the same for both scopes, so
// the scope and the LCP alone tell the origin's data from the page's.
std::string field_vitals_text(const char* scope, double lcp) {
  return json{{"key", kSite},       {"scope", scope},  {"form_factor", "All"}, {"lcp_ms", lcp},
              {"inp_ms", nullptr},  {"cls", nullptr},  {"fcp_ms", nullptr},   {"ttfb_ms", nullptr},
              {"period_first", nullptr}, {"period_last", nullptr}}
      .dump();
}

// 75 pages, more than two windows: pages stored out of time order and with equal times,
// analyses with n-grams, links (some to 404 pages), duplicate and unreadable outputs,
// pages without outputs; the site steps' llms.txt row and the origin's field-data row
// stored after the pages, the latter with the home page's URL.
class StreamedReports : public ::testing::Test {
 protected:
  // Pages are addressed by their number in the loop, 0 to 74, and the two site rows by 75 and 76.
  // Each page has to be added before its outputs, since the outputs need the id the database gave
  // it.
  void SetUp() override {
    auto db = storage::open_crawl_database(dir_.file("crawl.db"));
    ASSERT_TRUE(db) << db.error().display();
    db_.emplace(std::move(*db));
    ASSERT_TRUE(storage::insert_crawl_session(*db_, storage::new_crawl_session_row(kSession, std::string(kSite) + "/",
                                                                                  "26.11.18", "{}")));
    constexpr int kPages = 75;
    for (int i = 0; i < kPages; ++i) {
      const std::string url = i == 0 ? std::string(kSite) + "/" : fmt::format("{}/p/{}.html", kSite, i);
      // Pages 5, 16, 27 and so on up to 71 are the 404 pages, seven in all.
      const int status = i % 11 == 5 ? 404 : 200;
      json links = json::array();
      json analysis_links = json::array();
      for (int k = 1; k <= 3; ++k) {
        // Page 0 links to pages 5, 10 and 15, and page 5 is a 404, so the broken-links report has
        // something to list. Some targets are not stored at all: page 10 with k = 1 gives 75 % 75
        // = 0, and /p/0.html does not exist because page 0 is the site root.
        const std::string target = fmt::format("{}/p/{}.html", kSite, (i * 7 + k * 5) % kPages);
        links.push_back(target);
        analysis_links.push_back({{"url", target}, {"anchor_text", fmt::format("a{}", k)},
                                  {"is_internal", true}, {"is_file", false}});
      }
      // Times run backwards in the middle third and repeat in pairs, so neither id order
      // nor insertion order is the report order.
      const int minute = i < 25 || i >= 50 ? i : 75 - i;
      storage::StoredPage row = storage::build_page_row(
          url, fmt::format("<html><head><title>Page {}</title></head><body>x</body></html>", i), {}, {}, status,
          "{}", "26.11.18", std::nullopt, links.dump(), std::nullopt);
      // Integer division rounds down to an even minute. Pages 48 and 49 have 27 and 26 and are
      // both stored at 10:26, and pages 25, 50 and 51 all share 10:50, so some ties are between
      // pages inserted far apart.
      row.crawl_timestamp = fmt::format("2026-12-17T10:{:02}:00+00:00", minute / 2 * 2);
      add_page(row, i);
      // Comes after add_page, so these pages are stored and must appear in the reports, but have
      // neither an analysis nor warnings.
      if (i % 13 == 4) continue;  // a page without outputs
      // Titles repeat every nine pages and the n-gram words every seventeen, so the writers meet
      // values shared between pages that lie in different windows.
      json analysis = {{"title", fmt::format("Title {}", i % 9)},
                       {"description", fmt::format("About {}", i)},
                       {"total_word_count", 100 + i},
                       {"internal_links", links},
                       {"link_analysis", analysis_links},
                       {"headings", {{"h1", json::array({"h"})}}},
                       {"ngrams_1", {{"alpha", i % 4 + 1}, {fmt::format("w{}", i % 17), 2}}},
                       {"ngrams_2", {{"alpha beta", 1}}},
                       {"ngrams_3", json::object()},
                       {"web_vitals_score", 50.5 + i}};
      // Pages 9, 19, 29 and so on store a text that is not JSON. Both ways of reading have to
      // treat it alike.
      add_output(i, "complete_analysis", i % 10 == 9 ? "{\"broken\"" : analysis.dump());
      // Pages 3, 11, 19 and so on store two outputs with one name. On page 19 the first of the two
      // is also unreadable, so both cases meet on one page.
      if (i % 8 == 3) add_output(i, "complete_analysis", R"({"title":"second analysis","ngrams_1":{"alpha":9}})");
      json warnings = json::array();
      // One to four warnings per page, with the severities high, low, low, high in that order.
      // Page 0 gets just one, which keeps it out of the index's list of pages with the most
      // issues.
      for (int w = 0; w <= i % 4; ++w) {
        warnings.push_back({{"message", fmt::format("m{}", w)},
                            {"key", w % 2 == 0 ? "meta.title_too_long" : "content.too_short"},
                            {"severity", w % 3 == 0 ? "high" : "low"}});
      }
      add_output(i, "warnings", warnings.dump());
    }
    // Status 0 and the config text set this row apart from the crawled pages, which have 200 or
    // 404 and "{}". Its time of 11:00 sorts after all of them.
    storage::StoredPage llms = storage::build_page_row(std::string(kSite) + "/llms.txt", "", {}, {}, 0,
                                                       std::string(storage::kSiteAuditRowConfig), "26.11.18",
                                                       std::nullopt, std::nullopt, std::nullopt);
    llms.crawl_timestamp = "2026-12-17T11:00:00+00:00";
    add_page(llms, kPages);
    add_output(kPages, "warnings", R"([{"message":"no llms","key":"ai.llms_txt_missing","severity":"low"}])");
    // Has the very URL of page 0, so code that looks pages up by URL alone would mix up the two
    // rows. Its time makes it the last row of the session.
    storage::StoredPage origin = storage::build_page_row(std::string(kSite) + "/", "", {}, {}, 0,
                                                         std::string(storage::kFieldDataRowConfig), "26.11.18",
                                                         std::nullopt, std::nullopt, std::nullopt);
    origin.crawl_timestamp = "2026-12-17T11:01:00+00:00";
    add_page(origin, kPages + 1);
    add_output(kPages + 1, "field_vitals", field_vitals_text("Origin", 1800));
    // The home page has field data of its own too.
    add_output(0, "field_vitals", field_vitals_text("Url", 2100));
  }

  // Remembers the database id under the test's own page number. An assertion that fails here
  // leaves this function only, not the caller.
  void add_page(const storage::StoredPage& row, int index) {
    auto id = storage::insert_page(*db_, row, std::string(kSession));
    ASSERT_TRUE(id) << id.error().display();
    if (ids_.size() <= static_cast<std::size_t>(index)) ids_.resize(index + 1);
    ids_[index] = *id;
  }
  // Needs an earlier add_page with the same index, because the page id is taken from ids_. Calling
  // it twice with one name stores two rows.
  void add_output(int index, const char* name, const std::string& text) {
    storage::AnalyzerOutputRow row;
    row.page_id = ids_[index];
    row.analyzer_name = name;
    row.output_data = text;
    row.created_at = "2026-12-17T10:00:00+00:00";
    ASSERT_TRUE(storage::insert_analyzer_output(*db_, row));
  }

  // The whole session as one list, the way the reports were given it before.
  std::vector<PageWithOutputs> whole_list() const {
    std::vector<PageWithOutputs> pages;
    auto rows = storage::load_session_pages(*db_, kSession);
    EXPECT_TRUE(rows);
    for (auto& row : *rows) {
      // The outputs are loaded through the row's id, so this has to come before the row is moved
      // into the list.
      auto outputs = storage::load_analyzer_outputs(*db_, *row.id);
      EXPECT_TRUE(outputs);
      pages.push_back(PageWithOutputs{std::move(row), std::move(*outputs)});
    }
    return pages;
  }
  PageSource streamed() const {
    auto source = PageSource::session(*db_, kSession);
    EXPECT_TRUE(source) << source.error().display();
    return std::move(*source);
  }

  // Declared before the database so that it is destroyed after it: members go in reverse order,
  // and the database is closed while its directory object still exists.
  corvane::test::TempDir dir_;
  std::optional<storage::CrawlDatabase> db_;
  // Database ids by the test's page number, filled by add_page.
  std::vector<std::int64_t> ids_;
};

// Every file under `root`, by relative path, with its bytes; the index's time line left out.
std::map<std::string, std::string> folder_files(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::string text = corvane::test::read_file(entry.path());
    // Two reports written one after the other can carry different times. The text from "Generated
    // " up to the next tag is cut, so that the rest of the index can still be compared byte for
    // byte.
    if (entry.path().filename() == "index.html") {
      const auto at = text.find("Generated ");
      if (at != std::string::npos) text.erase(at, text.find('<', at) - at);
    }
    // Paths relative to the root are the keys, because the two folders compared have different
    // names.
    out[fs::relative(entry.path(), root).string()] = std::move(text);
  }
  return out;
}

TEST_F(StreamedReports, EveryWriterWritesWhatTheWholeListGives) {
  const auto list = whole_list();
  // The 75 pages and the two site rows. A wrong count here would make the comparisons below
  // meaningless.
  ASSERT_EQ(list.size(), 77u);
  const PageSource source = streamed();
  ASSERT_EQ(source.size(), list.size());
  using Writer = std::function<ReportResult(const PageSource&, const std::string&)>;
  const JsonlOptions every{true, true, Severity::high};
  // Every writer takes a PageSource. The flag tells whether it produces a folder, which is
  // compared file by file, or a single file.
  const struct {
    const char* name;
    Writer write;
    bool folder;
  } cases[] = {
      {"json", [](const auto& p, const auto& path) { return write_json_report(p, path); }, false},
      {"json_files", [](const auto& p, const auto& path) { return write_json_files(p, path); }, true},
      {"jsonl", [](const auto& p, const auto& path) { return write_jsonl(p, path, JsonlOptions{}); }, false},
      {"jsonl_every_option", [&](const auto& p, const auto& path) { return write_jsonl(p, path, every); }, false},
      {"jsonl_summary_aggregate",
       [](const auto& p, const auto& path) { return write_jsonl_summary(p, path, JsonlOptions{false, true, {}}); },
       false},
      {"xml", [](const auto& p, const auto& path) { return write_xml_report(p, path); }, false},
      {"csv", [](const auto& p, const auto& path) { return write_csv_pages(p, path, false); }, false},
      {"csv_flat", [](const auto& p, const auto& path) { return write_csv_pages(p, path, true); }, false},
      {"broken_links", [](const auto& p, const auto& path) { return write_broken_links_csv(p, path); }, false},
      {"html_folder",
       [](const auto& p, const auto& path) {
         return write_html_report(p, path, std::string("127.0.0.1"), std::nullopt);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto whole = dir_.file(std::string(c.name) + "_whole");
    const auto windowed = dir_.file(std::string(c.name) + "_windowed");
    // The list converts to a PageSource on the call, so both calls run the same writer and differ
    // only in where the pages come from.
    ASSERT_TRUE(c.write(list, whole.string()));
    ASSERT_TRUE(c.write(source, windowed.string()));
    if (c.folder) {
      EXPECT_EQ(folder_files(whole), folder_files(windowed));
    } else {
      EXPECT_EQ(corvane::test::read_file(whole), corvane::test::read_file(windowed));
    }
  }
  // These return the finished page as text instead of writing a file, so the results are compared
  // directly.
  for (const auto& graph : {write_force_directed_graph, write_tree_graph, write_word_cloud}) {
    const auto whole = graph(list), windowed = graph(source);
    ASSERT_TRUE(whole && windowed);
    EXPECT_EQ(*whole, *windowed);
  }
}

TEST_F(StreamedReports, WindowsKeepTheTimeOrderWithIdsBreakingTies) {
  std::vector<std::string> times;
  std::vector<std::int64_t> ids;
  // The source is a temporary that lives until the end of this whole statement, so it outlasts the
  // walk. Returning an empty result tells the walk to go on.
  ASSERT_TRUE(streamed().each([&](const PageWithOutputs& p) -> ReportResult {
    times.push_back(p.page.crawl_timestamp);
    ids.push_back(*p.page.id);
    return {};
  }));
  ASSERT_EQ(times.size(), 77u);
  // The times share one layout, so comparing them as text gives their order. Each pair of time and
  // id must be strictly greater than the one before, which also rules out a page delivered twice
  // at the edge of a window. Together with the count of 77 this shows that none is lost.
  for (std::size_t i = 1; i < times.size(); ++i) {
    ASSERT_TRUE(times[i - 1] < times[i] || (times[i - 1] == times[i] && ids[i - 1] < ids[i])) << i;
  }
}

TEST_F(StreamedReports, HtmlIndexListsNoSiteStepRowsAndTheOriginGetsItsOwnFile) {
  const auto folder = dir_.path() / "html";
  ASSERT_TRUE(write_html_report(streamed(), folder.string(), std::string("127.0.0.1"), std::nullopt));
  // The URL becomes http___127_0_0_1_8000_, which is the home page's file. The origin row has the
  // same URL and would get the same stem, so its file is told apart by the _field_data suffix.
  const std::string stem = page_file_stem(std::string(kSite) + "/");
  const std::string home = corvane::test::read_file(folder / "pages" / (stem + ".html"));
  const std::string origin = corvane::test::read_file(folder / "pages" / (stem + "_field_data.html"));
  // The home page keeps its own report and issues and shows the origin's field data beside
  // its own; the origin row's file holds the origin's field data alone.
  EXPECT_NE(home.find("Title 0"), std::string::npos);
  EXPECT_NE(home.find("Chrome field data for this page"), std::string::npos);
  EXPECT_NE(home.find("Real-user Core Web Vitals of the origin"), std::string::npos);
  EXPECT_NE(origin.find("Chrome field data for this site"), std::string::npos);
  EXPECT_EQ(origin.find("Real-user Core Web Vitals of the origin"), std::string::npos);

  const std::string index = corvane::test::read_file(folder / "index.html");
  // Counts the links to one page file. The pattern runs from href to the closing quote, so only
  // the exact file name matches, and the search resumes one character after each hit.
  const auto links_to = [&](const std::string& file) {
    std::size_t n = 0;
    for (auto at = index.find("href=\"pages/" + file + "\""); at != std::string::npos;
         at = index.find("href=\"pages/" + file + "\"", at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(links_to(stem + "_field_data.html"), 0u);
  EXPECT_EQ(links_to(page_file_stem(std::string(kSite) + "/llms.txt") + ".html"), 0u);
  EXPECT_EQ(links_to(stem + ".html"), 1u);  // by depth; not among the ten with the most issues
  // The row is missing from the index only; its own page file is still written.
  EXPECT_TRUE(fs::exists(folder / "pages" / (page_file_stem(std::string(kSite) + "/llms.txt") + ".html")));
}

// "x?y" and "x/y" both give http___a_test_x_y. The first keeps it and the second becomes
// http___a_test_x_y_2, which is the third page's own stem. That name is now taken, so the third
// gets another _2 at its end.
TEST(PageFileNames, EveryRowGetsItsOwnFile) {
  // Two URLs with one stem and a third whose own stem is the second's suffixed name.
  std::vector<PageWithOutputs> pages(3);
  pages[0].page.url = "http://a.test/x?y";
  pages[1].page.url = "http://a.test/x/y";
  pages[2].page.url = "http://a.test/x_y_2";
  for (auto& p : pages) p.page.status_code = 200;
  corvane::test::TempDir dir;
  ASSERT_TRUE(write_html_report(pages, dir.path().string(), std::nullopt, std::nullopt));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path() / "pages")) names.push_back(e.path().filename().string());
  // A directory iterator gives its entries in no particular order, so the names are sorted before
  // they are compared with a fixed list.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"http___a_test_x_y.html", "http___a_test_x_y_2.html",
                                             "http___a_test_x_y_2_2.html"}));
}

TEST_F(StreamedReports, SitemapGraphStartsAtTheStartPageWithoutSiteStepRows) {
  // The start page stored after others still comes first; llms.txt and the origin row
  // are no nodes.
  storage::StoredPage late = storage::build_page_row(std::string(kSite) + "/late.html", "<title>x</title>", {}, {},
                                                     200, "{}", "26.11.18", std::nullopt, "[]", std::nullopt);
  // This is the earliest time in the session, so time order alone would make it the first node. It
  // is expected second, right behind the start page.
  late.crawl_timestamp = "2026-12-17T09:00:00+00:00";  // before the home page
  ASSERT_TRUE(storage::insert_page(*db_, late, std::string(kSession)));
  auto page = write_sitemap_graph(*db_, kSession);
  ASSERT_TRUE(page) << page.error().display();
  const auto at = page->find(R"({"nodes":[)");
  ASSERT_NE(at, std::string::npos);
  // Finds the end of the JSON embedded in the page by counting braces from its first one until the
  // depth is back at zero. Braces inside strings are counted too, so this works as long as the
  // titles and URLs of the test data have none.
  std::size_t depth = 0, end = at;
  for (; end < page->size(); ++end) {
    if ((*page)[end] == '{') ++depth;
    if ((*page)[end] == '}' && --depth == 0) break;
  }
  const json doc = json::parse(page->substr(at, end + 1 - at));
  ASSERT_EQ(doc["nodes"].size(), 76u);  // 75 pages and the late one
  EXPECT_EQ(doc["nodes"][0]["id"], std::string(kSite) + "/");
  EXPECT_EQ(doc["nodes"][0]["status"], 200);
  EXPECT_EQ(doc["nodes"][1]["id"], std::string(kSite) + "/late.html");
  // Only the two site rows are stored with status 0, so a node with it would be one of them.
  for (const auto& n : doc["nodes"]) EXPECT_NE(n["status"], 0) << n["id"];

  const auto file = dir_.file("graph.html");
  ASSERT_TRUE(write_sitemap_graph_file(*db_, kSession, file.string()));
  EXPECT_EQ(corvane::test::read_file(file), *page);
  // An unknown session has to fail before the file is opened, so no empty report is left behind.
  EXPECT_FALSE(write_sitemap_graph_file(*db_, "no-such-session", dir_.file("none.html").string()));
  EXPECT_FALSE(fs::exists(dir_.file("none.html")));
}

}  // namespace

namespace {

// What the page writers wrote before they read stored texts without a tree.
std::string written_from_tree(const std::string& text, corvane::platform::JsonLayout layout) {
  auto value = read_stored_json(text);
  // Both helpers return this same word for a text they cannot read, and no JSON value is written
  // that way. Comparing the two results therefore also checks that they reject the same texts.
  if (!value) return "(none)";
  corvane::platform::JsonWriter out(layout, 2);
  out.value(*value);
  return out.take();
}

// Writes the stored text through StoredValue with the same writer settings as the helper above, so
// a difference in the output comes from the reading. The empty default filter drops nothing.
std::string written_straight(const std::string& text, corvane::platform::JsonLayout layout,
                             const StoredValue::Filter& filter = {}) {
  const auto value = StoredValue::read(text);
  if (!value) return "(none)";
  corvane::platform::JsonWriter out(layout, 2);
  value->write(out, filter);
  return out.take();
}

}  // namespace

TEST(StoredValue, WritesWhatTheParsedValueWrites) {
  // 18446744073709551615 is the largest unsigned 64-bit number and -9223372036854775808 the
  // smallest signed one. Their neighbours outside the range are held as doubles once parsed, and
  // the straight path has to write them the same way. The explicit length of 4 keeps the zero byte
  // after "[1]" in the text, which would otherwise end at it.
  const std::string cases[] = {
      // numbers as the parsed value holds them
      R"([0,-0,-0.0,1.0,85.0,0.1,1e-5,0.00001,1E+2,1.5e-7,1e16,1e15,123456.789e3,2.5E-3])",
      R"([18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809])",
      R"([123456789012345678901234567890,1.7976931348623157e308,5e-324,4.9e-324,-1e-300])",
      // below the smallest double: a zero of the token's sign (was "0.0" for "-1e-400")
      R"([-1e-400,1e-400,-8E-414,{"a":-1e-400}])",
      // strings and names with escapes, non-ASCII text, controls
      R"({"a\u0062":"\u00e9\/\n\t\"\\","b":"\ud83d\ude00","c":"\u0000\u001f\u007f","\u00e9":"é"})",
      // unsorted and repeated names are read parsed
      R"({"b":1,"a":{"y":2,"x":3}})", R"({"a":1,"a":2})", R"({"a":{"k":1,"k":[true,false,null]}})",
      // layout: blanks, empty containers, nesting, a byte order mark, scalars alone
      " { \"a\" : [ ] , \"b\" : { } , \"c\" : [ [ [ 1 ] , { \"d\" : null } ] ] } \n", "\xEF\xBB\xBF{\"a\":1}",
      R"("alone")", "42", "true", "null", R"([{"a":[{"b":[{"c":[]}]}]}])",
      // no JSON value for read_stored_json
      "", "nope", R"({"a":1} x)", R"({"a":01})", R"({"a":1e400})", std::string("[1]\0", 4), R"(["\ud800"])",
      R"({"a":"\x"})", "[1,]",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    for (const auto layout : {corvane::platform::JsonLayout::compact, corvane::platform::JsonLayout::pretty}) {
      EXPECT_EQ(written_straight(text, layout), written_from_tree(text, layout));
    }
  }
  // The sign of an underflowing zero, read straight and read parsed (names out of order).
  EXPECT_EQ(written_straight(R"({"a":-1e-400,"b":1e-400})", corvane::platform::JsonLayout::compact),
            R"({"a":-0.0,"b":0.0})");
  // The input has b first and the output a first, because a parsed object keeps its names sorted.
  // The signs must stay with their own members.
  EXPECT_EQ(written_straight(R"({"b":1e-400,"a":-1e-400})", corvane::platform::JsonLayout::compact),
            R"({"a":-0.0,"b":0.0})");
}

TEST(StoredValue, FilterDropsNgramsAndWarningsAsTheTreeWritersDid) {
  StoredValue::Filter filter;
  filter.drop_ngrams = true;
  // Returns true for a warning to be removed. One without a severity yields an empty string here
  // and is kept.
  filter.drop_warning = [](const json& w) { return w.value("severity", "") == "low"; };
  struct Case {
    std::string text, expected;
  };
  // Only ngrams_1 to ngrams_3 and the entries of a warnings array are touched, and only directly
  // inside the outermost object. A warnings value that is an object, an empty array and anything
  // under an outer array stay as they are. In the second case n is written before severity, since
  // the names of a kept warning come out sorted.
  const Case cases[] = {
      {R"({"a":1,"ngrams_1":{"x":1},"ngrams_2":{},"ngrams_3":{"y z w":2},"ngrams_4":{}})", R"({"a":1,"ngrams_4":{}})"},
      {R"({"warnings":[{"severity":"low"},{"severity":"high","n":1.0},{"severity":"low"}]})",
       R"({"warnings":[{"n":1.0,"severity":"high"}]})"},
      {R"({"warnings":{"severity":"low"}})", R"({"warnings":{"severity":"low"}})"},
      {R"({"warnings":[]})", R"({"warnings":[]})"},
      {R"([{"ngrams_1":{},"warnings":[{"severity":"low"}]}])", R"([{"ngrams_1":{},"warnings":[{"severity":"low"}]}])"},
      // read parsed (names out of order): the same filter
      {R"({"warnings":[{"severity":"low"},{"severity":"high"}],"ngrams_1":{"x":1},"a":2})",
       R"({"a":2,"warnings":[{"severity":"high"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(written_straight(c.text, corvane::platform::JsonLayout::compact, filter), c.expected);
  }
}

// The row's own fields are merged with the outputs in name order. The unreadable "broken" is left
// out, the later of the two "dup" outputs wins with 2, and the output called url replaces the
// page's URL, which therefore appears nowhere in the result.
TEST(StoredValue, PageObjectListsItsRowFieldsAmongTheOutputsByName) {
  PageWithOutputs page;
  page.page.url = "https://e.com/\u00e9";
  page.page.status_code = 404;
  page.page.crawl_timestamp = "2026-01-01T00:00:00+00:00";
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"aa", "[1.50]"}, {"broken", "{"}, {"dup", "1"}, {"dup", "2"}, {"url", R"("shadowed")"}, {"zz", "{}"}}) {
    storage::AnalyzerOutputRow row;
    row.analyzer_name = name;
    row.output_data = text;
    page.outputs.push_back(row);
  }
  corvane::platform::JsonWriter straight(corvane::platform::JsonLayout::compact);
  write_page_object(straight, page);
  // The comparison with the tree shows that both ways agree, and the literal text below pins what
  // they agree on, so a change made to both at once is still noticed.
  EXPECT_EQ(straight.text(), corvane::platform::write_json(build_page_object(page)));
  EXPECT_EQ(straight.text(),
            R"({"aa":[1.5],"crawl_timestamp":"2026-01-01T00:00:00+00:00","dup":2,"status_code":404,"url":"shadowed","zz":{}})");
}
