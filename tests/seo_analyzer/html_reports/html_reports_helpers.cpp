/*
 * Reads and writes whole files as raw bytes, and carries a JSON crawl fixture through the storage
 * layer and back. Storing goes top down: the session row, then a page, then that page's outputs,
 * which need the id the page insert returned. Reading back pairs a page of the session with its
 * outputs in the form the report code takes. Storage failures are recorded as test failures, while
 * an unreadable file throws.
 */
#include "html_reports_helpers.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <gtest/gtest.h>

#include "seo_analyzer/storage/pages.hpp"
#include "seo_analyzer/storage/sessions.hpp"

namespace corvane::test {

std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_text_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The ASSERT macros return from this function alone, so after a failed insert the calling test
// still runs on with a partly filled database.
void store_fixture_session(const seo_analyzer::storage::CrawlDatabase& db, const std::string& name) {
  namespace st = seo_analyzer::storage;
  const auto fixture = nlohmann::json::parse(
      read_text_file(std::filesystem::path(CORVANE_FIXTURES_DIR) / "html_reports" / name));
  const std::string session_id = fixture["session_id"];
  auto row = st::new_crawl_session_row(session_id, fixture["start_url"], "test", "{}");
  ASSERT_TRUE(st::insert_crawl_session(db, row));
  for (const auto& p : fixture["pages"]) {
    auto page = st::build_page_row(p["url"], p.value("html", ""), {}, {}, p.value("status", 200), "{}", "test",
                                   std::nullopt, std::nullopt, std::nullopt);
    // The fixture's own time replaces the one the row was built with, so what is stored does not
    // vary from run to run.
    page.crawl_timestamp = p["timestamp"];
    auto id = st::insert_page(db, page, session_id);
    ASSERT_TRUE(id) << id.error().display();
    for (const auto& [output_name, value] : p["outputs"].items()) {
      auto out = st::new_analyzer_output(*id, output_name, value);
      // Taking the string out drops the JSON quotes, so a fixture can hold output that is not
      // valid JSON: the value "{bad" is stored as the four characters {bad.
      if (value.is_string()) out.output_data = value.get<std::string>();
      ASSERT_TRUE(st::insert_analyzer_output(db, out));
    }
  }
}

std::vector<seo_analyzer::output::PageWithOutputs> load_pages(const seo_analyzer::storage::CrawlDatabase& db,
                                                              const std::string& session_id) {
  namespace st = seo_analyzer::storage;
  std::vector<seo_analyzer::output::PageWithOutputs> out;
  auto pages = st::load_session_pages(db, session_id);
  EXPECT_TRUE(pages);
  if (!pages) return out;
  for (auto& p : *pages) {
    auto outputs = st::load_analyzer_outputs(db, *p.id);
    EXPECT_TRUE(outputs);
    // The id was read above, before p is moved from here. A page whose outputs fail to load is
    // kept with an empty list, so the page count still matches.
    out.push_back({std::move(p), outputs ? std::move(*outputs) : std::vector<st::AnalyzerOutputRow>{}});
  }
  return out;
}

}  // namespace corvane::test
