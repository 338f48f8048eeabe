#pragma once
// Where a report goes. An output path naming an existing directory, or ending with "/"
// or "\", gets a generated name (a stem and the output type's ending); any other path
// is used as given. The stem is "serp_report" for a snippet-only session, else the
// host of the session's start URL (with a non-default port), else the session id.
#include <optional>
#include <string>
#include <string_view>

#include "seo_analyzer/output/output_type.hpp"
#include "seo_analyzer/storage/db.hpp"

namespace corvane::seo_analyzer::output {

// Never fails; an empty output path stays empty. For html-folder, an entry already
// named after the stem makes the name stem + "_" + the current Unix seconds.
std::string resolve_report_path(std::string_view output_path, OutputType type, std::string_view session_id,
                                const std::optional<std::string>& stem);

std::string serp_report_path(std::string_view output_path, OutputType type, std::string_view session_id);

// Reads the session's snippet rows and metadata row to choose the stem; fails only
// with the database's read error.
storage::DbResult<std::string> session_report_path(const storage::CrawlDatabase& db, std::string_view session_id,
                                                   OutputType type, std::string_view output_path);

// Every ".", ":" and space replaced by "_" ("a.b:8080" gives "a_b_8080").
std::string file_stem_from_host(std::string_view host);

// The host of a URL with ":" and the port when the port is not the scheme's default;
// none when the text does not parse or has no host.
std::optional<std::string> url_host_port(std::string_view url);

}  // namespace corvane::seo_analyzer::output
