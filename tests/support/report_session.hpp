#pragma once
// A small stored crawl session for report tests: three pages (a clean home page, a page
// with many issues and awkward text, and a 404 page that the home page links to),
// fixed timestamps, and stored settings that ask for every visualization file.
#include <filesystem>
#include <string>

namespace corvane::test {

inline constexpr const char* kReportSessionId = "s-golden";

// Creates the database at `db_path` and stores the session in it.
void build_report_session(const std::filesystem::path& db_path);

// The stored complete_analysis text of the page with many issues (it holds "]]>").
std::string report_issue_page_analysis();

}  // namespace corvane::test
