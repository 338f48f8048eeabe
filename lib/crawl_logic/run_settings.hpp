#pragma once
// The settings a crawl run works from: its own copy of the crawl settings, values that
// fall back to the environment, the field-data form factor, and the settings of the
// single-page check. Tested in tests/crawl_logic/run_settings_test.cpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "seo_analyzer/crawl_config.hpp"
#include "seo_analyzer/page_sections.hpp"

namespace corvane::crawl_logic {

using seo_analyzer::CrawlConfig;

inline constexpr std::string_view kCruxApiKeyEnv = "CRUX_API_KEY";
// Crawled pages the field-data phase queries when the settings name no number.
inline constexpr std::uint64_t kFieldVitalsMaxTargetsDefault = 50;

// A field-by-field copy; the caller's record is never changed by a run.
CrawlConfig clone_crawl_config(const CrawlConfig& config);

// The configured text without surrounding white space, when something is left; else the
// variable's value trimmed the same way, when it is set, valid UTF-8 and not blank;
// else none.
std::optional<std::string> config_text_or_env(const std::optional<std::string>& configured, std::string_view env_name);

// The field-data key of a run: none under the network guard (neither the setting nor
// the environment is read), else config_text_or_env with CRUX_API_KEY.
std::optional<std::string> resolve_field_data_key(const CrawlConfig& config);

using FormFactor = seo_analyzer::FormFactor;
// Trimmed and lower-cased: "phone" and "mobile" phone, "desktop", "tablet"; anything
// else all form factors.
FormFactor parse_form_factor(std::string_view text);

// The settings' database path, "crawl.db" when absent.
std::string database_path(const CrawlConfig& config);

// The single-page check of `url`: the defaults with the locale, the database path
// ("crawl.db" when none is given), the crawler kind, a page limit of 1 and external
// links off.
CrawlConfig single_page_config(std::string url, std::string locale, std::optional<std::string> db_path,
                               bool is_spa = false);

}  // namespace corvane::crawl_logic
