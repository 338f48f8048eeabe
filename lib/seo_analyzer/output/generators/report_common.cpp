#include "seo_analyzer/output/generators/report_common.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "platform/json.hpp"
#include "platform/json_scan.hpp"

namespace corvane::seo_analyzer::output {

namespace {

std::string io_error(std::string_view what, const std::string& path, int err) {
  return fmt::format("{} {}: {}", what, path, std::strerror(err));
}

// What read_stored_json reads at most (the full parser's default).
constexpr std::size_t kStoredJsonMaxBytes = 64u << 20;

// Pages read per hold of the connection: a few megabytes of rows at most.
constexpr std::size_t kPageWindow = 32;

}  // namespace

tl::expected<PageSource, ReportError> PageSource::session(const storage::CrawlDatabase& db,
                                                          std::string_view session_id) {
  auto ids = storage::load_session_page_ids(db, session_id);
  if (!ids) return report_failure(ids.error().display());
  PageSource source(Stored{});
  source.db_ = &db;
  source.ids_ = std::move(*ids);
  return source;
}

ReportResult PageSource::each(const storage::PageReadParts& parts, const Visit& visit) const {
  if (list_ != nullptr) {
    for (const auto& page : *list_) {
      if (auto r = visit(page); !r) return r;
    }
    return {};
  }
  for (std::size_t at = 0; at < ids_.size(); at += kPageWindow) {
    const std::size_t n = std::min(kPageWindow, ids_.size() - at);
    auto window = storage::load_pages_by_ids(*db_, std::span<const std::int64_t>(ids_).subspan(at, n), parts);
    if (!window) return report_failure(window.error().display());
    for (auto& row : *window) {
      const PageWithOutputs page{std::move(row.page), std::move(row.outputs)};
      if (auto r = visit(page); !r) return r;
    }
  }
  return {};
}

tl::expected<ReportFile, ReportError> ReportFile::create(const std::string& path) {
  if (path.empty()) return report_failure("could not create the report file: the path is empty");
  errno = 0;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return report_failure(io_error("could not create", path, errno));
  return ReportFile(f, path);
}

ReportFile::ReportFile(ReportFile&& other) noexcept : file_(other.file_), path_(std::move(other.path_)) {
  other.file_ = nullptr;
}

ReportFile::~ReportFile() {
  if (file_ != nullptr) std::fclose(file_);
}

ReportResult ReportFile::write(std::string_view text) {
  if (file_ == nullptr) return report_failure(fmt::format("could not write {}: the file is closed", path_));
  if (text.empty()) return {};
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) {
    return report_failure(io_error("could not write", path_, errno != 0 ? errno : EIO));
  }
  return {};
}

ReportResult ReportFile::close() {
  if (file_ == nullptr) return {};
  errno = 0;
  const bool failed = std::fflush(file_) != 0;
  const int err = errno;
  const bool close_failed = std::fclose(file_) != 0;
  file_ = nullptr;
  if (failed || close_failed) return report_failure(io_error("could not write", path_, err != 0 ? err : EIO));
  return {};
}

ReportResult write_whole_file(const std::string& path, std::string_view text) {
  auto file = ReportFile::create(path);
  if (!file) return tl::make_unexpected(file.error());
  if (auto w = file->write(text); !w) return w;
  return file->close();
}

ReportResult create_folder(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path), ec);
  if (ec) return report_failure(fmt::format("could not create the folder {}: {}", path, ec.message()));
  return {};
}

std::optional<nlohmann::json> read_stored_json(std::string_view text) {
  auto parsed = platform::parse_json(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<std::vector<std::optional<std::string_view>>> stored_members(std::string_view text,
                                                                         std::span<const std::string_view> names) {
  return platform::top_level_raw_members(text, names, kStoredJsonMaxBytes, platform::kMaxJsonDepth);
}

std::optional<nlohmann::json> parse_member(const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  auto parsed = platform::parse_json(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<std::size_t> member_array_length(const std::optional<std::string_view>& text) {
  if (!text || text->empty() || text->front() != '[') return std::nullopt;
  return platform::json_array_length(*text);
}

std::optional<std::size_t> stored_array_length(std::string_view text) {
  if (text.size() > kStoredJsonMaxBytes) return std::nullopt;
  if (platform::json_nesting_depth(text, platform::kMaxJsonDepth) > platform::kMaxJsonDepth) return std::nullopt;
  return platform::json_array_length(text);
}

}  // namespace corvane::seo_analyzer::output
