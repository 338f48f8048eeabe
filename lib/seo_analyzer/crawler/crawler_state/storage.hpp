#pragma once
// What a page task writes to the crawl database: the row of an analysed page with its
// "complete_analysis" and "warnings" outputs, and the row of an external URL that
// answered its HEAD check. Failures are logged or dropped here and never change the
// page task's outcome.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "seo_analyzer/analysis_settings.hpp"
#include "seo_analyzer/crawler/crawler_state/state.hpp"
#include "seo_analyzer/page/analyzer.hpp"
#include "seo_analyzer/storage/pages.hpp"
#include "seo_analyzer/storage/sessions.hpp"

namespace corvane::seo_analyzer::crawler {

// The crawl_config text of every page row: {"concurrent_requests":N,"disable_external_links":B}.
std::string crawl_settings_text(std::uint64_t concurrent_requests, bool disable_external_links);

// The outgoing_links text of a page row: the links as a compact JSON array, as written,
// those of `links` then those of `more` (a page's internal, then its external ones); none
// when one of them is not UTF-8 (the row then goes without links).
std::optional<std::string> link_list_text(const std::vector<std::string>& links,
                                          const std::vector<std::string>& more = {});

// The name of the first rule, in list order, that matches anywhere in `url`; none without
// rules or without a match.
std::optional<std::string> segment_name(const SegmentRules* rules, std::string_view url);

// The stored "complete_analysis" text of an analysed page: its record compact, every
// object's members in byte order of their names (the text to_sorted_compact gives of the
// whole record written in declaration order), with the n-gram maps, most of its bytes and
// already in that order, written once straight from the page (lent out of it meanwhile;
// the page is as it was on return). Fails with the record's size when that passes
// kMaxRecordJsonBytes (0 when the written form passed it before the sort), or with the
// sort's error.
struct StoredRecordError {
  std::size_t bytes = 0;
  std::optional<std::string> sort_error;
};
tl::expected<std::string, StoredRecordError> stored_record_text(page::PageAnalysis& page);
// The same text with what the page summary reads of it (storage::analysis_texts of the
// text), found while the text is made, and the record's warnings as the "warnings" output
// stores them (stored_warnings_text of the page's warnings: the record's member is that
// text) where the walk over the record found them.
struct StoredRecord {
  std::string text;
  storage::AnalysisTexts texts;
  std::optional<std::string> warnings_text;
};
tl::expected<StoredRecord, StoredRecordError> stored_record(page::PageAnalysis& page);

// The page task's handles on the database, the session and the settings.
struct PageStoreContext {
  std::shared_ptr<storage::DatabaseSlot> database;
  std::shared_ptr<storage::SessionSlot> crawl_id;
  std::shared_ptr<const SegmentRules> segment_rules;  // null: no rules
  std::uint64_t concurrent_requests = 0;
  SharedAnalysisSettings settings;
  // Counts the analysed pages whose row could not be written; null: not counted.
  std::shared_ptr<std::atomic<std::uint64_t>> pages_not_stored;
  // Counts the stored pages and closes the store when the crawl stops; null: neither.
  std::shared_ptr<CrawlTally> tally;
};

// True once the crawl's page store is closed (close_page_store). Call it under the read
// lock of the database slot.
bool page_store_closed(const PageStoreContext& context);

// Once the store is closed nothing is written or logged. Without a database or session: logs "log.database_not_initialized" {url = task_url}.
// A failed page insert logs "log.database_error" and stores no outputs; an output that
// cannot be written or would not read back logs "log.database_error" with the reason.
void store_analysed_page(page::PageAnalysis& page, const std::string& task_url, std::string html_content,
                         const page::HeaderMap& response_headers, int status, const PageStoreContext& context);

// store_analysed_page in two steps: the page row and its outputs are made first, with no
// lock held (the stored record is most of a store's work and memory, so the crawl makes it
// on the thread that analysed the page), then written. What prepare finds cannot be stored
// is logged by the write, under the rules above (not at all once the store is closed).
using LostOutputs = std::vector<std::pair<std::string, std::string>>;  // analyzer name, reason
struct PreparedPageStore {
  storage::StoredPage row;
  std::vector<storage::AnalyzerOutputRow> outputs;
  std::vector<std::optional<storage::AnalysisTexts>> texts;  // the record's summary texts, beside its row
  LostOutputs lost_outputs;
};
PreparedPageStore prepare_page_store(page::PageAnalysis& page, std::string html_content,
                                     const page::HeaderMap& response_headers, int status,
                                     const PageStoreContext& context);
void store_prepared_page(PreparedPageStore& prepared, const std::string& task_url, const PageStoreContext& context);

// Empty content and header maps, the HEAD status; no outputs. Every failure is silent, and
// nothing is written once the store is closed.
void store_external_url_row(const std::string& url, int status, const PageStoreContext& context);

}  // namespace corvane::seo_analyzer::crawler
