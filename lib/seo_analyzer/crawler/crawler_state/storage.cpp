// Page rows of the page task. Tested in tests/seo_analyzer/crawler/loop/.
#include "seo_analyzer/crawler/crawler_state/storage.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/json.hpp"
#include "platform/json_scan.hpp"
#include "platform/json_writer.hpp"
#include "platform/unicode.hpp"
#include "seo_analyzer/page/resources.hpp"
#include "seo_analyzer/page_output.hpp"
#include "seo_analyzer/record_json.hpp"
#include "seo_analyzer/issue.hpp"
#include "seo_analyzer/log.hpp"
#include "seo_analyzer/storage/page_summaries.hpp"
#include "seo_analyzer/storage/pages.hpp"

namespace corvane::seo_analyzer::crawler {

namespace {
constexpr std::string_view kTarget = "corvane_lib::seo_analyzer::crawler::crawler_state::url_processing";

// Logs why one analyzer output of the page at `task_url` was not stored.
void log_output_lost(const std::string& task_url, std::string_view analyzer_name, const std::string& reason) {
  log_error_with("log.database_error",
                 {{"url", task_url}, {"error", fmt::format("\"{}\" not stored: {}", analyzer_name, reason)}});
}

void count_lost_page(const PageStoreContext& context) {
  if (context.pages_not_stored) context.pages_not_stored->fetch_add(1, std::memory_order_relaxed);
}

std::string too_large_reason(std::size_t bytes) {
  // Readers refuse texts past this size, so such a row could never be read back.
  return fmt::format("{} JSON, more than the {} bytes a record may hold",
                     bytes == 0 ? std::string("the record's") : std::to_string(bytes) + " bytes of", kMaxRecordJsonBytes);
}

// Adds the output row unless its text passes what a record may hold (then noted as lost).
void add_output(std::vector<storage::AnalyzerOutputRow>& rows, std::string_view analyzer_name,
                std::string output_data, LostOutputs& lost) {
  if (output_data.size() > kMaxRecordJsonBytes) {
    lost.emplace_back(analyzer_name, too_large_reason(output_data.size()));
    return;
  }
  auto row = storage::new_analyzer_output(0, std::string(analyzer_name), nullptr);
  row.output_data = std::move(output_data);
  rows.push_back(std::move(row));
}

// The fewest bytes the warnings array can take as JSON: its texts unescaped plus the
// member names and punctuation.
std::size_t warnings_size_floor(const std::vector<WarningOutput>& warnings) {
  std::size_t bytes = 2;
  for (const auto& w : warnings) {
    bytes += 50 + w.message.size() + (w.key ? w.key->size() : 4) + (w.link ? w.link->size() : 4);
  }
  return bytes;
}

// The "complete_analysis" and "warnings" rows of a page, built before the page is stored
// so that the page and its rows go in with one commit. Nothing is dropped without a
// line: an output that cannot be stored is noted in `lost` with why, and logged with the
// page URL when the page is written. `texts` gets the record's summary texts beside its
// row (none beside the others).
std::vector<storage::AnalyzerOutputRow> page_output_rows(page::PageAnalysis& page, LostOutputs& lost,
                                                         std::vector<std::optional<storage::AnalysisTexts>>& texts) {
  std::vector<storage::AnalyzerOutputRow> rows;
  const std::vector<WarningOutput>& warnings = page.warnings;  // page_warnings, without a copy
  std::optional<std::string> warnings_text;  // the record's, when it holds them
  // The record holds the warnings too, so when they alone pass the limit neither output
  // is built (a page of 100,000 images would spend hundreds of MB on it).
  const bool warnings_too_large = warnings_size_floor(warnings) > kMaxRecordJsonBytes;
  if (warnings_too_large) {
    lost.emplace_back("complete_analysis", too_large_reason(0));
  } else {
    if (auto record = stored_record(page); record) {
      warnings_text = std::move(record->warnings_text);
      add_output(rows, "complete_analysis", std::move(record->text), lost);
      texts.resize(rows.size());
      if (!rows.empty()) texts.back() = std::move(record->texts);
    } else if (record.error().sort_error) {
      lost.emplace_back("complete_analysis", *record.error().sort_error);
    } else {
      lost.emplace_back("complete_analysis", too_large_reason(record.error().bytes));
    }
  }
  if (warnings.empty()) return rows;
  if (warnings_too_large) {
    lost.emplace_back("warnings", too_large_reason(0));
    return rows;
  }
  add_output(rows, "warnings", warnings_text ? std::move(*warnings_text) : stored_warnings_text(warnings), lost);
  return rows;
}

// The record written whole in declaration order and re-sorted.
tl::expected<std::string, StoredRecordError> resorted_record_text(const page::PageAnalysis& page) {
  platform::JsonWriter writer(platform::JsonLayout::compact, 0, 4096);
  writer.set_byte_limit(kMaxRecordJsonBytes);
  serialize_page_output(page::build_page_output(page), writer);
  if (writer.over_limit()) return tl::unexpected(StoredRecordError{0, std::nullopt});
  auto sorted = platform::to_sorted_compact(writer.text());
  if (!sorted) return tl::unexpected(StoredRecordError{0, sorted.error().display()});
  if (sorted->size() > kMaxRecordJsonBytes) return tl::unexpected(StoredRecordError{sorted->size(), std::nullopt});
  return std::move(*sorted);
}

// A record with the texts the page summary reads of it, read from the text.
tl::expected<StoredRecord, StoredRecordError> with_texts(tl::expected<std::string, StoredRecordError> text) {
  if (!text) return tl::unexpected(std::move(text.error()));
  storage::AnalysisTexts texts = storage::analysis_texts(*text);
  return StoredRecord{std::move(*text), std::move(texts), std::nullopt};
}

// One n-gram member's value, compact, texts in the list's order (their byte order). False
// when a text is no UTF-8 or needed an escape to be written: the re-sort orders and writes
// such names by their read-back text (or refuses the record), so that record goes the
// whole way. The texts' bytes lie in one string, tested once for the usual case of plain
// texts only.
bool append_stored_ngrams(std::string& out, const NgramList& ngrams) {
  out.reserve(out.size() + ngrams.text_bytes().size() + 16 * ngrams.size() + 2);
  const bool all_plain = platform::is_plain_json_text(ngrams.text_bytes());
  out += '{';
  bool first = true;
  char digits[16];
  for (const NgramList::Item item : ngrams) {
    if (!first) out += ',';
    first = false;
    if (all_plain || platform::is_plain_json_text(item.text)) {
      out += '"';
      out.append(item.text);
      out += '"';
    } else {
      const std::size_t before = out.size();
      platform::append_json_string(out, item.text);
      if (!platform::is_valid_utf8(item.text) || out.size() != before + item.text.size() + 2 ||
          out.compare(before + 1, item.text.size(), item.text) != 0)
        return false;
    }
    out += ':';
    const auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), item.count);
    out.append(digits, end);
  }
  out += '}';
  return true;
}

// Decimal digits of `v`: most counts are small, so the first five are compares added up
// (no branch on the count) and only a larger one is divided.
std::size_t decimal_digits(std::uint32_t v) {
  std::size_t n = 1 + (v >= 10) + (v >= 100) + (v >= 1000) + (v >= 10000);
  if (v >= 100000) [[unlikely]] {
    for (v /= 100000; v > 0; v /= 10) ++n;
  }
  return n;
}

// The length of a member value append_plain_ngrams writes.
std::size_t plain_ngrams_size(const NgramList& ngrams) {
  if (ngrams.empty()) return 2;
  // "{", then each text with its quotes, the colon, its count's first digit and the comma
  // or closing brace after it, then the counts' other digits.
  std::size_t bytes = 1 + ngrams.text_bytes().size() + 5 * ngrams.size();
  for (const NgramList::Item item : ngrams) bytes += decimal_digits(item.count) - 1;
  return bytes;
}

// append_stored_ngrams for a list whose texts are all plain, written in place; `size` is
// its plain_ngrams_size. Texts of up to 32 bytes, nearly all, are copied as one or two
// blocks of 16 bytes where the record and the list both have that many bytes left (what
// lands past the text is written over by what follows it), and most counts are one digit.
void append_plain_ngrams(std::string& out, const NgramList& ngrams, std::size_t size) {
  constexpr std::size_t kBlock = 16;
  const std::size_t from = out.size();
  out.resize(from + size);
  char* put = out.data() + from;
  char* const end = out.data() + out.size();
  const std::string_view texts = ngrams.text_bytes();
  const char* const texts_end = texts.data() + texts.size();
  *put++ = '{';
  for (const NgramList::Item item : ngrams) {
    *put++ = '"';
    const std::size_t n = item.text.size();
    const char* const text = item.text.data();
    if (n <= kBlock && static_cast<std::size_t>(end - put) >= kBlock && static_cast<std::size_t>(texts_end - text) >= kBlock) {
      std::memcpy(put, text, kBlock);
    } else if (n <= 2 * kBlock && static_cast<std::size_t>(end - put) >= 2 * kBlock &&
               static_cast<std::size_t>(texts_end - text) >= 2 * kBlock) {
      std::memcpy(put, text, kBlock);
      std::memcpy(put + kBlock, text + kBlock, kBlock);
    } else {
      std::memcpy(put, text, n);
    }
    put += n;
    std::memcpy(put, "\":", 2);
    put += 2;
    if (item.count < 10) {
      *put++ = static_cast<char>('0' + item.count);
    } else {
      put = std::to_chars(put, end, item.count).ptr;
    }
    *put++ = ',';  // after the last member, the closing brace's place
  }
  if (!ngrams.empty()) --put;
  *put = '}';
}

// A member's name and colon, after a comma unless it is the first.
void append_member_name(std::string& out, std::string_view name, bool first) {
  if (!first) out += ',';
  out += '"';
  out += name;
  out += "\":";
}

// What the sorted record's top-level members give: the span of the three n-gram members
// ("ngrams_1":null,"ngrams_2":null,"ngrams_3":null) and the texts the page summary takes
// from it.
struct SortedMembers {
  std::size_t nulls_from = 0, nulls_to = 0;
  storage::AnalysisTexts texts;
  std::string_view warnings;  // the "warnings" member's value, empty without one
};

// Reads the members of the sorted record, the writer's own output, where the writer says
// they lie: compact, every name once, nested no deeper than the re-sort reads (checked
// before), its texts UTF-8 with only the writer's escapes, so every member reads as the
// strict scanner reads a record. The maps that take the nulls' place are plain texts and
// numbers one level down, so the finished record reads as this one does; the texts are what
// storage::analysis_texts reads of it, found here without a pass over the whole record.
std::optional<SortedMembers> sorted_members(std::string_view sorted,
                                            const std::vector<platform::JsonWriter::MemberSpan>& spans) {
  std::optional<std::size_t> from, to;
  struct Text {
    std::string_view raw;
    bool escaped = false;
    bool is_text = false;
  } title, description;
  std::string_view warnings;
  for (const auto& span : spans) {
    const std::string_view member = sorted.substr(span.from, span.to - span.from);
    // The name: a quoted text that ends before the first unescaped quote, then a colon.
    std::size_t end = 1;
    bool escaped = false;
    while (end < member.size() && member[end] != '"') {
      if (member[end] == '\\') {
        escaped = true;
        ++end;
      }
      ++end;
    }
    if (member.empty() || member[0] != '"' || end + 1 >= member.size() || member[end + 1] != ':') return std::nullopt;
    const std::string_view raw = member.substr(1, end - 1);
    const std::string_view value = member.substr(end + 2);
    const bool ngram_member = !escaped && (raw == "ngrams_1" || raw == "ngrams_2" || raw == "ngrams_3");
    if (ngram_member) {
      if (value != "null") return std::nullopt;
      if (raw == "ngrams_1") from = span.from;
      if (raw == "ngrams_3") to = span.to;
      continue;
    }
    if (!escaped && raw == "warnings") warnings = value;
    const std::string decoded = escaped ? platform::JsonScanner::decode(raw, true) : std::string();
    const std::string_view name = escaped ? std::string_view(decoded) : raw;
    if (name != "title" && name != "description") continue;
    Text t;
    if (value.size() >= 2 && value.front() == '"') {
      t.raw = value.substr(1, value.size() - 2);
      t.escaped = t.raw.find('\\') != std::string_view::npos;
      t.is_text = true;
    }
    (name == "title" ? title : description) = t;
  }
  if (!from || !to) return std::nullopt;
  const auto text = [](const Text& t) {
    return t.is_text ? std::optional<std::string>(platform::JsonScanner::decode(t.raw, t.escaped)) : std::nullopt;
  };
  return SortedMembers{*from, *to, storage::AnalysisTexts{text(title), text(description)}, warnings};
}

}  // namespace

tl::expected<std::string, StoredRecordError> stored_record_text(page::PageAnalysis& page) {
  auto record = stored_record(page);
  if (!record) return tl::unexpected(std::move(record.error()));
  return std::move(record->text);
}

tl::expected<StoredRecord, StoredRecordError> stored_record(page::PageAnalysis& page) {
  // The n-gram maps, most of the record's bytes, are already in the stored order: the rest
  // is written compactly and re-sorted as a stream (a parsed value costs tenfold the text)
  // with nulls in their place, which the maps then take. No copy of them, no second sort.
  if (!page.ngrams) return with_texts(resorted_record_text(page));
  const std::pair<std::string_view, const NgramList*> lists[] = {{"ngrams_1", &page.ngrams->ngrams_1},
                                                                 {"ngrams_2", &page.ngrams->ngrams_2},
                                                                 {"ngrams_3", &page.ngrams->ngrams_3}};
  // When every text is plain (the usual case) the members' length is counted and they are
  // written straight into the record; otherwise they are written first, each text tested.
  bool plain = true;
  for (const auto& [name, list] : lists) plain = plain && platform::is_plain_json_text(list->text_bytes());
  std::string members;
  std::size_t members_size = 2;  // the two commas between them
  std::size_t value_sizes[3] = {};
  if (plain) {
    for (std::size_t k = 0; k < 3; ++k) {
      value_sizes[k] = plain_ngrams_size(*lists[k].second);
      members_size += lists[k].first.size() + 3 + value_sizes[k];
    }
  } else {
    for (const auto& [name, list] : lists) {
      append_member_name(members, name, members.empty());
      if (!append_stored_ngrams(members, *list)) return with_texts(resorted_record_text(page));
    }
    members_size = members.size();
  }

  constexpr std::string_view kNullMembers = R"("ngrams_1":null,"ngrams_2":null,"ngrams_3":null)";
  // The rest of the record is written from the page's own members, the maps as nulls, in
  // the stored order straight away: the text the re-sort gives of the record written in
  // declaration order, without reading it again.
  // The rest of a generated page's record is about 15 KB: room for it from the start
  // spares the text two moves as it grows.
  platform::JsonWriter writer(platform::JsonLayout::compact, 0, 16 * 1024);
  writer.set_sorted_members();
  // Stopped where the whole record could not pass the size readers accept any more.
  writer.set_byte_limit(kMaxRecordJsonBytes + kNullMembers.size());
  serialize_page_output(page::page_output_refs_without_ngrams(page), writer);
  // The whole record in declaration order is as long as this with the maps for the nulls.
  if (writer.over_limit() || writer.declared_size() - kNullMembers.size() + members_size > kMaxRecordJsonBytes)
    return tl::unexpected(StoredRecordError{0, std::nullopt});
  // Nested past what the re-sort reads, which refuses it so.
  if (writer.too_deep()) {
    const platform::JsonError deep{platform::JsonError::Kind::too_deep, std::to_string(platform::kMaxJsonDepth)};
    return tl::unexpected(StoredRecordError{0, deep.display()});
  }
  const std::string sorted = writer.take();
  auto nulls = sorted_members(sorted, writer.outer_members());
  if (!nulls) return tl::unexpected(StoredRecordError{0, std::string("the sorted record could not be read back")});
  std::string out;
  out.reserve(sorted.size() - (nulls->nulls_to - nulls->nulls_from) + members_size);
  out.append(sorted, 0, nulls->nulls_from);
  if (plain) {
    for (std::size_t k = 0; k < 3; ++k) {
      append_member_name(out, lists[k].first, k == 0);
      append_plain_ngrams(out, *lists[k].second, value_sizes[k]);
    }
  } else {
    out += members;
  }
  out.append(sorted, nulls->nulls_to, std::string::npos);
  if (out.size() > kMaxRecordJsonBytes) return tl::unexpected(StoredRecordError{out.size(), std::nullopt});
  StoredRecord record{std::move(out), std::move(nulls->texts), std::nullopt};
  if (nulls->warnings.starts_with('[')) record.warnings_text = std::string(nulls->warnings);
  return record;
}

std::optional<std::string> link_list_text(const std::vector<std::string>& links,
                                          const std::vector<std::string>& more) {
  std::size_t bytes = 2;
  for (const auto* list : {&links, &more}) {
    for (const auto& link : *list) bytes += link.size() + 3;
  }
  std::string out;
  out.reserve(bytes);
  out += '[';
  for (const auto* list : {&links, &more}) {
    for (const auto& link : *list) {
      if (!platform::is_valid_utf8(link)) return std::nullopt;
      if (out.size() > 1) out += ',';
      platform::append_json_string(out, link);
    }
  }
  out += ']';
  return out;
}

std::string crawl_settings_text(std::uint64_t concurrent_requests, bool disable_external_links) {
  return fmt::format(R"({{"concurrent_requests":{},"disable_external_links":{}}})", concurrent_requests,
                     disable_external_links);
}

std::optional<std::string> segment_name(const SegmentRules* rules, std::string_view url) {
  if (rules == nullptr) return std::nullopt;
  for (const auto& [name, pattern] : *rules)
    if (pattern.is_match(url)) return name;
  return std::nullopt;
}

bool page_store_closed(const PageStoreContext& context) {
  return context.tally && context.tally->store_closed.load();
}

void store_analysed_page(page::PageAnalysis& page, const std::string& task_url, std::string html_content,
                         const page::HeaderMap& response_headers, int status, const PageStoreContext& context) {
  PreparedPageStore prepared =
      prepare_page_store(page, std::move(html_content), response_headers, status, context);
  store_prepared_page(prepared, task_url, context);
}

PreparedPageStore prepare_page_store(page::PageAnalysis& page, std::string html_content,
                                     const page::HeaderMap& response_headers, int status,
                                     const PageStoreContext& context) {
  PreparedPageStore prepared;
  const std::string url = page::page_url(page);
  // Every link of the page as written, mailto: and javascript: ones too, internal then
  // external (all_page_links' order, without its copy); only the http(s) ones are offered
  // to the queue (page_links).
  std::optional<std::string> outgoing = link_list_text(page.resources.internal_links, page.resources.external_links);
  prepared.row = storage::build_page_row(
      url, std::move(html_content), {}, response_headers, status,
      crawl_settings_text(context.concurrent_requests, context.settings->disable_external_links),
      std::string(storage::kAppVersion), page::page_redirected_to(page), std::move(outgoing),
      segment_name(context.segment_rules.get(), url));
  prepared.outputs = page_output_rows(page, prepared.lost_outputs, prepared.texts);
  return prepared;
}

void store_prepared_page(PreparedPageStore& prepared, const std::string& task_url, const PageStoreContext& context) {
  // Database slot before session slot, both held for the whole synchronous store.
  std::shared_lock db_lock(context.database->mutex);
  std::shared_lock session_lock(context.crawl_id->mutex);
  if (page_store_closed(context)) return;  // the crawl was stopped: its outcome is already told
  const auto& db = context.database->value;
  const auto& session = context.crawl_id->value;
  if (!db || !session) {
    log_error_with("log.database_not_initialized", {{"url", task_url}});
    count_lost_page(context);
    return;
  }
  for (const auto& [analyzer_name, reason] : prepared.lost_outputs) log_output_lost(task_url, analyzer_name, reason);
  auto& outputs = prepared.outputs;
  const auto stored = storage::insert_page_with_outputs(*db, prepared.row, session, outputs, prepared.texts);
  if (!stored) {
    log_error_with("log.database_error", {{"url", task_url}, {"error", stored.error().display()}});
    count_lost_page(context);
    // No later page would fit either: the crawl stops starting pages (the loop reads it).
    if (stored.error().is_full()) note_store_full(context.tally.get(), stored.error().display());
    return;
  }
  if (context.tally) context.tally->pages_stored.fetch_add(1);
  if (log_enabled(LogLevel::info)) {
    log_dev_info(kTarget, "Page stored successfully with ID: " + std::to_string(stored->page_id));
  }
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (const auto& error = stored->output_errors[i]) {
      log_output_lost(task_url, outputs[i].analyzer_name, error->display());
      if (error->is_full()) note_store_full(context.tally.get(), error->display());
    }
  }
}

void store_external_url_row(const std::string& url, int status, const PageStoreContext& context) {
  std::shared_lock db_lock(context.database->mutex);
  std::shared_lock session_lock(context.crawl_id->mutex);
  const auto& db = context.database->value;
  const auto& session = context.crawl_id->value;
  if (!db || !session || page_store_closed(context)) return;
  const auto row = storage::build_page_row(
      url, "", {}, {}, status, crawl_settings_text(context.concurrent_requests, context.settings->disable_external_links),
      std::string(storage::kAppVersion), std::nullopt, std::nullopt, segment_name(context.segment_rules.get(), url));
  (void)storage::insert_page(*db, row, session);
}

}  // namespace corvane::seo_analyzer::crawler
