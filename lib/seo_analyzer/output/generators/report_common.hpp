#pragma once
// What every report writer shares: the page list it reads, the JSON Lines settings,
// the one error type a writer returns, and a report file that reports its failures as
// values. Writers log nothing; the output step logs their outcome.
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "platform/json_writer.hpp"
#include "seo_analyzer/issue.hpp"
#include "seo_analyzer/storage/pages.hpp"

namespace corvane::seo_analyzer::output {

struct ReportError {
  std::string message;
  const std::string& display() const { return message; }
};

using ReportResult = tl::expected<void, ReportError>;

inline tl::unexpected<ReportError> report_failure(std::string message) {
  return tl::make_unexpected(ReportError{std::move(message)});
}

// One stored page with its analyzer outputs in ascending analyzer_name.
struct PageWithOutputs {
  storage::StoredPage page;
  std::vector<storage::AnalyzerOutputRow> outputs;
};

// The pages a writer reads, one at a time in session order: a list held by the caller,
// or a stored session read a window of pages at a time so that a report of any size
// holds only a few pages. A page handed to a visit lives until that visit returns.
class PageSource {
 public:
  // Reads nothing more; `pages` must outlive the source.
  PageSource(const std::vector<PageWithOutputs>& pages) : list_(&pages) {}  // NOLINT: a list is a source
  // A list of its own.
  PageSource(std::initializer_list<PageWithOutputs> pages) : owned_(pages), list_(&owned_) {}
  PageSource(const PageSource& other) : owned_(other.owned_), list_(other.list_), db_(other.db_), ids_(other.ids_) {
    if (other.list_ == &other.owned_) list_ = &owned_;
  }
  PageSource(PageSource&& other) noexcept
      : owned_(std::move(other.owned_)), list_(other.list_), db_(other.db_), ids_(std::move(other.ids_)) {
    if (other.list_ == &other.owned_) list_ = &owned_;
  }
  PageSource& operator=(const PageSource&) = delete;
  // The session's page order read now; the pages themselves on each pass. `db` must
  // outlive the source.
  static tl::expected<PageSource, ReportError> session(const storage::CrawlDatabase& db, std::string_view session_id);

  std::size_t size() const { return list_ != nullptr ? list_->size() : ids_.size(); }

  using Visit = std::function<ReportResult(const PageWithOutputs&)>;
  // One pass over the pages in order; the first error of a read or a visit ends it.
  // `parts` only spares reading: a session source leaves out what it does not name, a
  // list hands every page whole.
  ReportResult each(const storage::PageReadParts& parts, const Visit& visit) const;
  ReportResult each(const Visit& visit) const { return each(storage::PageReadParts{}, visit); }

 private:
  struct Stored {};
  explicit PageSource(Stored) {}
  std::vector<PageWithOutputs> owned_;
  const std::vector<PageWithOutputs>* list_ = nullptr;
  const storage::CrawlDatabase* db_ = nullptr;
  std::vector<std::int64_t> ids_;
};

// Settings that only the jsonl and jsonl-summary writers read.
struct JsonlOptions {
  bool include_ngrams = false;
  bool aggregate_warnings = false;
  std::optional<Severity> min_severity;
};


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

// The texts of the named members of a stored output that is one JSON object, each the
// last of its name; none when read_stored_json would not read the text as an object.
// The texts are borrowed from `text`. For writers that need a few members of a record.
std::optional<std::vector<std::optional<std::string_view>>> stored_members(std::string_view text,
                                                                         std::span<const std::string_view> names);
// A member text as one JSON value; none when absent.
std::optional<nlohmann::json> parse_member(const std::optional<std::string_view>& text);
// The element count of a member text that is an array; none otherwise.
std::optional<std::size_t> member_array_length(const std::optional<std::string_view>& text);
// A stored output text ready to be written as the JSON value it holds, exactly as
// writing the parsed value writes it (members in name order, numbers as the writer
// forms them). A text whose objects already list their names in ascending byte order,
// each once (as stored records do), is written straight from the text; any other is
// parsed.
class StoredValue {
 public:
  // None when read_stored_json would not read the text. The text must outlive the value.
  static std::optional<StoredValue> read(std::string_view text);

  // What a page writer leaves out of a value that is one object: the n-gram maps, and
  // the elements of its "warnings" array that `drop_warning` names.
  struct Filter {
    bool drop_ngrams = false;
    std::function<bool(const nlohmann::json&)> drop_warning;
  };
  void write(platform::JsonWriter& out, const Filter& filter) const;
  void write(platform::JsonWriter& out) const { write(out, Filter{}); }
  // Whether the value is written straight from its text (its objects list their names in
  // order, each once).
  bool straight() const { return !tree_; }

 private:
  std::string_view text_;
  std::optional<nlohmann::json> tree_;  // when the text is not written straight
};

// The page object of the page writers: url, status_code and crawl_timestamp among the
// outputs by analyzer name, all in name order; an output that read_stored_json would not
// read is left out, and of outputs of one name the last stays. The same text as writing
// that object built as a parsed value.
void write_page_object(platform::JsonWriter& out, const PageWithOutputs& page, const StoredValue::Filter& filter = {});

// The element count of a stored output that is one JSON array (as read_stored_json reads it).
std::optional<std::size_t> stored_array_length(std::string_view text);

}  // namespace corvane::seo_analyzer::output
