/*
 * Gives the report writers their page passes, file output and stored JSON handling, passing
 * failures back as values. A page source is either a caller's list or a stored session's ids, and
 * a pass hands one page at a time to a visitor until something fails. Stored outputs are first
 * checked for member order; a text that passes is copied token by token into the JSON writer,
 * while any other is parsed into a tree and written from that. One recursive walk does both the
 * check and the copy, so a text must pass the check before it is written. A page object merges
 * three page fields with the readable outputs through a sorted map.
 */
#include "seo_analyzer/output/generators/report_common.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "platform/json.hpp"
#include "platform/json_scan.hpp"

namespace corvane::seo_analyzer::output {

namespace {

// Takes the error number as an argument, so callers can save errno before another library call
// changes it.
std::string io_error(std::string_view what, const std::string& path, int err) {
  return fmt::format("{} {}: {}", what, path, std::strerror(err));
}

// What read_stored_json reads at most (the full parser's default).
constexpr std::size_t kStoredJsonMaxBytes = 64u << 20;

// Pages read per hold of the connection: a few megabytes of rows at most.
constexpr std::size_t kPageWindow = 32;

}  // namespace

// Loads only the ids here. The rows are read again on each pass, so a source can be walked more
// than once without holding its pages.
tl::expected<PageSource, ReportError> PageSource::session(const storage::CrawlDatabase& db,
                                                          std::string_view session_id) {
  auto ids = storage::load_session_page_ids(db, session_id);
  if (!ids) return report_failure(ids.error().display());
  // The tag selects the constructor that leaves list_ null, and a null list_ is what makes size()
  // and each() use the ids.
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
    // The last window may be short: 70 ids are read as 32, 32 and 6. The subtraction cannot wrap,
    // because the loop condition keeps at below the size.
    const std::size_t n = std::min(kPageWindow, ids_.size() - at);
    auto window = storage::load_pages_by_ids(*db_, std::span<const std::int64_t>(ids_).subspan(at, n), parts);
    if (!window) return report_failure(window.error().display());
    for (auto& row : *window) {
      // The row is moved into a local that dies at the end of this iteration, so a visitor must
      // copy whatever it wants to keep.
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

// Nulling the source's handle leaves one owner, so the moved-from object's destructor does not
// close the stream again.
ReportFile::ReportFile(ReportFile&& other) noexcept : file_(other.file_), path_(std::move(other.path_)) {
  other.file_ = nullptr;
}

// A failure of this fclose is lost. A writer that must know its last bytes reached the file calls
// close() first.
ReportFile::~ReportFile() {
  if (file_ != nullptr) std::fclose(file_);
}

ReportResult ReportFile::write(std::string_view text) {
  if (file_ == nullptr) return report_failure(fmt::format("could not write {}: the file is closed", path_));
  if (text.empty()) return {};
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) {
    // A short write may leave errno at zero, which would read as a success message, so EIO stands
    // in. This is also why errno is cleared before the call.
    return report_failure(io_error("could not write", path_, errno != 0 ? errno : EIO));
  }
  return {};
}

ReportResult ReportFile::close() {
  if (file_ == nullptr) return {};
  errno = 0;
  const bool failed = std::fflush(file_) != 0;
  // Saved before fclose, which may set errno itself and hide the reason the flush failed.
  const int err = errno;
  const bool close_failed = std::fclose(file_) != 0;
  // Cleared even on failure, since fclose ends the stream's life either way. A second close() then
  // returns success and the destructor does nothing.
  file_ = nullptr;
  if (failed || close_failed) return report_failure(io_error("could not write", path_, err != 0 ? err : EIO));
  return {};
}

ReportResult write_whole_file(const std::string& path, std::string_view text) {
  auto file = ReportFile::create(path);
  if (!file) return tl::make_unexpected(file.error());
  // An early return here leaves the closing to the destructor, and whatever was already written
  // stays on disk.
  if (auto w = file->write(text); !w) return w;
  return file->close();
}

ReportResult create_folder(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path), ec);
  // Only the error code decides: create_directories also returns false when the folder already
  // exists, which is no failure.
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
  // The first byte must be the bracket itself, so an absent or empty member, or one of another
  // type, gives none before anything is counted.
  if (!text || text->empty() || text->front() != '[') return std::nullopt;
  return platform::json_array_length(*text);
}

std::optional<std::size_t> stored_array_length(std::string_view text) {
  if (text.size() > kStoredJsonMaxBytes) return std::nullopt;
  // Depth equal to the limit is accepted and only a deeper text is refused. The size test comes
  // first, so an oversized text is never scanned.
  if (platform::json_nesting_depth(text, platform::kMaxJsonDepth) > platform::kMaxJsonDepth) return std::nullopt;
  return platform::json_array_length(text);
}

namespace {

bool is_ngram_member(std::string_view name) { return name == "ngrams_1" || name == "ngrams_2" || name == "ngrams_3"; }

// A number token written as the parsed value would be (the sign of an underflowing
// zero kept).
void write_number(platform::JsonWriter& out, std::string_view token) {
  const auto n = platform::read_json_number(token);
  if (!n) {
    out.null();  // never: the walk writes only texts the scanner checked
    return;
  }
  switch (n->kind) {
    case platform::JsonNumber::Kind::unsigned_integer: out.u64(n->unsigned_value); return;
    case platform::JsonNumber::Kind::signed_integer: out.i64(n->signed_value); return;
    case platform::JsonNumber::Kind::floating: out.f64(n->value); return;
  }
}

// One value at the scanner: checked (`out` null: valid JSON whose objects list their
// names in strictly ascending byte order) or written. `filter` applies to a top-level
// object only.
bool walk_stored(platform::JsonScanner& scan, platform::JsonWriter* out, const StoredValue::Filter* filter) {
  const char c = scan.peek();
  if (c == '{') {
    scan.take('{');
    if (out) out->begin_object();
    if (!scan.take('}')) {
      std::string decoded, previous_decoded;
      std::string_view previous;
      bool first = true;
      for (;;) {
        std::string_view raw;
        bool escaped = false;
        if (!scan.string(raw, escaped) || !scan.take(':')) return false;
        std::string_view name = raw;
        if (escaped) {
          decoded = platform::JsonScanner::decode(raw, true);
          name = decoded;
        }
        if (out == nullptr) {
          // Strict order also rejects duplicates: {"a":1,"a":2} fails like {"b":1,"a":2}, because
          // neither second name is greater than the first. Names are compared decoded, so an
          // escaped spelling sorts by its real bytes.
          if (!first && !(previous < name)) return false;
          if (escaped) {
            // An escaped name is copied because decoded is overwritten by the next escaped name,
            // before that name is compared with this one. An unescaped name can stay a view into
            // the text.
            previous_decoded = decoded;
            previous = previous_decoded;
          } else {
            previous = raw;
          }
        }
        first = false;
        if (filter != nullptr && filter->drop_ngrams && is_ngram_member(name)) {
          // The value is skipped before its key is written, so the dropped member leaves no trace
          // in the output.
          if (!scan.skip_value()) return false;
        } else if (filter != nullptr && filter->drop_warning && name == "warnings" && scan.peek() == '[') {
          // Each warning is small: it is parsed to ask the filter.
          out->key(name);
          out->begin_array();
          scan.take('[');
          if (!scan.take(']')) {
            for (;;) {
              // Called for its effect on the position: from must mark where the element starts,
              // after any blanks.
              scan.peek();
              const std::size_t from = scan.pos();
              if (!scan.skip_value()) return false;
              auto warning = platform::parse_json(scan.text().substr(from, scan.pos() - from));
              if (!warning) return false;
              if (!filter->drop_warning(*warning)) out->value(*warning);
              if (scan.take(',')) continue;
              if (!scan.take(']')) return false;
              break;
            }
          }
          out->end_array();
        } else {
          if (out) out->key(name);
          // The filter is not passed down, so an ngrams_1 or warnings member inside a nested
          // object is written whole.
          if (!walk_stored(scan, out, nullptr)) return false;
        }
        if (scan.take(',')) continue;
        if (!scan.take('}')) return false;
        break;
      }
    }
    if (out) out->end_object();
    return true;
  }
  if (c == '[') {
    scan.take('[');
    if (out) out->begin_array();
    if (!scan.take(']')) {
      for (;;) {
        if (!walk_stored(scan, out, nullptr)) return false;
        if (scan.take(',')) continue;
        if (!scan.take(']')) return false;
        break;
      }
    }
    if (out) out->end_array();
    return true;
  }
  if (c == '"') {
    std::string_view raw;
    bool escaped = false;
    if (!scan.string(raw, escaped)) return false;
    if (out) {
      if (escaped) {
        out->string(platform::JsonScanner::decode(raw, true));
      } else {
        out->string(raw);
      }
    }
    return true;
  }
  const std::size_t from = scan.pos();
  if (!scan.skip_value()) return false;
  if (out == nullptr) return true;
  // The literals are compared as exact text, which relies on the peek at the top having moved the
  // position to the token's first byte.
  const std::string_view token = scan.text().substr(from, scan.pos() - from);
  if (token == "true") {
    out->boolean(true);
  } else if (token == "false") {
    out->boolean(false);
  } else if (token == "null") {
    out->null();
  } else {
    write_number(*out, token);
  }
  return true;
}

}  // namespace

std::optional<StoredValue> StoredValue::read(std::string_view text) {
  StoredValue value;
  value.text_ = text;
  if (text.size() <= kStoredJsonMaxBytes && platform::check_json_text(text)) {
    platform::JsonScanner scan(text);
    // The walk runs without a writer, purely as the order check. Success leaves tree_ empty, which
    // is how write() knows it can copy from the text.
    if (walk_stored(scan, nullptr, nullptr) && scan.at_end()) return value;
  }
  // Reached for unordered or repeated names as well as for unreadable text; only a failed parse
  // gives none.
  value.tree_ = read_stored_json(text);
  if (!value.tree_) return std::nullopt;
  return value;
}

void write_page_object(platform::JsonWriter& out, const PageWithOutputs& page, const StoredValue::Filter& filter) {
  // Negative markers cannot collide with output indexes, which start at 0, so one map can hold
  // both kinds of source.
  constexpr int kUrl = -1, kStatus = -2, kTime = -3;
  std::vector<std::optional<StoredValue>> values;
  values.reserve(page.outputs.size());
  std::map<std::string_view, int> members = {{"url", kUrl}, {"status_code", kStatus}, {"crawl_timestamp", kTime}};
  for (std::size_t i = 0; i < page.outputs.size(); ++i) {
    // A value is pushed even when unreadable, keeping values and page.outputs on the same index.
    values.push_back(StoredValue::read(page.outputs[i].output_data));
    // Only a readable output claims its name, so an unreadable later one does not displace an
    // earlier one. An output named like one of the three page fields replaces that field.
    if (values.back()) members[page.outputs[i].analyzer_name] = static_cast<int>(i);
  }
  out.begin_object();
  for (const auto& [name, source] : members) {
    out.key(name);
    if (source == kUrl) {
      out.string(page.page.url);
    } else if (source == kStatus) {
      out.i64(page.page.status_code);
    } else if (source == kTime) {
      out.string(page.page.crawl_timestamp);
    } else {
      values[static_cast<std::size_t>(source)]->write(out, filter);
    }
  }
  out.end_object();
}

void StoredValue::write(platform::JsonWriter& out, const Filter& filter) const {
  if (!tree_) {
    platform::JsonScanner scan(text_);
    walk_stored(scan, &out, &filter);
    return;
  }
  // Filters concern object members only, so an array or scalar is written as it is, and the copy
  // below is made only when a filter may need it.
  if (!tree_->is_object() || (!filter.drop_ngrams && !filter.drop_warning)) {
    out.value(*tree_);
    return;
  }
  // The method is const and may be called again with another filter, so members are removed from a
  // copy.
  nlohmann::json value = *tree_;
  if (filter.drop_ngrams) {
    value.erase("ngrams_1");
    value.erase("ngrams_2");
    value.erase("ngrams_3");
  }
  const auto warnings = value.find("warnings");
  if (filter.drop_warning && warnings != value.end() && warnings->is_array()) {
    nlohmann::json kept = nlohmann::json::array();
    for (auto& w : *warnings) {
      // The filter sees the warning before it is moved; the kept ones retain their order.
      if (!filter.drop_warning(w)) kept.push_back(std::move(w));
    }
    *warnings = std::move(kept);
  }
  out.value(value);
}

}  // namespace corvane::seo_analyzer::output
