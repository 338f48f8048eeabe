#pragma once
// The xml report: <pages> with one <page> per page (url, status_code, crawl_timestamp)
// and one <analyzer name="..."> per stored output holding its text in CDATA. A "]]>"
// inside an output is split across two sections, so the document stays well-formed
// and readers get the stored text back unchanged.
#include <string>
#include <vector>

#include "seo_analyzer/output/generators/report_common.hpp"

namespace corvane::seo_analyzer::output {

ReportResult write_xml_report(const PageSource& pages, const std::string& path);

}  // namespace corvane::seo_analyzer::output
