// Placeholder until the catalogue lands: every key translates to itself.
#include "seo_analyzer/i18n.hpp"

namespace corvane::seo_analyzer {

tl::expected<void, std::string> init_i18n(std::string_view) { return {}; }

std::string translate(std::string_view key) { return std::string(key); }

std::string translate_with_params(std::string_view key, const MessageParams& params) {
  std::string text = translate(key);
  for (const auto& [name, value] : params) {
    const std::string needle = "{" + name + "}";
    std::string out;
    std::size_t pos = 0;
    for (std::size_t hit; (hit = text.find(needle, pos)) != std::string::npos; pos = hit + needle.size()) {
      out.append(text, pos, hit - pos).append(value);
    }
    out.append(text, pos);
    text = std::move(out);
  }
  return text;
}

std::optional<std::string> docs_link_for_key(std::string_view) { return std::nullopt; }

std::optional<std::string> current_locale() { return std::nullopt; }

}  // namespace corvane::seo_analyzer
