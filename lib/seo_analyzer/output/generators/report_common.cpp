#include "seo_analyzer/output/generators/report_common.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "platform/json.hpp"

namespace corvane::seo_analyzer::output {

namespace {

std::string io_error(std::string_view what, const std::string& path, int err) {
  return fmt::format("{} {}: {}", what, path, std::strerror(err));
}

}  // namespace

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

}  // namespace corvane::seo_analyzer::output
