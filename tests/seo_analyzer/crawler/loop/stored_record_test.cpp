// The stored "complete_analysis" text written in one pass must be byte for byte the text of
// the whole record written in declaration order and re-sorted: fixture pages, pages of the
// crawl benchmark's varied text, and records whose n-gram texts need an escape. A record
// that cannot be stored is logged when the page is written, and not once the store is closed.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bench/site_page.hpp"
#include "loop_helpers.hpp"
#include "platform/json.hpp"
#include "platform/json_writer.hpp"
#include "seo_analyzer/crawler/crawler_state/storage.hpp"
#include "seo_analyzer/log.hpp"
#include "seo_analyzer/page/analyzer.hpp"
#include "seo_analyzer/issue.hpp"
#include "seo_analyzer/record_json.hpp"
#include "seo_analyzer/storage/page_summaries.hpp"
#include "support/analyzer_test_support.hpp"
#include "support/offline_probes.hpp"

namespace corvane::seo_analyzer::crawler {
namespace {

std::shared_ptr<AnalysisSettings> offline_settings() {
  auto s = std::make_shared<AnalysisSettings>();
  s->analyzer_selection = new_analyzer_selection(0);
  test::keep_probes_offline(*s);
  return s;
}

page::PageAnalysis analysed(const std::string& html) {
  auto page = page::new_page_analysis("https://example.com/docs/page.html", "https://example.com", true, true,
                                      "utf-8", offline_settings());
  EXPECT_TRUE(page.has_value());
  const page::HeaderMap headers{{"content-type", "text/html; charset=utf-8"}};
  EXPECT_TRUE(page::analyze_page(*page, html, headers).has_value());
  return std::move(*page);
}

// What the page task stored before: the whole record, then the re-sort (none when the
// re-sort refused it).
std::optional<std::string> resorted(const page::PageAnalysis& page) {
  platform::JsonWriter writer(platform::JsonLayout::compact, 0, 4096);
  serialize_page_output(page::build_page_output(page), writer);
  auto sorted = platform::to_sorted_compact(writer.text());
  if (!sorted) return std::nullopt;
  return std::move(*sorted);
}

// The same text, or the same refusal; the page lends its n-gram maps to the writer and has
// them back, unchanged, afterwards.
// `plain_ngrams`: every n-gram text is written as it stands, so the record is made in one
// pass and the warnings are taken from it.
void expect_same_stored_text(page::PageAnalysis& page, const std::string& what, bool plain_ngrams = true) {
  const auto expected = resorted(page);
  const auto ngrams_before = page.ngrams;
  const auto text = stored_record_text(page);
  ASSERT_EQ(text.has_value(), expected.has_value()) << what;
  if (expected) {
    EXPECT_EQ(*text, *expected) << what;
    // The summary's texts found on the way are the ones a reader of the text finds.
    const auto record = stored_record(page);
    ASSERT_TRUE(record.has_value()) << what;
    EXPECT_EQ(record->text, *expected) << what;
    const auto read = storage::analysis_texts(*expected);
    EXPECT_EQ(record->texts.title, read.title) << what;
    EXPECT_EQ(record->texts.description, read.description) << what;
    // The "warnings" output taken from the record is the text written for it alone.
    if (page.ngrams && plain_ngrams) {
      ASSERT_TRUE(record->warnings_text.has_value()) << what;
    }
    if (record->warnings_text) {
      EXPECT_EQ(*record->warnings_text, stored_warnings_text(page.warnings)) << what;
    }
  } else {
    EXPECT_TRUE(text.error().sort_error.has_value()) << what;
  }
  ASSERT_EQ(page.ngrams.has_value(), ngrams_before.has_value()) << what;
  if (ngrams_before) {
    EXPECT_EQ(page.ngrams->ngrams_1, ngrams_before->ngrams_1) << what;
    EXPECT_EQ(page.ngrams->ngrams_2, ngrams_before->ngrams_2) << what;
    EXPECT_EQ(page.ngrams->ngrams_3, ngrams_before->ngrams_3) << what;
  }
}

TEST(StoredRecord, SameBytesAsTheResortedRecord) {
  const std::vector<std::string> fixtures = {
      "pages/deep_nesting.html",       "pages/duplicate_metas.html",    "pages/missing_head.html",
      "pages/relative_base.html",      "content/article.html",          "analyzers/article_page.html",
      "analyzers/product_page.html",   "tech2/mobile_page.html",        "tech2/web_vitals_page.html",
      "tech3/accessibility_page.html", "tech3/css_page.html",           "tech3/i18n_page.html"};
  for (const auto& file : fixtures) {
    const auto html = test::fixture_text(file);
    ASSERT_TRUE(html.has_value()) << file;
    auto page = analysed(*html);
    expect_same_stored_text(page, file);
  }
  // Thousands of distinct words per page: the n-gram maps are most of the record.
  for (int i : {0, 7, 1999}) {
    auto page = analysed(bench::site_page_body(i, 2000));
    expect_same_stored_text(page, "generated page");
  }
  // Nothing in the body: empty maps, and a page without the n-gram step at all.
  auto empty = analysed("<html><head><title>t</title></head><body></body></html>");
  expect_same_stored_text(empty, "empty body");
  auto no_step = analysed("<p>one two three four</p>");
  no_step.ngrams.reset();
  expect_same_stored_text(no_step, "no n-grams");
}

// The stored record is written from the page's own members: with every member set to a
// text of its own, the borrowed form writes what the copied form writes, member for member.
TEST(StoredRecord, BorrowedMembersWriteAsTheCopiedOnes) {
  auto html = test::fixture_text("tech2/web_vitals_page.html");
  ASSERT_TRUE(html.has_value());
  auto page = analysed(*html);
  auto& m = page.metadata;
  int n = 0;
  const auto text = [&n](const char* what) { return std::string(what) + " " + std::to_string(++n); };
  for (auto* field : {&m.title, &m.description, &m.author, &m.hostname, &m.sitename, &m.date, &m.og_title,
                      &m.og_description, &m.og_image, &m.twitter_title, &m.twitter_description, &m.twitter_image,
                      &page.content_block.content_hash, &page.ssl_expiration_date, &page.ssl_issuer_name,
                      &page.redirected_to})
    *field = text("member");
  page.ttfb_millis = 41;
  page.total_load_time_millis = 97;
  page.content_block.total_word_count = 1234;
  page.web_vitals_score = 62.5;
  page.web_vitals_recommendations = {text("recommendation"), text("recommendation")};
  page.resources.stylesheets.push_back(text("stylesheet"));
  page.resources.scripts.push_back(text("script"));
  page.resources.images.push_back(text("image"));
  page.resources.internal_links.push_back(text("internal"));
  page.resources.external_links.push_back(text("external"));
  page.content_block.headings = TextListMap{{"h2", {text("heading")}}};
  page.content_block.additional_info = TextListMap{{"pre", {text("pre")}}};
  page.anthropic_analysis = LlmAnalysis{{text("advice")}, text("raw")};
  page.deepseek_analysis = LlmAnalysis{{text("advice")}, text("raw")};
  page.openai_analysis = LlmAnalysis{{text("advice")}, text("raw")};
  page.gemini_analysis = LlmAnalysis{{text("advice")}, text("raw")};
  page.link_analysis = std::vector<LinkInfo>{LinkInfo{text("link"), text("anchor"), true, false}};
  page.warnings.push_back(WarningOutput{text("warning"), text("key"), text("help")});
  ASSERT_TRUE(page.ngrams.has_value());

  auto without_ngrams = page::build_page_output(page);
  without_ngrams.ngrams_1.reset();
  without_ngrams.ngrams_2.reset();
  without_ngrams.ngrams_3.reset();
  for (const auto layout : {platform::JsonLayout::pretty, platform::JsonLayout::compact}) {
    platform::JsonWriter copied(layout), borrowed(layout);
    serialize_page_output(without_ngrams, copied);
    serialize_page_output(page::page_output_refs_without_ngrams(page), borrowed);
    EXPECT_EQ(borrowed.text(), copied.text());
  }
  expect_same_stored_text(page, "every member set");
}

TEST(StoredRecord, SummaryTextsAreTheRecordsOwn) {
  // Titles and descriptions the writer escapes, replaces or leaves out.
  struct Case {
    const char* name;
    std::string head;
  };
  const std::vector<Case> cases = {
      {"plain", "<title>A title</title><meta name=\"description\" content=\"Some words\">"},
      {"escapes", "<title>Say \"hi\" \\ back</title><meta name=\"description\" content=\"tab\there\">"},
      {"other scripts", "<title>caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80</title>"},
      {"not UTF-8", "<title>caf\xE9 \xC3</title><meta name=\"description\" content=\"a\xFF" "b\">"},
      {"no title", "<meta name=\"description\" content=\"only this\">"},
      {"empty title", "<title></title>"},
      {"nothing", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = analysed("<html><head>" + c.head + "</head><body><p>words of a page here</p></body></html>");
    expect_same_stored_text(page, c.name);
  }
  // Warnings whose texts the writer escapes or replaces, or leaves out, or none at all.
  struct WarningsCase {
    const char* name;
    std::vector<WarningOutput> warnings;
  };
  const std::vector<WarningsCase> warnings_cases = {
      {"none", {}},
      {"escapes and no key",
       {WarningOutput{"say \"hi\"\n\\ \x01", std::nullopt, std::nullopt, Severity::high},
        WarningOutput{"plain", std::string("a.key"), std::string("https://example.com/help"), Severity::low}}},
      {"not UTF-8", {WarningOutput{"caf\xE9", std::string("k\xFF"), std::nullopt, Severity::medium}}},
  };
  for (const auto& c : warnings_cases) {
    SCOPED_TRACE(c.name);
    auto page = analysed("<p>words of a page here</p>");
    page.warnings = c.warnings;
    expect_same_stored_text(page, c.name);
  }
}

TEST(StoredRecord, NgramTextsThatNeedEscapesAreResorted) {
  // Texts the writer escapes sort by their read-back text in the stored form; a text that
  // is no UTF-8 makes the record one the re-sort refuses (not stored, as before).
  struct Case {
    const char* what;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {"quote and backslash", {"a\"b", "a b", "a\\b", "ab"}},
      {"control character", {std::string("x\x01y"), "x y", "xy"}},
      {"invalid UTF-8", {std::string("caf\xC3"), std::string("caf\xE9"), "cafe", "caf\xC3\xA9"}},
      {"cut sequence", {std::string("a\xE2\x82z"), std::string("a\xE2\x82\xACz"), "a z"}},
      {"last member and plain texts", {"zeta", "alpha"}},
  };
  for (const auto& c : cases) {
    auto page = analysed("<p>words of a page</p>");
    ASSERT_TRUE(page.ngrams.has_value());
    std::uint32_t n = 1;
    NgramCounts counts = page.ngrams->ngrams_2.to_map();
    for (const auto& t : c.texts) counts[t] = n++;
    page.ngrams->ngrams_2 = NgramList::from_map(counts);
    expect_same_stored_text(page, c.what, std::string_view(c.what) == "last member and plain texts");
  }
}

// Plain n-gram texts are written in place, in blocks where there is room: texts of every
// length up to three blocks, each length also as the last text of every list (where the
// list's bytes and the members end), and counts at every change of their digit count.
TEST(StoredRecord, PlainNgramTextsOfEveryLengthAndCountsOfEveryWidth) {
  const std::uint32_t counts[] = {0,       1,        9,         10,         99,        100,     999,
                                  1000,    9999,     10000,     99999,      100000,    999999,  1000000,
                                  9999999, 10000000, 99999999,  100000000,  999999999, 1000000000,
                                  4294967295u};
  for (std::size_t last = 1; last <= 48; ++last) {
    SCOPED_TRACE(last);
    auto page = analysed("<p>words of a page</p>");
    ASSERT_TRUE(page.ngrams.has_value());
    NgramCounts lists[3];
    for (std::size_t k = 0; k < 3; ++k) {
      for (std::size_t length = 1; length <= 48; ++length) {
        std::string text(length, static_cast<char>('a' + length % 20));
        text[0] = 'm';
        lists[k][text] = counts[(length + k) % std::size(counts)];
      }
      lists[k][std::string(last, 'z')] = counts[(last + k) % std::size(counts)];
    }
    page.ngrams->ngrams_1 = NgramList::from_map(lists[0]);
    page.ngrams->ngrams_2 = NgramList::from_map(lists[1]);
    page.ngrams->ngrams_3 = NgramList::from_map(lists[2]);
    expect_same_stored_text(page, "lengths and counts");
  }
}

// The rows are made before the write (on the analysing thread); what cannot be stored is
// logged by the write, so a closed store neither writes the page nor logs its lost outputs.
TEST(StoredRecord, LostOutputsAreLoggedByTheWriteOnlyWhileTheStoreIsOpen) {
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "store closed" : "store open");
    testing::TaskSetUp t;
    auto page = analysed("<p>words of a page</p>");
    // Warnings past what a record may hold: neither the record nor the warnings are stored.
    page.warnings.push_back(WarningOutput{std::string(kMaxRecordJsonBytes, 'w'), std::nullopt, std::nullopt});
    const auto& s = t.run->state;
    const PageStoreContext context{s.database, s.crawl_id, s.segment_rules, s.concurrent_requests,
                                   s.settings, s.pages_not_stored, s.tally};
    LogCapture logs(LogLevel::info);
    PreparedPageStore prepared = prepare_page_store(page, "<p>words of a page</p>", {}, 200, context);
    ASSERT_EQ(prepared.lost_outputs.size(), 2u);
    EXPECT_TRUE(t.keyed_messages(logs, LogLevel::error).empty()) << "logged before the write";
    if (closed) close_page_store(s);
    store_prepared_page(prepared, "https://example.com/docs/page.html", context);
    EXPECT_EQ(t.run->rows().size(), closed ? 0u : 1u);
    EXPECT_EQ(t.keyed_messages(logs, LogLevel::error).size(), closed ? 0u : 2u);
  }
}

}  // namespace
}  // namespace corvane::seo_analyzer::crawler
