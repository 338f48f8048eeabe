// The run's settings: environment fall-backs, the field-data key, the form factor, the
// single-page check's settings and the sitemap-mode test.
#include <gtest/gtest.h>

#include "crawl_logic/crawl_phase.hpp"
#include "crawl_logic/run_settings.hpp"
#include "crawl_logic_helpers.hpp"

namespace corvane::crawl_logic {
namespace {

using testing::ScopedEnv;

// The fall-back test sets or clears this variable for each case, so its results don't depend on a
// setting the program reads, such as CRUX_API_KEY.
constexpr const char* kTestVar = "CORVANE_CRAWL_LOGIC_TEST_VAR";

// Configured text wins if anything is left after trimming; otherwise the environment value is
// trimmed and used, and if that is blank too the result is nullopt, not an empty string. For
// example, "   " with "  env2  " gives "env2".
TEST(RunSettings, ConfigTextOrEnv) {
  struct Case {
    const char* name;
    std::optional<std::string> configured;
    std::optional<std::string> env;
    std::optional<std::string> expected;
  };
  // U+3000 is the ideographic space, so trimming has to know Unicode white space, not just ASCII.
  // One invalid UTF-8 byte rejects the whole environment value: the valid "k" before it is not
  // kept.
  const Case kCases[] = {
      {"configured_trimmed", " key1 \n", "env", "key1"},
      {"blank_configured_falls_back", "   ", "  env2  ", "env2"},
      {"absent_configured_falls_back", std::nullopt, "env3", "env3"},
      {"blank_env_is_none", "\t", " \u3000 ", std::nullopt},
      {"unset_env_is_none", "  ", std::nullopt, std::nullopt},
      {"invalid_utf8_env_is_none", std::nullopt, "k\xff\xfe", std::nullopt},
      {"inner_spaces_kept", " a b ", std::nullopt, "a b"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that one case's setting ends before the next begins; nullopt
    // stands for an unset variable.
    ScopedEnv env(kTestVar, c.env);
    EXPECT_EQ(config_text_or_env(c.configured, kTestVar), c.expected);
  }
}

TEST(RunSettings, FieldDataKeyIsDroppedUnderTheGuard) {
  ScopedEnv env("CRUX_API_KEY", " from-env ");
  CrawlConfig config = seo_analyzer::new_crawl_config("https://example.com/");
  EXPECT_EQ(resolve_field_data_key(config), "from-env");
  seo_analyzer::set_crux_api_key(config, " configured ");
  EXPECT_EQ(resolve_field_data_key(config), "configured");
  // Both the configured key and the environment key are still present here, so nullopt shows that
  // the guard overrides both sources.
  config.network_guard = true;
  EXPECT_EQ(resolve_field_data_key(config), std::nullopt);
}

TEST(RunSettings, FormFactor) {
  struct Case {
    const char* text;
    FormFactor expected;
  };
  // Matching ignores case and surrounding spaces, and "mobile" is an alias of phone. Unknown or
  // empty text gives all rather than an error.
  const Case kCases[] = {{"phone", FormFactor::phone},     {" Mobile ", FormFactor::phone},
                         {"DESKTOP", FormFactor::desktop}, {"tablet", FormFactor::tablet},
                         {"auto", FormFactor::all},        {"gpu", FormFactor::all},
                         {"", FormFactor::all}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_form_factor(c.text), c.expected);
  }
}

TEST(RunSettings, SinglePageCheckSettings) {
  const CrawlConfig c = single_page_config("https://example.com/page", "es", std::nullopt, true);
  EXPECT_EQ(c.url, "https://example.com/page");
  EXPECT_EQ(c.locale, "es");
  EXPECT_EQ(c.db_path, std::optional<std::string>("crawl.db"));
  EXPECT_EQ(c.max_pages, std::optional<std::uint64_t>(1));
  EXPECT_TRUE(c.disable_external_links);
  EXPECT_TRUE(c.is_spa);
  EXPECT_EQ(c.audit_profile, "full");
  EXPECT_EQ(c.concurrent_requests, 20u);
  EXPECT_EQ(single_page_config("u", "en", "/tmp/x.db").db_path, std::optional<std::string>("/tmp/x.db"));
  EXPECT_EQ(database_path(c), "crawl.db");
  // Clearing the path on a copy shows that database_path has its own fall-back to crawl.db, apart
  // from the default that single_page_config fills in.
  CrawlConfig none = c;
  seo_analyzer::set_db_path(none, std::nullopt);
  EXPECT_EQ(database_path(none), "crawl.db");
}

TEST(RunSettings, SitemapMode) {
  struct Case {
    const char* name;
    std::string_view url;
    bool is_sitemap;
    bool expected;
  };
  // The suffix is tested on the whole URL, not on its path: "sitemap.xml?page=2" ends in "page=2",
  // so it is no sitemap unless the flag is set. "xml" is shorter than the four characters of
  // ".xml" and must give false without reading before its start.
  const Case kCases[] = {
      {"lower_case", "https://example.com/sitemap.xml", false, true},
      {"upper_case_extension", "https://example.com/Sitemap.XML", false, true},
      {"mixed_case", "https://example.com/a.XmL", false, true},
      {"any_name", "https://example.com/feed/posts.xml", false, true},
      {"query_after", "https://example.com/sitemap.xml?page=2", false, false},
      {"fragment_after", "https://example.com/sitemap.xml#top", false, false},
      {"flag_set", "https://example.com/urls", true, true},
      {"plain_page", "https://example.com/", false, false},
      {"too_short", "xml", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_sitemap_start(c.url, c.is_sitemap), c.expected);
  }
}

}  // namespace
}  // namespace corvane::crawl_logic
