#pragma once
// Shared set-up of the HTML report tests: a crawl database filled from a fixture
// session, and its pages read back as the report writers receive them.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "seo_analyzer/output/generators/report_common.hpp"
#include "seo_analyzer/storage/db.hpp"

namespace corvane::test {

std::string read_text_file(const std::filesystem::path& path);
void write_text_file(const std::filesystem::path& path, std::string_view text);

// Stores the session of tests/fixtures/html_reports/<name> (session row, pages with their
// outputs; an output given as a JSON string is stored as that raw text).
void store_fixture_session(const seo_analyzer::storage::CrawlDatabase& db, const std::string& name);
std::vector<seo_analyzer::output::PageWithOutputs> load_pages(const seo_analyzer::storage::CrawlDatabase& db,
                                                              const std::string& session_id);

}  // namespace corvane::test
