/*
 * Chooses the path a report is written to. The session lookup picks a stem from fixed text or the
 * start URL's host, or leaves it out, and hands it to the path builder, which uses it only when
 * the output path stands for a folder. Nothing is created here; the file system is only asked what
 * is already there.
 */
#include "seo_analyzer/output/report_path.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "platform/url.hpp"
#include "seo_analyzer/storage/sessions.hpp"
#include "seo_analyzer/storage/vectors.hpp"

namespace corvane::seo_analyzer::output {

namespace {

namespace fs = std::filesystem;

std::string file_name(OutputType type, const std::string& stem) {
  switch (type) {
    case OutputType::json: return stem + ".json";
    case OutputType::jsonl: return stem + ".jsonl";
    case OutputType::jsonl_summary: return stem + "_summary.jsonl";
    case OutputType::xml: return stem + ".xml";
    case OutputType::csv: return stem + ".csv";
    case OutputType::csv_flat: return stem + "_flat.csv";
    case OutputType::html_folder: return stem;
    case OutputType::json_files: return stem;
    case OutputType::sitemap: return stem + "_sitemap.html";
    case OutputType::topic_cluster: return stem + "_topic_cluster.html";
    case OutputType::broken_links: return stem + "_broken_links.csv";
  }
  return stem;
}

// Looks at the entry itself without following links, so a link whose target is missing still
// counts as taken.
bool exists_quietly(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

}  // namespace

std::string resolve_report_path(std::string_view output_path, OutputType type, std::string_view session_id,
                                const std::optional<std::string>& stem) {
  if (output_path.empty()) return {};
  const fs::path base = fs::path(output_path);
  std::error_code ec;
  const bool is_dir = fs::is_directory(base, ec) && !ec;  // follows links
  const char last = output_path.back();
  // A path that is no folder yet but ends with a separator still gets a generated name: "out/"
  // with stem "a_b" and type csv gives "out/a_b.csv".
  if (!is_dir && last != '/' && last != '\\') return std::string(output_path);

  const std::string s = stem ? *stem : std::string(session_id);
  std::string name = file_name(type, s);
  // Only html-folder avoids a taken name; for the other types the generated path is returned even
  // if something is there.
  if (type == OutputType::html_folder && exists_quietly(base / fs::path(s))) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    name = fmt::format("{}_{}", s, now.count());
  }
  return (base / fs::path(name)).string();
}

std::string serp_report_path(std::string_view output_path, OutputType type, std::string_view session_id) {
  return resolve_report_path(output_path, type, session_id, std::string("serp_report"));
}

storage::DbResult<std::string> session_report_path(const storage::CrawlDatabase& db, std::string_view session_id,
                                                   OutputType type, std::string_view output_path) {
  auto serp = storage::load_serp_analysis(db, session_id);
  if (!serp) return tl::make_unexpected(serp.error());
  // A single snippet row decides the stem, before the session row is read.
  if (!serp->empty()) return serp_report_path(output_path, type, session_id);
  auto session = storage::load_crawl_session(db, session_id);
  if (!session) return tl::make_unexpected(session.error());
  std::optional<std::string> stem;
  // No session row, or a start URL without a host, leaves the stem unset, and the session id is
  // used instead.
  if (*session) {
    if (auto host = url_host_port((*session)->start_url)) stem = file_stem_from_host(*host);
  }
  return resolve_report_path(output_path, type, session_id, stem);
}

std::string file_stem_from_host(std::string_view host) {
  std::string out(host);
  for (char& c : out) {
    if (c == '.' || c == ':' || c == ' ') c = '_';
  }
  return out;
}

std::optional<std::string> url_host_port(std::string_view url) {
  const auto parsed = platform::Url::parse(url);
  if (!parsed) return std::nullopt;
  const auto host = parsed->host();
  // An empty host counts as none, so it cannot lead to an empty stem.
  if (!host || host->empty()) return std::nullopt;
  std::string text(*host);
  if (const auto port = parsed->port()) text += fmt::format(":{}", *port);
  return text;
}

}  // namespace corvane::seo_analyzer::output
