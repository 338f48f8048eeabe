#pragma once
// The csv (13 columns per page), csv-flat (5 columns) and broken-links reports. Fields
// are quoted only when they hold a comma, a double quote or a line feed; every line,
// the header included, ends with a line feed. Rows go to the file one at a time.
#include <string>
#include <vector>

#include "seo_analyzer/output/generators/report_common.hpp"

namespace corvane::seo_analyzer::output {

// five_column clear: the csv layout; set: the csv-flat layout.
ReportResult write_csv_pages(const PageSource& pages, const std::string& path, bool five_column);

// One row per link of a page's complete_analysis whose target (exact URL, else the
// trailing-slash alternate) was crawled in the session with a status of 400 or above.
ReportResult write_broken_links_csv(const PageSource& pages, const std::string& path);

}  // namespace corvane::seo_analyzer::output
