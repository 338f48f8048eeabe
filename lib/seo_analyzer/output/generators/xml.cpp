/*
 * Writes the pages as XML piece by piece while they are read. The declaration and root tag go out
 * first, then a callback writes each page's head, its analyzer outputs and its closing tags, and
 * the root is closed after the last page.
 */
#include "seo_analyzer/output/generators/xml.hpp"

#include <fmt/format.h>

#include "platform/xml.hpp"

namespace corvane::seo_analyzer::output {

using platform::xml_escape;

ReportResult write_xml_report(const PageSource& pages, const std::string& path) {
  auto file = ReportFile::create(path);
  if (!file) return tl::make_unexpected(file.error());
  // Each line goes out as soon as it is formed; the first failed write ends the report.
  const auto line = [&](const std::string& text) { return file->write(text); };
  if (auto w = line("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<pages>\n"); !w) return w;
  auto written = pages.each([&](const PageWithOutputs& entry) -> ReportResult {
    const auto& page = entry.page;
    const std::string head = fmt::format(
        "  <page>\n    <url>{}</url>\n    <status_code>{}</status_code>\n"
        "    <crawl_timestamp>{}</crawl_timestamp>\n    <analyzers>\n",
        xml_escape(page.url), page.status_code, xml_escape(page.crawl_timestamp));
    if (auto w = line(head); !w) return w;
    for (const auto& output : entry.outputs) {
      // The name goes into a quoted attribute and is escaped; the output goes into CDATA, where
      // escaping would change the text.
      const std::string text = fmt::format("      <analyzer name=\"{}\">\n        {}\n      </analyzer>\n",
                                           xml_escape(output.analyzer_name), platform::cdata_section(output.output_data));
      if (auto w = line(text); !w) return w;
    }
    return line("    </analyzers>\n  </page>\n");
  });
  if (!written) return written;
  if (auto w = line("</pages>\n"); !w) return w;
  // Returned so that an error reported on closing still fails the report.
  return file->close();
}

}  // namespace corvane::seo_analyzer::output
