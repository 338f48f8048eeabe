// The template store: built-in texts, replacement files, directory checks and the
// registration of engine templates.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "html_reports_helpers.hpp"
#include "seo_analyzer/output/templates_store.hpp"
#include "support/temp_dir.hpp"

namespace corvane::seo_analyzer::output {
namespace {

using test::TempDir;
using test::write_text_file;

constexpr std::string_view kAllNames[] = {"page.html", "page_file.html", "index_file.html", "sitemap_graph.html",
                                          "topic_cluster_graph.html"};

// The final bytes are checked first, then the whole text. Files are compared as bytes here, so an
// editor that saves a template with plain line feeds makes this fail.
TEST(BuiltinTemplates, EveryLineEndsWithCrLfAndEngineTemplatesParse) {
  for (const auto name : kAllNames) {
    SCOPED_TRACE(name);
    const auto text = builtin_html_template(*parse_html_template_name(name));
    ASSERT_FALSE(text.empty());
    ASSERT_TRUE(text.ends_with("\r\n"));
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') {
        // Testing i > 0 first keeps a line feed at byte 0 from reading in front of the text; it
        // counts as bare.
        ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare line feed at byte " << i;
      }
    }
  }
  // The two graph pages are left out because they are not engine templates; the next test shows
  // they carry a {json_data} placeholder and no engine syntax.
  const std::vector<std::string_view> engine = {"page.html", "page_file.html", "index_file.html"};
  auto set = load_template_set(std::nullopt, engine);
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(set) << set.error().display();
}

TEST(BuiltinTemplates, GraphPagesHoldThePlaceholderTitleAndNoEngineSyntax) {
  struct Case {
    std::string_view name, title;
  };
  for (const Case c : {Case{"sitemap_graph.html", "<title>Corvane Site Crawl Map</title>"},
                       Case{"topic_cluster_graph.html", "<title>Corvane Topic Cluster Map</title>"}}) {
    SCOPED_TRACE(c.name);
    const auto text = builtin_html_template(*parse_html_template_name(c.name));
    EXPECT_NE(text.find("const graphData = {json_data};"), std::string_view::npos);
    EXPECT_NE(text.find(c.title), std::string_view::npos);
    EXPECT_NE(text.find("<script src=\"https://cdn.jsdelivr.net/npm/d3@7.9.0/dist/d3.min.js\" integrity=\"sha384-"), std::string_view::npos);
    // These are the openings of an engine expression, statement and comment. The single brace of
    // {json_data} matches none of them, but a script literal written as "{{" would.
    for (const auto syntax : {"{{", "{%", "{#"}) EXPECT_EQ(text.find(syntax), std::string_view::npos) << syntax;
    // Page texts go in as text, never as markup.
    EXPECT_EQ(text.find("innerHTML"), std::string_view::npos);
    // Together with the check above, this rules out the DOM property and the d3 method that would
    // parse page titles or URLs as HTML.
    EXPECT_EQ(text.find(".html("), std::string_view::npos);
  }
}

// The directory holds one usable file, so the other names must come from the built-in texts even
// though a directory was given.
TEST(LoadHtmlTemplate, ReplacementFileOverridesOneTemplateOnly) {
  TempDir dir;
  write_text_file(dir.file("page.html"), "custom {{ url }}");
  std::filesystem::create_directory(dir.file("index_file.html"));  // a directory never counts

  auto page = load_html_template(dir.path(), "page.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->view(), "custom {{ url }}");
  EXPECT_FALSE(page->is_builtin());
  for (const auto name : {"page_file.html", "index_file.html", "sitemap_graph.html"}) {
    SCOPED_TRACE(name);
    auto other = load_html_template(dir.path(), name);
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->is_builtin());
    // Both sides are character pointers, so this compares addresses, not contents: the loaded
    // template has to view the built-in text itself rather than a copy of it.
    EXPECT_EQ(other->view().data(), builtin_html_template(*parse_html_template_name(name)).data());
  }
  auto builtin = load_html_template(std::nullopt, "page.html");
  ASSERT_TRUE(builtin);
  EXPECT_TRUE(builtin->is_builtin());
}

// The first two names exist as files in the directory and are refused all the same, which shows
// that the fixed list of names decides and that case counts. The empty name gives a message that
// starts with a space.
TEST(LoadHtmlTemplate, UnknownNamesFailBeforeAnyFileIsRead) {
  TempDir dir;
  write_text_file(dir.file("PAGE.HTML"), "x");
  write_text_file(dir.file("extra.html"), "x");
  for (const auto name : {"PAGE.HTML", "extra.html", "", "page.htm"}) {
    SCOPED_TRACE(name);
    auto r = load_html_template(dir.path(), name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), std::string(name) + " is not a recognized HTML template");
  }
}

TEST(LoadHtmlTemplate, FileThatIsNotUtf8FailsNamingThePath) {
  TempDir dir;
  // The byte E9 opens a three-byte UTF-8 sequence, and here the text ends right after it, so
  // decoding has to fail.
  write_text_file(dir.file("page_file.html"), "caf\xE9");
  auto r = load_html_template(dir.path(), "page_file.html");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("Could not read HTML template " + dir.file("page_file.html").string() + ": "))
      << r.error().display();
}

// The replacement file can be read but not parsed, so the failure comes from the engine step and
// not from loading the file.
TEST(LoadTemplateSet, ParseErrorNamesTheFileOrTheBuiltInTextWithCauses) {
  TempDir dir;
  write_text_file(dir.file("page.html"), "{% if title %}never closed");
  const std::vector<std::string_view> names = {"page.html", "page_file.html", "index_file.html"};
  auto r = load_template_set(dir.path(), names);
  ASSERT_FALSE(r);
  const std::string prefix = "Could not parse HTML template " + dir.file("page.html").string() + ": ";
  EXPECT_TRUE(r.error().display().starts_with(prefix)) << r.error().display();
  EXPECT_GT(r.error().display().size(), prefix.size());
  // The engine's own message and cause chain follow, joined by ": ".
  platform::TemplateSet probe;
  // Feeding the same name and text to a separate engine set yields the expected tail of the
  // message, so the test does not depend on the engine's wording.
  auto engine = probe.add("page.html", "{% if title %}never closed");
  ASSERT_FALSE(engine);
  EXPECT_EQ(r.error().display(), prefix + engine.error().display());

  // The broken page.html is still in the directory, but this list does not ask for it, so the
  // error concerns the unknown name.
  auto missing = load_template_set(dir.path(), std::vector<std::string_view>{"nope.html"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "nope.html is not a recognized HTML template");
}

TEST(TemplateDirectory, ValidationMessages) {
  TempDir root;
  const auto missing = root.file("missing");
  write_text_file(root.file("plain.txt"), "x");
  std::filesystem::create_directory(root.file("empty"));
  std::filesystem::create_directory(root.file("other"));
  write_text_file(root.file("other") / "notes.txt", "x");
  // Sub is created after notes.txt but expected before it in the message: 'S' is 0x53 and 'n' is
  // 0x6E, so the listing follows byte order and not the order of creation.
  std::filesystem::create_directory(root.file("other") / "Sub");
  std::filesystem::create_directory(root.file("other") / "page.html");  // a directory of a template's name
  std::filesystem::create_directory(root.file("good"));
  // One recognized file is enough to make a directory valid; the other four templates may be
  // absent.
  write_text_file(root.file("good") / "topic_cluster_graph.html", "{json_data}");

  // The order is part of the expected message. It is not byte order, since page_file.html stands
  // before page.html although '.' sorts below '_'.
  const std::string names =
      "index_file.html, page_file.html, page.html, sitemap_graph.html, topic_cluster_graph.html";
  struct Case {
    std::string name;
    std::filesystem::path dir;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {"missing", missing, "HTML template directory " + missing.string() + " does not exist"},
      {"file", root.file("plain.txt"), "HTML template path " + root.file("plain.txt").string() + " is not a directory"},
      {"empty", root.file("empty"),
       "HTML template directory " + root.file("empty").string() + " holds none of the recognized templates (" + names +
           "); it is empty"},
      {"unrelated_entries", root.file("other"),
       "HTML template directory " + root.file("other").string() + " holds none of the recognized templates (" + names +
           "); it contains: Sub, notes.txt, page.html"},
      {"one_template", root.file("good"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate_html_templates_dir(c.dir);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().display();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

TEST(TemplateDirectory, SettingIsTrimmedValidatedAndClearedByBlank) {
  TempDir dir;
  write_text_file(dir.file("page.html"), "mine");
  // The setting is shared by the whole process, so the test needs it unset at the start and leaves
  // it unset at the end for the tests that follow.
  ASSERT_FALSE(html_templates_dir());

  // Leading spaces and a trailing tab are both removed before the path is checked and stored; with
  // them kept, the directory would not be found.
  ASSERT_TRUE(set_html_templates_dir("  " + dir.path().string() + "\t"));
  EXPECT_EQ(html_templates_dir(), dir.path());
  auto configured = load_configured_template("page.html");
  ASSERT_TRUE(configured);
  EXPECT_EQ(configured->view(), "mine");

  // A bad directory is refused and the stored one stays.
  auto bad = set_html_templates_dir(dir.file("absent").string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(html_templates_dir(), dir.path());

  ASSERT_TRUE(set_html_templates_dir("   "));
  EXPECT_FALSE(html_templates_dir());
  // The directory is set again so that the nullopt call has something to clear; after the blank
  // string the slot is already empty.
  ASSERT_TRUE(set_html_templates_dir(dir.path().string()));
  ASSERT_TRUE(set_html_templates_dir(std::nullopt));
  EXPECT_FALSE(html_templates_dir());
}

}  // namespace
}  // namespace corvane::seo_analyzer::output
