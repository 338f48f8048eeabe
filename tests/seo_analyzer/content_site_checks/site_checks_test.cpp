// Site checks: the cross-page passes over page lists, the session issue collection over
// a crawl database built in the test (stored warnings, filters, order, errors), the
// cache of collected sessions, the crawl comparison through it, and the issue summary.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/sqlite.hpp"
#include "seo_analyzer/issues/issue_cache.hpp"
#include "seo_analyzer/issues/site_checks.hpp"
#include "seo_analyzer/issues/summary.hpp"
#include "seo_analyzer/storage/compare.hpp"
#include "seo_analyzer/storage/pages.hpp"
#include "seo_analyzer/storage/sessions.hpp"
#include "support/temp_dir.hpp"

namespace corvane::seo_analyzer::issues {
namespace {

// (key, url, message) of a line, printable.
struct Line {
  std::string key, url, message;
  // The defaulted comparison covers all three texts, so a wrong parameter in a message fails a
  // test just as a wrong key does.
  bool operator==(const Line&) const = default;
};
// GoogleTest finds this operator when a comparison fails and prints readable lines; without it the
// report would show the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const Line& l) { return os << l.key << " @ " << l.url << ": " << l.message; }

// Takes the message from the same issue builder with the given parameters, so the tests pin the
// key and its parameters without repeating message texts. The key is copied, not moved: the braces
// are evaluated from left to right and the message still needs it.
Line line(std::string key, std::string url, const MessageParams& params = {}) {
  return Line{key, std::move(url), new_issue_with_params(key, params).message};
}

// Keeps three fields and drops the others; tests that care about severity, category or hints check
// them separately or use full_text.
std::vector<Line> lines_of(const std::vector<IssueLine>& in) {
  std::vector<Line> out;
  for (const auto& l : in) out.push_back(Line{l.key, l.url, l.message});
  return out;
}

// Copies the texts out of the packed list, so the Line stays valid when the list is changed or
// gone.
Line line_at(const PackedIssueLines& in, std::size_t i) {
  return Line{std::string(in.key(i)), std::string(in.url(i)), std::string(in.message(i))};
}

// Same result as the overload for unpacked lines, so both forms of a collection can be compared
// with one expected list.
std::vector<Line> lines_of(const PackedIssueLines& in) {
  std::vector<Line> out;
  for (std::size_t i = 0; i < in.size(); ++i) out.push_back(line_at(in, i));
  return out;
}

// Title and description stay unset, which keeps these pages out of the duplicate checks.
SitePage page(std::string url, std::int32_t status, std::optional<std::string> redirected_to = std::nullopt,
              std::vector<std::string> links = {}) {
  SitePage p;
  p.url = std::move(url);
  p.status_code = status;
  p.redirected_to = std::move(redirected_to);
  p.outgoing_links = std::move(links);
  return p;
}

// Status 200 and no links, so the duplicate passes are the ones that can report something for such
// a page.
SitePage titled(std::string url, std::optional<std::string> title, std::optional<std::string> description = std::nullopt) {
  SitePage p = page(std::move(url), 200);
  p.title = std::move(title);
  p.description = std::move(description);
  return p;
}

constexpr const char* kStart = "https://example.com/";

TEST(SiteChecks, Passes) {
  struct Case {
    const char* name;
    std::vector<SitePage> pages;
    // Its host decides which pages belong to the site; without a value no page is left out because
    // of its host.
    std::optional<std::string> start;
    std::vector<Line> expected;
  };
  const std::string A = "https://example.com/a", B = "https://example.com/b", C = "https://example.com/c";
  // A chain needs two hops and is reported at its first page: A to B to C gives hops 2 at A and
  // nothing at B. A loop entered from outside, A to B to C to B/, gives hops 3, while pages inside
  // the loop report nothing. Titles are trimmed but keep their case, so "Word" and "  Word \n"
  // match, "word" does not, and a blank title is no title. The count is the number of other pages
  // with the same text. Links B, B/ and B#x are one target and give one line.
  const Case cases[] = {
      {"status_codes",
       {page(A, 404), page(B, 503), page(C, 200), page("https://example.com/r", 0)},
       kStart,
       {line("http.client_error", A, {{"code", "404"}}), line("http.server_error", B, {{"code", "503"}})}},
      {"chain_of_two", {page(A, 301, B), page(B, 301, "/c-as-written"), page(C, 200)}, kStart,
       {line("http.redirect_chain", A, {{"hops", "2"}, {"target", "/c-as-written"}})}},
      {"chain_through_stored_text", {page(A, 301, B), page(B, 301, C), page(C, 200)}, kStart,
       {line("http.redirect_chain", A, {{"hops", "2"}, {"target", C}})}},
      {"single_redirect", {page(A, 301, C), page(C, 200)}, kStart, {}},
      {"chain_ends_without_target", {page(A, 301, B), page(B, 301, C), page(C, 301)}, kStart,
       {line("http.redirect_chain", A, {{"hops", "2"}, {"target", ""}})}},
      {"one_hop_then_nothing", {page(A, 301, B), page(B, 301)}, kStart, {}},
      {"closed_loop", {page(A, 301, B), page(B, 301, A)}, kStart, {}},
      {"loop_entered_from_outside", {page(A, 301, B), page(B, 301, C), page(C, 301, B + "/")}, kStart,
       {line("http.redirect_chain", A, {{"hops", "3"}, {"target", B + "/"}})}},
      {"broken_link_judged_once",
       {page(A, 200, std::nullopt, {B, B + "/", B + "#x", A, "/b", "not a url"}), page(B, 404)},
       kStart,
       {line("http.client_error", B, {{"code", "404"}}),
        line("link.broken_internal", A, {{"code", "404"}, {"target", B}})}},
      {"link_to_redirect", {page(A, 200, std::nullopt, {B}), page(B, 302, C), page(C, 200)}, kStart,
       {line("link.to_redirect", A, {{"target", B}})}},
      {"links_only_from_ok_pages", {page(A, 404, std::nullopt, {B}), page(B, 500)}, kStart,
       {line("http.client_error", A, {{"code", "404"}}), line("http.server_error", B, {{"code", "500"}})}},
      {"duplicate_titles",
       {titled(A, "Word"), titled(B, "  Word \n"), titled(C, "word"), titled("https://example.com/d", "  ")},
       kStart,
       {line("meta.duplicate_title", A, {{"count", "1"}}), line("meta.duplicate_title", B, {{"count", "1"}})}},
      {"duplicate_descriptions", {titled(A, "x", "D"), titled(B, "y", "D"), titled(C, std::nullopt, "D")}, kStart,
       {line("meta.duplicate_description", A, {{"count", "2"}}), line("meta.duplicate_description", B, {{"count", "2"}}),
        line("meta.duplicate_description", C, {{"count", "2"}})}},
      {"site_hosts",
       {page("https://example.com/x", 404), page("https://EXAMPLE.com/y", 404), page("https://blog.example.com/z", 404)},
       std::string("https://www.example.com/"),
       {line("http.client_error", "https://example.com/x", {{"code", "404"}}),
        line("http.client_error", "https://EXAMPLE.com/y", {{"code", "404"}})}},
      {"without_start_every_fetched_page",
       {page("https://a.test/", 404), page("https://b.test/", 0)},
       std::nullopt,
       {line("http.client_error", "https://a.test/", {{"code", "404"}})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the full list in order, so an unexpected extra issue fails the case as well as a
    // missing one.
    EXPECT_EQ(lines_of(run_site_checks(c.pages, c.start)), c.expected);
  }
}

TEST(SiteChecks, NormalisedUrls) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  // The host goes to lower case while the path keeps its letters. The default port and the
  // fragment go, an empty path becomes "/", and a slash at the end is dropped except for the root
  // or when a query follows. Text that is not an absolute URL gives no value.
  const Case cases[] = {
      {"https://Example.COM", "https://example.com/"},
      {"https://example.com/#top", "https://example.com/"},
      {"https://example.com:443/dir/", "https://example.com/dir"},
      {"https://example.com/dir/#x", "https://example.com/dir"},
      {"https://example.com/dir/?q=1", "https://example.com/dir/?q=1"},
      {"https://example.com/Dir/index.html", "https://example.com/Dir/index.html"},
      {"/relative", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_page_url(c.in), c.out);
  }
  EXPECT_EQ(site_host_key("https://WWW.Example.com/x"), "example.com");
  EXPECT_EQ(site_host_key("https://www.www.example.com/"), "www.example.com");
  // A mail address has no host, so there is no key to compare with the site's.
  EXPECT_EQ(site_host_key("mailto:a@b.c"), std::nullopt);
}

// The sort of packed lines: severity (critical first), key, URL in byte order, then the
// given order, whether its numbers run from 0 without a gap (as a collection gives them)
// or not.
std::string full_text(const IssueLine& l) {
  // An absent hint or docs address is written as "-", so it reads differently from one that is
  // present but empty. One string per line lets a single comparison cover all eight fields.
  return l.schema + "|" + l.key + "|" + l.category + "|" + std::string(severity_name(l.severity)) + "|" + l.url + "|" +
         l.message + "|" + l.fix_hint.value_or("-") + "|" + l.docs_url.value_or("-");
}

TEST(PackedLines, SortIsStableByTheGivenOrder) {
  // Deliberately not in alphabetical order: the index of a key differs from its rank, so a sort
  // that compared the numbers of the texts instead of the texts would fail.
  const std::vector<std::string> keys{"b.key", "a.key", "c.key"};
  // Also out of order, and with /a next to /a/: in byte order the shorter text comes first when it
  // is the start of the longer one.
  const std::vector<std::string> urls{"https://example.com/b", "https://example.com/a", "https://example.com/a/",
                                      "https://example.com/"};
  struct Row {
    // Positions in the keys and urls lists above, not the texts themselves.
    std::size_t key, url;
    Severity severity;
    std::uint32_t order;
    std::string message;
  };
  std::vector<Row> rows;
  for (std::uint32_t i = 0; i < 60; ++i) {
    // The severity, key and URL repeat after 12 rows, so the 60 rows form 12 groups of five equal
    // lines, and the order number alone decides within a group.
    const auto severity = static_cast<Severity>((i * 7) % 4);
    // 37 and 60 share no factor, so the order numbers are 0 to 59, each once. Rows 0, 12, 24, 36
    // and 48 tie and get 0, 24, 48, 12 and 36, so they must come out as 0, 36, 12, 48, 24. The
    // message carries the row number and shows which row landed where.
    rows.push_back(Row{(i * 5) % keys.size(), (i * 3) % urls.size(), severity, (i * 37) % 60, "m" + std::to_string(i)});
  }
  std::vector<Row> expected = rows;
  // The reference order. As no two rows share an order number, no two compare equal, and the plain
  // unstable sort has one possible result.
  std::sort(expected.begin(), expected.end(), [&](const Row& a, const Row& b) {
    if (a.severity != b.severity) return a.severity > b.severity;
    if (keys[a.key] != keys[b.key]) return keys[a.key] < keys[b.key];
    if (urls[a.url] != urls[b.url]) return urls[a.url] < urls[b.url];
    return a.order < b.order;
  });
  // With gaps the numbers run from 7 to 184 in steps of three. The ranking is the same, but a sort
  // that used them directly as positions would go wrong.
  for (const bool gaps : {false, true}) {
    SCOPED_TRACE(gaps);
    PackedIssueLines lines;
    std::vector<std::uint32_t> order;
    for (const Row& r : rows) {
      // The URL goes into the list's own text table first and the line stores the id it gets back;
      // an id from another list would not fit here.
      lines.add(std::string_view(keys[r.key]), r.severity, lines.url_id(urls[r.url]), r.message, std::nullopt);
      // Runs in step with the lines: number i belongs to line i as it was added, before the sort
      // moves anything.
      order.push_back(gaps ? r.order * 3 + 7 : r.order);
    }
    lines.sort(order);
    // Ends the test here on a wrong size, since the loop below reads the list by the expected
    // positions.
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(lines.message(i), expected[i].message) << i;
      EXPECT_EQ(lines.severity(i), expected[i].severity) << i;
    }
  }
  // The same lines spread over three lists, gathered by runs in the given order: runs of
  // one line, and runs of four whose URLs change within the run.
  std::vector<const Row*> by_order(rows.size());
  // Turns the order numbers around: slot n points to the row whose number is n. Every slot gets
  // filled because the numbers are 0 to 59 without a gap. The pointers lead into rows, which must
  // not change from here on.
  for (const Row& r : rows) by_order[r.order] = &r;
  for (const std::size_t per_run : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(per_run);
    std::vector<PackedIssueLines> parts(3);
    std::vector<PackedIssueLines::Run> runs;
    for (std::size_t k = 0; k < by_order.size(); ++k) {
      const auto part = static_cast<std::uint32_t>((k / per_run) % parts.size());
      PackedIssueLines& into = parts[part];
      // A run starts out empty, with both ends at the part's current size, and is opened before
      // its first line is added.
      if (k % per_run == 0) runs.push_back(PackedIssueLines::Run{part, into.size(), into.size()});
      const Row& r = *by_order[k];
      // Lines with key 1 carry a docs address and the others none, so the merge has to bring both
      // kinds through.
      into.add(std::string_view(keys[r.key]), r.severity, into.url_id(urls[r.url]), r.message,
               r.key == 1 ? std::optional<std::string_view>("https://docs/a") : std::nullopt);
      // The end is one past the run's last line and moves along with each line added.
      runs.back().end = into.size();
    }
    const std::vector<const PackedIssueLines*> sources{&parts[2], &parts[0], &parts[1]};
    // The sources are listed as parts 2, 0, 1, so part 0 is found at place 1, part 1 at place 2
    // and part 2 at place 0. That is (part + 1) % 3.
    for (auto& run : runs) run.part = (run.part + 1) % 3;  // where each list is in `sources`
    // Gets no order numbers: the sequence of the runs, and of the lines within a run, is the given
    // order that settles ties.
    const auto merged = PackedIssueLines::merge_sorted(sources, runs);
    ASSERT_EQ(merged.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(merged.message(i), expected[i].message) << i;
      EXPECT_EQ(merged.severity(i), expected[i].severity) << i;
      EXPECT_EQ(merged.key(i), keys[expected[i].key]) << i;
      EXPECT_EQ(merged.url(i), urls[expected[i].url]) << i;
      // The category is the piece of the key before the dot, one letter for these keys.
      EXPECT_EQ(merged.category(i), keys[expected[i].key].substr(0, 1)) << i;
      EXPECT_EQ(merged.docs_url(i), expected[i].key == 1 ? std::optional<std::string_view>("https://docs/a") : std::nullopt);
    }
    for (std::size_t i = 0; i < merged.size(); ++i) {
      // The three parts each have their own URL table with the same texts. If the merge kept a
      // text twice under two ids, the lookup would find one of them and lines holding the other id
      // would fail here.
      EXPECT_EQ(merged.find_url(merged.url(i)), merged.url_id_of(i)) << "each URL once";
    }
    // Freeing the parts' texts as they are taken changes nothing, numbers included; nor
    // does a merge that takes over the first list's texts.
    auto copies = parts;
    // Copies, because the releasing merge may empty the lists it is given, while sources still
    // points at the parts and they are merged once more below.
    const std::vector<PackedIssueLines*> owned{&copies[2], &copies[0], &copies[1]};
    const auto released = PackedIssueLines::merge_sorted_releasing(owned, runs);
    PackedIssueLines extra;
    // One line with a URL the merged list does not have and, next, one with a known key and URL,
    // so the merge must both add texts and match existing ones.
    extra.add(std::string_view(keys[0]), Severity::critical, extra.url_id("https://new/"), "late", std::nullopt);
    extra.add(std::string_view(keys[1]), Severity::low, extra.url_id(urls[0]), "later", "https://docs/b");
    const auto copied = PackedIssueLines::merge(merged, extra);
    // A separate non-const copy to move from; released itself is still compared with merged
    // further down.
    auto moved_from = released;
    const auto moved = PackedIssueLines::merge(std::move(moved_from), extra);
    // A list given back its spare room reads as before and finds its texts again when it grows.
    auto shrunk = PackedIssueLines::merge_sorted(sources, runs);
    shrunk.shrink_to_fit();
    // Key, URL, message and docs address are already in the list, so this add shows whether the
    // lookup by text still works after the spare room was given back.
    shrunk.add(std::string_view(keys[1]), Severity::low, shrunk.url_id(urls[0]), merged.message(0), "https://docs/a");
    ASSERT_EQ(shrunk.size(), merged.size() + 1);
    for (std::size_t i = 0; i < merged.size(); ++i) {
      ASSERT_EQ(full_text(shrunk.line(i)), full_text(merged.line(i))) << i;
      // The ids of the earlier lines must stay as they were, not just the texts they lead to.
      ASSERT_EQ(shrunk.url_id_of(i), merged.url_id_of(i)) << i;
    }
    // Unchanged counts show that the added line reused the stored URL and key instead of entering
    // them a second time.
    EXPECT_EQ(shrunk.url_count(), merged.url_count());
    EXPECT_EQ(shrunk.key_count(), merged.key_count());
    EXPECT_EQ(shrunk.find_url(urls[0]), shrunk.url_id_of(merged.size()));
    for (const auto* pair : {&released, &moved}) {
      // Chooses the partner by address: released must equal merged, and moved must equal copied.
      const auto& other = pair == &released ? merged : copied;
      ASSERT_EQ(pair->size(), other.size());
      for (std::size_t i = 0; i < other.size(); ++i) {
        ASSERT_EQ(full_text(pair->line(i)), full_text(other.line(i))) << i;
        ASSERT_EQ(pair->url_id_of(i), other.url_id_of(i)) << i;
        // Equal texts are not enough here; the numbers of URLs and keys have to match too, so ids
        // taken from one form hold in the other.
        ASSERT_EQ(pair->key_id(i), other.key_id(i)) << i;
      }
    }
  }
}

// A crawl database with one session built page by page.
class SessionTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests can use db_
  // without checking that it holds a database.
  void SetUp() override {
    auto db = storage::open_crawl_database(dir_.file("crawl.db"));
    ASSERT_TRUE(db) << db.error().display();
    db_.emplace(std::move(*db));
  }

  void start_session(const std::string& id, const std::string& start_url) {
    auto row = storage::new_crawl_session_row(id, start_url, "26.11.18", "{}");
    ASSERT_TRUE(storage::insert_crawl_session(*db_, row));
  }

  // Pages of one session get increasing timestamps so the crawl order is fixed.
  std::int64_t add_page(const std::string& session, const std::string& url, std::int32_t status,
                        std::optional<std::string> redirected_to, const std::vector<std::string>& links,
                        const std::vector<std::string>& warning_keys, std::optional<std::string> title = std::nullopt) {
    // The links are stored as the text of a JSON array; an empty list becomes "[]", not a missing
    // value.
    auto row = storage::build_page_row(url, "<html></html>", {}, {}, status, "{}", "26.11.18", redirected_to,
                                       nlohmann::json(links).dump(), std::nullopt);
    // Seconds below ten get a leading zero, because as text "9" would sort after "10". Tests that
    // need another crawl order change the stored timestamp afterwards.
    row.crawl_timestamp = "2026-01-01T00:00:" + std::string(seq_ < 10 ? "0" : "") + std::to_string(seq_) + "+00:00";
    ++seq_;
    auto id = storage::insert_page(*db_, row, session);
    // EXPECT and not ASSERT, since the ASSERT macros leave the function with a plain return and
    // this one has to return the id.
    EXPECT_TRUE(id) << id.error().display();
    std::vector<WarningOutput> warnings;
    for (const auto& k : warning_keys) warnings.push_back(new_issue(k));
    // Written even when no keys are given, so a page always has a warnings row for later
    // statements to change.
    EXPECT_TRUE(storage::insert_analyzer_output(
        *db_, storage::new_analyzer_output(*id, "warnings", nlohmann::json::parse(serialize_warning_output(warnings)))));
    // A page without a title gets a JSON null under "title", not a missing field.
    nlohmann::json analysis{{"url", url}, {"title", title ? nlohmann::json(*title) : nlohmann::json(nullptr)}};
    EXPECT_TRUE(storage::insert_analyzer_output(*db_, storage::new_analyzer_output(*id, "complete_analysis", analysis)));
    return *id;
  }

  // A small site: duplicate titles, a redirect chain, a broken internal link, a
  // page refused by robots.txt and a 404 page whose stored warnings stay out.
  void build_site(const std::string& session) {
    // Call once per session id. The pages take their timestamps from the counter shared by the
    // whole fixture, so a second session built later has later times.
    start_session(session, kStart);
    // The four links meet four kinds of target: a page that answers 200, one that redirects, one
    // answering 410 and one answering 404. The last two give two broken-link lines with the same
    // key and URL, in this link order.
    add_page(session, "https://example.com/", 200, std::nullopt,
             {"https://example.com/about", "https://example.com/old", "https://example.com/gone",
              "https://example.com/missing"},
             {"meta.missing_canonical"}, "Home");
    add_page(session, "https://example.com/about", 200, std::nullopt, {"https://example.com/"}, {}, "Home");
    // Goes to /older, which goes on to /new: two hops, so the chain is reported here. /older by
    // itself has one hop and is not.
    add_page(session, "https://example.com/old", 301, "https://example.com/older", {}, {});
    add_page(session, "https://example.com/older", 301, "https://example.com/new", {}, {});
    add_page(session, "https://example.com/new", 200, std::nullopt, {}, {"content.missing_h1"}, "New");
    add_page(session, "https://example.com/missing", 404, std::nullopt, {}, {"meta.missing_title"});
    add_page(session, "https://example.com/gone", 410, std::nullopt, {}, {});
    // Status 0 is no error answer: the page gets no status issue, but unlike those of the 404 page
    // its stored warnings are kept.
    add_page(session, "https://example.com/private", 0, std::nullopt, {}, {"meta.missing_canonical"});
  }

  // Declared before the database, so it is destroyed after it: the file is closed before the
  // directory object goes.
  test::TempDir dir_;
  // Optional, as the database can be made only in SetUp; it also lets a test close the file in the
  // middle with reset.
  std::optional<storage::CrawlDatabase> db_;
  // Next page's place in the crawl. GoogleTest makes a new fixture object for each test, so it
  // starts at 0 every time.
  int seq_ = 0;
};

TEST_F(SessionTest, CollectsStoredAndSiteIssuesInOrder) {
  build_site("s1");
  const auto issues = collect_session_issues(*db_, "s1", IssueFilter{});
  ASSERT_TRUE(issues) << issues.error().display();
  const std::string home = "https://example.com/";
  // Severity comes before key: content.missing_h1 follows meta.missing_canonical although it is
  // earlier in the alphabet, because it is less severe.
  EXPECT_EQ(lines_of(*issues),
            (std::vector<Line>{
                line("http.client_error", "https://example.com/gone", {{"code", "410"}}),
                line("http.client_error", "https://example.com/missing", {{"code", "404"}}),
                // Same severity, key and page: the page's link order stays.
                line("link.broken_internal", home, {{"code", "410"}, {"target", "https://example.com/gone"}}),
                line("link.broken_internal", home, {{"code", "404"}, {"target", "https://example.com/missing"}}),
                line("meta.missing_canonical", home),
                line("meta.missing_canonical", "https://example.com/private"),
                line("content.missing_h1", "https://example.com/new"),
                line("http.redirect_chain", "https://example.com/old", {{"hops", "2"}, {"target", "https://example.com/new"}}),
                line("meta.duplicate_title", home, {{"count", "1"}}),
                line("meta.duplicate_title", "https://example.com/about", {{"count", "1"}}),
                line("link.to_redirect", home, {{"target", "https://example.com/old"}}),
            }));
  EXPECT_EQ((*issues)[0].schema, "pelto.issue/v1");
  EXPECT_EQ((*issues)[0].category, "http");
}

// Lines equal in severity, key and URL keep the order of the stored rows: pages in crawl
// order (not the order they were stored in), a page's warning lists by output id, each
// list in its own order. Enough pages that the lists are read in several batches.
TEST_F(SessionTest, EqualLinesKeepTheOrderOfTheStoredRows) {
  start_session("s3", kStart);
  const std::string url = "https://example.com/same";
  // Adds one more warnings row to the page. Key and severity are the same throughout, so the lines
  // differ just in URL, stored order and message.
  const auto store = [&](std::int64_t page, const std::vector<std::string>& messages) {
    std::vector<WarningOutput> list;
    for (const auto& m : messages) list.push_back(WarningOutput{m, "content.same", std::nullopt, Severity::high});
    const auto value = nlohmann::json::parse(serialize_warning_output(list));
    ASSERT_TRUE(storage::insert_analyzer_output(*db_, storage::new_analyzer_output(page, "warnings", value)));
  };
  // add_page has already stored an empty warning list for this page; the two lists below come
  // after it as separate rows.
  const auto first = add_page("s3", url, 200, std::nullopt, {}, {});
  store(first, {"one", "two"});
  store(first, {"three"});
  std::vector<std::string> expected{"zero"};
  for (int i = 0; i < 100; ++i) {
    const auto filler = add_page("s3", "https://example.com/p" + std::to_string(i), 200, std::nullopt, {}, {});
    // Fillers have a different URL each and no title, so they push the pages of interest apart
    // without causing duplicate or site issues.
    store(filler, {"p" + std::to_string(i)});
  }
  // Stored last, crawled first.
  const auto earlier = add_page("s3", url, 200, std::nullopt, {}, {});
  store(earlier, {"zero"});
  ASSERT_TRUE(db_->with_connection([&](platform::SqliteConnection& c) {
    // The other pages are stamped 2026, so this one becomes the first of the crawl while keeping
    // the highest page id. Ordering by id would put "zero" last.
    return c.execute("UPDATE pages SET crawl_timestamp = '2025-01-01T00:00:00+00:00' WHERE id = " +
                     std::to_string(earlier));
  }));
  expected.insert(expected.end(), {"one", "two", "three"});

  const auto issues = collect_session_issues(*db_, "s3", IssueFilter{});
  ASSERT_TRUE(issues) << issues.error().display();
  std::vector<std::string> same;
  for (const auto& l : *issues) {
    if (l.url == url) same.push_back(l.message);
  }
  EXPECT_EQ(same, expected);
  // One line for each of the 100 fillers, plus one, two, three and zero for the shared URL.
  ASSERT_EQ(issues->size(), 104u);
  // Then by URL in byte order.
  EXPECT_EQ((*issues)[0].url, "https://example.com/p0");
  // Byte order, not number order: p1 is the start of p10 and comes right before it, and p2 follows
  // much later. "same" sorts after every "p", so the shared URL begins at index 100.
  EXPECT_EQ((*issues)[1].url, "https://example.com/p1");
  EXPECT_EQ((*issues)[2].url, "https://example.com/p10");
  EXPECT_EQ((*issues)[100].url, url);
}

// A page's stored links count only as a JSON array of texts, judged as the full parser
// judges the text: here the home page's one link to a page answering 410 is reported
// exactly when the stored text reads so.
TEST_F(SessionTest, LinkListsReadAsTheFullParserReadsThem) {
  const std::string cases[] = {
      R"(["https://example.com/gone"])",
      R"( [ "https:\/\/example.com\/g\u006fne" ] )",
      "\xEF\xBB\xBF[\"https://example.com/gone\"]",
      R"(["https://example.com/a","https://example.com/gone"])",
      R"(["https://example.com/gone",1])",
      R"(["https://example.com/gone",null])",
      R"(["https://example.com/gone"] x)",
      R"(["https://example.com/gone",])",
      R"(["https://example.com/gone")",
      R"(["https://example.com/gone\x"])",
      R"([{"url":"https://example.com/gone"}])",
      R"({"url":"https://example.com/gone"})",
      R"("https://example.com/gone")",
      "[]",
      "",
  };
  // Works out the expected answer with the JSON library itself. It accepts the first four texts,
  // the third because the library skips a UTF-8 byte order mark at the start, and none of the
  // others.
  const auto reference = [](const std::string& text) {
    try {
      const auto v = nlohmann::json::parse(text);
      if (!v.is_array()) return false;
      bool found = false;
      for (const auto& e : v) {
        // One entry that is not a text voids the whole list. That is why the loop notes a match
        // and goes on instead of returning at once: the list with a 1 after the link has to count
        // as no list.
        if (!e.is_string()) return false;
        found |= e.get<std::string>() == "https://example.com/gone";
      }
      return found;
    } catch (const nlohmann::json::exception&) {
      return false;
    }
  };
  int n = 0;
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    // A session for each case, so all of them can share one database without seeing each other's
    // pages.
    const std::string session = "links" + std::to_string(n++);
    start_session(session, kStart);
    const auto home = add_page(session, "https://example.com/", 200, std::nullopt, {}, {});
    add_page(session, "https://example.com/gone", 410, std::nullopt, {}, {});
    // The text is written over the stored column afterwards, because add_page serialises a list
    // and could not produce the broken forms. Binding it as a parameter stores it as it is, with
    // no quoting to care for.
    ASSERT_TRUE(db_->with_connection([&](platform::SqliteConnection& c) -> platform::SqliteResult<void> {
      auto st = c.prepare("UPDATE pages SET outgoing_links = ?1 WHERE id = ?2");
      if (!st) return tl::make_unexpected(st.error());
      if (auto ok = st->bind_text(1, text); !ok) return ok;
      if (auto ok = st->bind_int64(2, home); !ok) return ok;
      return st->run();
    }));
    IssueFilter filter;
    // The target page also gives an http.client_error of its own; the filter leaves just the line
    // that depends on the link list.
    filter.key = "link.broken_internal";
    const auto issues = collect_session_issues(*db_, session, filter);
    ASSERT_TRUE(issues) << issues.error().display();
    EXPECT_EQ(issues->size(), reference(text) ? 1u : 0u);
  }
}

TEST_F(SessionTest, Filters) {
  build_site("s1");
  struct Case {
    const char* name;
    // Filled by position in the table below: key, category, URL prefix and lowest severity. An
    // unset field lets everything through.
    IssueFilter filter;
    std::vector<std::string> keys;
  };
  // Set fields must hold together. The key has to match in full, so http.client finds nothing,
  // while an empty prefix is the start of every URL and filters nothing out. The /about prefix
  // leaves that page's duplicate title as its one issue.
  const Case cases[] = {
      {"min_severity_high", {std::nullopt, std::nullopt, std::nullopt, Severity::high},
       {"http.client_error", "http.client_error", "link.broken_internal", "link.broken_internal",
        "meta.missing_canonical", "meta.missing_canonical"}},
      {"key", {"http.client_error", std::nullopt, std::nullopt, std::nullopt}, {"http.client_error", "http.client_error"}},
      {"category", {std::nullopt, "link", std::nullopt, std::nullopt},
       {"link.broken_internal", "link.broken_internal", "link.to_redirect"}},
      {"url_prefix_whole_url", {std::nullopt, std::nullopt, "https://example.com/about", std::nullopt},
       {"meta.duplicate_title"}},
      {"all_together", {"meta.duplicate_title", "meta", "https://example.com/", Severity::medium},
       {"meta.duplicate_title", "meta.duplicate_title"}},
      {"key_is_exact", {"http.client", std::nullopt, std::nullopt, std::nullopt}, {}},
      {"unknown_category", {std::nullopt, "nope", std::nullopt, std::nullopt}, {}},
      {"prefix_of_no_url", {std::nullopt, std::nullopt, "https://example.org/", std::nullopt}, {}},
      {"empty_prefix", {"http.client_error", std::nullopt, "", std::nullopt}, {"http.client_error", "http.client_error"}},
  };
  // The whole list without a filter, read once; the cases below take their lines from it by index.
  const auto cached = cached_session_issues(dir_.file("crawl.db").string(), *db_, "s1");
  ASSERT_TRUE(cached);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto issues = collect_session_issues(*db_, "s1", c.filter);
    ASSERT_TRUE(issues);
    std::vector<std::string> keys;
    for (const auto& l : *issues) keys.push_back(l.key);
    EXPECT_EQ(keys, c.keys);
    // Filtering the whole sorted list afterwards gives the same lines in the same order.
    std::vector<Line> filtered;
    // The filter returns positions in the cached list, which are valid for that list alone, so the
    // texts are read back from the same object.
    for (const std::uint32_t i : filter_issue_lines(**cached, c.filter)) filtered.push_back(line_at(**cached, i));
    EXPECT_EQ(filtered, lines_of(*issues));
    // The kept view of the filter holds the same lines, and asking again filters nothing.
    const auto view = cached_filter_view(*cached, c.filter);
    std::vector<Line> viewed;
    for (const std::uint32_t i : *view) viewed.push_back(line_at(**cached, i));
    EXPECT_EQ(viewed, lines_of(*issues));
    // The same pointer, not merely equal contents, shows that the second call returned the kept
    // view.
    EXPECT_EQ(cached_filter_view(*cached, c.filter).get(), view.get());
  }
  // A list read afresh gets views of its own.
  auto other = std::make_shared<const PackedIssueLines>(**cached);
  EXPECT_NE(cached_filter_view(other, cases[0].filter).get(), cached_filter_view(*cached, cases[0].filter).get());
}

TEST_F(SessionTest, CacheHoldsUntilTheDatabaseChanges) {
  const std::string path = dir_.file("crawl.db").string();
  build_site("s1");
  const auto first = cached_session_issues(path, *db_, "s1");
  ASSERT_TRUE(first) << first.error().display();
  // Ties the cached list to a direct collection, so later pointer comparisons are made on a list
  // known to hold the right lines.
  EXPECT_EQ(lines_of(**first), lines_of(*collect_session_issues(*db_, "s1", IssueFilter{})));
  const auto again = cached_session_issues(path, *db_, "s1");
  ASSERT_TRUE(again);
  // Pointer equality is the proof that nothing was read again; comparing the lines would pass
  // either way.
  EXPECT_EQ(first->get(), again->get());

  // A commit by any other connection (here the test's own) makes the next call read again.
  add_page("s1", "https://example.com/later", 200, std::nullopt, {}, {"content.missing_h1"}, "Later");
  const auto after_write = cached_session_issues(path, *db_, "s1");
  ASSERT_TRUE(after_write);
  // Holding on to the first list matters: while it is alive the new one cannot land at its
  // address, so different pointers do mean different lists.
  EXPECT_NE(first->get(), after_write->get());
  // The added page has one stored warning, a title of its own and no links, hence exactly one more
  // line.
  EXPECT_EQ((*after_write)->size(), (*first)->size() + 1);

  // A database deleted and made again at the same path is a different file.
  db_.reset();
  // The connection was closed just before. The write-ahead log and shared-memory files go too, so
  // that nothing of the old database is left beside the new one; remove does not mind a file that
  // does not exist.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  auto fresh = storage::open_crawl_database(path);
  ASSERT_TRUE(fresh) << fresh.error().display();
  db_.emplace(std::move(*fresh));
  // Same path and same session id as before, so a cache that looked at these two alone would hand
  // out the old list.
  start_session("s1", kStart);
  add_page("s1", "https://example.com/", 200, std::nullopt, {}, {"meta.missing_canonical"});
  const auto replaced = cached_session_issues(path, *db_, "s1");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(lines_of(**replaced), (std::vector<Line>{line("meta.missing_canonical", "https://example.com/")}));
}

// Every field of a line, printable.

// A session read in runs of pages by several connections at once gives the lines one
// reader gives, field for field and in the same order; a warning list that the quick
// reader gives up on half way (here a severity written as an object) counts only once,
// as the full parser reads it.
TEST_F(SessionTest, ReadersInRunsGiveTheLinesOfOne) {
  start_session("runs", kStart);
  // Inserts the text unparsed, so that the escape and the severity object reach the reader exactly
  // as written here.
  const auto store = [&](std::int64_t page, const std::string& text) {
    ASSERT_TRUE(db_->with_connection([&](platform::SqliteConnection& c) -> platform::SqliteResult<void> {
      auto st = c.prepare(
          "INSERT INTO analyzer_outputs (page_id, analyzer_name, output_data, created_at) VALUES (?1, 'warnings', ?2, 'x')");
      if (!st) return tl::make_unexpected(st.error());
      if (auto ok = st->bind_int64(1, page); !ok) return ok;
      if (auto ok = st->bind_text(2, text); !ok) return ok;
      return st->run();
    }));
  };
  for (int i = 0; i < 40; ++i) {
    // Seven page names for 40 pages, some with a slash at the end, so many lines tie and their
    // order has to hold across the borders between runs.
    const std::string url = "https://example.com/p" + std::to_string(i % 7) + (i % 3 == 0 ? "/" : "");
    const std::vector<std::string> links{"https://example.com/p" + std::to_string((i + 1) % 40)};
    // Pages 5, 16, 27 and 38 answer 404, and every fourth page shares a title, so the site checks
    // have results to add to the stored warnings.
    const auto id = add_page("runs", url, i % 11 == 5 ? 404 : 200, std::nullopt, links,
                             {"meta.missing_canonical", "content.missing_h1"}, i % 4 == 0 ? "Same" : "T" + std::to_string(i));
    // Pages 0, 5, 10 and so on to 35, eight in all. The first entry reads easily and the second
    // does not, so the reader gives up after it has already taken a line.
    if (i % 5 == 0) {
      store(id, R"([{"key":"meta.missing_title","link":null,"message":"a\u00e9","severity":"high"},)"
                R"({"key":"x.y","link":"https://docs/x","message":"b","severity":{"critical":null}}])");
    }
  }
  const auto one = collect_packed_session_issues(*db_, "runs", IssueFilter{}, CollectOptions{1, 1});
  ASSERT_TRUE(one) << one.error().display();
  std::size_t escaped = 0;
  for (std::size_t i = 0; i < one->size(); ++i) escaped += one->message(i) == "a\xC3\xA9" ? 1 : 0;
  // Eight pages hold the entry and page 5 is among those answering 404, which leaves seven. If the
  // lines taken before giving up were kept as well, the count would be higher.
  EXPECT_EQ(escaped, 7u);  // not on the page answered 404
  for (const unsigned readers : {2u, 3u, 4u, 8u}) {
    SCOPED_TRACE(readers);
    const auto many = collect_packed_session_issues(*db_, "runs", IssueFilter{}, CollectOptions{readers, 5});
    ASSERT_TRUE(many) << many.error().display();
    // Has to end the test on a mismatch, because the loop reads both lists by the same index.
    ASSERT_EQ(many->size(), one->size());
    for (std::size_t i = 0; i < one->size(); ++i) ASSERT_EQ(full_text(many->line(i)), full_text(one->line(i))) << i;
  }
  // And the unpacked form of the default read is the same list again.
  const auto plain = collect_session_issues(*db_, "runs", IssueFilter{});
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), one->size());
  for (std::size_t i = 0; i < one->size(); ++i) EXPECT_EQ(full_text((*plain)[i]), full_text(one->line(i)));
}

TEST_F(SessionTest, EmptyAndUnreadable) {
  // An unknown session is no error: the call succeeds with an empty list.
  auto none = collect_session_issues(*db_, "no-such-session", IssueFilter{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // Unreadable stored JSON is treated as empty, never as an error.
  start_session("s2", kStart);
  const auto id = add_page("s2", "https://example.com/", 200, std::nullopt, {}, {});
  // The first statement breaks both stored outputs of the page, the warnings and the analysis. The
  // second stores valid JSON whose entries are not texts.
  for (const std::string& sql : {"UPDATE analyzer_outputs SET output_data = '{broken' WHERE page_id = " + std::to_string(id),
                                "UPDATE pages SET outgoing_links = '[1, 2]' WHERE id = " + std::to_string(id)}) {
    const auto done = db_->with_connection([&](platform::SqliteConnection& c) { return c.execute(sql); });
    ASSERT_TRUE(done) << sql << ": " << done.error().display();
  }
  auto unreadable = collect_session_issues(*db_, "s2", IssueFilter{});
  ASSERT_TRUE(unreadable);
  EXPECT_TRUE(unreadable->empty());

  // A failing database read ends the call with its error.
  ASSERT_TRUE(db_->with_connection([](platform::SqliteConnection& c) { return c.execute("DROP TABLE analyzer_outputs"); }));
  EXPECT_FALSE(collect_session_issues(*db_, "s2", IssueFilter{}).has_value());
}

// Pages stored with their outputs in one write carry a summary that the collection reads
// instead of the records. Every page read from its summary, some, none, or a file
// without the table (an older build's): the same lines, field for field and in order,
// under each filter and reader count; and a change made after the crawl shows at once.
TEST_F(SessionTest, SummariesAnswerAsTheRecords) {
  start_session("sum", kStart);
  // Some of the same pages go into this second session, so lines that leak from one session into
  // the other would show.
  start_session("other", kStart);
  // The page id is left at 0 since no page exists yet. Where an output is inserted on its own,
  // further down, the id is filled in by hand first.
  const auto warnings = [](std::vector<std::string> keys) {
    std::vector<WarningOutput> list;
    for (const auto& k : keys) list.push_back(new_issue(k));
    return storage::new_analyzer_output(0, "warnings", nlohmann::json::parse(serialize_warning_output(list)));
  };
  const auto analysis = [](nlohmann::json title, nlohmann::json description) {
    // Carries a field beside title and description, so a reader has to pick the two out of a
    // larger record.
    return storage::new_analyzer_output(0, "complete_analysis",
                                        nlohmann::json{{"title", title}, {"description", description}, {"n", 1}});
  };
  std::vector<std::int64_t> ids;
  const auto put = [&](const std::string& session, int i, const std::string& url, std::int32_t status,
                       std::optional<std::string> redirect, std::optional<std::string> links,
                       std::vector<storage::AnalyzerOutputRow> outputs) {
    // A body of 3000 bytes gives each page row some bulk beside the few fields the collection
    // uses.
    auto row = storage::build_page_row(url, std::string(3000, 'h'), {}, {}, status, "{}", "26.11.18", redirect, links,
                                       std::nullopt);
    // Crawl order differs from id order here and there, and some times are equal.
    row.crawl_timestamp = "2026-01-01T00:" + std::to_string(10 + (i * 7) % 40) + ":00+00:00";
    auto stored = storage::insert_page_with_outputs(*db_, row, session, outputs);
    ASSERT_TRUE(stored) << stored.error().display();
    // Pages of this session are stored in loop order, so ids[k] is the page made in round k; the
    // SQL further down relies on that.
    if (session == "sum") ids.push_back(stored->page_id);
  };
  const std::string site = "https://example.com/";
  for (int i = 0; i < 60; ++i) {
    // Rounds 50 to 59 use the names p0 to p9 again, and every ninth round adds a slash, so some
    // pages differ just by the slash and others share one URL.
    const std::string url = site + "p" + std::to_string(i % 50) + (i % 9 == 0 ? "/" : "");
    const std::string next = site + "p" + std::to_string((i + 1) % 60);
    std::vector<storage::AnalyzerOutputRow> outputs{warnings({"meta.missing_canonical", "content.missing_h1"})};
    switch (i % 6) {
      // Spaces around the texts differ between this case and the next, so the titles match only
      // when a summary is trimmed in the same way as a record.
      case 0: outputs.push_back(analysis("Same title", "  Same description ")); break;
      case 1: outputs.push_back(analysis(" Same title", nullptr)); break;
      case 2:  // two analyses (the newer counts) and a second warning list
        outputs.push_back(analysis("Old", "Old"));
        outputs.push_back(analysis("T\u00e9 " + std::to_string(i), "Same description"));
        outputs.push_back(warnings({"meta.missing_title"}));
        break;
      case 3:  // a list the quick reader gives up on
        outputs.push_back(storage::new_analyzer_output(
            0, "warnings",
            nlohmann::json::parse(R"([{"key":"x.y","link":null,"message":"m","severity":{"critical":null}}])")));
        break;
      default: break;  // no analysis
    }
    const std::int32_t status = i % 13 == 4 ? 301 : i % 17 == 8 ? 404 : i % 23 == 11 ? 503 : i == 30 ? 0 : 200;
    std::optional<std::string> redirect;
    // Targets are 13 further on, the same step as between redirecting pages: p4 leads to p17, p17
    // to p30 and p30 to p43, which makes chains of several hops.
    if (status == 301) redirect = site + "p" + std::to_string((i + 13) % 50);
    std::optional<std::string> links = nlohmann::json{next, site + "p17", "https://other.test/x", site + "p4#f"}.dump();
    // The number in the list makes it count as no list at all, although its first entry is a link
    // to a page of the site.
    if (i % 11 == 3) links = R"(["https:\/\/example.com\/p8", 1])";
    // No stored link list, which is a different value from an empty one.
    if (i % 19 == 7) links.reset();
    // Every tenth page sits on the www host, which counts as the same site as the start page.
    put("sum", i, i % 10 == 5 ? "https://www.example.com/p" + std::to_string(i) : url, status, redirect, links,
        outputs);
    if (i % 20 == 0) put("other", i, url, 200, std::nullopt, links, outputs);
  }
  // A page the site's own steps store: its outputs come after it, so it has no summary.
  {
    auto row = storage::build_page_row(site + "robots.txt", "", {}, {}, 200, "{}", "26.11.18", {}, {}, {});
    auto id = storage::insert_page(*db_, row, std::string("sum"));
    ASSERT_TRUE(id);
    auto out = warnings({"meta.missing_title"});
    // Needed here because this output goes in by itself, after its page.
    out.page_id = *id;
    ASSERT_TRUE(storage::insert_analyzer_output(*db_, out));
  }
  const auto exec = [](const storage::CrawlDatabase& db, const std::string& sql) {
    const auto done = db.with_connection([&](platform::SqliteConnection& c) { return c.execute(sql); });
    ASSERT_TRUE(done) << sql << ": " << done.error().display();
  };
  const auto summarised = [&] {
    return *db_->with_connection([](platform::SqliteConnection& c) -> platform::SqliteResult<std::int64_t> {
      auto st = c.prepare("SELECT count(*) FROM page_summaries");
      if (!st) return tl::make_unexpected(st.error());
      if (auto r = st->step(); !r) return tl::make_unexpected(r.error());
      return st->int64(0);
    });
  };
  // Each variant on a copy of the file: the readers of a large session read on
  // connections of their own.
  int copies = 0;
  std::string last_copy;
  const auto variant = [&](const std::vector<std::string>& sql) {
    // VACUUM INTO refuses a target file that already has content, so the counter gives every copy
    // a name of its own.
    const auto path = dir_.file("copy" + std::to_string(copies++) + ".db");
    last_copy = path.string();
    exec(*db_, "VACUUM INTO '" + path.string() + "'");
    auto copy = storage::open_crawl_database(path);
    EXPECT_TRUE(copy) << copy.error().display();
    // Runs in the given order on the copy; the database of the fixture keeps its summaries for the
    // next variant.
    for (const auto& statement : sql) exec(*copy, statement);
    return std::move(*copy);
  };
  ASSERT_EQ(summarised(), 63);

  IssueFilter high;
  high.min_severity = Severity::high;
  IssueFilter prefix;
  // A plain text prefix, so it takes in p1 and also p10 to p19.
  prefix.url_prefix = site + "p1";
  const IssueFilter filters[] = {IssueFilter{}, high, prefix};
  const auto read_all = [&](const storage::CrawlDatabase& db) {
    std::vector<std::vector<std::string>> out;
    for (const auto& filter : filters) {
      // Gives six lists in a fixed order, three filters with one and with three readers each, so
      // two databases can be compared with a single equality.
      for (const unsigned readers : {1u, 3u}) {
        auto lines = collect_packed_session_issues(db, "sum", filter, CollectOptions{readers, 4});
        EXPECT_TRUE(lines) << lines.error().display();
        std::vector<std::string> texts;
        // The check on lines stops the loop from reading a failed result, since the EXPECT above
        // lets the code go on.
        for (std::size_t i = 0; lines && i < lines->size(); ++i) texts.push_back(full_text(lines->line(i)));
        out.push_back(std::move(texts));
      }
    }
    return out;
  };
  const auto summarised_reading = read_all(*db_);
  // List 0 is the unfiltered one with a single reader. The lower bound guards the comparisons
  // below, which would also hold between empty readings.
  ASSERT_GT(summarised_reading[0].size(), 150u);

  struct Case {
    const char* name;
    std::vector<std::string> sql;
  };
  // The callback chooses by place in ids, not by page id; the result is a comma-separated list for
  // an SQL IN clause.
  const auto id_list = [&](auto keep) {
    std::string out;
    for (std::size_t k = 0; k < ids.size(); ++k) {
      if (keep(k)) out += (out.empty() ? "" : ",") + std::to_string(ids[k]);
    }
    return out;
  };
  // The table made again in another shape, with the summaries it held.
  const auto reshape = [](const std::string& definition, const std::string& then = "") {
    // SQLite cannot change the key or the rowid form of an existing table, so the rows wait in a
    // plain table while the real one is dropped and made again. The optional last statement runs
    // once the rows are back.
    std::vector<std::string> sql{"CREATE TABLE moved AS SELECT * FROM page_summaries", "DROP TABLE page_summaries",
                                 "CREATE TABLE page_summaries " + definition,
                                 "INSERT INTO page_summaries SELECT * FROM moved", "DROP TABLE moved"};
    if (!then.empty()) sql.push_back(then);
    return sql;
  };
  const Case cases[] = {
      {"every third page from its records",
       {"DELETE FROM page_summaries WHERE page_id IN (" + id_list([](std::size_t k) { return k % 3 == 1; }) + ")"}},
      {"a stretch from its records",
       {"DELETE FROM page_summaries WHERE page_id IN (" + id_list([](std::size_t k) { return k >= 20 && k < 41; }) +
        ")"}},
      {"a summary that does not read", {"UPDATE page_summaries SET summary = x'01' WHERE page_id = " + std::to_string(ids[7])}},
      {"none", {"DELETE FROM page_summaries"}},
      {"an older build's file",
       {"DROP TRIGGER page_summaries_output_added", "DROP TRIGGER page_summaries_output_changed",
        "DROP TRIGGER page_summaries_output_removed", "DROP TRIGGER page_summaries_page_added",
        "DROP TRIGGER page_summaries_page_changed", "DROP TRIGGER page_summaries_page_removed",
        "DROP TABLE page_summaries"}},
      // Summaries that do not hold what they claim, and tables this build did not make
      // (was: 1 GB set aside per summary; "no such column: summary").
      {"every summary claiming 2^30 bytes", {"UPDATE page_summaries SET summary = x'01808080800478da0300000001'"}},
      {"renamed column", {"ALTER TABLE page_summaries RENAME COLUMN summary TO summary_bytes"}},
      {"TEXT page id", reshape("(page_id TEXT PRIMARY KEY, summary BLOB NOT NULL)")},
      {"NULL blobs", reshape("(page_id INTEGER PRIMARY KEY, summary BLOB)", "UPDATE page_summaries SET summary = NULL "
                                                                             "WHERE page_id % 2 = 0")},
      {"WITHOUT ROWID", reshape("(page_id INTEGER PRIMARY KEY, summary BLOB NOT NULL) WITHOUT ROWID")},
  };
  // The file opened again, read-only and then writable, answers as the handle that changed it.
  const auto reopened = [&](bool read_only) {
    // Opens whatever file the latest variant call wrote, so variant has to run first. The
    // read-only form is asked for through a file URI.
    auto again = storage::open_existing_crawl_database(read_only ? "file:" + last_copy + "?mode=ro" : last_copy);
    EXPECT_TRUE(again) << again.error().display();
    return std::move(*again);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must be the first of the three, as it makes the copy that the next two open again. Its
    // handle is a temporary and is gone by then.
    EXPECT_EQ(read_all(variant(c.sql)), summarised_reading);
    // Read-only comes before writable, so this reading meets the file before it has been opened
    // again for writing.
    EXPECT_EQ(read_all(reopened(true)), summarised_reading);
    EXPECT_EQ(read_all(reopened(false)), summarised_reading);
  }

  // The summaries are what is read: one page's summary in another's place shows.
  EXPECT_NE(read_all(variant({"UPDATE page_summaries SET summary = (SELECT summary FROM page_summaries WHERE page_id = " +
                              std::to_string(ids[2]) + ") WHERE page_id = " + std::to_string(ids[3])})),
            summarised_reading);

  // A change after the crawl counts at once: the changed page is read from its records.
  const std::vector<std::string> change{
      "UPDATE analyzer_outputs SET output_data = '[]' WHERE analyzer_name = 'warnings' AND page_id = " +
          std::to_string(ids[0]),
      "UPDATE pages SET status_code = 410 WHERE id = " + std::to_string(ids[1])};
  // Kept in a variable because the same database is read twice, the second time after its
  // summaries are deleted.
  auto changed_db = variant(change);
  const auto changed = read_all(changed_db);
  exec(changed_db, "DELETE FROM page_summaries");
  // With no summaries left the answer comes from the records alone, so equality shows that the
  // first reading took the change into account.
  EXPECT_EQ(read_all(changed_db), changed);
  // Shows that the change matters to the lines; otherwise the equality above would say nothing
  // about stale summaries.
  EXPECT_NE(changed, summarised_reading);

  // The same change made while the triggers were missing leaves stale summaries, which
  // are not believed, on that handle nor once the file is opened again (was: the open made
  // the triggers again and the stale summaries were read).
  std::vector<std::string> behind_their_back{"DROP TRIGGER page_summaries_output_changed",
                                             "DROP TRIGGER page_summaries_page_changed"};
  // The triggers are dropped before the changes run; the other way round they would still see the
  // changes and the test would miss its case.
  behind_their_back.insert(behind_their_back.end(), change.begin(), change.end());
  EXPECT_EQ(read_all(variant(behind_their_back)), changed);
  EXPECT_EQ(read_all(reopened(true)), changed);
  EXPECT_EQ(read_all(reopened(false)), changed);
  // The fixture's own database still has all 63, so the variants did work on copies: 60 pages of
  // one session and 3 of the other.
  EXPECT_EQ(summarised(), 63);
}

TEST_F(SessionTest, DiffThroughCollection) {
  build_site("base");
  start_session("later", kStart);
  add_page("later", "https://example.com/", 200, std::nullopt, {"https://example.com/missing"}, {}, "Home");
  // Answered 404 in the base session and answers 500 now, so one status issue goes away and
  // another appears for the same URL.
  add_page("later", "https://example.com/missing", 500, std::nullopt, {}, {});
  const auto report = storage::diff_sessions(*db_, "base", "later");
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->base_session, "base");
  EXPECT_EQ(report->compare_session, "later");
  std::vector<std::string> added;
  for (const auto& l : report->new_issues) added.push_back(l.key);
  EXPECT_EQ(added, (std::vector<std::string>{"http.server_error"}));
  bool fixed_client_error = false;
  // Looks for one particular line; the other issues of the larger base site are also gone in the
  // later session and are not listed here.
  for (const auto& l : report->fixed_issues) {
    fixed_client_error |= l.key == "http.client_error" && l.url == "https://example.com/missing";
  }
  EXPECT_TRUE(fixed_client_error);
  // Its message names 404 in the base and 500 now, yet it counts as the same issue, so the message
  // is not part of the match.
  EXPECT_EQ(report->persisting, 1u);  // the broken link from the home page
}

IssueLine issue(const std::string& key, Severity severity, const std::string& url) {
  IssueLine l;
  l.key = key;
  // Takes the key up to its first dot, so link.many gives link; a key without a dot would be its
  // own category.
  l.category = key.substr(0, key.find('.'));
  l.severity = severity;
  l.url = url;
  return l;
}

TEST(IssueSummary, Counts) {
  // An empty input still carries the schema name, with a total of 0 and no entries, instead of
  // entries with zero counts.
  const auto empty = summarize_issues_by_severity({});
  EXPECT_EQ(empty.schema, "pelto.issue/v1");
  EXPECT_EQ(empty.total, 0u);
  EXPECT_TRUE(empty.by_severity.empty() && empty.by_category.empty() && empty.by_key.empty());

  std::vector<IssueLine> lines;
  // Seven lines with repeated URLs, more than the examples kept per key, so both the limit and the
  // treatment of repeats show.
  for (const char* u : {"/1", "/2", "/1", "/3", "/2", "/1", "/3"}) lines.push_back(issue("meta.x", Severity::medium, u));
  for (int i = 0; i < 9; ++i) lines.push_back(issue("link.many", Severity::medium, "/m"));
  for (int i = 0; i < 3; ++i) lines.push_back(issue("link.few", Severity::medium, "/f"));
  lines.push_back(issue("link.b", Severity::medium, "/b"));
  lines.push_back(issue("link.a", Severity::medium, "/a"));
  lines.push_back(issue("http.rare", Severity::high, "/h"));
  lines.push_back(issue("link.a", Severity::low, "/a2"));  // keeps the first line's severity

  const auto s = summarize_issues_by_severity(lines);
  EXPECT_EQ(s.total, lines.size());
  // Medium is 7 + 9 + 3 + 1 + 1 = 21; the second link.a line counts under its own severity, low.
  EXPECT_EQ(s.by_severity, (std::map<std::string, std::uint64_t>{{"high", 1}, {"low", 1}, {"medium", 21}}));
  // Link adds up 9 for many, 3 for few, 2 for a and 1 for b.
  EXPECT_EQ(s.by_category, (std::map<std::string, std::uint64_t>{{"http", 1}, {"link", 15}, {"meta", 7}}));
  std::vector<std::string> order;
  for (const auto& k : s.by_key) order.push_back(k.key + "=" + std::to_string(k.count));
  // Severity first, then the larger count: http.rare leads with a single line because it is high.
  // If link.a took the severity of its later, low line, it would fall behind link.b.
  EXPECT_EQ(order, (std::vector<std::string>{"http.rare=1", "link.many=9", "meta.x=7", "link.few=3", "link.a=2", "link.b=1"}));
  // The first five URLs of the seven in input order, with repeats left in, so /1 and /2 both
  // appear twice.
  EXPECT_EQ(s.by_key[2].example_urls, (std::vector<std::string>{"/1", "/2", "/1", "/3", "/2"}));
  // Entry 4 is link.a, whose second line was low.
  EXPECT_EQ(s.by_key[4].severity, Severity::medium);
  EXPECT_EQ(s.by_key[4].category, "link");
}

}  // namespace
}  // namespace corvane::seo_analyzer::issues
