// Crawls of a two-page local site with language-model providers switched on against
// fake services on 127.0.0.1: each page stores every provider's analysis, the providers
// of a page run one after another in the driver's order, and a failing provider only
// adds its issue to the page.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "crawl_logic/run_crawl.hpp"
#include "crawl_logic_helpers.hpp"
#include "support/fake_llm_server.hpp"

namespace corvane::crawl_logic {
namespace {

using testing::LocalSite;
using testing::RunSetup;
using testing::ScopedEnv;

// Looks up one analyzer's stored output for a page and parses it. A URL without outputs and a name
// that is missing among them both give a JSON null, so callers test the type, or count what they
// find, before they rely on the content.
nlohmann::json output_of(const testing::StoredSession& s, const std::string& url, const std::string& name) {
  auto it = s.outputs.find(url);
  if (it == s.outputs.end()) return nullptr;
  for (const auto& o : it->second)
    if (o.analyzer_name == name) return nlohmann::json::parse(o.output_data);
  return nullptr;
}

// The two pages link to each other. A crawl from "/" finds "/a" through the link, and the link
// back must not add a third page row, which is why both tests expect exactly two.
struct TwoPageSite {
  TwoPageSite() {
    site.set("/", {200, testing::html_page("Home", {"/a"})});
    site.set("/a", {200, testing::html_page("Page A", {"/"})});
  }
  LocalSite site;
};

TEST(LlmCrawl, EveryPageStoresEachProvidersAnalysisInProviderOrder) {
  ScopedEnv no_crux("CRUX_API_KEY", std::nullopt);
  TwoPageSite t;
  test::FakeLlmServer fake;
  RunSetup setup;
  CrawlConfig config = setup.config(t.site.url("/"));
  config.disable_external_links = true;
  config.llm_services = fake.services();
  // Gemini is set before DeepSeek here, yet the requests are expected the other way round: the
  // order comes from the driver, not from the order of these settings.
  config.use_gemini_analyzer = true;
  config.gemini_api_key = "sk-gemini";
  config.use_deepseek_analyzer = true;
  config.deepseek_api_key = "sk-deepseek";
  // A chosen model has to reach the provider, and the fake's advice names it. Gemini is left
  // without a model, so the name expected for it below is the default one.
  config.deepseek_model = "deepseek-reasoner";
  const auto result = run_crawl(config, std::nullopt, setup.options);
  ASSERT_TRUE(result.has_value() && result->has_value());
  const auto stored = testing::load_stored_session(setup.db_path(), **result);
  ASSERT_EQ(stored.pages.size(), 2u);
  for (const char* path : {"/", "/a"}) {
    SCOPED_TRACE(path);
    const std::string url = t.site.url(path);
    const auto page = output_of(stored, url, "complete_analysis");
    ASSERT_TRUE(page.is_object());
    EXPECT_EQ(page["deepseek_analysis"]["recommendations"],
              nlohmann::json::array({"chat advice for deepseek-reasoner", "Second point"}));
    EXPECT_EQ(page["gemini_analysis"]["recommendations"],
              nlohmann::json::array({"gemini advice for gemini-3.5-flash-lite", "Second point"}));
    // A provider that was not switched on still has its key in the page analysis, with null as the
    // value.
    EXPECT_TRUE(page["anthropic_analysis"].is_null());
    EXPECT_TRUE(page["openai_analysis"].is_null());
    // This page's two requests: DeepSeek first, then Gemini.
    std::vector<std::string> order;
    // The fake keeps the requests of both pages in one list, so they are sorted out by the URL in
    // the prompt. The " for" after the URL matters: without it the marker for "/" would also match
    // the prompt for "/a".
    for (const auto& got : fake.requests()) {
      const std::string marker = "webpage at " + url + " for";
      if (got.body.find(marker) != std::string::npos) order.push_back(got.path);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"/v1/chat/completions",
                                               "/v1beta/models/gemini-3.5-flash-lite:generateContent"}));
  }
}

TEST(LlmCrawl, FailingProvidersAddTheirIssueAndTheCrawlCompletes) {
  ScopedEnv no_crux("CRUX_API_KEY", std::nullopt);
  ScopedEnv no_key("ANTHROPIC_API_KEY", std::nullopt);
  TwoPageSite t;
  test::FakeLlmServer good, refusing;
  // More refusals are queued than the two pages need. A retry would therefore get another 400 and
  // show up in the request count at the end.
  for (int i = 0; i < 4; ++i) refusing.push({400, R"({"detail":"bad model"})", {}});
  RunSetup setup;
  CrawlConfig config = setup.config(t.site.url("/"));
  config.disable_external_links = true;
  config.llm_services = good.services();
  // This has to follow the assignment of good.services(), which would otherwise overwrite the
  // address and send the OpenAI requests to the working fake.
  config.llm_services.openai_base_url = refusing.base_url();
  config.use_anthropic_analyzer = true;  // no key anywhere
  config.use_openai_analyzer = true;
  config.openai_api_key = "sk-openai";
  config.openai_model = "gpt-4o";
  config.use_gemini_analyzer = true;
  config.gemini_api_key = "sk-gemini";
  const auto result = run_crawl(config, std::nullopt, setup.options);
  ASSERT_TRUE(result.has_value() && result->has_value());
  const auto stored = testing::load_stored_session(setup.db_path(), **result);
  ASSERT_TRUE(stored.row && stored.row->end_time.has_value()) << "finalised";
  ASSERT_EQ(stored.pages.size(), 2u);
  for (const char* path : {"/", "/a"}) {
    SCOPED_TRACE(path);
    const std::string url = t.site.url(path);
    const auto warnings = output_of(stored, url, "warnings");
    std::vector<nlohmann::json> provider_issues;
    // The warnings output also holds the findings of the ordinary page checks, so the provider
    // issues are picked out by the wording they share. A missing output is a JSON null, which
    // iterates as empty and fails the count below.
    for (const auto& w : warnings)
      if (w["message"].get<std::string>().find("analyzer error: ") != std::string::npos) provider_issues.push_back(w);
    ASSERT_EQ(provider_issues.size(), 2u) << warnings.dump();
    // The positions are part of the check: issues are stored in the order the providers ran,
    // Anthropic before OpenAI.
    EXPECT_EQ(provider_issues[0]["message"],
              "Anthropic analyzer error: Anthropic API key not configured and "
              "ANTHROPIC_API_KEY is not set");
    EXPECT_EQ(
        provider_issues[1]["message"],
        R"(OpenAI analyzer error: Permanent error: OpenAI API error: Status 400 Bad Request, {"detail":"bad model"})");
    for (const auto& issue : provider_issues) {
      EXPECT_EQ(issue["severity"], "medium");
      EXPECT_TRUE(issue["key"].is_null());
      EXPECT_TRUE(issue["link"].is_null());
    }
    const auto page = output_of(stored, url, "complete_analysis");
    EXPECT_TRUE(page["openai_analysis"].is_null());
    // Gemini still delivers its analysis on a page where the two other providers failed.
    EXPECT_EQ(page["gemini_analysis"]["raw_response"], R"(["gemini advice for gemini-3.5-flash-lite","Second point"])");
  }
  // Two pages make one request each.
  EXPECT_EQ(refusing.requests().size(), 2u) << "a 400 is not retried";
}

}  // namespace
}  // namespace corvane::crawl_logic
