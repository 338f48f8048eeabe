// Message catalogue. The three catalogue documents and the help-link document are
// embedded from data/i18n/ and parsed only when an instance is made (normally once per
// process). Locks: the process-wide slot and each instance's two maps have read-write
// locks of their own. The lookups of every message take the slot's read lock and then a
// map's read lock; no code path takes the slot's lock while holding a map lock, and
// nothing that can write a record runs under the slot's lock.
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
#include "seo_analyzer/utils/text_map.hpp"
#include "seo_analyzer/log.hpp"

#ifndef CORVANE_DOCS_SITE_BASE
#error "CORVANE_DOCS_SITE_BASE must be set by the build"
#endif

namespace corvane::seo_analyzer {

namespace detail {
// Lookups by string_view allocate nothing.
template <typename Value>
using TextMap = utils::TextMap<Value>;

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

// The key's text in the locale's catalogue, or null; the caller holds the maps' read lock.
const std::string* find_text(const detail::TranslationMaps& maps, std::string_view locale, std::string_view key) {
  const auto catalogue = maps.by_locale.find(locale);
  if (catalogue == maps.by_locale.end()) return nullptr;
  const auto text = catalogue->second.find(key);
  return text == catalogue->second.end() ? nullptr : &text->second;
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
  if (const std::string* text = find_text(maps, locale, key)) return *text;
  if (locale != i18n.default_locale_) {
    if (const std::string* text = find_text(maps, i18n.default_locale_, key)) {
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

namespace {

// `use` on the process-wide instance where it stands, under the slot's read lock: no copy
// of the instance and no reference counts for each message. None when the slot is empty.
template <typename Use>
auto with_global_i18n(Use&& use) -> decltype(use(std::declval<const I18n&>())) {
  GlobalSlot& slot = global_slot();
  std::shared_lock lock(slot.mutex);
  if (!slot.instance) return std::nullopt;
  return use(*slot.instance);
}

}  // namespace

std::optional<std::string> detail::own_locale_text(const I18n& i18n, std::string_view key) {
  const detail::TranslationMaps& maps = *i18n.translations_;
  std::shared_lock lock(maps.mutex);
  if (const std::string* text = find_text(maps, i18n.current_locale_, key)) return *text;
  return std::nullopt;
}

std::string translate(std::string_view key) {
  // The common case, a key of the instance's own locale, is read in place; anything else
  // (no instance yet, a fall-back with its record) takes the full chain on a copy.
  if (auto text = with_global_i18n([&](const I18n& i18n) { return detail::own_locale_text(i18n, key); }))
    return std::move(*text);
  const std::optional<I18n> i18n = current_i18n();
  if (!i18n) return std::string(key);
  return i18n_translate(*i18n, key, i18n->current_locale());
}

namespace {

// The first "{name}" in `text` at or after `from`, found without building the needle.
std::size_t find_placeholder(std::string_view text, std::string_view name, std::size_t from) {
  for (std::size_t at = text.find('{', from); at != std::string_view::npos; at = text.find('{', at + 1)) {
    const std::size_t close = at + 1 + name.size();
    if (close < text.size() && text[close] == '}' && text.substr(at + 1, name.size()) == name) return at;
  }
  return std::string_view::npos;
}

// `source` with the parameters applied. Each parameter rewrites the whole current text,
// left to right, without overlap; a value that holds a later parameter's placeholder is
// rewritten by it. The first rewrite reads `source` where it lies, and the two buffers
// take turns after it, so a message with one parameter costs one allocation.
std::string apply_params(std::string_view source, const MessageParams& params) {
  std::string_view current = source;
  std::string text, out;
  bool rewritten = false;
  for (const auto& [name, value] : params) {
    std::size_t hit = find_placeholder(current, name, 0);
    if (hit == std::string_view::npos) continue;
    out.clear();
    out.reserve(current.size() + value.size());
    std::size_t pos = 0;
    for (; hit != std::string_view::npos; hit = find_placeholder(current, name, pos)) {
      out.append(current.substr(pos, hit - pos)).append(value);
      pos = hit + name.size() + 2;
    }
    out.append(current.substr(pos));
    text.swap(out);
    current = text;
    rewritten = true;
  }
  if (!rewritten) return std::string(source);
  return text;
}

}  // namespace

std::optional<std::string> detail::own_locale_message(const I18n& i18n, std::string_view key,
                                                      const MessageParams& params) {
  const detail::TranslationMaps& maps = *i18n.translations_;
  std::shared_lock lock(maps.mutex);
  if (const std::string* text = find_text(maps, i18n.current_locale_, key)) return apply_params(*text, params);
  return std::nullopt;
}

std::string translate_with_params(std::string_view key, const MessageParams& params) {
  // As translate: the own locale's text in place, else the full chain (and its records).
  if (auto text = with_global_i18n([&](const I18n& i18n) { return detail::own_locale_message(i18n, key, params); }))
    return std::move(*text);
  return apply_params(translate(key), params);
}

std::optional<std::string> lookup_help_link(const I18n& i18n, std::string_view key) {
  const detail::HelpLinkMap& map = *i18n.help_links_;
  std::shared_lock lock(map.mutex);
  const auto hit = map.links.find(key);
  if (hit == map.links.end()) return std::nullopt;
  return hit->second;
}

std::optional<std::string> docs_link_for_key(std::string_view key) {
  bool had_instance = false;
  auto link = with_global_i18n([&](const I18n& i18n) {
    had_instance = true;
    return lookup_help_link(i18n, key);
  });
  if (had_instance) return link;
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
