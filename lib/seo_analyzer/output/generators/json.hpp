#pragma once
// The json report (one document holding every page with its stored outputs) and the
// json-files report (one such page object per file in a folder). Both print with
// two-space indentation, members sorted by name, and end with one line feed.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "seo_analyzer/output/generators/report_common.hpp"

namespace corvane::seo_analyzer::output {

// {"url", "status_code", "crawl_timestamp", one member per output named after it}; an
// output that is not exactly one JSON value is left out, a repeated name replaces.
nlohmann::json build_page_object(const PageWithOutputs& page);

// Writes {"pages": [...]} to the file at `path`.
ReportResult write_json_report(const PageSource& pages, const std::string& path);

// Creates the folder `path` and writes page_file_stem(url) + ".json" per page there;
// a later page with the same stem overwrites the earlier file.
ReportResult write_json_files(const PageSource& pages, const std::string& path);

// Letters and digits (Unicode sense) and "-" kept, every other character "_"; at most
// 200 characters and at most 250 bytes, cut on a character boundary.
std::string page_file_stem(std::string_view url);

}  // namespace corvane::seo_analyzer::output
