// The search_docs answers, in their exact JSON shapes.
#include "cli/docs/tool.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/docs/source.hpp"
#include "docs_site_helpers.hpp"

namespace corvane::cli::docs {
namespace {

using test::FakeDocsSite;
using test::ManualClock;
using test::SiteReply;

// Help links on the local site: "a.key" has a link and a fix hint, "b.key" a link only.
IssueReferenceLookup site_lookup(const FakeDocsSite& site) {
  const std::string base = site.base();
  // The address is copied into the lambda, because the returned lookup outlives this function's
  // local `base`. Keys are compared exactly, which is what makes "A.KEY" unknown in the tests.
  return {[base](std::string_view key) -> std::optional<std::string> {
            if (key == "a.key") return base + "en/a-key";
            if (key == "b.key") return base + "en/b-key";
            return std::nullopt;
          },
          [](std::string_view key) -> std::optional<std::string> {
            if (key == "a.key") return std::string("Do the fix.");
            return std::nullopt;
          }};
}

// std::nullopt stands for an argument the caller left out. Tests that want a blank argument pass a
// string of spaces instead, since the tool has to treat the two alike.
SearchDocsParams params(std::optional<std::string> query, std::optional<std::string> key = std::nullopt,
                        std::optional<std::uint64_t> max = std::nullopt) {
  return {std::move(query), std::move(key), max};
}

// Compares whole strings and not parsed JSON, so the order of the fields and the compact one-line
// form are part of what is checked.
TEST(SearchDocsTool, IssueAnswers) {
  FakeDocsSite site;
  const ManualClock clock;
  const DocsSource source = test::site_source(site, clock);
  // Only the page of "a.key" exists on the site. "b.key" has a link but no page, so its fetch ends
  // in the 404 that the second case expects.
  site.set_page("/en/a-key.md", {200, "# A key\n\nWhat \"it\" means.\n", false});
  const std::string a = site.base() + "en/a-key", b = site.base() + "en/b-key";
  struct Case {
    std::string_view name;
    SearchDocsParams params;
    std::string answer;
  };
  // A key wins over a query given with it, and is trimmed before the lookup: "  a.key \t" is
  // answered as "a.key". A missing hint is written as null and not left out. The unknown key is
  // repeated in its message in the letter case it was given.
  const Case kCases[] = {
      {"reference_page_trimmed_key", params("ignored words", "  a.key \t", 1),
       R"({"docs_url":")" + a + R"(","fix_hint":"Do the fix.","instruction":"Explain the issue and how to fix it )"
       R"(from this page, and cite docs_url.","issue_key":"a.key","source":"live","text":"# A key\n\nWhat \"it\" )"
       R"(means.\n"})"},
      {"fetch_failed_without_hint", params(std::nullopt, "b.key"),
       R"({"docs_url":")" + b + R"(","fetch_failed":true,"fix_hint":null,"issue_key":"b.key","message":"The )"
       R"(reference page could not be fetched (HTTP 404 Not Found). Explain the issue from fix_hint and send the )"
       R"(user to docs_url for the details."})"},
      {"unknown_key_letter_case", params(std::nullopt, "A.KEY"),
       R"({"error":"unknown_issue_key","message":"pelto does not emit an issue with key 'A.KEY'. Copy the key )"
       R"(field from an issue exactly, including its category prefix (for example )"
       R"(metadata.missing_essential_meta_tag), or pass the question as query instead."})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(search_docs_tool(c.params, source, site_lookup(site)), c.answer);
  }
  // Issue answers never load the documentation file.
  EXPECT_EQ(site.full_text_requests(), 0u);
}

// Passes no lookup, so the link and the hint come from the built-in catalogue. Being offline fails
// the page fetch, yet the answer still carries both.
TEST(SearchDocsTool, OfflineIssueAnswerFromTheCatalogue) {
  const std::string answer = search_docs_tool(params(std::nullopt, "meta.missing_canonical"), docs_offline_source());
  const auto json = nlohmann::json::parse(answer);
  EXPECT_EQ(json["fetch_failed"], true);
  EXPECT_EQ(json["fix_hint"], "Add <link rel=\"canonical\"> pointing at the preferred URL for this page.");
  EXPECT_EQ(json["docs_url"].get<std::string>().rfind("https://", 0), 0u);
  EXPECT_NE(json["message"].get<std::string>().find("could not be fetched (offline)."), std::string::npos);
}

// The limit counts characters, not bytes: 12,000 euro signs take 36,000 bytes and still pass
// whole. One character more, 12,001, cuts the text back to 12,000 and adds the notice, which
// itself comes on top of the limit.
TEST(SearchDocsTool, TruncatesReferencePagesByCharacters) {
  const std::string url = "http://127.0.0.1/p";
  const std::string ascii(12'000, 'a');
  std::string wide;
  for (int i = 0; i < 12'000; ++i) wide += "\xE2\x82\xAC";  // "€", three bytes
  EXPECT_EQ(truncate_reference_page(ascii, 12'000, url), ascii);
  EXPECT_EQ(truncate_reference_page(wide, 12'000, url), wide);
  // The extra "b" is what gets cut; the text before it must stay complete.
  EXPECT_EQ(truncate_reference_page(ascii + "b", 12'000, url),
            ascii + "\n\n[truncated; the full page is at http://127.0.0.1/p]");
  EXPECT_EQ(truncate_reference_page(wide + "b", 12'000, url),
            wide + "\n\n[truncated; the full page is at http://127.0.0.1/p]");
}

// A blank issue key counts as none, so this is a search and not an unknown key, and the query is
// echoed without its outer spaces. Unlike the issue answers, search answers are indented by two
// spaces.
TEST(SearchDocsTool, SearchAnswerShapeFromALiveCopy) {
  FakeDocsSite site;
  const ManualClock clock;
  const DocsSource source = test::site_source(site, clock);
  const std::string answer = search_docs_tool(params("  crawl  ", "   "), source, site_lookup(site));
  // Taken from the program and not written out here, so a changed address does not break the
  // expected text.
  const std::string email(docs_support_email());
  EXPECT_EQ(answer, R"({
  "docs_version": "Latest version: live-1",
  "instruction": "Answer from these sections and cite the url of the one you used. If none of them answers the question, say that the pelto documentation does not cover it and suggest )" +
                        email + R"(; do not guess.",
  "query": "crawl",
  "result_count": 1,
  "results": [
    {
      "page": "Crawling",
      "section": "Crawling",
      "text": "The crawl command follows links.",
      "url": "http://127.0.0.1/docs/crawling"
    }
  ],
  "source": "live"
})");
  // No match is an ordinary answer and not an error: the results are an empty array, not null, and
  // the instruction changes to say so.
  const auto none = nlohmann::json::parse(search_docs_tool(params("how do i"), source));
  EXPECT_EQ(none["result_count"], 0);
  EXPECT_EQ(none["results"], nlohmann::json::array());
  EXPECT_EQ(none["instruction"].get<std::string>().rfind("The pelto documentation has nothing matching", 0), 0u);
  EXPECT_FALSE(none.contains("note"));
}

// With neither a query nor a key the tool lists the pages. A key of one space counts as none here
// too.
TEST(SearchDocsTool, PageListAndSnapshotNotes) {
  FakeDocsSite site;
  const ManualClock clock;
  const DocsSource source = test::site_source(site, clock);
  // This file has no version line, and the expected answer accordingly has no docs_version field.
  // A page without any text is still listed.
  site.set_full_text({200, "# pelto\n\n---\n# Only\n\nSource: http://127.0.0.1/only\n", false});
  EXPECT_EQ(search_docs_tool(params(std::nullopt, " "), source), R"({
  "instruction": "These are the documentation pages. Call search_docs again with query set to the user's question to get the matching sections, or with issue_key for one issue's reference page.",
  "pages": [
    {
      "title": "Only",
      "url": "http://127.0.0.1/only"
    }
  ],
  "source": "live"
})");
  // From the snapshot: "embedded" and the note, the snapshot's version first.
  const auto offline = nlohmann::json::parse(search_docs_tool(params(std::nullopt), docs_offline_source()));
  EXPECT_EQ(offline["source"], "embedded");
  EXPECT_EQ(offline["note"],
            "Answered from the documentation snapshot built into this version of pelto because the website could "
            "not be reached; newer documentation may exist at the url.");
  EXPECT_TRUE(offline.contains("docs_version"));
  // A loose lower bound, so that pages can be added to or dropped from the snapshot without
  // touching this test.
  EXPECT_GT(offline["pages"].size(), 10u);
}

// The number asked for is brought into the range 1 to 10, with 5 when it is left out: 0 gives 1
// and 25 gives 10. The exact counts need a query that matches at least ten sections of the
// snapshot.
TEST(SearchDocsTool, ResultCountFollowsMaxResults) {
  const DocsSource source = docs_offline_source();
  struct Case {
    std::optional<std::uint64_t> max;
    std::size_t expected;
  };
  constexpr Case kCases[] = {{std::nullopt, 5}, {0, 1}, {1, 1}, {7, 7}, {10, 10}, {25, 10}};
  for (const Case& c : kCases) {
    // 999 merely labels the case without a maximum in a failure message; it is not passed to the
    // tool.
    SCOPED_TRACE(c.max.value_or(999));
    const auto answer = nlohmann::json::parse(search_docs_tool(params("crawl pages", std::nullopt, c.max), source));
    EXPECT_EQ(answer["results"].size(), c.expected);
    // result_count is the number of results returned, not of matches found: with a maximum of 1 it
    // is 1, though the same query can fill ten.
    EXPECT_EQ(answer["result_count"], c.expected);
  }
}

}  // namespace
}  // namespace corvane::cli::docs
