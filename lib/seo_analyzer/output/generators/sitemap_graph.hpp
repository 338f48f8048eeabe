#pragma once
// The sitemap report: the internal-link graph of a session's pages on the start URL's
// host, as compact JSON ({"nodes":[...],"links":[...]}, every "<" written \u003c) put
// into the "sitemap_graph.html" template at each "{json_data}". The crawl's start page
// is the first node (the template's root); the rows the site steps store (robots.txt,
// llms.txt, the origin's field data) are no nodes.
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "seo_analyzer/output/generators/report_common.hpp"
#include "seo_analyzer/output/templates_store.hpp"
#include "seo_analyzer/storage/db.hpp"

namespace corvane::seo_analyzer::output {

tl::expected<std::string, ReportError> write_sitemap_graph(const storage::CrawlDatabase& db,
                                                               std::string_view session_id);
// The same page written into the file at `path` as it is made, the session read a few
// pages at a time; the file is created only once the session's checks have passed.
ReportResult write_sitemap_graph_file(const storage::CrawlDatabase& db, std::string_view session_id,
                                      const std::string& path);

// Every "{json_data}" of `template_text` replaced by `document`.
std::string fill_graph_template(std::string_view template_text, std::string_view document);
// `json_text` with every "<" written as its JSON escape (valid inside strings only,
// which is the only place a "<" can stand in JSON text).
std::string escape_less_than(std::string_view json_text);

}  // namespace corvane::seo_analyzer::output
