// Whole-page golden records: messy fixture pages under tests/fixtures/pages/ analysed by
// the driver with the analyzers built into the program, written as the page's pretty
// PageOutput text. Run with CORVANE_UPDATE_GOLDEN=1 to rewrite the files in
// tests/fixtures/records/ after a deliberate change (or when an analyzer is registered),
// then review the diff.
#include <array>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "page_test_support.hpp"
#include "platform/css_selector.hpp"
#include "seo_analyzer/page/analyzer.hpp"

namespace corvane::seo_analyzer::page {
namespace {

using testing::read_fixture;

void expect_golden(const std::string& text, const std::string& file) {
  const std::string path = "records/" + file;
  if (std::getenv("CORVANE_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(std::string(CORVANE_FIXTURES_DIR) + "/" + path, std::ios::binary) << text << "\n";
  }
  EXPECT_EQ(text + "\n", read_fixture(path)) << "golden file " << path;
}

// Until the link analyzer is registered, the golden pages get their link section from
// this minimal step, which records each anchor the way that analyzer describes a link
// (target resolved against the page URL, raw anchor text, same scheme and host without
// "www." for internal, a document extension on the last path segment for a file) and
// raises no issue. Once builtin_page_steps() has a link step, that one is used instead.
analyzers::SectionRun<std::vector<LinkInfo>> stand_in_links(const platform::HtmlDocument& document,
                                                            const platform::Url& page_url) {
  static const std::array<std::string_view, 10> kDocumentExtensions = {".pdf", ".doc", ".docx", ".xls", ".xlsx",
                                                                       ".zip", ".rar", ".tar",  ".gz",  ".7z"};
  auto strip_www = [](std::string_view h) { return h.substr(0, 4) == "www." ? h.substr(4) : h; };
  analyzers::SectionRun<std::vector<LinkInfo>> run;
  run.section.emplace();
  static const platform::Selector anchors = *platform::Selector::compile("a[href]");
  for (const auto& a : document.select(anchors)) {
    const std::string_view raw = *a.attr("href");
    const std::string_view trimmed = trim_white_space(raw);
    if (trimmed.empty() || raw.substr(0, 1) == "#" || trimmed.substr(0, 11) == "javascript:") continue;
    LinkInfo link{std::string(raw), a.text(), false, false};
    if (auto joined = page_url.join(raw)) link.url = joined->href();
    if (auto url = platform::Url::parse(link.url)) {
      link.is_internal = strip_www(url->host().value_or("")) == strip_www(page_url.host().value_or("")) &&
                         url->scheme() == page_url.scheme();
      const auto segments = url->path_segments();
      if (!segments.empty()) {
        const std::string_view last = segments.back();
        if (auto dot = last.rfind('.'); dot != std::string_view::npos) {
          std::string ext(last.substr(dot));
          for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
          for (auto known : kDocumentExtensions) link.is_file = link.is_file || ext == known;
        }
      }
    }
    run.section->push_back(std::move(link));
  }
  return run;
}

TEST(PageGolden, FixturePagesToPageOutput) {
  struct Case {
    const char* name;
    const char* file;
    const char* url;
    HeaderMap headers;
  };
  const Case cases[] = {
      {"missing_head", "missing_head.html", "https://example.com/sale/spring", {{"content-type", "text/html"}}},
      {"duplicate_metas", "duplicate_metas.html", "https://example.com/shop",
       {{"content-type", "text/html; charset=utf-8"}}},
      {"relative_base", "relative_base.html", "https://example.com/a/b", {{"content-type", "text/html"}}},
      {"plain_text", "plain_text.txt", "https://example.com/notes.txt", {{"content-type", "text/plain"}}},
      {"sitemap", "sitemap.xml", "https://example.com/sitemap", {{"content-type", "application/xml"}}},
      {"deep_nesting", "deep_nesting.html", "https://example.com/deep", {{"content-type", "text/html"}}},
  };
  analyzers::PageSteps steps = analyzers::builtin_page_steps();
  if (!steps.links) steps.links = stand_in_links;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageAnalysis page = testing::make_page(c.url, "https://example.com", testing::offline_settings_with_profile());
    const std::string body = read_fixture(std::string("pages/") + c.file);
    ASSERT_FALSE(body.empty());
    ASSERT_TRUE(analyze_page(page, body, c.headers, steps, analyzers::builtin_analyzer_factories()).has_value());
    expect_golden(analyze_and_wrap_page(page), std::string("analyzed_") + c.name + ".pretty.json");
  }
}

}  // namespace
}  // namespace corvane::seo_analyzer::page
