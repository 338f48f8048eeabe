/*
 * Derives the values a crawl run needs from its settings record: text with an environment
 * fallback, a form factor, a database path and a ready-made one-page configuration. Nothing here
 * keeps state or reports an error of its own; text that cannot be had comes back as none, and an
 * unknown form factor or missing path as a default. The key lookup passes the network guard first,
 * then the configured text, then the environment, where the encoding is checked before trimming.
 */
#include "crawl_logic/run_settings.hpp"

#include <cstdlib>
#include <utility>

#include "platform/unicode.hpp"

namespace corvane::crawl_logic {
namespace {

// Strict UTF-8 (no overlong forms, surrogates or values past U+10FFFF): an environment
// value is only taken as a key when it is text.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      n = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2;
      // Four lead bytes narrow the range of the second byte: E0 80 80 would be an overlong U+0000,
      // ED A0 80 the surrogate U+D800, and F4 90 80 80 would be U+110000.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;  // the sequence runs past the end
    for (std::size_t k = 1; k <= n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace

CrawlConfig clone_crawl_config(const CrawlConfig& config) { return config; }

std::optional<std::string> config_text_or_env(const std::optional<std::string>& configured, std::string_view env_name) {
  // A configured value of only white space counts as absent and still falls through to the
  // environment.
  if (configured) {
    const auto trimmed = platform::trim_white_space(*configured);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary
  // copy.
  const char* value = std::getenv(std::string(env_name).c_str());
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  const auto trimmed = platform::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> resolve_field_data_key(const CrawlConfig& config) {
  if (config.network_guard) return std::nullopt;
  return config_text_or_env(config.crux_api_key, kCruxApiKeyEnv);
}

FormFactor parse_form_factor(std::string_view text) {
  // The whole word must match: " Mobile " gives phone, "phones" gives all.
  const std::string word = platform::to_lower(platform::trim_white_space(text));
  if (word == "phone" || word == "mobile") return FormFactor::phone;
  if (word == "desktop") return FormFactor::desktop;
  if (word == "tablet") return FormFactor::tablet;
  return FormFactor::all;
}

std::string database_path(const CrawlConfig& config) {
  return config.db_path ? *config.db_path : std::string(seo_analyzer::kDefaultDbPath);
}

CrawlConfig single_page_config(std::string url, std::string locale, std::optional<std::string> db_path, bool is_spa) {
  CrawlConfig config = seo_analyzer::new_crawl_config(std::move(url));
  seo_analyzer::set_locale(config, std::move(locale));
  seo_analyzer::set_db_path(config, db_path ? std::move(db_path) : std::string(seo_analyzer::kDefaultDbPath));
  config.is_spa = is_spa;
  config.max_pages = 1;
  config.disable_external_links = true;
  return config;
}

}  // namespace corvane::crawl_logic
