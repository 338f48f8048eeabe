/*
 * Builds the settings value of a crawl run and reads back the stored summary of one. The
 * language-model addresses come from the environment first, then new_crawl_config adds the start
 * URL and splits a login out of it; the setters replace one field each and check nothing. The two
 * readers at the end work on stored JSON text rather than on a CrawlConfig:
 * parse_crawl_config_json turns unreadable text into null, and is_single_page_session answers
 * false for it.
 */
#include "seo_analyzer/crawl_config.hpp"

#include <cstdlib>

#include "platform/json.hpp"
#include "platform/unicode.hpp"
#include "platform/url.hpp"

namespace corvane::seo_analyzer {

LlmServiceSettings llm_services_from_env() {
  LlmServiceSettings s;
  // Each pair ties a variable's name to the field of `s` it may overwrite, so a further service
  // needs one more row and no other change.
  const std::pair<const char*, std::string*> bases[] = {{"PELTO_ANTHROPIC_BASE_URL", &s.anthropic_base_url},
                                                        {"PELTO_OPENAI_BASE_URL", &s.openai_base_url},
                                                        {"PELTO_GEMINI_BASE_URL", &s.gemini_base_url},
                                                        {"PELTO_DEEPSEEK_BASE_URL", &s.deepseek_base_url}};
  for (const auto& [name, field] : bases) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    const std::string_view trimmed = platform::trim_white_space(value);
    // A value of white space alone counts as unset, so the built-in address stays instead of
    // becoming empty.
    if (!trimmed.empty()) *field = std::string(trimmed);
  }
  return s;
}

CrawlConfig default_crawl_config() {
  CrawlConfig config;
  config.llm_services = llm_services_from_env();
  return config;
}

CrawlConfig new_crawl_config(std::string url) {
  CrawlConfig config = default_crawl_config();
  config.url = std::move(url);
  auto parsed = platform::Url::parse(config.url);
  // A URL that does not parse is no error here: it is returned as given, like one without a login,
  // and neither is rewritten to the parser's spelling.
  if (!parsed || (parsed->username().empty() && parsed->password().empty())) return config;
  const auto origin = parsed->origin();
  // An opaque origin has no host to tie a login to, so `credentials` stays empty, yet the login is
  // still removed from the URL below.
  if (!origin.opaque) {
    // The port is always filled in: the URL's own, else the scheme's default (443 for https), else
    // 0. The login is stored decoded, so "a%40b" becomes "a@b".
    config.credentials = platform::OriginCredentials{
        origin.scheme, origin.host, origin.port.value_or(platform::default_port(origin.scheme).value_or(0)),
        platform::percent_decode(parsed->username()), platform::percent_decode(parsed->password())};
  }
  // Must come after the login has been copied above, since this wipes it from `parsed`.
  parsed->clear_credentials();
  config.url = parsed->href();
  return config;
}

void set_locale(CrawlConfig& c, std::string v) { c.locale = std::move(v); }
void set_user_agent(CrawlConfig& c, std::string v) { c.user_agent = std::move(v); }
void set_device(CrawlConfig& c, std::string v) { c.device = std::move(v); }
void set_audit_profile(CrawlConfig& c, std::string v) { c.audit_profile = std::move(v); }
void set_serp_engine(CrawlConfig& c, std::string v) { c.serp_engine = std::move(v); }
void set_anthropic_model(CrawlConfig& c, std::string v) { c.anthropic_model = std::move(v); }
void set_deepseek_model(CrawlConfig& c, std::string v) { c.deepseek_model = std::move(v); }
void set_openai_model(CrawlConfig& c, std::string v) { c.openai_model = std::move(v); }
void set_gemini_model(CrawlConfig& c, std::string v) { c.gemini_model = std::move(v); }
// For the optional fields an empty string is stored as a present value; only nullopt leaves the
// field without one.
void set_db_path(CrawlConfig& c, std::optional<std::string> v) { c.db_path = std::move(v); }
void set_url_list(CrawlConfig& c, std::optional<std::string> v) { c.url_list = std::move(v); }
void set_model_path(CrawlConfig& c, std::optional<std::string> v) { c.model_path = std::move(v); }
void set_crux_api_key(CrawlConfig& c, std::optional<std::string> v) { c.crux_api_key = std::move(v); }
void set_semantic_query(CrawlConfig& c, std::optional<std::string> v) { c.semantic_query = std::move(v); }
void set_templates_dir(CrawlConfig& c, std::optional<std::string> v) { c.templates_dir = std::move(v); }
void set_anthropic_api_key(CrawlConfig& c, std::optional<std::string> v) { c.anthropic_api_key = std::move(v); }
void set_anthropic_prompt_file(CrawlConfig& c, std::optional<std::string> v) { c.anthropic_prompt_file = std::move(v); }
void set_deepseek_api_key(CrawlConfig& c, std::optional<std::string> v) { c.deepseek_api_key = std::move(v); }
void set_deepseek_prompt_file(CrawlConfig& c, std::optional<std::string> v) { c.deepseek_prompt_file = std::move(v); }
void set_openai_api_key(CrawlConfig& c, std::optional<std::string> v) { c.openai_api_key = std::move(v); }
void set_openai_prompt_file(CrawlConfig& c, std::optional<std::string> v) { c.openai_prompt_file = std::move(v); }
void set_gemini_api_key(CrawlConfig& c, std::optional<std::string> v) { c.gemini_api_key = std::move(v); }
void set_gemini_prompt_file(CrawlConfig& c, std::optional<std::string> v) { c.gemini_prompt_file = std::move(v); }

nlohmann::json parse_crawl_config_json(std::string_view stored_crawl_config) {
  auto parsed = platform::parse_json(stored_crawl_config);
  return parsed ? std::move(*parsed) : nlohmann::json(nullptr);
}

bool is_single_page_session(std::string_view stored_crawl_config) {
  const nlohmann::json config = parse_crawl_config_json(stored_crawl_config);
  if (!config.is_object()) return false;
  // Only an integer 1 counts: 1.0 was not written by the `check` command.
  const auto max_pages = config.find("max_pages");
  // The type is tested before the value is read, so -1 or the text "1" gives false rather than a
  // conversion.
  if (max_pages == config.end() || !max_pages->is_number_unsigned() ||
      max_pages->get<std::uint64_t>() != 1) {
    return false;
  }
  const auto external = config.find("disable_external_links");
  // A missing flag, or one such as 1 or "true", counts as false; get<bool> would throw on those
  // types, so is_boolean has to come first.
  return external != config.end() && external->is_boolean() && external->get<bool>();
}

}  // namespace corvane::seo_analyzer
