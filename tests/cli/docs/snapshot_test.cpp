// The documentation snapshot built into the program: its format, and that every issue
// key with a help link leads the search to the key's reference.
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/docs/corpus.hpp"
#include "cli/docs/source.hpp"
#include "data/embedded.hpp"
#include "seo_analyzer/i18n.hpp"

namespace corvane::cli::docs {
namespace {

TEST(DocsSnapshot, IsAWellFormedDocumentationFile) {
  const std::string_view text = docs_snapshot();
  EXPECT_TRUE(text.starts_with("# pelto\r\n"));
  // Lines end in CRLF throughout.
  for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
    ASSERT_TRUE(at > 0 && text[at - 1] == '\r') << "bare line feed at byte " << at;
  }
  const DocsCorpus corpus = build_docs_corpus(text);
  EXPECT_EQ(corpus.docs_version, "Latest version: 26.11.18");
  EXPECT_GT(corpus.pages.size(), 250u);
  const std::string base(seo_analyzer::docs_site_base());
  for (const DocPage& page : corpus.pages) EXPECT_EQ(page.url.rfind(base, 0), 0u) << page.url;
  for (const DocSection& section : corpus.sections) {
    EXPECT_FALSE(section.title.ends_with(")") && section.title.find("(part ") != std::string::npos)
        << "over-long section: " << section.title;
  }
}

TEST(DocsSnapshot, EveryKeyWithAHelpLinkFindsItsReference) {
  const DocsCorpus corpus = build_docs_corpus(docs_snapshot());
  const auto links = nlohmann::json::parse(data::i18n_help_links_json);
  ASSERT_GT(links.size(), 300u);
  for (const auto& [key, path] : links.items()) {
    const std::string link = *seo_analyzer::docs_link_for_key(key);
    const std::vector<DocsHit> hits = search_docs_corpus(corpus, key, 5);
    bool found = false;
    for (const DocsHit& hit : hits) {
      const DocSection& s = corpus.sections[hit.index];
      found = found || (s.url == link && s.page.find(key) != std::string::npos);
    }
    EXPECT_TRUE(found) << key << " (" << link << ") not among the first five results";
  }
}

// Every issue key of the message catalogue (what the analyzers, site checks, AI-readiness
// and field-data steps raise) has a help link and, at that address, a page of its own in
// the snapshot: "Issue KEY", or a page filed under a longer key that names it. (Was: 39
// keys, meta.title_too_long among them, had neither, so `docs --issue` denied them.)
TEST(DocsSnapshot, EveryCatalogueIssueKeyHasItsReferencePage) {
  const DocsCorpus corpus = build_docs_corpus(docs_snapshot());
  const auto catalogue = nlohmann::json::parse(data::i18n_en_json)["messages"];
  std::size_t walked = 0;
  for (const auto& [key, text] : catalogue.items()) {
    const std::string category = key.substr(0, key.find('.'));
    if (category == "log" || category == "anthropic" || category == "openai" || category == "deepseek" ||
        category == "gemini") {
      continue;
    }
    SCOPED_TRACE(key);
    ++walked;
    const std::optional<std::string> link = seo_analyzer::docs_link_for_key(key);
    ASSERT_TRUE(link.has_value());
    // "Issue KEY", "Issue KEY, OTHER (also ALIAS)" or "Issue ALIAS (reported as KEY)".
    const auto names_key = [&](const std::string& title) {
      if (!title.starts_with("Issue ")) return false;
      std::string word;
      for (const char c : title + " ") {
        if (c == ' ' || c == ',' || c == '(' || c == ')') {
          if (word == key) return true;
          word.clear();
        } else {
          word += c;
        }
      }
      return false;
    };
    bool found = false;
    for (const DocPage& page : corpus.pages) found = found || (page.url == *link && names_key(page.title));
    EXPECT_TRUE(found) << "no reference page at " << *link;
  }
  EXPECT_EQ(walked, 279u);
}

TEST(DocsSnapshot, AnswersCommonQuestions) {
  const DocsCorpus corpus = build_docs_corpus(docs_snapshot());
  struct Case {
    std::string_view question, page;
  };
  constexpr Case kCases[] = {
      {"how do I crawl from a sitemap", "crawl command"},
      {"render javascript spa", "crawl command"},
      {"mcp bearer token", "mcp command"},
      {"hosted worker concurrency", "Hosted deployment"},
      {"exit codes", "Commands and exit codes"},
      {"which tables are in the crawl database", "Crawl database"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.question);
    const std::vector<DocsHit> hits = search_docs_corpus(corpus, c.question, 3);
    ASSERT_FALSE(hits.empty());
    bool found = false;
    for (const DocsHit& hit : hits) found = found || corpus.sections[hit.index].page == c.page;
    EXPECT_TRUE(found) << "first: " << corpus.sections[hits[0].index].title;
  }
}

}  // namespace
}  // namespace corvane::cli::docs
