/*
 * Pins down what a fresh crawl configuration holds, how its setters change it, and how stored
 * configuration text is judged. new_crawl_config starts a CrawlConfig from one URL, and the
 * setters then edit that object in place. The stored form is JSON text, which
 * is_single_page_session and parse_crawl_config_json take directly, so those tests need no
 * CrawlConfig.
 */
#include <gtest/gtest.h>

#include "seo_analyzer/crawl_config.hpp"

namespace corvane::seo_analyzer {
namespace {

TEST(CrawlConfig, NewConfigHoldsEveryDefault) {
  const CrawlConfig c = new_crawl_config("https://example.com/");
  EXPECT_EQ(c.url, "https://example.com/");
  EXPECT_EQ(c.concurrent_requests, 20u);
  EXPECT_EQ(c.rate_limit_ms, 50u);
  for (bool flag : {c.is_spa, c.is_sitemap, c.disable_external_links, c.ignore_robots, c.use_anthropic_analyzer,
                    c.use_deepseek_analyzer, c.use_openai_analyzer, c.use_gemini_analyzer,
                    c.enable_semantic_analysis, c.serp_mode, c.network_guard}) {
    EXPECT_FALSE(flag);
  }
  EXPECT_EQ(c.locale, "en");
  EXPECT_EQ(c.anthropic_model, "claude-haiku-4-5");
  EXPECT_EQ(c.deepseek_model, "deepseek-flash");
  EXPECT_EQ(c.openai_model, "gpt-5.6-luna");
  EXPECT_EQ(c.gemini_model, "gemini-3.5-flash-lite");
  // Pointers let the loop look at the members without copying them. The braced list needs one
  // common pointer type, so an optional of another type has to be checked on its own line.
  for (const auto* none : {&c.anthropic_api_key, &c.anthropic_prompt_file, &c.deepseek_api_key,
                           &c.deepseek_prompt_file, &c.openai_api_key, &c.openai_prompt_file, &c.gemini_api_key,
                           &c.gemini_prompt_file, &c.templates_dir, &c.semantic_query, &c.model_path,
                           &c.url_list, &c.crux_api_key}) {
    EXPECT_FALSE(none->has_value());
  }
  EXPECT_EQ(c.user_agent, "corvane v26.11.18");
  EXPECT_FALSE(c.max_pages.has_value());
  EXPECT_EQ(c.device, "auto");
  EXPECT_EQ(c.audit_profile, "full");
  EXPECT_EQ(c.db_path, "crawl.db");
  EXPECT_EQ(c.query_limit, 10u);
  EXPECT_EQ(c.serp_engine, "google-desktop");
  EXPECT_TRUE(c.segments.empty());
  EXPECT_FALSE(c.field_vitals_urls.has_value());
  EXPECT_EQ(default_crawl_config().url, "");
  EXPECT_EQ(default_crawl_config().db_path, "crawl.db");
}

TEST(CrawlConfig, SettersReplaceAndNoneClears) {
  CrawlConfig c = new_crawl_config("https://example.com/");
  // db_path starts out as "crawl.db", so nullopt must leave it without a value and not bring the
  // default back.
  set_db_path(c, std::nullopt);
  EXPECT_FALSE(c.db_path.has_value());
  set_db_path(c, " other.db ");
  EXPECT_EQ(c.db_path, " other.db ");  // stored as given, untrimmed
  set_locale(c, "zz-Nowhere");          // not checked here
  EXPECT_EQ(c.locale, "zz-Nowhere");
  // The key has no value by default, so it is set first; clearing it straight away would prove
  // nothing.
  set_openai_api_key(c, "sk-1");
  set_openai_api_key(c, std::nullopt);
  EXPECT_FALSE(c.openai_api_key.has_value());
  set_gemini_model(c, "g");
  set_serp_engine(c, "Bing");
  set_crux_api_key(c, "crux");
  EXPECT_EQ(c.gemini_model, "g");
  EXPECT_EQ(c.serp_engine, "Bing");
  EXPECT_EQ(c.crux_api_key, "crux");
}

TEST(StoredCrawlConfig, SinglePageSessionNeedsIntegerOneAndTrue) {
  struct Case { const char* name; const char* text; bool single; };
  // Both conditions depend on the JSON type as well as the value. The library compares 1.0 equal
  // to 1, so a plain comparison would let float_one through, and the text "true" is not the
  // boolean. The last row is valid JSON without members to look up, and must give false too.
  const Case cases[] = {
      {"check_command", R"({"concurrent_requests":20,"disable_external_links":true,"max_pages":1,"rate_limit_ms":50})",
       true},
      {"float_one", R"({"disable_external_links":true,"max_pages":1.0})", false},
      {"two", R"({"disable_external_links":true,"max_pages":2})", false},
      {"null_limit", R"({"disable_external_links":true,"max_pages":null})", false},
      {"missing_limit", R"({"disable_external_links":true})", false},
      {"negative", R"({"disable_external_links":true,"max_pages":-1})", false},
      {"external_false", R"({"disable_external_links":false,"max_pages":1})", false},
      {"external_missing", R"({"max_pages":1})", false},
      {"external_string", R"({"disable_external_links":"true","max_pages":1})", false},
      {"not_json", "not json", false},
      {"empty", "", false},
      {"array", "[1]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_single_page_session(c.text), c.single);
  }
  // Unreadable text comes back as a JSON null, not as an exception.
  EXPECT_TRUE(parse_crawl_config_json("").is_null());
  EXPECT_TRUE(parse_crawl_config_json("{").is_null());
  EXPECT_EQ(parse_crawl_config_json(R"({"max_pages":null,"rate_limit_ms":50})")["rate_limit_ms"], 50);
}

}  // namespace
}  // namespace corvane::seo_analyzer
