#include "seo_analyzer/storage/page_summaries.hpp"

#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "platform/deflate.hpp"
#include "platform/json_scan.hpp"
#include "seo_analyzer/record_json.hpp"

namespace corvane::seo_analyzer::storage {

namespace {

using platform::SqliteConnection;

// The summary's bytes: a format byte, the length of the body and the body as one zlib
// stream (the warning lists repeat their keys and help links: 7 KB become 1.5 KB). The
// body: the status, a byte of flags for the optional texts, the texts (each a length and
// its bytes), then the warnings outputs (a count, then each output's text). Numbers are
// unsigned LEB128; the status is zig-zag coded.
constexpr std::uint8_t kFormat = 1;
// Larger bodies are never written (a page's outputs are capped far below).
constexpr std::uint64_t kMostBodyBytes = std::uint64_t{1} << 30;
enum Flag : std::uint8_t { kRedirect = 1, kLinks = 2, kTitle = 4, kDescription = 8 };

void put_number(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

void put_text(std::string& out, std::string_view text) {
  put_number(out, text.size());
  out += text;
}

class Reader {
 public:
  explicit Reader(std::string_view bytes) : s_(bytes) {}
  bool number(std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (i_ >= s_.size()) return false;
      const auto b = static_cast<unsigned char>(s_[i_++]);
      v |= std::uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }
  bool byte(std::uint8_t& b) {
    if (i_ >= s_.size()) return false;
    b = static_cast<std::uint8_t>(s_[i_++]);
    return true;
  }
  bool text(std::string_view& t) {
    std::uint64_t n = 0;
    if (!number(n) || n > s_.size() - i_) return false;
    t = s_.substr(i_, n);
    i_ += n;
    return true;
  }
  bool optional_text(bool present, std::optional<std::string_view>& t) {
    t.reset();
    if (!present) return true;
    std::string_view v;
    if (!text(v)) return false;
    t = v;
    return true;
  }
  bool at_end() const { return i_ == s_.size(); }
  std::size_t left() const { return s_.size() - i_; }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// The table holds one row per page; the triggers take a page's summary away as soon as
// the page or any of its outputs is added to, changed, replaced or removed, whoever
// writes. A REPLACE (INSERT OR REPLACE, UPDATE OR REPLACE) removes the row it displaces
// without firing the delete triggers: the insert and update triggers take the summary of
// the row that held the id as well (before an insert, a new row's id is -1 unless given).
// Each trigger finds what it removes by primary key: a page's store costs a few lookups.
// These texts are the table and triggers as SQLite keeps them in sqlite_master. Each
// trigger says FOR EACH ROW (as SQLite runs every trigger) so that its text is none of an
// older build's: a trigger an older build made again is never taken for one of ours.
constexpr std::string_view kTableName = "page_summaries";
constexpr std::string_view kCreateTable =
    "CREATE TABLE page_summaries (\n"
    "                page_id INTEGER PRIMARY KEY,\n"
    "                summary BLOB NOT NULL\n"
    "            )";
constexpr std::string_view kTriggers[] = {
    "CREATE TRIGGER page_summaries_output_added BEFORE INSERT ON analyzer_outputs FOR EACH ROW BEGIN "
    "DELETE FROM page_summaries WHERE page_id IN "
    "(NEW.page_id, (SELECT page_id FROM analyzer_outputs WHERE id = NEW.id)); END",
    "CREATE TRIGGER page_summaries_output_changed BEFORE UPDATE ON analyzer_outputs FOR EACH ROW BEGIN "
    "DELETE FROM page_summaries WHERE page_id IN "
    "(OLD.page_id, NEW.page_id, (SELECT page_id FROM analyzer_outputs WHERE id = NEW.id)); END",
    "CREATE TRIGGER page_summaries_output_removed AFTER DELETE ON analyzer_outputs FOR EACH ROW BEGIN "
    "DELETE FROM page_summaries WHERE page_id = OLD.page_id; END",
    "CREATE TRIGGER page_summaries_page_added AFTER INSERT ON pages FOR EACH ROW BEGIN "
    "DELETE FROM page_summaries WHERE page_id = NEW.id; END",
    "CREATE TRIGGER page_summaries_page_changed AFTER UPDATE ON pages FOR EACH ROW BEGIN "
    "DELETE FROM page_summaries WHERE page_id IN (OLD.id, NEW.id); END",
    "CREATE TRIGGER page_summaries_page_removed AFTER DELETE ON pages FOR EACH ROW BEGIN "
    "DELETE FROM page_summaries WHERE page_id = OLD.id; END",
};

// One entry of sqlite_master.
struct SchemaObject {
  std::string type, name, sql;
  auto operator<=>(const SchemaObject&) const = default;
};

// What the file holds under the table's names (names are compared without case, as
// SQLite does): the table, anything on it (an index, a trigger of other hands) and every
// trigger named after it.
DbResult<std::set<SchemaObject>> summary_objects(SqliteConnection& conn) {
  auto st = conn.prepare(
      "SELECT type, name, sql FROM sqlite_master WHERE name LIKE 'page\\_summaries' ESCAPE '\\' OR "
      "tbl_name LIKE 'page\\_summaries' ESCAPE '\\' OR name LIKE 'page\\_summaries\\_%' ESCAPE '\\'");
  if (!st) return db_failure(st.error());
  std::set<SchemaObject> out;
  for (;;) {
    auto row = st->step();
    if (!row) return db_failure(row.error());
    if (!*row) break;
    SchemaObject o;
    for (auto [column, text] : {std::pair{0, &o.type}, std::pair{1, &o.name}, std::pair{2, &o.sql}}) {
      if (st->column_type(column) != platform::SqliteType::text) continue;  // an index of a key has no SQL
      auto value = st->text(column);
      if (!value) return db_failure(value.error());
      *text = std::move(*value);
    }
    out.insert(std::move(o));
  }
  return out;
}

const std::set<SchemaObject>& own_objects() {
  static const std::set<SchemaObject> objects = [] {
    std::set<SchemaObject> out{{"table", std::string(kTableName), std::string(kCreateTable)}};
    for (const std::string_view sql : kTriggers) {
      // "CREATE TRIGGER <name> ..."
      const std::string_view name = sql.substr(15, sql.find(' ', 15) - 15);
      out.insert({"trigger", std::string(name), std::string(sql)});
    }
    return out;
  }();
  return objects;
}

// Drops what `found` names and makes the table and its triggers afresh, so that no
// summary written before (while a trigger was missing, or by other hands) stays.
DbResult<void> make_afresh(SqliteConnection& conn, const std::set<SchemaObject>& found) {
  const auto quoted = [](std::string_view name) {
    std::string out = "\"";
    for (const char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + '"';
  };
  for (const SchemaObject& o : found) {
    std::string_view kind;
    if (o.type == "table") kind = "TABLE";
    else if (o.type == "view") kind = "VIEW";
    else if (o.type == "trigger") kind = "TRIGGER";
    else if (o.type == "index" && !o.sql.empty()) kind = "INDEX";
    else continue;  // an index of a key goes with its table
    if (auto ok = conn.execute(fmt::format("DROP {} IF EXISTS {}", kind, quoted(o.name))); !ok) {
      return db_failure(ok.error());
    }
  }
  if (auto ok = conn.execute(kCreateTable); !ok) return db_failure(ok.error());
  for (const std::string_view sql : kTriggers) {
    if (auto ok = conn.execute(sql); !ok) return db_failure(ok.error());
  }
  return {};
}

}  // namespace

DbResult<void> create_page_summary_table(SqliteConnection& conn) {
  // A file that has it all is not written to (it may be open read-only).
  auto found = summary_objects(conn);
  if (!found) return tl::make_unexpected(found.error());
  if (*found == own_objects()) return {};
  // The table never stands without its triggers: all of it or nothing.
  if (auto ok = conn.execute("SAVEPOINT page_summaries_schema"); !ok) return db_failure(ok.error());
  auto created = make_afresh(conn, *found);
  if (!created) (void)conn.execute("ROLLBACK TO page_summaries_schema");
  if (auto ok = conn.execute("RELEASE page_summaries_schema"); !ok && created) return db_failure(ok.error());
  return created;
}

AnalysisTexts analysis_texts(std::string_view analysis_json) {
  static constexpr std::string_view kNames[] = {"title", "description"};
  auto found = platform::top_level_text_members(analysis_json, kNames, kMaxRecordJsonBytes);
  return AnalysisTexts{std::move(found[0]), std::move(found[1])};
}

std::string encode_page_summary(const StoredPage& page, const AnalysisTexts& analysis,
                                std::span<const std::string_view> warnings) {
  const std::optional<std::string>* optionals[] = {&page.redirected_to, &page.outgoing_links, &analysis.title,
                                                   &analysis.description};
  std::size_t bytes = 32 + page.url.size() + page.crawl_timestamp.size();
  for (const auto* t : optionals) {
    if (*t) bytes += (*t)->size() + 10;
  }
  for (const std::string_view w : warnings) bytes += w.size() + 10;
  std::string body;
  body.reserve(bytes);
  const auto status = static_cast<std::uint32_t>(page.status_code);
  put_number(body, (status << 1) ^ (page.status_code < 0 ? 0xffffffffu : 0u));
  std::uint8_t flags = 0;
  if (page.redirected_to) flags |= kRedirect;
  if (page.outgoing_links) flags |= kLinks;
  if (analysis.title) flags |= kTitle;
  if (analysis.description) flags |= kDescription;
  body += static_cast<char>(flags);
  put_text(body, page.url);
  put_text(body, page.crawl_timestamp);
  for (const auto* t : optionals) {
    if (*t) put_text(body, **t);
  }
  put_number(body, warnings.size());
  for (const std::string_view w : warnings) put_text(body, w);
  std::string out;
  out += static_cast<char>(kFormat);
  put_number(out, body.size());
  platform::append_deflated(out, body);
  return out;
}

std::string encode_page_summary(const StoredPage& page, std::span<const AnalyzerOutputRow> outputs,
                                std::span<const AnalysisTexts> analysis, const std::vector<bool>& stored) {
  static const AnalysisTexts kNone;
  const AnalysisTexts* texts = &kNone;
  std::vector<std::string_view> warnings;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (!stored.empty() && (i >= stored.size() || !stored[i])) continue;
    if (outputs[i].analyzer_name == "complete_analysis" && i < analysis.size()) texts = &analysis[i];
    if (outputs[i].analyzer_name == "warnings") warnings.push_back(outputs[i].output_data);
  }
  return encode_page_summary(page, *texts, warnings);
}

bool decode_page_summary(std::string_view bytes, std::string& buffer, PageSummaryView& out) {
  std::uint8_t format = 0;
  std::uint64_t size = 0;
  {
    Reader head(bytes);
    if (!head.byte(format) || format != kFormat || !head.number(size) || size > kMostBodyBytes) return false;
    const std::size_t at = bytes.size() - head.left();
    if (!platform::inflate_bytes(bytes.substr(at), static_cast<std::size_t>(size), buffer)) return false;
  }
  Reader r(buffer);
  std::uint8_t flags = 0;
  std::uint64_t status = 0, warnings = 0;
  if (!r.number(status) || status > 0xffffffffu || !r.byte(flags) || flags > 15) return false;
  const auto zigzag = static_cast<std::uint32_t>(status);
  out.status_code = static_cast<std::int32_t>((zigzag >> 1) ^ (0u - (zigzag & 1u)));
  if (!r.text(out.url) || !r.text(out.crawl_timestamp) || !r.optional_text(flags & kRedirect, out.redirected_to) ||
      !r.optional_text(flags & kLinks, out.outgoing_links) || !r.optional_text(flags & kTitle, out.title) ||
      !r.optional_text(flags & kDescription, out.description) || !r.number(warnings) || warnings > buffer.size()) {
    return false;
  }
  out.warnings.clear();
  for (std::uint64_t k = 0; k < warnings; ++k) {
    std::string_view data;
    if (!r.text(data)) return false;
    out.warnings.push_back(data);
  }
  return r.at_end();
}

DbResult<void> write_page_summary(SqliteConnection& conn, std::int64_t page_id, std::string_view bytes) {
  auto st = conn.prepare_cached("INSERT OR REPLACE INTO page_summaries (page_id, summary) VALUES (?1, ?2)");
  if (!st) return db_failure(st.error());
  if (auto ok = (*st)->bind_int64(1, page_id); !ok) return db_failure(ok.error());
  if (auto ok = (*st)->bind_blob_borrowed(2, bytes); !ok) return db_failure(ok.error());
  if (auto ok = (*st)->run(); !ok) return db_failure(ok.error());
  return {};
}

DbResult<bool> page_summaries_trusted(const CrawlDatabase& db) {
  return db.with_connection([](SqliteConnection& conn) -> DbResult<bool> {
    auto found = summary_objects(conn);
    if (!found) return tl::make_unexpected(found.error());
    return *found == own_objects();
  });
}

DbResult<void> visit_page_summaries(const CrawlDatabase& db, std::int64_t first_page_id, std::int64_t last_page_id,
                                    const std::function<void(std::int64_t, std::string_view)>& visit) {
  return db.with_connection([&](SqliteConnection& conn) -> DbResult<void> {
    auto st = conn.prepare("SELECT page_id, summary FROM page_summaries WHERE page_id BETWEEN ?1 AND ?2 ORDER BY page_id");
    if (!st) return db_failure(st.error());
    if (auto ok = st->bind_int64(1, first_page_id); !ok) return db_failure(ok.error());
    if (auto ok = st->bind_int64(2, last_page_id); !ok) return db_failure(ok.error());
    for (;;) {
      auto has_row = st->step();
      if (!has_row) return db_failure(has_row.error());
      if (!*has_row) break;
      auto id = st->int64(0);
      if (!id) return db_failure(id.error());
      // Anything but a blob is no summary of ours: that page is read from its records.
      if (st->column_type(1) != platform::SqliteType::blob) continue;
      auto bytes = st->blob_view(1);
      if (!bytes) return db_failure(bytes.error());
      visit(*id, *bytes);
    }
    return {};
  });
}

}  // namespace corvane::seo_analyzer::storage
