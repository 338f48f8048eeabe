#pragma once
// The message catalogue: dotted keys to user-facing texts in the built-in locales
// "en", "es" and "zh-CN", named {placeholders}, and help links to the documentation
// site. One process-wide instance; any use before start-up sets one creates it for "en".
// A key that the instance's locale lacks comes out as the key itself, with an error
// record under kI18nLogTarget; there is no fall-back to another locale.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace corvane::seo_analyzer {

// Ordered (name, value) parameters; numbers are passed as decimal text.
using MessageParams = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kI18nLogTarget = "corvane_lib::seo_analyzer::i18n";

// Root URL of the documentation website, ending in "/" (the build setting
// CORVANE_DOCS_SITE_BASE). Every help link lies below it.
std::string_view docs_site_base();

namespace detail {
struct TranslationMaps;  // locale -> (key -> text), behind a read-write lock
struct HelpLinkMap;      // key -> URL, behind a read-write lock
}  // namespace detail

class I18n;
namespace detail {
// The key's text in the instance's own locale; none when that catalogue lacks it.
// Writes no record (i18n_translate does the fall-backs and their records).
std::optional<std::string> own_locale_text(const I18n& i18n, std::string_view key);
// The same text with the parameters applied as translate_with_params does, written
// straight from the catalogue's text (no copy of it first).
std::optional<std::string> own_locale_message(const I18n& i18n, std::string_view key, const MessageParams& params);
}  // namespace detail

// One catalogue instance. Copies share the loaded maps (they never change after
// new_i18n), so a copy is two short strings and two reference counts.
class I18n {
 public:
  const std::string& default_locale() const { return default_locale_; }
  const std::string& current_locale() const { return current_locale_; }

 private:
  friend tl::expected<I18n, std::string> new_i18n(std::string_view);
  friend tl::expected<void, std::string> load_translation_file(I18n&, std::string_view,
                                                               std::string_view);
  friend tl::expected<void, std::string> load_help_links(I18n&, std::string_view);
  friend std::string i18n_translate(const I18n&, std::string_view, std::string_view);
  friend std::optional<std::string> lookup_help_link(const I18n&, std::string_view);
  friend std::optional<std::string> detail::own_locale_text(const I18n&, std::string_view);
  friend std::optional<std::string> detail::own_locale_message(const I18n&, std::string_view, const MessageParams&);
  I18n() = default;

  std::string default_locale_;
  std::string current_locale_;
  std::shared_ptr<detail::TranslationMaps> translations_;
  std::shared_ptr<detail::HelpLinkMap> help_links_;
};

// Loads every built-in catalogue and the help links; fails with the JSON reader's
// error for a broken document, or "Default locale '<L>' is not available in built-in
// translations" when `default_locale` is not one of them (exact, case-sensitive).
tl::expected<I18n, std::string> new_i18n(std::string_view default_locale);

// Parses `document` as {"locale": text, "messages": {key: text}} and files its messages
// under `locale` (the document's own locale member is not used), replacing any earlier.
tl::expected<void, std::string> load_translation_file(I18n& i18n, std::string_view locale,
                                                      std::string_view document);

// Parses `document` as {key: URL} and replaces the help-link map with it. A value that
// begins with "/" is a path on the documentation site and gets docs_site_base() in front.
tl::expected<void, std::string> load_help_links(I18n& i18n, std::string_view document);

// Makes the process-wide catalogue for `locale`, replacing any earlier one. On error
// (an unknown locale, a built-in document that does not load) the earlier one stays.
tl::expected<void, std::string> init_i18n(std::string_view locale);

// A copy of the process-wide instance; none when nothing has been set.
std::optional<I18n> clone_global_i18n();

// As clone_global_i18n, but creates the "en" instance first when the slot is empty.
// None (after an error record) only when no instance can be made.
std::optional<I18n> current_i18n();

// The text of `key` asked in `locale`: that catalogue's text, else the default
// locale's (warn record), else the key itself (error record). Never fails.
std::string i18n_translate(const I18n& i18n, std::string_view key, std::string_view locale);

// The key's text in the process-wide catalogue's locale; the key itself when missing.
std::string translate(std::string_view key);

// translate(key), then every "{name}" replaced by its value, parameter by parameter:
// a value may itself be rewritten by a later parameter; unmatched placeholders stay.
std::string translate_with_params(std::string_view key, const MessageParams& params);

// The help link of `key` in this instance (the same whatever its locale).
std::optional<std::string> lookup_help_link(const I18n& i18n, std::string_view key);

// The documentation URL of an issue key, when the help-link table has one.
std::optional<std::string> docs_link_for_key(std::string_view key);

// The locale of the process-wide catalogue, if one exists.
std::optional<std::string> current_locale();

}  // namespace corvane::seo_analyzer
