/*
 * Turns the crawl configuration into provider settings, the settings into a ready analyzer, and
 * the analyzer plus a page into the prompt text. build_llm_settings comes first and reads the
 * prompt files of the providers that are switched on. create_llm_analyzer then fills what is still
 * open from environment variables and fails without an API key. build_llm_prompt runs per page and
 * puts the address and the shortened HTML into the template. The stages share the constant table
 * kProviders, which supplies names, default models, size limits and log keys.
 */
#include "seo_analyzer/analyzers/llm_settings.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/html.hpp"
#include "platform/http_client.hpp"
#include "platform/unicode.hpp"
#include "seo_analyzer/i18n.hpp"
#include "seo_analyzer/log.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

// Rows are filled by position. The upper-case prefix forms the variable names, such as
// OPENAI_API_KEY, OPENAI_MODEL and OPENAI_PROMPT, and the number is the limit in bytes for the
// page HTML. The first row also serves as the fallback of llm_provider_info.
constexpr LlmProviderInfo kProviders[] = {
    {LlmProvider::anthropic, "Anthropic", "ANTHROPIC", "claude-haiku-4-5", "anthropic.seo_analysis_prompt", 50'000,
     "corvane_lib::seo_analyzer::analyzers::anthropic", "anthropic.raw_api_response"},
    {LlmProvider::openai, "OpenAI", "OPENAI", "gpt-5.6-luna", "openai.seo_analysis_prompt", 50'000,
     "corvane_lib::seo_analyzer::analyzers::openai", "openai.raw_api_response"},
    {LlmProvider::gemini, "Gemini", "GEMINI", "gemini-3.5-flash-lite", "gemini.seo_analysis_prompt", 80'000,
     "corvane_lib::seo_analyzer::analyzers::gemini", "gemini.raw_api_response"},
    {LlmProvider::deepseek, "DeepSeek", "DEEPSEEK", "deepseek-flash", "deepseek.seo_analysis_prompt", 50'000,
     "corvane_lib::seo_analyzer::analyzers::deepseek", "deepseek.raw_api_response"},
};

bool is_blank(std::string_view text) { return platform::trim_white_space(text).empty(); }

// The variable's value when it is set and valid UTF-8 (anything else counts as unset).
std::optional<std::string> env_text(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  // utf8_lossy replaces invalid sequences, so any difference from the input means the value was
  // not valid UTF-8.
  if (platform::utf8_lossy(text) != text) return std::nullopt;
  return text;
}

// The whole file as UTF-8 text, or the display text of the failure.
tl::expected<std::string, std::string> read_prompt_file(const std::string& path) {
  // The smart pointer closes the file on each return path below.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return tl::unexpected(std::string(std::strerror(errno)));
  std::string text;
  char buffer[16 * 1024];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    text.append(buffer, n);
    // Checked after each block, so an oversized file is given up at most one buffer past the limit
    // instead of being loaded whole. A file of exactly the limit passes.
    if (text.size() > kMaxPromptFileBytes)
      return tl::unexpected(fmt::format("the file is larger than {} bytes", kMaxPromptFileBytes));
    // A short read means end of file or an error; ferror below tells them apart. On Linux a
    // directory can be opened this way and fails only when read.
    if (n < sizeof buffer) break;
  }
  if (std::ferror(file.get())) return tl::unexpected(std::string(std::strerror(errno)));
  if (platform::utf8_lossy(text) != text) return tl::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

// Carries neither key nor prompt, and no prompt file is read for a provider that is off.
ProviderSettings switched_off(LlmProvider provider) {
  return ProviderSettings{std::string(llm_provider_info(provider).default_model), std::nullopt, std::nullopt, provider};
}

// Builds the result in one pass and does not search inserted text, so a replacement may contain
// the placeholder itself. `from` must not be empty, or the search would never advance.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out += to;
  }
  // After any hit pos is at least the length of the placeholder, so zero means there was none and
  // the text stays as it is.
  if (pos == 0) return;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

}  // namespace

const LlmProviderInfo& llm_provider_info(LlmProvider provider) {
  for (const auto& info : kProviders)
    if (info.provider == provider) return info;
  return kProviders[0];
}

AnalysisSettings analyzer_defaults() { return AnalysisSettings{}; }

AnalysisSettings build_llm_settings(const CrawlConfig& config, AnalyzerSelection selection) {
  const AnalysisSettings defaults = analyzer_defaults();
  AnalysisSettings s;
  s.user_agent = config.user_agent;
  auto provider = [](bool on, LlmProvider p, const std::optional<std::string>& key, const std::string& model,
                     const std::optional<std::string>& prompt_file) {
    return on ? load_provider_settings(p, key, model, prompt_file) : switched_off(p);
  };
  s.anthropic = provider(config.use_anthropic_analyzer, LlmProvider::anthropic, config.anthropic_api_key,
                         config.anthropic_model, config.anthropic_prompt_file);
  s.deepseek = provider(config.use_deepseek_analyzer, LlmProvider::deepseek, config.deepseek_api_key,
                        config.deepseek_model, config.deepseek_prompt_file);
  s.openai = provider(config.use_openai_analyzer, LlmProvider::openai, config.openai_api_key, config.openai_model,
                      config.openai_prompt_file);
  s.gemini = provider(config.use_gemini_analyzer, LlmProvider::gemini, config.gemini_api_key, config.gemini_model,
                      config.gemini_prompt_file);
  s.segments = config.segments;
  // The selectors come from the defaults, not from the crawl configuration.
  s.content_selectors = defaults.content_selectors;
  s.exclude_selectors = defaults.exclude_selectors;
  s.analyzer_selection = std::move(selection);
  s.disable_external_links = config.disable_external_links;
  s.use_anthropic_analyzer = config.use_anthropic_analyzer;
  s.use_deepseek_analyzer = config.use_deepseek_analyzer;
  s.use_openai_analyzer = config.use_openai_analyzer;
  s.use_gemini_analyzer = config.use_gemini_analyzer;
  s.enable_semantic_analysis = config.enable_semantic_analysis;
  s.is_spa = config.is_spa;
  s.network_guard = config.network_guard;
  s.llm_services = config.llm_services;
  return s;
}

ProviderSettings load_provider_settings(LlmProvider provider, const std::optional<std::string>& api_key,
                                        const std::string& model, const std::optional<std::string>& prompt_file) {
  ProviderSettings s{model, std::nullopt, std::nullopt, provider};
  if (prompt_file && !prompt_file->empty()) {
    auto content = read_prompt_file(*prompt_file);
    if (!content) {
      // An unreadable prompt file is only a warning: custom_prompt stays unset, and
      // create_llm_analyzer goes on to the environment variable and build_llm_prompt to the
      // translated prompt.
      log_warn_with("log.error_reading_prompt_file",
                    {{"analyzer", std::string(llm_provider_info(provider).display_name)},
                     {"path", *prompt_file},
                     {"error", content.error()}});
    } else if (!is_blank(*content)) {
      s.custom_prompt = std::move(*content);
    }
  }
  if (api_key && !is_blank(*api_key)) s.api_key = *api_key;
  return s;
}

tl::expected<LlmAnalyzer, std::string> create_llm_analyzer(const ProviderSettings& settings) {
  const LlmProviderInfo& info = llm_provider_info(settings.provider);
  const std::string prefix(info.env_prefix);
  LlmAnalyzer analyzer;
  // A key from the settings wins over the environment. Having neither is the one failure of this
  // function.
  if (settings.api_key) {
    analyzer.api_key = *settings.api_key;
  } else if (auto key = env_text(prefix + "_API_KEY"); key && !is_blank(*key)) {
    analyzer.api_key = std::move(*key);
  } else {
    return tl::unexpected(
        fmt::format("{} API key not configured and {}_API_KEY is not set", info.display_name, prefix));
  }
  // A model equal to the default counts as not chosen, so the environment variable may replace it.
  // For OpenAI, "gpt-5.6-luna" in the settings gives way to a non-blank OPENAI_MODEL, while any
  // other name there is kept and the variable is not read.
  if (settings.model.empty() || settings.model == info.default_model) {
    auto model = env_text(prefix + "_MODEL");
    analyzer.model = model && !is_blank(*model) ? std::move(*model)
                     : settings.model.empty()   ? std::string(info.default_model)
                                                : settings.model;
  } else {
    analyzer.model = settings.model;
  }
  if (settings.custom_prompt) {
    analyzer.custom_prompt = settings.custom_prompt;
  } else if (auto prompt = env_text(prefix + "_PROMPT"); prompt && !prompt->empty()) {
    analyzer.custom_prompt = std::move(*prompt);
  }
  return analyzer;
}

std::string truncate_page_html(std::string html, std::size_t limit) {
  if (html.size() <= limit) return html;
  // Cutting at a character boundary keeps the text valid UTF-8: with a limit of 50,000 and a
  // three-byte character starting at byte 49,999, the cut falls at 49,999. The marker is added
  // afterwards, so the result can be longer than the limit.
  html.resize(platform::floor_char_boundary(html, limit));
  html += kTruncationMarker;
  return html;
}

std::string fill_prompt(std::string_view prompt_template, std::string_view url, std::string_view html) {
  std::string text(prompt_template);
  // The address goes in before the HTML, so a literal "{url}" inside the page is left alone. A
  // template without "{html_content}" yields a prompt without the page.
  replace_all(text, "{url}", url);
  replace_all(text, "{html_content}", html);
  return text;
}

std::string build_llm_prompt(LlmProvider provider, const LlmAnalyzer& analyzer, const platform::HtmlDocument& document,
                             std::string_view page_url) {
  const LlmProviderInfo& info = llm_provider_info(provider);
  const std::string html = truncate_page_html(document.serialize(), info.html_limit_bytes);
  std::string prompt_template;
  if (analyzer.custom_prompt) {
    // A custom prompt is used as written, without the sentence about the answer's language that
    // the translated prompt gets below.
    prompt_template = *analyzer.custom_prompt;
  } else {
    std::string locale = "en";
    if (auto catalogue = clone_global_i18n()) {
      locale = catalogue->default_locale();
    } else {
      log_dev_warn(info.log_target, "I18n instance not found, defaulting locale to 'en' for prompt.");
    }
    prompt_template = translate(info.prompt_key);
    prompt_template += " Please respond ONLY in the language with locale code: ";
    prompt_template += locale;
    prompt_template += '.';
  }
  return fill_prompt(prompt_template, page_url, html);
}

}  // namespace corvane::seo_analyzer::analyzers
