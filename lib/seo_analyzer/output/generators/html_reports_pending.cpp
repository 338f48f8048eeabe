// Stand-ins for the HTML report writers and the template directory setting, replaced
// when the HTML report writers land.
#include <mutex>
#include <shared_mutex>

#include "seo_analyzer/output/generators/html_reports.hpp"

namespace corvane::seo_analyzer::output {

namespace {

// Readers hold this shared and the setter holds it exclusively, so the path is never copied while
// it is being replaced.
std::shared_mutex g_dir_mutex;
// Empty until a directory is set, and again after the setter is called without one.
std::optional<std::filesystem::path> g_dir;

}  // namespace

ReportResult write_html_report(const std::vector<PageWithOutputs>&, const std::string&,
                               const std::optional<std::string>&, const std::optional<std::filesystem::path>&) {
  // The arguments stay unnamed because none is read; the caller gets an error and no file is made
  // here.
  return report_failure("the html-folder report is not available in this build yet");
}

tl::expected<std::string, ReportError> write_sitemap_graph(const storage::CrawlDatabase&, std::string_view) {
  return report_failure("the sitemap report is not available in this build yet");
}

tl::expected<std::string, ReportError> write_topic_clusters(const storage::CrawlDatabase&) {
  return report_failure("the topic-cluster report is not available in this build yet");
}

std::optional<std::filesystem::path> html_templates_dir() {
  std::shared_lock lock(g_dir_mutex);
  // The copy is made while the lock is held, so a later change does not affect the path a caller
  // already has.
  return g_dir;
}

// The path is stored without checking that it exists, and the call always succeeds.
tl::expected<void, ReportError> set_html_templates_dir(const std::optional<std::string>& dir) {
  std::unique_lock lock(g_dir_mutex);
  if (dir) {
    g_dir = std::filesystem::path(*dir);
  } else {
    g_dir.reset();
  }
  return {};
}

}  // namespace corvane::seo_analyzer::output
