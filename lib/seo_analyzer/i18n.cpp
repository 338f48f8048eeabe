// Message catalogue. The three catalogue documents and the help-link document are
// embedded from data/i18n/ and parsed only when an instance is made (normally once per
// process). Locks: the process-wide slot and each instance's two maps have read-write
// locks of their own, and no code path holds the slot's lock and a map lock together.
// tested in tests/seo_analyzer/i18n/
#include "seo_analyzer/i18n.hpp"

#include <array>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "data/embedded.hpp"
#include "platform/json.hpp"
#include "seo_analyzer/log.hpp"

#ifndef CORVANE_DOCS_SITE_BASE
#error "CORVANE_DOCS_SITE_BASE must be set by the build"
#endif

namespace corvane::seo_analyzer {

namespace detail {
// Transparent hashing: lookups by string_view allocate nothing.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
template <typename Value>
using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;

struct TranslationMaps {
  mutable std::shared_mutex mutex;
  TextMap<TextMap<std::string>> by_locale;
};
struct HelpLinkMap {
  mutable std::shared_mutex mutex;
  TextMap<std::string> links;
};
}  // namespace detail

namespace {

struct BuiltInDocument {
  std::string_view locale;
  std::string_view text;
};

// The built-in tables. Function-local statics are initialised once, safely against
// concurrent first use.
const std::array<BuiltInDocument, 3>& built_in_translations() {
  static const std::array<BuiltInDocument, 3> table{{
      {"en", data::i18n_en_json},
      {"es", data::i18n_es_json},
      {"zh-CN", data::i18n_zh_cn_json},
  }};
  return table;
}

const std::array<BuiltInDocument, 1>& built_in_help_links() {
  static const std::array<BuiltInDocument, 1> table{{{"en", data::i18n_help_links_json}}};
  return table;
}

// The documents are ours and small; the cap only guards against a broken build.
constexpr std::size_t kMaxDocumentBytes = 4u << 20;

tl::expected<nlohmann::json, std::string> parse_document(std::string_view text) {
  auto parsed = platform::parse_json(text, kMaxDocumentBytes);
  if (!parsed) return tl::unexpected(parsed.error().display());
  return std::move(*parsed);
}

struct GlobalSlot {
  std::shared_mutex mutex;
  std::optional<I18n> instance;
};

GlobalSlot& global_slot() {
  static GlobalSlot slot;
  return slot;
}

}  // namespace

std::string_view docs_site_base() { return CORVANE_DOCS_SITE_BASE; }

tl::expected<void, std::string> load_translation_file(I18n& i18n, std::string_view locale,
                                                      std::string_view document) {
  auto parsed = parse_document(document);
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  const nlohmann::json& root = *parsed;
  if (!root.is_object()) return tl::unexpected(std::string("translation file is not a JSON object"));
  const auto locale_member = root.find("locale");
  if (locale_member == root.end() || !locale_member->is_string()) {
    return tl::unexpected(std::string("translation file has no text member \"locale\""));
  }
  const auto messages_member = root.find("messages");
  if (messages_member == root.end() || !messages_member->is_object()) {
    return tl::unexpected(std::string("translation file has no object member \"messages\""));
  }
  detail::TextMap<std::string> messages;
  messages.reserve(messages_member->size());
  for (const auto& [key, value] : messages_member->items()) {
    if (!value.is_string()) {
      return tl::unexpected(fmt::format("translation file: message \"{}\" is not text", key));
    }
    messages.emplace(key, value.get<std::string>());
  }
  std::unique_lock lock(i18n.translations_->mutex);
  i18n.translations_->by_locale[std::string(locale)] = std::move(messages);
  return {};
}

tl::expected<void, std::string> load_help_links(I18n& i18n, std::string_view document) {
  auto parsed = parse_document(document);
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  const nlohmann::json& root = *parsed;
  if (!root.is_object()) return tl::unexpected(std::string("help-link file is not a JSON object"));
  // The document holds site paths so that the site's address lives in one build
  // setting; the base ends in "/" and every path begins with one.
  std::string_view base = docs_site_base();
  if (!base.empty() && base.back() == '/') base.remove_suffix(1);
  detail::TextMap<std::string> links;
  links.reserve(root.size());
  for (const auto& [key, value] : root.items()) {
    if (!value.is_string()) {
      return tl::unexpected(fmt::format("help-link file: link of \"{}\" is not text", key));
    }
    std::string url = value.get<std::string>();
    if (!url.empty() && url.front() == '/') url.insert(0, base);
    links.emplace(key, std::move(url));
  }
  std::unique_lock lock(i18n.help_links_->mutex);
  i18n.help_links_->links = std::move(links);
  return {};
}

tl::expected<I18n, std::string> new_i18n(std::string_view default_locale) {
  I18n i18n;
  i18n.default_locale_ = std::string(default_locale);
  i18n.current_locale_ = std::string(default_locale);
  i18n.translations_ = std::make_shared<detail::TranslationMaps>();
  i18n.help_links_ = std::make_shared<detail::HelpLinkMap>();
  for (const auto& doc : built_in_translations()) {
    if (auto loaded = load_translation_file(i18n, doc.locale, doc.text); !loaded) {
      return tl::unexpected(std::move(loaded.error()));
    }
  }
  for (const auto& doc : built_in_help_links()) {
    if (auto loaded = load_help_links(i18n, doc.text); !loaded) {
      return tl::unexpected(std::move(loaded.error()));
    }
  }
  std::shared_lock lock(i18n.translations_->mutex);
  if (!i18n.translations_->by_locale.contains(i18n.default_locale_)) {
    return tl::unexpected(fmt::format(
        "Default locale '{}' is not available in built-in translations", default_locale));
  }
  lock.unlock();
  return i18n;
}

tl::expected<void, std::string> init_i18n(std::string_view locale) {
  // Built before the slot is touched, so a failure leaves the old instance in place.
  auto made = new_i18n(locale);
  if (!made) return tl::unexpected(std::move(made.error()));
  GlobalSlot& slot = global_slot();
  std::unique_lock lock(slot.mutex);
  slot.instance = std::move(*made);
  return {};
}

std::optional<I18n> clone_global_i18n() {
  GlobalSlot& slot = global_slot();
  std::shared_lock lock(slot.mutex);
  return slot.instance;
}

std::optional<I18n> current_i18n() {
  bool empty = false;
  {
    GlobalSlot& slot = global_slot();
    std::shared_lock lock(slot.mutex);
    empty = !slot.instance.has_value();
  }
  // Test and creation are not one step: two first users may both create an "en"
  // instance; the later store wins and both get a valid one.
  if (empty) {
    if (auto made = init_i18n("en"); !made) {
      if (log_enabled(LogLevel::error)) {
        log_record(LogLevel::error, kI18nLogTarget,
                   fmt::format("Failed to initialize I18n system: {}", made.error()));
      }
      return std::nullopt;
    }
  }
  return clone_global_i18n();
}

std::string i18n_translate(const I18n& i18n, std::string_view key, std::string_view locale) {
  // One read lock for the whole chain, records included.
  const detail::TranslationMaps& maps = *i18n.translations_;
  std::shared_lock lock(maps.mutex);
  const auto find_in = [&](std::string_view loc) -> const std::string* {
    const auto catalogue = maps.by_locale.find(loc);
    if (catalogue == maps.by_locale.end()) return nullptr;
    const auto text = catalogue->second.find(key);
    return text == catalogue->second.end() ? nullptr : &text->second;
  };
  if (const std::string* text = find_in(locale)) return *text;
  if (locale != i18n.default_locale_) {
    if (const std::string* text = find_in(i18n.default_locale_)) {
      if (log_enabled(LogLevel::warn)) {
        log_record(LogLevel::warn, kI18nLogTarget,
                   fmt::format("Translation for key '{}' not found in locale '{}', using default locale",
                               key, locale));
      }
      return *text;
    }
  }
  if (log_enabled(LogLevel::error)) {
    log_record(LogLevel::error, kI18nLogTarget,
               fmt::format("Translation for key '{}' not found in any locale", key));
  }
  return std::string(key);
}

std::string translate(std::string_view key) {
  const std::optional<I18n> i18n = current_i18n();
  if (!i18n) return std::string(key);
  return i18n_translate(*i18n, key, i18n->current_locale());
}

std::string translate_with_params(std::string_view key, const MessageParams& params) {
  std::string text = translate(key);
  // Each parameter rewrites the whole current text, left to right, without overlap;
  // a value that holds a later parameter's placeholder is rewritten by it.
  for (const auto& [name, value] : params) {
    const std::string needle = "{" + name + "}";
    if (text.find(needle) == std::string::npos) continue;
    std::string out;
    out.reserve(text.size() + value.size());
    std::size_t pos = 0;
    for (std::size_t hit; (hit = text.find(needle, pos)) != std::string::npos; pos = hit + needle.size()) {
      out.append(text, pos, hit - pos).append(value);
    }
    out.append(text, pos);
    text = std::move(out);
  }
  return text;
}

std::optional<std::string> lookup_help_link(const I18n& i18n, std::string_view key) {
  const detail::HelpLinkMap& map = *i18n.help_links_;
  std::shared_lock lock(map.mutex);
  const auto hit = map.links.find(key);
  if (hit == map.links.end()) return std::nullopt;
  return hit->second;
}

std::optional<std::string> docs_link_for_key(std::string_view key) {
  const std::optional<I18n> i18n = current_i18n();
  if (!i18n) return std::nullopt;
  return lookup_help_link(*i18n, key);
}

std::optional<std::string> current_locale() {
  const std::optional<I18n> i18n = clone_global_i18n();
  if (!i18n) return std::nullopt;
  return i18n->current_locale();
}

}  // namespace corvane::seo_analyzer
