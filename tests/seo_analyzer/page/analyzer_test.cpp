// The page analysis driver, the page record and its output, the web-vitals summary and
// the blocking job.
#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "page_test_support.hpp"
#include "platform/runtime/runtime.hpp"
#include "seo_analyzer/log.hpp"
#include "seo_analyzer/page/analyzer.hpp"

namespace corvane::seo_analyzer::page {
namespace {

using analyzers::AnalyzerError;
using analyzers::AnalyzerResult;
using analyzers::PageSteps;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::make_page;
using testing::offline_settings_with_profile;
using testing::settings_with_profile;

// Drives analyze_page with scripted steps and analyzers and checks what lands in the page record.
// A test builds a page, fills a PageSteps with lambdas and a factory table with fixed results,
// runs the driver and reads the page's warnings, sections and log lines. Further tests cover the
// web-vitals summary, the link lists and JSON made from a record, and the job that owns a page and
// runs the analysis on another thread. Because issues are merged by message, the scripted messages
// are chosen to show which step an issue came from.
WarningOutput issue(std::string message, std::optional<std::string> key = std::nullopt,
                    Severity severity = Severity::low) {
  return WarningOutput{std::move(message), std::move(key), std::nullopt, severity};
}

// Reduces the issues to their messages so that order and repeats can be compared. Keys and
// severities are lost here and need checks of their own.
std::vector<std::string> messages(const std::vector<WarningOutput>& list) {
  std::vector<std::string> out;
  for (const auto& w : list) out.push_back(w.message);
  return out;
}

// Gives the same result for whatever page it is asked about, be it a list of issues or an error.
class ScriptedAnalyzer : public analyzers::Analyzer {
 public:
  explicit ScriptedAnalyzer(AnalyzerResult result) : result_(std::move(result)) {}
  AnalyzerResult analyze(const platform::HtmlDocument&, const platform::Url&) override { return result_; }

 private:
  AnalyzerResult result_;
};

// The result is captured by value and copied into a new analyzer at each call, so the factory can
// be called again and can outlive the test's own list.
analyzers::AnalyzerFactory returning(AnalyzerResult result) {
  return [result](const analyzers::AnalyzerBuildContext&) { return std::make_unique<ScriptedAnalyzer>(result); };
}

// Empty tables that run() uses as defaults, so a test names just the steps it cares about.
const analyzers::AnalyzerFactories kNoAnalyzers{};
const PageSteps kNoSteps{};

// The body is a local copy that dies when this returns, so what the page still holds afterwards is
// its own. Tests about the buffer itself must call analyze_page directly.
tl::expected<void, PageAnalysisError> run(PageAnalysis& page, std::string body, const HeaderMap& headers = {},
                                          const PageSteps& steps = kNoSteps,
                                          const analyzers::AnalyzerFactories& factories = kNoAnalyzers) {
  return analyze_page(page, body, headers, steps, factories);
}

TEST(PageDriver, XmlDecision) {
  struct Case {
    const char* name;
    std::string url, body;
    HeaderMap headers;
    bool xml;
  };
  // Each row mostly tests one signal: the content-type header, the end of the URL or the start of
  // the body. The header key must be lower case. application/rss+xml alone does not count, but a
  // body that starts with <rss after white space does. The bytes C2 A0 are a no-break space in
  // UTF-8, so trimming must know Unicode white space. The URL suffix matches in any case, yet a
  // slash after it breaks the match.
  const Case cases[] = {
      {"text_xml_with_charset", "https://e.com/a", "<p>x</p>", {{"content-type", "text/xml; charset=utf-8"}}, true},
      {"header_key_case_matters", "https://e.com/a", "<p>x</p>", {{"Content-Type", "application/xml"}}, false},
      {"rss_type_not_caught_by_header", "https://e.com/a", "<p>x</p>", {{"content-type", "application/rss+xml"}},
       false},
      {"rss_body_after_space", "https://e.com/a", " \n<rss version='2.0'>", {{"content-type", "application/rss+xml"}},
       true},
      {"url_suffix_any_case", "https://e.com/SITEMAP.XML", "<p>x</p>", {}, true},
      {"url_suffix_then_slash", "https://e.com/a.xml/", "<p>x</p>", {}, false},
      {"xml_declaration_after_unicode_space", "https://e.com/a", "\xC2\xA0<?xml version='1.0'?><html></html>", {},
       true},
      {"sitemapindex_prefix", "https://e.com/a", "\n<sitemapindex>", {}, true},
      {"feed_prefix", "https://e.com/a", "<feed xmlns='x'>", {}, true},
      {"stylesheet_pi", "https://e.com/a", "<?xml-stylesheet href='a'?>", {}, true},
      {"html_element", "https://e.com/a", "<html><body>x</body></html>", {}, false},
      {"doctype", "https://e.com/a", "<!DOCTYPE html><html></html>", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new page for each row, since the decision is stored on the page.
    PageAnalysis page = make_page(c.url);
    ASSERT_TRUE(run(page, c.body, c.headers).has_value());
    EXPECT_EQ(page.is_xml, c.xml);
  }
}

TEST(PageDriver, HashLogLinesAndContentCopy) {
  // Must exist before the first run, and at info, the level at which the two lines below are still
  // captured.
  LogCapture capture(LogLevel::info);
  PageAnalysis html = make_page("https://example.com/");
  ASSERT_TRUE(run(html, "abc").has_value());
  // A fixed value for the three bytes of the body, so a change in what is hashed, such as hashing
  // parsed text, shows up here.
  EXPECT_EQ(html.content_block.content_hash, "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(html.content, "abc");
  PageAnalysis xml = make_page("https://example.com/feed.xml");
  ASSERT_TRUE(run(xml, "<rss/>").has_value());
  std::vector<std::string> lines;
  // Entries of other log targets are left out, so that the exact comparison below depends on the
  // driver's lines alone.
  for (const auto& e : capture.entries_for(kAnalyzerLogTarget)) lines.push_back(e.message);
  EXPECT_THAT(lines, ElementsAre("Detected HTML content for URL: https://example.com/. Keyword analysis enabled.",
                                 "Detected XML content for URL: https://example.com/feed.xml. Keyword analysis will "
                                 "still be performed."));
}

// Every step reports, some twice or with a message another step already gave; the
// warnings keep the first of each message, in step order.
TEST(PageDriver, MergesIssuesByMessageInStepOrderAndDropsFailingAnalyzers) {
  PageSteps steps;
  // Gives its one message twice, which shows how the driver treats repeats within this step.
  steps.render_gap = [](const platform::HtmlDocument&, const platform::HtmlDocument&) {
    return std::vector<WarningOutput>{issue("gap"), issue("gap")};
  };
  steps.css = [](const analyzers::CssAnalyzerSettings& limits, const platform::HtmlDocument&, const platform::Url&)
      -> tl::expected<analyzers::SectionRun<CssAnalysis>, AnalyzerError> {
    // The limits are handed over by the driver, so these checks show that the page's settings
    // reach the step.
    EXPECT_EQ(limits.max_inline_stylesheet_bytes, 500000u);
    EXPECT_EQ(limits.max_style_attributes, 10u);
    EXPECT_EQ(limits.max_color_variations, 20u);
    return analyzers::SectionRun<CssAnalysis>{{issue("gap"), issue("css-a", "css.x"), issue("css-b")}, CssAnalysis{}};
  };
  steps.structured_data = [](const platform::HtmlDocument&, const platform::Url&)
      -> tl::expected<analyzers::SectionRun<StructuredDataAnalysis>, AnalyzerError> {
    // The same message as a css issue but with another key and severity. The merge looks at the
    // message alone, so this one is dropped and the critical severity goes with it.
    return analyzers::SectionRun<StructuredDataAnalysis>{{issue("css-a", "other.key", Severity::critical), issue("sd")},
                                                         std::nullopt};
  };
  // An error here costs the page its JavaScript section and nothing else: the text broken appears
  // in no warning, and the steps after it still run.
  steps.javascript = [](analyzers::JavaScriptAnalyzer&, const platform::HtmlDocument&,
                        const platform::Url&) -> AnalyzerResult { return tl::unexpected(AnalyzerError{"broken"}); };
  steps.accessibility = [](std::vector<AccessibilityViolation>& v, const platform::HtmlDocument&,
                           const platform::Url&) -> AnalyzerResult {
    // The violations go out through the reference and the issues through the return value. The
    // score depends on the former: seven violations but one issue.
    v.resize(7);
    return std::vector<WarningOutput>{issue("a11y")};
  };
  steps.links = [](const platform::HtmlDocument&, const platform::Url&)
      -> tl::expected<analyzers::SectionRun<std::vector<LinkInfo>>, AnalyzerError> {
    return analyzers::SectionRun<std::vector<LinkInfo>>{{issue("link")}, std::vector<LinkInfo>{{"u", "t", true, false}}};
  };
  // Unlike a failing analyzer, a failing probe does leave a warning, the last in the list, and an
  // error in the log.
  steps.tls_probe = [](std::string_view, const AnalysisSettings&) -> tl::expected<std::optional<analyzers::CertificateInfo>, std::string> {
    return tl::unexpected(std::string("handshake failed"));
  };
  // These analyzers run after the steps above. Of the first one's three issues just one r1 is
  // kept, since link was already given by the links step, and the metadata analyzer fails and adds
  // nothing.
  analyzers::AnalyzerFactories factories;
  factories.set(analyzers::AnalyzerId::url, returning(std::vector<WarningOutput>{issue("r1"), issue("r1"), issue("link")}));
  factories.set(analyzers::AnalyzerId::metadata, returning(tl::unexpected(AnalyzerError{"no"})));
  factories.set(analyzers::AnalyzerId::security, returning(std::vector<WarningOutput>{issue("r2")}));

  PageAnalysis page = make_page("https://example.com/p");
  // Without the raw HTML there is nothing to compare the body with, and render_gap would add no
  // issue.
  set_raw_html(page, "<p>raw</p>");
  // At error level the line about the detected content type is not captured, which leaves the
  // probe's failure as the single entry.
  LogCapture capture(LogLevel::error);
  ASSERT_TRUE(run(page, "<title>T</title>", {}, steps, factories).has_value());

  // Both leading gap entries come from render_gap, whose list is taken as it is. The merge starts
  // with the css step, whose own gap is dropped because the message is already there.
  EXPECT_THAT(messages(page.warnings), ElementsAre("gap", "gap", "css-a", "css-b", "sd", "a11y", "link", "r1", "r2",
                                                   "Failed to check SSL certificate: handshake failed"));
  EXPECT_EQ(page.warnings[2].key, "css.x") << "the first issue of a message wins";
  EXPECT_EQ(page.warnings.back().key, std::nullopt);
  EXPECT_EQ(page.warnings.back().severity, Severity::medium);
  EXPECT_TRUE(page.css_analysis.has_value());
  // The step above gave no section of its own, only issues, and the page is still expected to have
  // one.
  EXPECT_TRUE(page.structured_data_analysis.has_value());
  EXPECT_FALSE(page.javascript_analysis.has_value()) << "a failing analyzer leaves its section absent";
  ASSERT_TRUE(page.accessibility_analysis.has_value());
  // 100 - 7 * 5 = 65.
  EXPECT_EQ(page.accessibility_analysis->score, 65.0);
  ASSERT_TRUE(page.link_analysis.has_value());
  EXPECT_EQ(page.link_analysis->size(), 1u);
  // The raw HTML serves the render gap comparison and is released by the end of the analysis.
  EXPECT_FALSE(page.raw_html.has_value());
  EXPECT_FALSE(page.ssl_expiration_date.has_value());
  EXPECT_FALSE(page.ssl_issuer_name.has_value());
  // One entry only: the failures of the JavaScript and metadata analyzers are not logged as errors
  // under this target.
  ASSERT_EQ(capture.entries_for(kAnalyzerLogTarget).size(), 1u);
  EXPECT_EQ(capture.entries_for(kAnalyzerLogTarget)[0].message,
            "Error extracting SSL info for https://example.com/p: handshake failed");
}

// Many issues over several steps, most messages repeated: the page keeps the first issue of
// each message in step order, as a plain scan over the messages seen so far gives it.
TEST(PageDriver, MergesManyIssuesAsAPlainScanDoes) {
  std::vector<WarningOutput> first, second;
  // The keys differ for every issue, so comparing whole issues shows which of several with the
  // same message was kept. Here 300 issues share the messages m0 to m119.
  for (int i = 0; i < 300; ++i) first.push_back(issue("m" + std::to_string(i % 120), "a." + std::to_string(i)));
  // These 400 issues share m0 to m249, so only m120 to m249 are new, each with its first key: m120
  // comes with b.120 and not b.370.
  for (int i = 0; i < 400; ++i) second.push_back(issue("m" + std::to_string(i % 250), "b." + std::to_string(i)));
  analyzers::AnalyzerFactories factories;
  factories.set(analyzers::AnalyzerId::url, returning(first));
  factories.set(analyzers::AnalyzerId::security, returning(second));
  // m7 comes here first and so keeps the key link.x against both longer lists.
  const std::vector<WarningOutput> link_issues{issue("m7", "link.x"), issue("links only")};
  PageSteps steps;
  steps.links = [link_issues](const platform::HtmlDocument&, const platform::Url&)
      -> tl::expected<analyzers::SectionRun<std::vector<LinkInfo>>, AnalyzerError> {
    return analyzers::SectionRun<std::vector<LinkInfo>>{link_issues, std::nullopt};
  };

  std::vector<WarningOutput> expected;
  // The order the driver must follow: the links step, then the url analyzer, then the security
  // analyzer.
  const std::vector<WarningOutput>* const steps_in_order[] = {&link_issues, &first, &second};
  for (const std::vector<WarningOutput>* list : steps_in_order) {
    for (const WarningOutput& w : *list) {
      const bool seen = std::any_of(expected.begin(), expected.end(),
                                    [&](const WarningOutput& kept) { return kept.message == w.message; });
      // Leaves 251 issues: two from the links step, 119 from the first list, which loses m7, and
      // 130 from the second.
      if (!seen) expected.push_back(w);
    }
  }
  PageAnalysis page = make_page("https://example.com/p");
  ASSERT_TRUE(run(page, "<title>T</title>", {}, steps, factories).has_value());
  EXPECT_EQ(page.warnings, expected);
}

TEST(PageDriver, AccessibilityScoreAndCertificate) {
  struct Case {
    const char* name;
    std::size_t violations;
    double score;
  };
  // Each violation costs 5 points and the score stops at 0, so 20 violations and 40 score the
  // same.
  const Case cases[] = {{"none", 0, 100.0}, {"one", 1, 95.0}, {"seven", 7, 65.0}, {"twenty", 20, 0.0}, {"many", 40, 0.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageSteps steps;
    // The count is copied into the lambda. Only the number of violations matters here, so they
    // stay empty records.
    steps.accessibility = [n = c.violations](std::vector<AccessibilityViolation>& v, const platform::HtmlDocument&,
                                             const platform::Url&) -> AnalyzerResult {
      v.resize(n);
      return std::vector<WarningOutput>{};
    };
    steps.tls_probe = [](std::string_view url,
                         const AnalysisSettings&) -> tl::expected<std::optional<analyzers::CertificateInfo>, std::string> {
      // An empty optional means that the probe worked and found no certificate. That is no
      // failure: the dates stay unset and no warning is added, as the second page shows.
      if (url.find("nocert") != std::string_view::npos) return std::optional<analyzers::CertificateInfo>{};
      return analyzers::CertificateInfo{"2030-01-31", "Test CA"};
    };
    PageAnalysis page = make_page("https://example.com/");
    ASSERT_TRUE(run(page, "<p>x</p>", {}, steps).has_value());
    EXPECT_EQ(page.accessibility_analysis->score, c.score);
    EXPECT_EQ(page.ssl_expiration_date, "2030-01-31");
    EXPECT_EQ(page.ssl_issuer_name, "Test CA");
    PageAnalysis nocert = make_page("https://example.com/nocert");
    ASSERT_TRUE(run(nocert, "<p>x</p>", {}, steps).has_value());
    EXPECT_FALSE(nocert.ssl_expiration_date.has_value());
    EXPECT_THAT(nocert.warnings, IsEmpty());
  }
}

TEST(PageDriver, XmlPagesSkipHtmlOnlySteps) {
  // One counter shared by the four steps that must not run for XML. A single call of one of them
  // makes it non-zero.
  int calls = 0;
  PageSteps steps;
  steps.css = [&](auto&, auto&, auto&) -> tl::expected<analyzers::SectionRun<CssAnalysis>, AnalyzerError> {
    ++calls;
    return analyzers::SectionRun<CssAnalysis>{{}, CssAnalysis{}};
  };
  // The comma operator counts the call first and then yields an empty issue list as the result.
  steps.javascript = [&](auto&, auto&, auto&) -> AnalyzerResult { return ++calls, std::vector<WarningOutput>{}; };
  steps.accessibility = [&](auto&, auto&, auto&) -> AnalyzerResult { return ++calls, std::vector<WarningOutput>{}; };
  steps.tls_probe = [&](std::string_view, const AnalysisSettings&) -> tl::expected<std::optional<analyzers::CertificateInfo>, std::string> {
    ++calls;
    return std::optional<analyzers::CertificateInfo>{};
  };
  // This step and links do not count their calls, because they are expected to run for XML pages
  // as well.
  steps.structured_data = [](auto&, auto&) -> tl::expected<analyzers::SectionRun<StructuredDataAnalysis>, AnalyzerError> {
    return analyzers::SectionRun<StructuredDataAnalysis>{{issue("sd")}, StructuredDataAnalysis{}};
  };
  steps.links = [](auto&, auto&) -> tl::expected<analyzers::SectionRun<std::vector<LinkInfo>>, AnalyzerError> {
    return analyzers::SectionRun<std::vector<LinkInfo>>{{}, std::vector<LinkInfo>{}};
  };
  analyzers::AnalyzerFactories factories;
  // Gives each registered analyzer one issue that bears its own name, so the warnings list exactly
  // those that ran.
  for (const auto& row : analyzers::registry_rows())
    factories.set(row.id, returning(std::vector<WarningOutput>{issue(std::string(row.name))}));

  PageAnalysis page = make_page("https://example.com/sitemap.xml");
  ASSERT_TRUE(run(page, "<?xml version='1.0'?><urlset><url><loc>https://example.com/a</loc></url></urlset>", {}, steps,
                  factories)
                  .has_value());
  EXPECT_TRUE(page.is_xml);
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(page.css_analysis || page.javascript_analysis || page.accessibility_analysis || page.ssl_issuer_name);
  EXPECT_TRUE(page.structured_data_analysis.has_value());
  EXPECT_TRUE(page.link_analysis.has_value());
  // After the structured data step only two of the registered analyzers take part for XML. A new
  // analyzer that should run for XML pages must be added here in its place in the order.
  EXPECT_THAT(messages(page.warnings), ElementsAre("sd", "external_links", "url"));
  EXPECT_EQ(page.web_vitals_score, 100.0) << "web vitals run for XML pages too";
}

TEST(PageDriver, RenderGapOnlyWithKind20AndRawHtml) {
  PageSteps steps;
  // Puts the text of both documents into the message, so that swapped arguments would be seen: the
  // raw HTML comes first, the analysed body second.
  steps.render_gap = [](const platform::HtmlDocument& unrendered, const platform::HtmlDocument& rendered) {
    return std::vector<WarningOutput>{issue("gap " + unrendered.root().text() + "/" + rendered.root().text())};
  };
  auto no_ai = settings_with_profile(0);
  // The step is still set below, so its silence comes from the disabled kind and not from a
  // missing function.
  no_ai->analyzer_selection.disabled = {20};
  PageAnalysis off = make_page("https://example.com/", "https://example.com", no_ai);
  set_raw_html(off, "raw");
  ASSERT_TRUE(run(off, "rendered", {}, steps).has_value());
  EXPECT_THAT(off.warnings, IsEmpty());
  // Released even when the comparison was switched off, so a page does not carry a second copy of
  // its HTML any further.
  EXPECT_FALSE(off.raw_html.has_value());

  PageAnalysis on = make_page("https://example.com/");
  set_raw_html(on, "raw");
  ASSERT_TRUE(run(on, "rendered", {}, steps).has_value());
  EXPECT_THAT(messages(on.warnings), ElementsAre("gap raw/rendered"));
}

TEST(PageDriver, LanguageModelProvidersInOrderWithTheirErrors) {
  // Stands in for a provider: it either fails while running or answers with the URL it was given,
  // which shows that the page's URL is passed on.
  class Answer : public analyzers::LlmPageAnalyzer {
   public:
    explicit Answer(bool ok) : ok_(ok) {}
    tl::expected<LlmAnalysis, std::string> run(const platform::HtmlDocument&, std::string_view url) override {
      if (!ok_) return tl::unexpected(std::string("timed out"));
      return LlmAnalysis{{"Fix " + std::string(url)}, "raw"};
    }

   private:
    bool ok_;
  };
  PageSteps steps;
  using Made = tl::expected<std::unique_ptr<analyzers::LlmPageAnalyzer>, std::string>;
  // A provider can fail at two points. This one fails while its analyzer is made; the next is made
  // without trouble and fails when run. Both give a warning of the same form but different log
  // lines.
  steps.anthropic = [](const ProviderSettings&, const LlmServiceSettings&) -> Made {
    return tl::unexpected(std::string("no API key"));
  };
  steps.deepseek = [](const ProviderSettings&, const LlmServiceSettings&) -> Made {
    return std::make_unique<Answer>(false);
  };
  steps.openai = [](const ProviderSettings& s, const LlmServiceSettings&) -> Made {
    // Checks that a factory gets the settings of its own provider and not those of a neighbour.
    EXPECT_EQ(s.provider, LlmProvider::openai);
    return std::make_unique<Answer>(true);
  };
  auto settings = settings_with_profile(0);
  settings->use_anthropic_analyzer = settings->use_deepseek_analyzer = settings->use_openai_analyzer = true;
  // Left out on purpose of the steps above as well, so gemini must stay without a section and
  // without a warning.
  settings->use_gemini_analyzer = false;
  PageAnalysis page = make_page("https://example.com/", "https://example.com", settings);
  LogCapture capture(LogLevel::info);
  ASSERT_TRUE(run(page, "<p>x</p>", {}, steps).has_value());
  // Neither failure ends the analysis or stops the next provider: the warnings stand in provider
  // order, and the last provider still fills its section.
  EXPECT_THAT(messages(page.warnings),
              ElementsAre("Anthropic analyzer error: no API key", "DeepSeek analyzer error: timed out"));
  EXPECT_FALSE(page.anthropic_analysis || page.deepseek_analysis || page.gemini_analysis);
  ASSERT_TRUE(page.openai_analysis.has_value());
  EXPECT_THAT(page.openai_analysis->recommendations, ElementsAre("Fix https://example.com/"));
  std::vector<std::string> lines;
  for (const auto& e : capture.entries_for(kAnalyzerLogTarget)) lines.push_back(e.message);
  // A superset, because the capture is at info and also holds the line about the detected content
  // type.
  EXPECT_THAT(lines, ::testing::IsSupersetOf({"Error creating Anthropic analyzer: no API key",
                                              "Error running DeepSeek analyzer: timed out"}));
}

// Where the page holds the body (as the blocking job gives it), the parse borrows that
// buffer: the page holds the same bytes at the same place after the analysis, whether it
// succeeds or a step after the parse fails; a body the page does not hold is copied in.
TEST(PageDriver, TheBodyThePageHoldsIsGivenBack) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> content_selectors;
    bool ok;
  };
  // The selector div > ends in a combinator with nothing after it and cannot be parsed. The
  // analysis then fails at the keyword text, after the document was parsed, which is the moment
  // when a borrowed buffer could be lost.
  const Case kCases[] = {
      {"analysed", std::nullopt, true},
      {"keyword text fails", std::vector<std::string>{"div >"}, false},
  };
  const std::string body = "<!DOCTYPE html><html><head><title>T</title></head><body><p>Some words here.</p></body></html>";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto settings = offline_settings_with_profile(0);
    if (c.content_selectors) settings->content_selectors = c.content_selectors;
    PageAnalysis held = make_page("https://example.com/", "https://example.com", settings);
    held.content = body;
    // Taken before the call and compared after it. Equal bytes alone would not tell a returned
    // buffer from a fresh copy.
    const char* const buffer = held.content->data();
    // Called directly and with a view of the page's own content, since run() would pass a copy of
    // the body and the borrowing would not be tested.
    EXPECT_EQ(analyze_page(held, *held.content, {}, kNoSteps, kNoAnalyzers).has_value(), c.ok);
    ASSERT_TRUE(held.content.has_value());
    EXPECT_EQ(*held.content, body);
    EXPECT_EQ(held.content->data(), buffer);
    if (c.ok) {
      EXPECT_EQ(held.metadata.title, "T");
    }

    // The other way in: the body belongs to the test, so the page starts without content and must
    // end with a copy, also when the analysis fails.
    PageAnalysis copied = make_page("https://example.com/", "https://example.com", settings);
    EXPECT_EQ(analyze_page(copied, body, {}, kNoSteps, kNoAnalyzers).has_value(), c.ok);
    EXPECT_EQ(copied.content, body);
  }
}

TEST(PageDriver, FailingStepsEndTheAnalysis) {
  // The record can be built with such a URL; it is the driver that parses the URL and refuses it.
  PageAnalysis bad_url = make_page("not a url");
  auto r = run(bad_url, "<title>T</title>");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, PageAnalysisError::Kind::page_url);
  EXPECT_FALSE(bad_url.metadata.title.has_value()) << "nothing after the URL step runs";

  auto settings = settings_with_profile(0);
  settings->content_selectors = std::vector<std::string>{"div >"};
  PageAnalysis bad_selector = make_page("https://example.com/", "https://example.com", settings);
  r = run(bad_selector, "<p>x</p>");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, PageAnalysisError::Kind::keyword_text);
  // Only the start is fixed, as the rest is the selector parser's own text.
  EXPECT_THAT(r.error().display(), ::testing::StartsWith("Failed to extract text for keyword analysis: "));

  PageSteps steps;
  // An error from this step ends the whole analysis, whereas the failing JavaScript analyzer
  // further up merely lost its section. The error text is passed on without a prefix.
  steps.web_vitals = [](analyzers::WebVitalsAnalyzer&, const platform::HtmlDocument&, const platform::Url&)
      -> AnalyzerResult { return tl::unexpected(AnalyzerError{"vitals broke"}); };
  PageAnalysis vitals = make_page("https://example.com/");
  r = run(vitals, "<p>x</p>", {}, steps);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "vitals broke");
}

TEST(WebVitalsSummary, ScoreAndRecommendationTexts) {
  using analyzers::WebVitalsAnalyzer;
  // The measured value is always 0.0, so what these tests see comes from the rating and the
  // issues.
  auto metric = [](std::string name, MetricRating rating, std::vector<WarningOutput> issues = {}) {
    return WebVitalsMetric{std::move(name), 0.0, rating, std::move(issues)};
  };
  {
    const WebVitalsSummary s = web_vitals_recommendations(WebVitalsAnalyzer{});
    EXPECT_EQ(s.score, 100.0);
    EXPECT_THAT(s.recommendations, IsEmpty());
    EXPECT_THAT(s.metrics, IsEmpty());
  }
  {
    WebVitalsAnalyzer a;
    a.metrics = {metric("LCP", MetricRating::poor, {issue("A"), issue("B")}), metric("CLS", MetricRating::needs_improvement),
                 metric("FCP", MetricRating::good)};
    // The second script has no issues and must give no recommendation. The third has two, which
    // are joined into one line.
    a.resources = {{"script", {issue("big")}, 10}, {"script", {}, 10}, {"script", {issue("sync"), issue("late")}, 10}};
    a.layout_shift_findings = {{"img.hero", "", "", {}, 0.1}};
    const WebVitalsSummary s = web_vitals_recommendations(a);
    EXPECT_EQ(s.score, 70.0);
    // Metrics come out sorted by name, so CLS stands before LCP although LCP was added first, and
    // the good FCP gives no line. Resources keep their own order. An entry without issues still
    // gets its line, which then ends in a colon and a space.
    EXPECT_THAT(s.recommendations,
                ElementsAre("Improve CLS metric: ", "Improve LCP metric: A, B", "Optimize script resource: big",
                            "Optimize script resource: sync, late", "Fix layout shift for img.hero: "));
  }
  {
    WebVitalsAnalyzer a;
    // Six different names, because metrics of the same name would collapse into one. The score
    // ends at 0 and does not go negative.
    for (const char* n : {"a", "b", "c", "d", "e", "f"}) a.metrics.push_back(metric(n, MetricRating::poor));
    EXPECT_EQ(web_vitals_recommendations(a).score, 0.0);
  }
  {
    WebVitalsAnalyzer a;
    // Metrics are keyed by name and the later one replaces the earlier. The score is taken from
    // what is left, so the poor rating costs nothing and the result is 100.
    a.metrics = {metric("LCP", MetricRating::poor), metric("LCP", MetricRating::good)};
    const WebVitalsSummary s = web_vitals_recommendations(a);
    EXPECT_EQ(s.score, 100.0);
    EXPECT_THAT(s.recommendations, IsEmpty());
    EXPECT_EQ(s.metrics.at("LCP").rating, MetricRating::good);
  }
}

TEST(JavaScriptSection, FreshRecordAndCopy) {
  analyzers::JavaScriptAnalyzer js = analyzers::new_javascript_analyzer();
  EXPECT_EQ(js.max_inline_script_size, 5000u);
  EXPECT_TRUE(js.check_deprecated_apis && js.check_third_party_loading);
  EXPECT_FALSE(js.page_url.has_value());
  // A record that no run has filled gives an empty section and no error.
  const JavaScriptAnalysis empty = analyzers::finish_javascript_analysis(js);
  EXPECT_THAT(empty.scripts, IsEmpty());
  EXPECT_THAT(empty.third_party_domains, IsEmpty());

  PageSteps steps;
  // The step writes into the analyzer record it is given, and the driver turns that record into
  // the page's section. The return value carries only the issues.
  steps.javascript = [](analyzers::JavaScriptAnalyzer& a, const platform::HtmlDocument&,
                        const platform::Url& url) -> AnalyzerResult {
    a.page_url = url.href();
    // Added out of alphabetical order on purpose, so that sorting in the copy would be noticed.
    a.scripts.push_back(ScriptInfo{"https://cdn.test/b.js", true, false, std::nullopt, std::nullopt});
    a.scripts.push_back(ScriptInfo{"https://cdn.test/a.js", false, true, std::nullopt, std::nullopt});
    a.third_party_domains.insert("cdn.test");
    return std::vector<WarningOutput>{issue("js")};
  };
  PageAnalysis page = make_page("https://example.com/");
  ASSERT_TRUE(run(page, "<p>x</p>", {}, steps).has_value());
  ASSERT_TRUE(page.javascript_analysis.has_value());
  ASSERT_EQ(page.javascript_analysis->scripts.size(), 2u);
  EXPECT_EQ(page.javascript_analysis->scripts[0].url, "https://cdn.test/b.js") << "the run's order is kept";
  EXPECT_THAT(page.javascript_analysis->third_party_domains, ElementsAre("cdn.test"));

  auto no_js = settings_with_profile(0);
  // The same step is passed in again, so the missing section is due to the disabled kind alone.
  no_js->analyzer_selection.disabled = {11};
  PageAnalysis off = make_page("https://example.com/", "https://example.com", no_js);
  ASSERT_TRUE(run(off, "<p>x</p>", {}, steps).has_value());
  EXPECT_FALSE(off.javascript_analysis.has_value());
}

// A page's links taken out of its record are the links page_links reads from a record of
// the same page, and the record's link lists are left empty.
TEST(PageRecord, TakenLinksAreTheLinksRead) {
  // The bodies cover a page without links, a mix of internal, external and non-http links,
  // external ones alone, and one page linked twice with a fragment as the only difference.
  const char* const bodies[] = {
      "",
      "<a href=/a>a</a><a href=/b>b</a><a href='https://other.test/c'>c</a>"
      "<a href='javascript:steal()'>j</a><a href='mailto:x@y.z'>m</a>",
      "<a href='https://other.test/only'>o</a><a href='tel:1'>t</a>",
      "<a href=/a>a</a><a href=/a#x>again</a><a href='not a url at all'>n</a><a href='ftp://x.test/f'>f</a>",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    // Two records of the same page are needed, since taking the links empties the lists that
    // page_links reads.
    PageAnalysis read = make_page("https://www.example.com/a", "https://WWW.Example.COM");
    PageAnalysis taken = make_page("https://www.example.com/a", "https://WWW.Example.COM");
    ASSERT_TRUE(run(read, body).has_value());
    ASSERT_TRUE(run(taken, body).has_value());
    EXPECT_EQ(take_page_links(taken), page_links(read));
    EXPECT_TRUE(taken.resources.internal_links.empty());
    EXPECT_TRUE(taken.resources.external_links.empty());
  }
}

TEST(PageRecord, ConstructionAccessorsAndOutput) {
  auto bad = new_page_analysis("https://example.com/", "https://", true, true, "utf-8", settings_with_profile());
  EXPECT_FALSE(bad.has_value());

  PageAnalysis page = make_page("https://www.example.com/a", "https://WWW.Example.COM");
  // A stale hash that the analysis has to overwrite, as the output check shows.
  set_content_hash(page, "old");
  set_redirected_to(page, "https://www.example.com/b");
  // Zero is a real measurement and must reach the output as 0, not be taken for a missing value.
  page.ttfb_millis = 0;
  ASSERT_TRUE(run(page,
                  "<a href=/a>a</a><a href=/b>b</a><a href='https://other.test/c'>c</a>"
                  "<a href='javascript:steal()'>j</a><a href='mailto:x@y.z'>m</a>")
                  .has_value());
  EXPECT_THAT(page_links(page), ElementsAre("https://www.example.com/a", "https://www.example.com/b", "https://other.test/c"))
      << "non-http hrefs stay in the record but are never handed to the crawl loop";
  // The record's external list is wider than what page_links returns: it also keeps the
  // javascript: and mailto: targets.
  EXPECT_THAT(page.resources.external_links, ElementsAre("https://other.test/c", "javascript:steal()", "mailto:x@y.z"));

  EXPECT_EQ(page_url(page), "https://www.example.com/a");
  EXPECT_EQ(page_redirected_to(page), "https://www.example.com/b");
  EXPECT_THAT(page_warnings(page), IsEmpty());

  const PageOutput out = build_page_output(page);
  EXPECT_EQ(out.base_domain, "https://www.example.com/");
  EXPECT_EQ(out.redirected_to, "https://www.example.com/b");
  EXPECT_NE(out.content_hash, "old");
  EXPECT_EQ(out.ttfb_millis, 0u);
  EXPECT_FALSE(out.ngrams_1 || out.ngrams_2 || out.ngrams_3);
  const std::string json = analyze_and_wrap_page(page);
  // An empty list is still written, as [], and the line breaks and two-space indent are part of
  // what is compared.
  EXPECT_THAT(json, HasSubstr("\n  \"warnings\": [],\n"));
  EXPECT_THAT(json, HasSubstr("\n  \"ttfb_millis\": 0,\n"));
  // rfind from position 0 gives 0 only if the text starts with this, so url must be the first key.
  EXPECT_EQ(json.rfind("{\n  \"url\": \"https://www.example.com/a\",", 0), 0u);
}

// The page's web vitals run (the built-in step) is also the kind-17 analyzer's analysis:
// the analyzer takes it instead of running again, and the page comes out as when both
// run (the step wrapped, so that it is not the built-in one).
TEST(PageDriver, WebVitalsRunServesTheRegisteredAnalyzer) {
  struct Case {
    const char* name;
    const char* body;
  };
  const Case cases[] = {
      {"scripts, styles, images",
       "<head><link rel='stylesheet' href='https://cdn.other.test/a.css'><style>@font-face{}</style>"
       "<script src='app.js'></script><script>for (;;) {} document.write(1)</script></head>"
       "<body><h1>T</h1><img src='hero.png' width='900' height='400'><img src='b.jpg'>"
       "<div data-src='x' id='dynamic-1'></div></body>"},
      {"nothing to say", "<p>plain text</p>"},
      {"video candidate", "<video width='10' height='10'></video><link rel='preload' href='v.mp4'>"},
  };
  // The lambda makes the same call as the built-in step but is a different function object. The
  // driver cannot recognise it and lets the registered analyzer run by itself, which gives the
  // result to compare with.
  PageSteps wrapped = analyzers::builtin_page_steps();
  wrapped.web_vitals = [](analyzers::WebVitalsAnalyzer& a, const platform::HtmlDocument& d, const platform::Url& u) {
    return analyzers::analyze_web_vitals(a, d, u);
  };
  // Serialises the whole record, so a difference in a field that is not a warning is found too.
  const auto output_of = [](const PageAnalysis& page) {
    platform::JsonWriter out;
    serialize_page_output(build_page_output(page), out);
    return out.take();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageAnalysis shared = make_page("https://example.com/", "https://example.com", offline_settings_with_profile());
    PageAnalysis twice = make_page("https://example.com/", "https://example.com", offline_settings_with_profile());
    ASSERT_TRUE(analyze_page(shared, c.body, {}, analyzers::builtin_page_steps(),
                             analyzers::builtin_analyzer_factories()).has_value());
    ASSERT_TRUE(analyze_page(twice, c.body, {}, wrapped, analyzers::builtin_analyzer_factories()).has_value());
    // Compared before the full issues because a mismatch in plain messages is easier to read.
    EXPECT_EQ(messages(shared.warnings), messages(twice.warnings));
    EXPECT_EQ(shared.warnings, twice.warnings);
    EXPECT_EQ(output_of(shared), output_of(twice));
  }
}

TEST(BlockingJob, RunsOffThreadAndDropsFailedRecords) {
  // The job owns the page, the headers and the body. The last three fields are the session, the
  // flag for the semantic run and the function that does it; with the flag false the function may
  // be null.
  PageAnalysisJob job{make_page("https://example.com/", "https://example.com", offline_settings_with_profile()),
                      {{"content-type", "text/html"}}, "<title>Hi</title>", "s-1",
                      false, nullptr};
  auto runtime = platform::Runtime::create(platform::RuntimeOptions{1, 2});
  ASSERT_TRUE(runtime.has_value());
  // The lambda owns the job and moves it on when called, so it must be mutable and can serve for
  // one call only.
  auto task = (*runtime)->spawn_blocking([job = std::move(job)]() mutable {
    return run_page_analysis_blocking(std::move(job));
  });
  auto joined = task.join();
  // There are two results to unwrap: the outer one says whether the task itself came to an end,
  // the inner one whether the analysis succeeded.
  ASSERT_TRUE(joined.has_value()) << joined.error().display();
  auto analysed = std::move(*joined);
  ASSERT_TRUE(analysed.has_value());
  EXPECT_EQ(analysed->metadata.title, "Hi");

  bool semantic_ran = false;
  PageAnalysisJob semantic{make_page("https://example.com/", "https://example.com", offline_settings_with_profile()),
                           {}, "<p>x</p>", "s-1", true,
                           [&](PageAnalysis& p, std::string_view body, const HeaderMap& h, std::string_view session) {
                             // The flag is set only if the function was called and got the session
                             // id given to the job.
                             semantic_ran = session == "s-1";
                             // A semantic function takes the place of the plain call, so it has to
                             // run the page analysis itself to return a finished record.
                             return analyze_page(p, body, h);
                           }};
  ASSERT_TRUE(run_page_analysis_blocking(std::move(semantic)).has_value());
  EXPECT_TRUE(semantic_ran);

  // The page moves into the job, and on failure just the error comes back: the half-analysed
  // record is gone for the caller.
  PageAnalysisJob failing{make_page("::"), {}, "<p>x</p>", "", false, nullptr};
  auto failed = run_page_analysis_blocking(std::move(failing));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, PageAnalysisError::Kind::page_url);
}

}  // namespace
}  // namespace corvane::seo_analyzer::page
