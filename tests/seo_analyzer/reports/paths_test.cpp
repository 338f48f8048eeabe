// Report paths, page file names and the dispatch's own errors.
#include <filesystem>

#include <gtest/gtest.h>

#include "seo_analyzer/output/generators/dispatch.hpp"
#include "seo_analyzer/output/generators/json.hpp"
#include "seo_analyzer/output/report_path.hpp"
#include "seo_analyzer/storage/pages.hpp"
#include "seo_analyzer/storage/sessions.hpp"
#include "seo_analyzer/storage/vectors.hpp"
#include "support/report_session.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace corvane::seo_analyzer::output;
namespace storage = corvane::seo_analyzer::storage;
namespace fs = std::filesystem;

// A name is generated only when the given path is an existing directory or ends in a separator.
// Any other path comes back unchanged, even if its extension does not suit the type, as with
// report.json for csv.
TEST(ReportPath, GeneratedNamesOnlyForDirectoriesAndTrailingSeparators) {
  corvane::test::TempDir dir;
  const std::string d = dir.path().string();
  // Has to exist before the cases run, so that one of them covers a path that exists without being
  // a directory.
  std::fclose(std::fopen(dir.file("existing.txt").c_str(), "w"));
  const struct {
    const char* name;
    std::string out;
    OutputType type;
    // Without a stem the session id takes its place, so "sid" with xml gives sid.xml.
    std::optional<std::string> stem;
    std::string want;
  } cases[] = {
      {"directory json", d, OutputType::json, "a_b_c", d + "/a_b_c.json"},
      {"summary", d, OutputType::jsonl_summary, "s", d + "/s_summary.jsonl"},
      {"flat", d, OutputType::csv_flat, "s", d + "/s_flat.csv"},
      {"json-files folder", d, OutputType::json_files, "s", d + "/s"},
      {"sitemap", d, OutputType::sitemap, "s", d + "/s_sitemap.html"},
      {"topic", d, OutputType::topic_cluster, "s", d + "/s_topic_cluster.html"},
      {"broken", d, OutputType::broken_links, "s", d + "/s_broken_links.csv"},
      {"no stem: session id", d, OutputType::xml, std::nullopt, d + "/sid.xml"},
      {"missing dir with slash", d + "/out/", OutputType::csv, "serp_report", d + "/out/serp_report.csv"},
      {"file as given", d + "/report.json", OutputType::csv, "s", d + "/report.json"},
      {"existing file", d + "/existing.txt", OutputType::json, "s", d + "/existing.txt"},
      {"empty", "", OutputType::json, "s", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_report_path(c.out, c.type, "sid", c.stem), c.want);
  }
  // Nothing is called "site" yet, so the plain name is free. Once the directory exists, the same
  // call must give a different folder. Only the "site_" prefix and the presence of something after
  // it are checked, not the suffix itself.
  EXPECT_EQ(resolve_report_path(d, OutputType::html_folder, "sid", std::string("site")), d + "/site");
  fs::create_directory(dir.path() / "site");
  const std::string again = resolve_report_path(d, OutputType::html_folder, "sid", std::string("site"));
  EXPECT_EQ(again.rfind(d + "/site_", 0), 0u) << again;
  EXPECT_GT(again.size(), (d + "/site_").size());
}

// The host is lowercased and the scheme's default port dropped, so https with 443 gives a.b, while
// 8080 stays. Dots and the colon then turn into underscores in the stem.
TEST(ReportPath, StemFromStartUrlHostPortOrSessionId) {
  EXPECT_EQ(file_stem_from_host("a.b:8080"), "a_b_8080");
  EXPECT_EQ(url_host_port("https://Docs.Example.org/x"), "docs.example.org");
  EXPECT_EQ(url_host_port("https://a.b:443/"), "a.b");
  EXPECT_EQ(url_host_port("http://a.b:8080/"), "a.b:8080");
  EXPECT_EQ(url_host_port("not a url"), std::nullopt);

  corvane::test::TempDir dir;
  auto db = storage::open_crawl_database(dir.file("c.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(storage::insert_crawl_session(*db, storage::new_crawl_session_row("p", "http://a.b:8080/", "v", "{}")));
  ASSERT_TRUE(storage::insert_crawl_session(*db, storage::new_crawl_session_row("q", "garbage", "v", "{}")));
  const std::string d = dir.path().string();
  // Session p takes its stem from the start URL. The start URL of q has no host, so its id is
  // used. The id "none" is not stored and still gets a path, so this call is no check that a
  // session exists.
  EXPECT_EQ(*session_report_path(*db, "p", OutputType::json, d), d + "/a_b_8080.json");
  EXPECT_EQ(*session_report_path(*db, "q", OutputType::json, d), d + "/q.json");
  EXPECT_EQ(*session_report_path(*db, "none", OutputType::json, d), d + "/none.json");
}

TEST(PageFileStem, KeepsLettersDigitsAndHyphensWithinBothLimits) {
  EXPECT_EQ(page_file_stem("example.org/a?b=1"), "example_org_a_b_1");
  EXPECT_EQ(page_file_stem("example.org/café-٣"), "example_org_café-٣");
  EXPECT_EQ(page_file_stem("https://x.y/"), "https___x_y_");
  EXPECT_EQ(page_file_stem(std::string(300, 'a')), std::string(200, 'a'));
  // 200 two-byte letters would be 400 bytes: cut at 250 bytes, on a character boundary.
  std::string cyrillic;
  // The prefix https___x_ takes 10 bytes, which leaves 240 of the 250, or 120 two-byte letters.
  // The byte limit is therefore reached long before the 200 characters.
  for (int i = 0; i < 300; ++i) cyrillic += "ж";
  const std::string stem = page_file_stem("https://x/" + cyrillic);
  EXPECT_LE(stem.size(), 250u);
  EXPECT_EQ(stem.substr(0, 10), "https___x_");
  // An odd remainder would mean that the cut went through the middle of a two-byte letter.
  EXPECT_EQ((stem.size() - 10) % 2, 0u);
  // A byte that is not valid UTF-8 becomes one underscore. The literal is split because "\xffb"
  // would be read as one longer hex escape.
  EXPECT_EQ(page_file_stem(std::string("a\xff" "b")), "a_b");
}

// Linux file systems commonly allow 255 bytes for a file name, and these 300 letters alone take
// 600, so the write succeeds only with a shortened name.
TEST(JsonFiles, LongNonLatinUrlCanStillBeWritten) {
  corvane::test::TempDir dir;
  std::string cyrillic;
  for (int i = 0; i < 300; ++i) cyrillic += "ж";
  PageWithOutputs p;
  p.page.url = "https://x/" + cyrillic;
  ASSERT_TRUE(write_json_files({p}, (dir.path() / "pages").string()));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "pages"), fs::directory_iterator{}), 1);
}

TEST(Dispatch, ErrorsOfItsOwn) {
  corvane::test::TempDir dir;
  const std::string empty_db = dir.file("empty.db").string();
  const std::string out = dir.path().string();
  // A report reads a database and creates none (was: an empty one at a mistyped path).
  auto missing = generate_output(empty_db, OutputType::json, out, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "no crawl database at " + empty_db);
  EXPECT_FALSE(fs::exists(empty_db));
  // Opening creates the file, so the next call gets past the check for a missing database and
  // fails on the missing sessions instead.
  ASSERT_TRUE(storage::open_crawl_database(empty_db));
  auto none = generate_output(empty_db, OutputType::json, out, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "No crawl sessions found in database");

  // A session that is not stored names its id; a stored one without pages says so.
  const std::string db = dir.file("crawl.db").string();
  corvane::test::build_report_session(db);
  auto unknown = generate_session_output(db, "nope", OutputType::csv, out, {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "No crawl session 'nope' in " + db);
  {
    // The block ends the handle's life before the generator opens the same database file.
    auto handle = storage::open_crawl_database(db);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(storage::insert_crawl_session(
        *handle, storage::new_crawl_session_row("empty-session", "https://a.test/", "26.11.18", "{}")));
  }
  auto empty = generate_session_output(db, "empty-session", OutputType::csv, out, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "No pages found for this session");

  // A snippet-only session refuses every type but json and csv and writes nothing.
  auto handle = storage::open_crawl_database(db);
  ASSERT_TRUE(handle);
  storage::SerpAnalysisResult row;
  row.url = "https://a.test/";
  row.timestamp = "2026-01-01T00:00:00+00:00";
  // The row goes to the session the support helper built, so the id is known and the refusal comes
  // from the output type, not from the lookup.
  ASSERT_TRUE(storage::insert_serp_analysis(*handle, corvane::test::kReportSessionId, row, "google"));
  auto refused = generate_session_output(db, corvane::test::kReportSessionId, OutputType::xml, out, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Output type Xml not yet supported for SERP analysis results");
  EXPECT_FALSE(fs::exists(dir.file("serp_report.xml")));
}

}  // namespace
