// Field-data targets and the store of one answer.
#include <gtest/gtest.h>

#include "seo_analyzer/output/generators/field_data.hpp"
#include "seo_analyzer/storage/sessions.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace corvane::seo_analyzer;
using namespace corvane::seo_analyzer::output;
namespace storage = corvane::seo_analyzer::storage;

// A page qualifies here with an https URL and status 200. Each refusal changes one of the two and
// leaves the other valid, which is why the URL is restored before the status is set to 301.
TEST(FieldDataTargets, CandidatesAndOrder) {
  storage::StoredPage p;
  p.status_code = 200;
  p.url = "https://a.test/";
  EXPECT_TRUE(is_field_data_candidate(p));
  p.url = "ftp://a.test/x";
  EXPECT_FALSE(is_field_data_candidate(p));
  p.url = "https://a.test/";
  p.status_code = 301;
  EXPECT_FALSE(is_field_data_candidate(p));

  EXPECT_EQ(url_path_depth("https://a.test/"), 0u);
  EXPECT_EQ(url_path_depth("https://a.test/a/b/"), 2u);
  // Empty segments do not count, so the doubled slash still gives depth 1.
  EXPECT_EQ(url_path_depth("https://a.test//a"), 1u);
  // Text that is not a URL gets the largest depth, which places it behind every real page in an
  // order by depth.
  EXPECT_EQ(url_path_depth("no url"), std::numeric_limits<std::uint64_t>::max());
  // Shallow pages come first and equal depths are ordered by text: depths 2, 1, 1, 0 give "/",
  // then "/a" ahead of "/z", and the limit of 2 drops the rest.
  EXPECT_EQ(collect_page_result_refs({"https://h/a/b", "https://h/z", "https://h/a", "https://h/"}, 2),
            (std::vector<std::string>{"https://h/", "https://h/a"}));
}

// Gives each test a fresh database with session "s" and one crawled page in it. The helpers add
// further pages to that session and read a page's stored warnings back.
class FieldDataStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests can dereference db_
    // without checking it.
    auto opened = storage::open_crawl_database(dir_.file("c.db"));
    ASSERT_TRUE(opened);
    db_ = *opened;
    ASSERT_TRUE(storage::insert_crawl_session(*db_, storage::new_crawl_session_row("s", "https://a.test/", "v", "{}")));
    page_ = add_page("https://a.test/");
  }
  std::int64_t add_page(const std::string& url) {
    auto id = storage::insert_page(*db_, storage::build_page_row(url, "", {}, {}, 200, "{}", "v", std::nullopt,
                                                                 std::nullopt, std::nullopt),
                                   std::string("s"));
    // A fatal assertion cannot be used in a function that returns a value, so a failed insert is
    // recorded and 0 is returned.
    EXPECT_TRUE(id);
    return id.value_or(0);
  }
  // Reads the first "warnings" output of the page. A failed load, a page without warnings and
  // unreadable text all give an empty list, so callers check the size before indexing.
  std::vector<WarningOutput> stored_warnings(std::int64_t page) {
    const auto outputs = storage::load_analyzer_outputs(*db_, page);
    if (!outputs) return {};
    for (const auto& o : *outputs) {
      if (o.analyzer_name == "warnings") return read_warning_outputs(o.output_data).value_or(std::vector<WarningOutput>{});
    }
    return {};
  }
  // Members are destroyed in reverse order, so db_ goes before the directory that holds its file.
  corvane::test::TempDir dir_;
  std::optional<storage::CrawlDatabase> db_;
  std::int64_t page_ = 0;
};

WarningOutput warning(const char* key, Severity s) { return WarningOutput{"m", std::string(key), std::nullopt, s}; }

// A lab warning drops one level when the field value of its own metric is within the limit, the
// limit included: LCP 2500 turns medium into low, 2600 leaves it. A good CLS does nothing for an
// LCP warning, low has no lower level, and keys outside these metrics keep their severity.
TEST_F(FieldDataStore, LabWarningsLoweredOnlyWithinTheGoodLimit) {
  const struct {
    const char* name;
    const char* key;
    Severity before;
    std::optional<double> lcp, cls;
    Severity after;
  } cases[] = {
      {"lcp good", "web_vitals.lcp_missing_preload", Severity::medium, 1800.0, std::nullopt, Severity::low},
      {"lcp at limit", "web_vitals.lcp_missing_preload", Severity::medium, 2500.0, std::nullopt, Severity::low},
      {"lcp poor", "web_vitals.lcp_missing_preload", Severity::medium, 2600.0, std::nullopt, Severity::medium},
      {"lcp absent", "web_vitals.lcp_missing_preload", Severity::medium, std::nullopt, 0.01, Severity::medium},
      {"cls good", "web_vitals.image_missing_dimensions", Severity::high, std::nullopt, 0.05, Severity::medium},
      {"low stays", "web_vitals.image_missing_dimensions", Severity::low, std::nullopt, 0.05, Severity::low},
      {"other key", "meta.title_missing", Severity::high, 1.0, 0.0, Severity::high},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A page of its own for each case, so warnings merged in one case cannot appear in the next.
    const std::int64_t page = add_page(std::string("https://a.test/") + c.name);
    auto row = storage::new_analyzer_output(page, "warnings", to_json_value(std::vector{warning(c.key, c.before)}));
    ASSERT_TRUE(storage::insert_analyzer_output(*db_, row));
    field_vitals::FieldVitals record;
    record.key = "https://a.test/";
    record.lcp_ms = c.lcp;
    record.cls = c.cls;
    // The new warning is passed in by hand with every record, good or poor, so it must come out
    // high in each case.
    write_page_analysis(*db_, page, record, {warning("field_vitals.lcp_poor", Severity::high)});
    const auto got = stored_warnings(page);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].severity, c.after);
    EXPECT_EQ(got[1], warning("field_vitals.lcp_poor", Severity::high));  // new ones untouched, after the old
  }
}

// The stored bytes: a first "warnings" output is written from a JSON value (members by
// name), a rewrite of an existing one in declaration order (message, key, link, severity).
TEST_F(FieldDataStore, StoredWarningsTextOfAFirstOutputAndOfARewrite) {
  const WarningOutput field{"LCP is poor", std::string("field_vitals.lcp_poor"), std::string("https://h.test/lcp"),
                            Severity::high};
  const std::string first_text =
      R"([{"key":"field_vitals.lcp_poor","link":"https://h.test/lcp","message":"LCP is poor","severity":"high"}])";
  // In the third case an LCP of 1000 lowers the old warning from medium to low before the new one
  // is added. In the last nothing of the old text survives, yet the row already exists, so the
  // text still has the member order of a rewrite.
  const struct {
    const char* name;
    bool origin;                         // the origin's own row, made by save_page_with_analysis
    std::optional<std::string> existing;  // a "warnings" output stored before, as its text
    std::string expected;
  } cases[] = {
      {"origin row", true, std::nullopt, first_text},
      {"page without warnings", false, std::nullopt, first_text},
      {"page with warnings", false,
       R"([{"key":"web_vitals.lcp_missing_preload","link":null,"message":"lab","severity":"medium"}])",
       R"([{"message":"lab","key":"web_vitals.lcp_missing_preload","link":null,"severity":"low"},)"
       R"({"message":"LCP is poor","key":"field_vitals.lcp_poor","link":"https://h.test/lcp","severity":"high"}])"},
      {"unreadable warnings replaced", false, "not json",
       R"([{"message":"LCP is poor","key":"field_vitals.lcp_poor","link":"https://h.test/lcp","severity":"high"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate session per case keeps the page count below at exactly one for the origin row.
    const std::string session = std::string("bytes-") + c.name;
    ASSERT_TRUE(storage::insert_crawl_session(*db_, storage::new_crawl_session_row(session, "https://h.test/", "v", "{}")));
    field_vitals::FieldVitals record;
    record.key = "https://h.test";
    record.lcp_ms = 1000.0;
    std::int64_t page = 0;
    if (c.origin) {
      save_page_with_analysis(*db_, session, "https://h.test", record, {field}, "{}");
      // The save call is not asked for an id, so the new page is found by listing its session.
      const auto pages = storage::load_session_pages(*db_, session);
      ASSERT_TRUE(pages);
      ASSERT_EQ(pages->size(), 1u);
      page = *(*pages)[0].id;
    } else {
      auto id = storage::insert_page(*db_, storage::build_page_row("https://h.test/p", "", {}, {}, 200, "{}", "v",
                                                                   std::nullopt, std::nullopt, std::nullopt),
                                     session);
      ASSERT_TRUE(id);
      page = *id;
      if (c.existing) {
        // The null value is a placeholder. Setting the text directly stores the exact bytes of the
        // case, even ones that are not JSON.
        auto row = storage::new_analyzer_output(page, "warnings", nullptr);
        row.output_data = *c.existing;
        ASSERT_TRUE(storage::insert_analyzer_output(*db_, row));
      }
      write_page_analysis(*db_, page, record, {field});
    }
    const auto outputs = storage::load_analyzer_outputs(*db_, page);
    ASSERT_TRUE(outputs);
    // All "warnings" outputs are collected, not just the first, so a rewrite that adds a second
    // row instead of replacing the old one fails.
    std::vector<std::string> texts;
    for (const auto& o : *outputs) {
      if (o.analyzer_name == "warnings") texts.push_back(o.output_data);
    }
    EXPECT_EQ(texts, std::vector<std::string>{c.expected});
  }
}

TEST_F(FieldDataStore, OriginRowAndNoWarningsOutputWithoutNewWarnings) {
  field_vitals::FieldVitals record;
  record.key = "https://a.test";
  record.scope = field_vitals::Scope::origin;
  record.lcp_ms = 1.0;
  record.inp_ms = 1.0;
  record.cls = 0.0;
  // No new warnings are passed, and the URL ends in two slashes to show that the stored one ends
  // in a single slash.
  save_page_with_analysis(*db_, "s", "https://a.test//", record, {}, "{}");
  const auto origin = storage::load_page_by_url(*db_, "https://a.test/", "s");
  ASSERT_TRUE(origin);
  ASSERT_TRUE(*origin);
  // The crawled page and the origin row share the URL; find the origin row by status.
  std::optional<storage::StoredPage> row;
  const auto pages = storage::load_session_pages(*db_, "s");
  ASSERT_TRUE(pages);
  for (const auto& p : *pages) {
    // The origin row is stored with status 0, whereas the crawled page from SetUp has 200.
    if (p.status_code == 0) row = p;
  }
  ASSERT_TRUE(row);
  EXPECT_EQ(row->url, "https://a.test/");
  EXPECT_EQ(row->html_content, "");
  const auto loaded = storage::load_analyzer_outputs(*db_, *row->id);
  ASSERT_TRUE(loaded);
  const auto& outputs = *loaded;
  // An empty warning list must not leave an empty "warnings" output behind.
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].analyzer_name, "field_vitals");
  // Members are sorted by name, missing metrics are written as null, and whole numbers keep their
  // ".0".
  EXPECT_EQ(outputs[0].output_data,
            R"({"cls":0.0,"fcp_ms":null,"form_factor":"All","inp_ms":1.0,"key":"https://a.test","lcp_ms":1.0,)"
            R"("period_first":null,"period_last":null,"scope":"Origin","ttfb_ms":null})");
}

}  // namespace
