#pragma once
// A small summary kept beside each stored page, in a table of its own
// (`page_summaries`): what the issue collection reads of the page row (URL, status,
// crawl time, redirect, links) and of its outputs (the newest analysis's title and
// description, every "warnings" output with its id), so that reading a session's issues
// does not walk past each page's HTML and analysis. Only this program reads the table.
//
// A summary is written with its page, from the very texts stored; any later change to
// the page or its outputs, by this build or another, removes it (the table's triggers,
// which see inserts, updates, deletes and REPLACEs alike), and a page without a summary
// (one stored by an older build, or changed since) is read from its records as before.
// The summaries are believed only while the file holds the table and its triggers
// exactly as this build makes them; an open that has to make any of it again makes it
// all afresh, empty. Tested in tests/seo_analyzer/storage/.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sqlite.hpp"
#include "seo_analyzer/storage/db.hpp"
#include "seo_analyzer/storage/pages.hpp"

namespace corvane::seo_analyzer::storage {

// The table and its triggers; run by the schema creation on every open. A file that
// holds them as this build makes them is not written to; otherwise whatever stands under
// their names (a table of another shape, a trigger missing or changed, one of other
// hands) is dropped and the table made afresh with its triggers, so that no summary
// written before is kept. An error (a file opened read-only) is the caller's to ignore:
// such a file's summaries are not believed (page_summaries_trusted) and every page is
// read from its records.
DbResult<void> create_page_summary_table(platform::SqliteConnection& conn);

// The title and description members of an analysis text (AnalysisTexts, pages.hpp), as
// the issue collection reads them (none when the text is not a JSON object or the member
// no text).
AnalysisTexts analysis_texts(std::string_view analysis_json);

// One page's summary, its texts borrowed from the buffer it was decoded into.
struct PageSummaryView {
  std::string_view url;
  std::int32_t status_code = 0;
  std::string_view crawl_timestamp;
  std::optional<std::string_view> redirected_to, outgoing_links;
  std::optional<std::string_view> title, description;
  std::vector<std::string_view> warnings;  // the "warnings" outputs in output id order
};

// The summary of `page` with the texts of its newest "complete_analysis" and its
// "warnings" outputs in the order of their ids.
std::string encode_page_summary(const StoredPage& page, const AnalysisTexts& analysis,
                                std::span<const std::string_view> warnings);
// The summary of `page` stored with `outputs` (in the order they were stored): the
// analysis texts those of the last "complete_analysis" (`analysis` holds them per output,
// read beforehand). When `stored` is not empty only the outputs it marks count.
std::string encode_page_summary(const StoredPage& page, std::span<const AnalyzerOutputRow> outputs,
                                std::span<const AnalysisTexts> analysis, const std::vector<bool>& stored);
// False when the bytes are not a summary this build wrote (the page is then read from its
// records). The texts are decoded into `buffer`, which must outlive the view.
bool decode_page_summary(std::string_view bytes, std::string& buffer, PageSummaryView& out);

// Stores (or replaces) the summary of one page, on a connection inside the page's write.
DbResult<void> write_page_summary(platform::SqliteConnection& conn, std::int64_t page_id, std::string_view bytes);

// Whether the file holds the table and its triggers exactly as this build makes them,
// and nothing else under their names: only then are its summaries believed.
DbResult<bool> page_summaries_trusted(const CrawlDatabase& db);

// The summaries of the pages with ids in [first_page_id, last_page_id], in id order, each
// handed to `visit` with its bytes borrowed for the call; in one statement.
DbResult<void> visit_page_summaries(const CrawlDatabase& db, std::int64_t first_page_id, std::int64_t last_page_id,
                                    const std::function<void(std::int64_t page_id, std::string_view bytes)>& visit);

}  // namespace corvane::seo_analyzer::storage
