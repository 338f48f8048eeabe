#pragma once
// Settings of one crawl run: defaults from the constructor, setters for the text
// fields, direct writes for numbers, flags and limits. No value is checked here; the
// places that use a value report or replace bad ones. A plain value, copied whole.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http_client.hpp"

namespace corvane::seo_analyzer {

inline constexpr std::string_view kDefaultUserAgent = "corvane v26.11.18";
inline constexpr std::string_view kDefaultDbPath = "crawl.db";

// Where the language-model services are reached and how long one call may take: the
// services' public hosts, 30 s per exchange (10 s to connect), retries within 300 s
// starting 0.5 s apart and growing to at most 60 s. Tests point the addresses at local
// fakes and shorten the durations.
struct LlmServiceSettings {
  std::string anthropic_base_url = "https://api.anthropic.com";
  std::string openai_base_url = "https://api.openai.com";
  std::string gemini_base_url = "https://generativelanguage.googleapis.com";
  std::string deepseek_base_url = "https://api.deepseek.com";
  std::chrono::milliseconds retry_budget{300'000};
  std::chrono::milliseconds initial_retry_delay{500};
  std::chrono::milliseconds max_retry_delay{60'000};
  std::chrono::milliseconds request_timeout{30'000};
  std::chrono::milliseconds connect_timeout{10'000};
};

// (segment name, regular-expression rule), in the order the crawl tries them.
using CrawlSegments = std::vector<std::pair<std::string, std::string>>;

struct CrawlConfig {
  std::string url;
  std::uint64_t concurrent_requests = 20;
  std::uint64_t rate_limit_ms = 50;
  bool is_spa = false;
  bool is_sitemap = false;
  bool disable_external_links = false;
  bool ignore_robots = false;
  std::string locale = "en";
  bool use_anthropic_analyzer = false;
  std::optional<std::string> anthropic_api_key;
  std::string anthropic_model = "claude-haiku-4-5";
  std::optional<std::string> anthropic_prompt_file;
  bool use_deepseek_analyzer = false;
  std::optional<std::string> deepseek_api_key;
  std::string deepseek_model = "deepseek-flash";
  std::optional<std::string> deepseek_prompt_file;
  bool use_openai_analyzer = false;
  std::optional<std::string> openai_api_key;
  std::string openai_model = "gpt-5.6-luna";
  std::optional<std::string> openai_prompt_file;
  bool use_gemini_analyzer = false;
  std::optional<std::string> gemini_api_key;
  std::string gemini_model = "gemini-3.5-flash-lite";
  std::optional<std::string> gemini_prompt_file;
  std::string user_agent{kDefaultUserAgent};
  // The user name and password given in the start URL, for the start URL's origin only;
  // `url` itself then has no user-info part (see new_crawl_config).
  std::optional<platform::OriginCredentials> credentials;
  // Where the page bodies' bytes are drawn from (the crawler's and the snippet fetches'
  // clients); none: only the body cap bounds them.
  std::optional<platform::BodyAllowance> body_budget;
  // Once this is asked for, a crawl run stops as when stopped from outside (its fetches
  // end within about a second).
  std::stop_token stop;
  std::optional<std::uint64_t> max_pages;  // none: no limit
  std::optional<std::string> templates_dir;
  std::string device = "auto";
  std::string audit_profile = "full";
  std::optional<std::string> db_path{kDefaultDbPath};
  bool enable_semantic_analysis = false;
  std::optional<std::string> semantic_query;
  std::optional<std::string> model_path;
  std::uint64_t query_limit = 10;
  bool serp_mode = false;
  std::optional<std::string> url_list;
  std::string serp_engine = "google-desktop";
  CrawlSegments segments;
  std::optional<std::string> crux_api_key;
  bool network_guard = false;
  std::optional<std::uint64_t> field_vitals_urls;  // none: the orchestration's default
  LlmServiceSettings llm_services;
};

// The defaults, with the base addresses that PELTO_ANTHROPIC_BASE_URL,
// PELTO_OPENAI_BASE_URL, PELTO_GEMINI_BASE_URL and PELTO_DEEPSEEK_BASE_URL name.
LlmServiceSettings llm_services_from_env();

// Every default; the language-model addresses as llm_services_from_env gives them.
CrawlConfig default_crawl_config();
// A start URL with a user name or password is kept without them: they move to
// `credentials`, so no page URL, stored row, report or log line carries them.
CrawlConfig new_crawl_config(std::string url);

void set_locale(CrawlConfig& config, std::string value);
void set_user_agent(CrawlConfig& config, std::string value);
void set_device(CrawlConfig& config, std::string value);
void set_audit_profile(CrawlConfig& config, std::string value);
void set_serp_engine(CrawlConfig& config, std::string value);
void set_anthropic_model(CrawlConfig& config, std::string value);
void set_deepseek_model(CrawlConfig& config, std::string value);
void set_openai_model(CrawlConfig& config, std::string value);
void set_gemini_model(CrawlConfig& config, std::string value);
// None clears the field (set_db_path with none removes the "crawl.db" default).
void set_db_path(CrawlConfig& config, std::optional<std::string> value);
void set_url_list(CrawlConfig& config, std::optional<std::string> value);
void set_model_path(CrawlConfig& config, std::optional<std::string> value);
void set_crux_api_key(CrawlConfig& config, std::optional<std::string> value);
void set_semantic_query(CrawlConfig& config, std::optional<std::string> value);
void set_templates_dir(CrawlConfig& config, std::optional<std::string> value);
void set_anthropic_api_key(CrawlConfig& config, std::optional<std::string> value);
void set_anthropic_prompt_file(CrawlConfig& config, std::optional<std::string> value);
void set_deepseek_api_key(CrawlConfig& config, std::optional<std::string> value);
void set_deepseek_prompt_file(CrawlConfig& config, std::optional<std::string> value);
void set_openai_api_key(CrawlConfig& config, std::optional<std::string> value);
void set_openai_prompt_file(CrawlConfig& config, std::optional<std::string> value);
void set_gemini_api_key(CrawlConfig& config, std::optional<std::string> value);
void set_gemini_prompt_file(CrawlConfig& config, std::optional<std::string> value);

// Readers of a session's stored settings summary (`crawl_config` column). Never fail:
// text that is not JSON reads as null. A single-page session has "max_pages" the
// integer 1 and "disable_external_links" true, as the `check` command stores it.
bool is_single_page_session(std::string_view stored_crawl_config);
nlohmann::json parse_crawl_config_json(std::string_view stored_crawl_config);

}  // namespace corvane::seo_analyzer
