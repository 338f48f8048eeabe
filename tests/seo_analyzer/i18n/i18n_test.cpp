// Message catalogue: lookups, substitution, locales, help links and the built-in
// documents themselves.
#include <atomic>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "data/embedded.hpp"
#include "seo_analyzer/i18n.hpp"
#include "seo_analyzer/log.hpp"

namespace {

using namespace corvane::seo_analyzer;

// Blank lines and lines starting with '#' are skipped, and a trailing CR is cut so that CRLF files
// give the same keys. A file that cannot be opened gives an empty list, not an error, so callers
// must check the size before they rely on the keys.
std::vector<std::string> read_key_list(const std::string& name) {
  std::ifstream in(std::string(CORVANE_FIXTURES_DIR) + "/i18n/" + name);
  std::vector<std::string> keys;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() != '#') keys.push_back(line);
  }
  return keys;
}

// at() throws when the member is absent, so a document without messages fails the test instead of
// comparing as an empty one.
nlohmann::json messages_of(std::string_view document) {
  return nlohmann::json::parse(document).at("messages");
}

// The result is sorted, which the set_difference and includes calls on these sets require.
std::set<std::string> key_set(const nlohmann::json& messages) {
  std::set<std::string> keys;
  for (const auto& [key, value] : messages.items()) keys.insert(key);
  return keys;
}

// A multiset ignores order but keeps repeats: "{a} {b} {a}" equals "{b} {a} {a}" but not "{a}
// {b}". Translations may therefore move placeholders around, but not drop one of a pair.
std::multiset<std::string> placeholders(const std::string& text) {
  static const std::regex kPlaceholder(R"(\{[a-z0-9_]+\})");
  std::multiset<std::string> found;
  for (std::sregex_iterator it(text.begin(), text.end(), kPlaceholder), end; it != end; ++it) {
    found.insert(it->str());
  }
  return found;
}

// EXPECT is used because ASSERT returns without a value, which does not compile in a function that
// returns an I18n.
I18n make(std::string_view locale) {
  auto made = new_i18n(locale);
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
  return *made;
}

TEST(Translate, EachLocaleWithParameters) {
  struct Case {
    std::string_view name, locale, key;
    // The order of the pairs matters. With length = "{max}" followed by max = "60", the first step
    // leaves {max} in two places and the second turns both into 60.
    MessageParams params;
    std::string_view expected;
  };
  const Case cases[] = {
      {"en_title", "en", "meta.title_too_long", {{"length", "72"}, {"max", "60"}},
       "Title is 72 characters; search results cut it off after about 60"},
      {"es_title", "es", "meta.title_too_long", {{"length", "72"}, {"max", "60"}},
       "El título tiene 72 caracteres; los resultados de búsqueda lo cortan a partir de unos 60"},
      {"zh_title", "zh-CN", "meta.title_too_long", {{"length", "72"}, {"max", "60"}},
       "标题有 72 个字符；搜索结果大约在 60 个字符后会将其截断"},
      {"en_four_params", "en", "mobile.touch_target_size",
       {{"width", "20"}, {"height", "30"}, {"min_width", "48"}, {"min_height", "48"}},
       "Touch target size (20 x 30) smaller than recommended (48 x 48)"},
      {"en_log_key", "en", "log.database_initialized", {{"session", "s1"}, {"path", "crawl.db"}},
       "Database initialized (session: s1, path: crawl.db)"},
      {"es_content", "es", "content.too_short", {{"count", "12"}, {"min", "300"}},
       "El contenido es demasiado corto: 12 palabras (mínimo recomendado: 300)"},
      {"zh_content", "zh-CN", "content.too_short", {{"count", "12"}, {"min", "300"}},
       "内容过短：12 个词（建议最少：300）"},
      // A placeholder with no parameter stays; a parameter with no placeholder is ignored.
      {"missing_parameter", "en", "meta.title_too_long", {{"length", "72"}, {"unused", "x"}},
       "Title is 72 characters; search results cut it off after about {max}"},
      {"no_parameter_matches", "en", "meta.title_too_long", {{"unused", "x"}},
       "Title is {length} characters; search results cut it off after about {max}"},
      {"no_parameters", "en", "meta.title_too_long", {},
       "Title is {length} characters; search results cut it off after about {max}"},
      {"first_parameter_unused", "en", "meta.title_too_long", {{"unused", "x"}, {"max", "60"}},
       "Title is {length} characters; search results cut it off after about 60"},
      // Parameters apply one after another to the whole text.
      {"value_rewritten_by_later_parameter", "en", "meta.title_too_long",
       {{"length", "{max}"}, {"max", "60"}},
       "Title is 60 characters; search results cut it off after about 60"},
      // Braces that open no placeholder of the parameter are text.
      {"unclosed_brace_in_value", "en", "meta.title_too_long", {{"length", "{max {"}, {"max", "60"}},
       "Title is {max { characters; search results cut it off after about 60"},
      {"doubled_braces_in_value", "en", "meta.title_too_long", {{"length", "{{max}}"}, {"max", "60"}},
       "Title is {60} characters; search results cut it off after about 60"},
      {"domain_twice", "en", "perf.missing_preconnect", {{"domain", "cdn.example.com"}},
       "Missing preconnect hints for critical domains: cdn.example.com - Add <link rel=\"preconnect\" "
       "href=\"https://cdn.example.com\" crossorigin>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(init_i18n(c.locale).has_value());
    // The capture starts after init_i18n, so it holds what the translation logs and nothing from
    // setting the locale up.
    LogCapture capture;
    // There is no escape for braces. With length = "{{max}}" the first step inserts that text and
    // the second replaces the inner {max}, which leaves {60}.
    EXPECT_EQ(translate_with_params(c.key, c.params), c.expected);
    // Missing and unused parameters pass silently; a caller that misspells a parameter name sees
    // it in the text, not in the log.
    EXPECT_THAT(capture.entries(), testing::IsEmpty());
    EXPECT_EQ(current_locale(), std::string(c.locale));
  }
}

// init_i18n makes the given locale the default one as well, so a key it lacks has no second locale
// to come from. The key is returned unchanged, so the caller still has something to show.
TEST(Translate, KeyMissingFromTheLocaleIsTheKeyWithAnErrorRecord) {
  struct Case {
    std::string_view name, locale, key;
  };
  const Case cases[] = {
      {"unknown_key_en", "en", "meta.no_such_check"},
      {"unknown_key_zh", "zh-CN", "meta.no_such_check"},
      // English-only keys: no fall-back to the English text.
      {"english_only_in_es", "es", "log.database_initialized"},
      {"english_only_in_zh", "zh-CN", "link.empty_fragment"},
      // Only the Spanish catalogue holds it besides English.
      {"spanish_not_chinese", "zh-CN", "url.param_value_too_long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(init_i18n(c.locale).has_value());
    LogCapture capture;
    // Substitution then runs over the key text, which holds no placeholder.
    EXPECT_EQ(translate_with_params(c.key, {{"session", "s1"}}), c.key);
    const LogEntry expected{LogLevel::error, std::string(kI18nLogTarget),
                            "Translation for key '" + std::string(c.key) + "' not found in any locale"};
    // ElementsAre with a single matcher demands exactly one record, so a lookup that also logged
    // the locale warning would fail here.
    EXPECT_THAT(capture.entries(), testing::ElementsAre(expected));
  }
}

// The returned text must not depend on the log level: the key still comes back when no record is
// kept.
TEST(Translate, RecordIsNotBuiltWhenErrorsAreOff) {
  ASSERT_TRUE(init_i18n("en").has_value());
  LogCapture capture(LogLevel::off);
  EXPECT_EQ(translate("meta.no_such_check"), "meta.no_such_check");
  EXPECT_THAT(capture.entries(), testing::IsEmpty());
}

TEST(Translate, FirstUseCreatesTheEnglishCatalogue) {
  // The global slot outlives a single test, so the first-use path can be seen only if no earlier
  // test in this process has filled it. Run this test by itself to exercise it.
  if (clone_global_i18n().has_value()) GTEST_SKIP() << "an earlier test in this process set a catalogue";
  // Asking for the locale does not create a catalogue; the translate call below is what does.
  EXPECT_EQ(current_locale(), std::nullopt);
  EXPECT_EQ(translate("log.database_not_used"), "Database was not used for this crawl");
  EXPECT_EQ(current_locale(), std::optional<std::string>("en"));
}

TEST(Locales, UnknownLocaleIsRefusedAndTheSlotKept) {
  struct Case {
    std::string_view name, locale;
  };
  // Names must match exactly, including case: "zh-cn" is refused although "zh-CN" is built in.
  const Case cases[] = {{"upper_case_en", "EN"}, {"not_built_in", "fr"}, {"lower_case_region", "zh-cn"}, {"empty", ""}};
  // Spanish is chosen because neither a refused name nor the English first-use default could
  // produce it, so a slot that was reset would show up in the last check.
  ASSERT_TRUE(init_i18n("es").has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected =
        "Default locale '" + std::string(c.locale) + "' is not available in built-in translations";
    const auto made = new_i18n(c.locale);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), expected);
    const auto stored = init_i18n(c.locale);
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error(), expected);
    EXPECT_EQ(current_locale(), std::optional<std::string>("es"));
  }
}

TEST(Locales, CopiesKeepTheirLocaleAfterTheSlotIsReplaced) {
  ASSERT_TRUE(init_i18n("zh-CN").has_value());
  // The clone has to carry its own locale and messages. If it merely referred to the slot, the
  // init_i18n("en") below would change what it returns.
  const std::optional<I18n> before = clone_global_i18n();
  ASSERT_TRUE(before.has_value());
  ASSERT_TRUE(init_i18n("en").has_value());
  EXPECT_EQ(before->default_locale(), "zh-CN");
  EXPECT_EQ(before->current_locale(), "zh-CN");
  EXPECT_EQ(i18n_translate(*before, "content.missing_h1", before->current_locale()), "页面没有 h1 标题");
  EXPECT_EQ(translate("content.missing_h1"), "Page has no h1 heading");
}

// Readers keep getting whole, valid texts while the slot is swapped under them.
TEST(Locales, TranslateWhileTheSlotIsReplaced) {
  // The slot is filled before the threads start, so the readers test replacement and not first-use
  // creation.
  ASSERT_TRUE(init_i18n("en").has_value());
  const std::set<std::string> valid = {"Page has no h1 heading", "La página no tiene encabezado h1",
                                       "页面没有 h1 标题"};
  std::atomic<bool> stop{false};
  // Readers count bad texts instead of asserting, and the main thread checks the total once they
  // are done.
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (!valid.contains(translate("content.missing_h1"))) bad.fetch_add(1);
      }
    });
  }
  for (int round = 0; round < 30; ++round) {
    // Rounds 0, 1 and 2 set en, es and zh-CN, and the cycle then repeats, so 30 rounds set each
    // locale ten times.
    ASSERT_TRUE(init_i18n(round % 3 == 0 ? "en" : round % 3 == 1 ? "es" : "zh-CN").has_value());
  }
  stop.store(true);
  // The lambdas hold references to stop, bad and valid, so the threads must end before those go
  // out of scope. Joining first also makes the count final.
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(bad.load(), 0);
}

// Here the default and the asked locale differ, so a key missing from Spanish can still be taken
// from English. The record is a warning and not an error, because a text was found.
TEST(Locales, AskedLocaleFallsBackToTheDefaultWithAWarning) {
  const I18n en = make("en");
  LogCapture capture;
  EXPECT_EQ(i18n_translate(en, "log.database_not_used", "es"), "Database was not used for this crawl");
  const LogEntry expected{LogLevel::warn, std::string(kI18nLogTarget),
                          "Translation for key 'log.database_not_used' not found in locale 'es', using default locale"};
  EXPECT_THAT(capture.entries(), testing::ElementsAre(expected));
}

TEST(Documents, BrokenDocumentsFailToLoad) {
  struct Case {
    std::string_view name, document;
  };
  const Case cases[] = {
      {"not_json", "{\"locale\": "},
      {"not_an_object", "[]"},
      {"no_messages", R"({"locale": "en"})"},
      {"no_locale", R"({"messages": {}})"},
      {"messages_not_object", R"({"locale": "en", "messages": []})"},
      {"message_not_text", R"({"locale": "en", "messages": {"a.b": 1}})"},
  };
  // The cases share one catalogue and the name "xx", so the good document further down also shows
  // that failed loads do not block a later one under that name.
  I18n i18n = make("en");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(load_translation_file(i18n, "xx", c.document).has_value());
  }
  // Help links need an object whose values are all strings: an array fails, and so does a number
  // as a value.
  EXPECT_FALSE(load_help_links(i18n, "[]").has_value());
  EXPECT_FALSE(load_help_links(i18n, R"({"a.b": 1})").has_value());
  // A good document loads under the name given, whatever its own locale member says.
  ASSERT_TRUE(load_translation_file(i18n, "xx", R"({"locale": "yy", "messages": {"a.b": "T {n}"}})"));
  // i18n_translate does no substitution, so {n} comes back as written.
  EXPECT_EQ(i18n_translate(i18n, "a.b", "xx"), "T {n}");
}

TEST(Documents, KeyCountsAndKeySetRelations) {
  const std::set<std::string> en = key_set(messages_of(corvane::data::i18n_en_json));
  const std::set<std::string> es = key_set(messages_of(corvane::data::i18n_es_json));
  const std::set<std::string> zh = key_set(messages_of(corvane::data::i18n_zh_cn_json));
  // The counts depend on one another: 430 - 374 = 56 English-only keys, and 374 - 371 = 3 keys
  // that Spanish has and Chinese lacks. Adding a key to a document means updating its count and
  // the matching difference.
  EXPECT_EQ(en.size(), 430u);
  EXPECT_EQ(es.size(), 374u);
  EXPECT_EQ(zh.size(), 371u);

  const std::vector<std::string> english_only = read_key_list("english_only_keys.txt");
  ASSERT_EQ(english_only.size(), 56u);
  std::set<std::string> en_minus_es;
  std::set_difference(en.begin(), en.end(), es.begin(), es.end(), std::inserter(en_minus_es, en_minus_es.end()));
  EXPECT_EQ(en_minus_es, std::set<std::string>(english_only.begin(), english_only.end()));
  // The difference above cannot reveal a Spanish key that English lacks, so the subset is checked
  // separately. With the same check for Chinese, zh lies within es and es within en.
  EXPECT_TRUE(std::includes(en.begin(), en.end(), es.begin(), es.end()));

  std::set<std::string> es_minus_zh;
  std::set_difference(es.begin(), es.end(), zh.begin(), zh.end(), std::inserter(es_minus_zh, es_minus_zh.end()));
  EXPECT_EQ(es_minus_zh, (std::set<std::string>{"security.dangerous_pattern", "security.remove_unsafe_content",
                                                "url.param_value_too_long"}));
  EXPECT_TRUE(std::includes(es.begin(), es.end(), zh.begin(), zh.end()));

  const struct {
    std::string_view locale, document;
  } documents[] = {{"en", corvane::data::i18n_en_json},
                   {"es", corvane::data::i18n_es_json},
                   {"zh-CN", corvane::data::i18n_zh_cn_json},
                   {"", corvane::data::i18n_help_links_json}};
  for (const auto& d : documents) {
    SCOPED_TRACE(d.locale);
    const std::string text(d.document);
    // CRLF line ends only: every LF has a CR before it.
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
      ASSERT_TRUE(at > 0 && text[at - 1] == '\r') << "bare LF at byte " << at;
    }
    // The empty locale marks the help link document, which maps keys to paths and has no locale
    // member to compare.
    if (!d.locale.empty()) {
      EXPECT_EQ(nlohmann::json::parse(text).at("locale"), d.locale);
    }
  }
}

TEST(Documents, TranslationsKeepTheEnglishPlaceholders) {
  const nlohmann::json en = messages_of(corvane::data::i18n_en_json);
  static const std::regex kStrayBrace(R"([{}])");
  for (const std::string_view document : {corvane::data::i18n_es_json, corvane::data::i18n_zh_cn_json}) {
    const nlohmann::json other = messages_of(document);
    for (const auto& [key, value] : other.items()) {
      SCOPED_TRACE(key);
      const std::string text = value.get<std::string>();
      // at() throws for a key that English lacks, so a stray translated key ends the test here.
      const std::string english = en.at(key).get<std::string>();
      // Equal text counts as untranslated, so a message that is rightly the same in both languages
      // would need an exception here.
      EXPECT_NE(text, english) << "not translated";
      // The one key whose translations drop the URL.
      if (key == "security.missing_crossorigin") {
        EXPECT_THAT(placeholders(text), testing::IsEmpty());
      } else {
        EXPECT_EQ(placeholders(text), placeholders(english));
      }
      // The escaped backslash makes this the four characters \x1b as they stand in the document,
      // not the escape byte itself.
      EXPECT_EQ(text.find("\\x1b"), std::string::npos) << "colour marker in a translation";
    }
  }
  // Every brace of every text belongs to a placeholder.
  for (const std::string_view document :
       {corvane::data::i18n_en_json, corvane::data::i18n_es_json, corvane::data::i18n_zh_cn_json}) {
    const nlohmann::json messages = messages_of(document);
    for (const auto& [key, value] : messages.items()) {
      SCOPED_TRACE(key);
      // Well-formed placeholders are cut out first, so a brace that remains is malformed: "{max}
      // of {Max}" leaves " of {Max}", because the pattern takes no capitals.
      const std::string rest = std::regex_replace(value.get<std::string>(), std::regex(R"(\{[a-z0-9_]+\})"), "");
      EXPECT_FALSE(std::regex_search(rest, kStrayBrace));
    }
  }
  // This text needs one value in two places, so substitution has to replace every occurrence of a
  // placeholder and not just the first.
  EXPECT_EQ(placeholders(en.at("perf.missing_preconnect").get<std::string>()).count("{domain}"), 2u);
  EXPECT_EQ(en.at("log.page_analysis_error"), "\\x1b[91mError analyzing page {url}: {error}\\x1b[0m");
}

TEST(Documents, EveryRaisedKeyHasAnEnglishText) {
  const I18n en = make("en");
  const std::vector<std::string> raised = read_key_list("raised_keys.txt");
  // An unreadable list would come back empty and let the loop below pass without checking
  // anything.
  ASSERT_GT(raised.size(), 300u);
  LogCapture capture;
  for (const auto& key : raised) {
    // A failed lookup returns the key itself, so a text that differs from its key is the sign that
    // an entry exists.
    EXPECT_NE(i18n_translate(en, key, "en"), key) << key;
  }
  // The snippet-preview log keys are logged but deliberately have no entry anywhere.
  for (const std::string_view key : {"log.starting_serp_analysis", "log.serp_url_count", "log.serp_analysis_complete"}) {
    EXPECT_EQ(i18n_translate(en, key, "en"), key);
  }
  // The capture spans both loops: the three keys without an entry give one record each, so the
  // raised keys gave none.
  EXPECT_EQ(capture.entries().size(), 3u);
}

TEST(HelpLinks, SameInEveryLocaleAndOnlyForIssueKeys) {
  const nlohmann::json rows = nlohmann::json::parse(corvane::data::i18n_help_links_json);
  ASSERT_EQ(rows.size(), 398u);
  const std::string base(docs_site_base());
  // The joins below rely on the closing slash of the base, so it is checked before any link is
  // built.
  ASSERT_TRUE(base.starts_with("https://") && base.ends_with("/")) << base;

  const I18n en = make("en"), es = make("es"), zh = make("zh-CN");
  for (const auto& [key, path] : rows.items()) {
    SCOPED_TRACE(key);
    const std::optional<std::string> link = lookup_help_link(en, key);
    ASSERT_TRUE(link.has_value());
    // The base already ends in a slash, so the first character of the stored path is dropped
    // before joining.
    EXPECT_EQ(*link, base + path.get<std::string>().substr(1));
    EXPECT_TRUE(link->starts_with(base + "en/technical-seo/"));
    EXPECT_FALSE(link->ends_with(".md"));
    // Whole optionals are compared, so a locale with no link for the key fails as well as one with
    // a different link.
    EXPECT_EQ(lookup_help_link(es, key), link);
    EXPECT_EQ(lookup_help_link(zh, key), link);
  }
  EXPECT_EQ(lookup_help_link(es, "ai_readiness.all_ai_crawlers_blocked"),
            base + "en/technical-seo/ai-readiness-analyzer/all-ai-crawlers-blocked");

  // Every issue key of the catalogue has a help link (was: 39 of them, meta.title_too_long
  // among them, had none, so the documentation lookup said pelto does not emit them);
  // log lines and prompt texts have none.
  std::vector<std::string> without;
  const nlohmann::json en_messages = messages_of(corvane::data::i18n_en_json);
  for (const auto& [key, text] : en_messages.items()) {
    // The category is the part before the first dot: "log.database_initialized" gives "log". A key
    // without a dot would be its own category, since npos takes the whole string.
    const std::string category = key.substr(0, key.find('.'));
    if (category == "log" || category == "anthropic" || category == "openai" || category == "deepseek" ||
        category == "gemini") {
      without.push_back(key);
    } else {
      // Looking the link up in the Chinese catalogue shows that links do not depend on a
      // translated text: link.empty_fragment has no Chinese message but must still have a link.
      EXPECT_TRUE(lookup_help_link(zh, key).has_value()) << key;
    }
  }
  for (const auto& key : without) {
    SCOPED_TRACE(key);
    EXPECT_EQ(lookup_help_link(en, key), std::nullopt);
  }

  // docs_link_for_key takes no catalogue, so the global one is set first. With Spanish active, the
  // links still lead to the en/ pages.
  ASSERT_TRUE(init_i18n("es").has_value());
  EXPECT_EQ(docs_link_for_key("meta.missing_canonical"),
            base + "en/technical-seo/metadata-analyzer/missing-canonical");
  // Keys are matched with their case, so the upper-case form of a key that was just found has no
  // link.
  EXPECT_EQ(docs_link_for_key("META.MISSING_CANONICAL"), std::nullopt);
  EXPECT_EQ(docs_link_for_key("meta.title_too_long"), base + "en/technical-seo/metadata-analyzer/title-too-long");
}

}  // namespace
