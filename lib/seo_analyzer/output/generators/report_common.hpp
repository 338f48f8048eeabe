#pragma once
// What every report writer shares: the page list it reads, the JSON Lines settings,
// the one error type a writer returns, and a report file that reports its failures as
// values. Writers log nothing; the output step logs their outcome.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "seo_analyzer/issue.hpp"
#include "seo_analyzer/storage/pages.hpp"

namespace corvane::seo_analyzer::output {

// One stored page with its analyzer outputs in ascending analyzer_name.
struct PageWithOutputs {
  storage::StoredPage page;
  std::vector<storage::AnalyzerOutputRow> outputs;
};

// Settings that only the jsonl and jsonl-summary writers read.
struct JsonlOptions {
  bool include_ngrams = false;
  bool aggregate_warnings = false;
  std::optional<Severity> min_severity;
};

struct ReportError {
  std::string message;
  const std::string& display() const { return message; }
};

using ReportResult = tl::expected<void, ReportError>;

inline tl::unexpected<ReportError> report_failure(std::string message) {
  return tl::make_unexpected(ReportError{std::move(message)});
}

// A report file opened for binary writing (created, or emptied when present), so no
// line ever gets a carriage return. Closed when it goes out of scope.
class ReportFile {
 public:
  static tl::expected<ReportFile, ReportError> create(const std::string& path);
  ReportFile(ReportFile&& other) noexcept;
  ReportFile& operator=(ReportFile&&) = delete;
  ReportFile(const ReportFile&) = delete;
  ~ReportFile();

  ReportResult write(std::string_view text);
  // Flushes and closes; a failed flush is the error of the last writes.
  ReportResult close();

 private:
  ReportFile(std::FILE* f, std::string path) : file_(f), path_(std::move(path)) {}
  std::FILE* file_;
  std::string path_;
};

// Creates the file, writes `text` in one write and closes it.
ReportResult write_whole_file(const std::string& path, std::string_view text);

// Creates the folder with every missing parent; an existing folder is fine.
ReportResult create_folder(const std::string& path);

// A stored output text read as exactly one JSON value (only blanks may follow it);
// none when it is not.
std::optional<nlohmann::json> read_stored_json(std::string_view text);

}  // namespace corvane::seo_analyzer::output
