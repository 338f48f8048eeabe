#pragma once
// The HTML reports and the process-wide template directory as the report dispatch and
// the export command call them. Their bodies live with the HTML report writers; until
// those land, html_reports_pending.cpp answers every writer with an error.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "seo_analyzer/output/generators/report_common.hpp"
#include "seo_analyzer/storage/db.hpp"

namespace corvane::seo_analyzer::output {

// The html-folder report: pages/<stem>.html per page and index.html in `folder`.
ReportResult write_html_report(const std::vector<PageWithOutputs>& pages, const std::string& folder,
                               const std::optional<std::string>& site_host,
                               const std::optional<std::filesystem::path>& template_dir);

// The finished HTML page of the site-map graph of one session.
tl::expected<std::string, ReportError> write_sitemap_graph(const storage::CrawlDatabase& db,
                                                           std::string_view session_id);

// The finished HTML page of the topic-cluster graph of the database's page vectors.
tl::expected<std::string, ReportError> write_topic_clusters(const storage::CrawlDatabase& db);

// The process-wide HTML template directory (none at start).
std::optional<std::filesystem::path> html_templates_dir();
// Sets it from the command line's value, or clears it with none.
tl::expected<void, ReportError> set_html_templates_dir(const std::optional<std::string>& dir);

}  // namespace corvane::seo_analyzer::output
