#pragma once
// The crawl database side of the field-data step: which crawled pages are worth a
// field-data query (and in which order), and storing one answer: a "field_vitals"
// output, the new warnings merged into the page's "warnings" output, and stored lab
// web-vitals warnings lowered one level where the field metric is within its good
// limit. Database failures are logged ("log.database_error"), never returned.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "seo_analyzer/field_vitals/field_vitals.hpp"
#include "seo_analyzer/issue.hpp"
#include "seo_analyzer/storage/db.hpp"
#include "seo_analyzer/storage/pages.hpp"

namespace corvane::seo_analyzer::output {

// Status 200 and an http or https URL.
bool is_field_data_candidate(const storage::StoredPage& page);

// Non-empty path pieces; the largest value when the text is no URL.
std::uint64_t url_path_depth(std::string_view url);

// The first n URLs by path depth, then byte length, then bytes (stable, duplicates kept).
std::vector<std::string> collect_page_result_refs(const std::vector<std::string>& urls, std::size_t n);

// critical -> high -> medium -> low; low stays low.
Severity lower_severity(Severity s);

void write_page_analysis(const storage::CrawlDatabase& db, std::int64_t page_id, const field_vitals::FieldVitals& record,
                         const std::vector<WarningOutput>& warnings);

// Records the origin page row (origin without trailing "/" plus one "/", status 0,
// empty HTML) in the session, then stores the answer for it.
void save_page_with_analysis(const storage::CrawlDatabase& db, const std::string& session_id,
                             std::string_view origin, const field_vitals::FieldVitals& record,
                             const std::vector<WarningOutput>& warnings, const std::string& crawl_config);

}  // namespace corvane::seo_analyzer::output
