// The crawl's language-model settings (prompt files, switched-off providers), the
// per-page completion from the environment, and the prompt built from a page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "llm_helpers.hpp"
#include "platform/html.hpp"
#include "seo_analyzer/analyzers/llm_providers.hpp"
#include "seo_analyzer/analyzers/llm_settings.hpp"
#include "seo_analyzer/i18n.hpp"
#include "support/temp_dir.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ScopedEnv;
using testing::texts_at;

// Writes the text byte for byte and returns the path. Binary mode keeps line ends as given, which
// the size and whitespace cases rely on.
std::string write_file(const test::TempDir& dir, const std::string& name, const std::string& text) {
  const auto path = dir.file(name);
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is complete before its path is handed out.
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

TEST(LlmSettings, BuildKeepsSwitchedOffProvidersAtTheirDefaults) {
  test::TempDir dir;
  CrawlConfig config = new_crawl_config("http://127.0.0.1/");
  config.user_agent = "agent/1";
  // Anthropic is the one provider switched on, so its key, model and prompt file must come through
  // while the OpenAI values set below must not.
  config.use_anthropic_analyzer = true;
  config.anthropic_api_key = "sk-a";
  config.anthropic_model = "claude-sonnet-4-5";
  config.anthropic_prompt_file = write_file(dir, "a.txt", "Custom {url}");
  config.openai_api_key = "sk-o";  // switch off: ignored, file never opened
  config.openai_model = "gpt-4o";
  config.openai_prompt_file = dir.file("missing.txt").string();
  config.segments = {{"blog", "^/blog"}};
  config.llm_services.retry_budget = std::chrono::seconds(1);
  LogCapture capture(LogLevel::warn);
  const AnalysisSettings s = build_llm_settings(config, new_analyzer_selection(3));
  // The OpenAI prompt path names a missing file. Opening it would log a warning, so silence shows
  // that a switched-off provider's file is left alone.
  EXPECT_THAT(texts_at(capture, LogLevel::warn), IsEmpty());
  EXPECT_EQ(s.user_agent, "agent/1");
  EXPECT_EQ(s.anthropic.model, "claude-sonnet-4-5");
  EXPECT_EQ(s.anthropic.api_key, "sk-a");
  EXPECT_EQ(s.anthropic.custom_prompt, "Custom {url}");
  // This is the default model and not the configured gpt-4o: switching a provider off discards its
  // model together with its key and prompt.
  EXPECT_EQ(s.openai.model, "gpt-5.6-luna");
  EXPECT_FALSE(s.openai.api_key || s.openai.custom_prompt);
  EXPECT_EQ(s.gemini.model, "gemini-3.5-flash-lite");
  EXPECT_EQ(s.deepseek.model, "deepseek-flash");
  EXPECT_EQ(s.deepseek.provider, LlmProvider::deepseek);
  EXPECT_EQ(s.segments, config.segments);
  // Without configured selectors, the content selectors stay absent, whereas the exclusions are
  // filled with a default list in this order.
  EXPECT_FALSE(s.content_selectors.has_value());
  EXPECT_THAT(*s.exclude_selectors, ElementsAre("nav", "footer", "aside", "script", "style", ".ads", "#comments"));
  EXPECT_EQ(s.analyzer_selection.profile, 3);
  EXPECT_TRUE(s.use_anthropic_analyzer);
  EXPECT_FALSE(s.use_openai_analyzer);
  EXPECT_EQ(s.llm_services.retry_budget, std::chrono::seconds(1));
}

TEST(LlmSettings, PromptFiles) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> path;
    std::optional<std::string> prompt;
    std::string warning;  // empty: none
  };
  const std::string missing = dir.file("nope.txt").string();
  // One byte more than the limit of 1048576, to show that the limit itself is the last size
  // accepted.
  const std::string big = write_file(dir, "big.txt", std::string(kMaxPromptFileBytes + 1, 'x'));
  // A usable prompt is kept with its spaces and line end. A file of white space gives no prompt
  // and no warning, and an empty path counts as no path, so neither is reported as a failure.
  // Files that are missing, too large or not UTF-8 cost a warning and fall back to no prompt.
  const Case cases[] = {
      {"read_untrimmed", write_file(dir, "p.txt", "  Check {url}\n"), "  Check {url}\n", ""},
      {"blank_file_silent", write_file(dir, "blank.txt", " \n\t"), std::nullopt, ""},
      {"empty_path_not_opened", std::string(), std::nullopt, ""},
      {"no_path", std::nullopt, std::nullopt, ""},
      {"missing_file", missing, std::nullopt,
       "Error reading custom prompt file for Gemini at " + missing +
           ": No such file or directory. Falling back to default."},
      {"not_utf8", write_file(dir, "bin.txt", "a\xFF"), std::nullopt, "stream did not contain valid UTF-8"},
      {"too_large", big, std::nullopt, "the file is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture(LogLevel::warn);
    // The blank key and the model are the same in all cases, so a prompt file that fails to load
    // is shown to leave the other settings as they were.
    const ProviderSettings s = load_provider_settings(LlmProvider::gemini, std::string("  "), "m", c.path);
    EXPECT_EQ(s.custom_prompt, c.prompt);
    EXPECT_FALSE(s.api_key.has_value()) << "a blank key counts as none";
    EXPECT_EQ(s.model, "m");
    const auto warnings = texts_at(capture, LogLevel::warn);
    if (c.warning.empty()) {
      EXPECT_THAT(warnings, IsEmpty());
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      // A substring search, because the last two cases give just the reason, while the
      // missing-file case spells out the whole message.
      EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
    }
  }
}

TEST(LlmSettings, CreateAnalyzerCompletesFromTheEnvironment) {
  struct Case {
    const char* name;
    ProviderSettings settings;
    std::optional<std::string> env_key, env_model, env_prompt;
    // Holds the key when an analyzer is expected and the error text otherwise; an empty
    // expect_model marks the error cases.
    std::string expect_key_or_error;
    std::string expect_model;
    std::optional<std::string> expect_prompt;
  };
  // Takes the key first and the model second, while ProviderSettings is filled with the model
  // first. Both are texts, so swapping them would still compile.
  const auto anthropic = [](std::optional<std::string> key, std::string model, std::optional<std::string> prompt) {
    return ProviderSettings{std::move(model), std::move(key), std::move(prompt), LlmProvider::anthropic};
  };
  // A configured key or prompt wins over the environment. The environment's model replaces an
  // empty model and also the default one, so claude-haiku-4-5 gives way while claude-sonnet-4-5
  // stays. Blank values differ by field: a blank key or model is ignored, but a blank prompt is
  // used as it stands and only an empty one counts as none.
  const Case cases[] = {
      {"configured_wins", anthropic("sk-c", "claude-sonnet-4-5", "P"), "sk-e", "env-model", "env-prompt", "sk-c",
       "claude-sonnet-4-5", "P"},
      {"env_key_untrimmed", anthropic(std::nullopt, "", std::nullopt), " sk-e ", std::nullopt, std::nullopt, " sk-e ",
       "claude-haiku-4-5", std::nullopt},
      {"blank_env_key", anthropic(std::nullopt, "", std::nullopt), "   ", std::nullopt, std::nullopt,
       "Anthropic API key not configured and ANTHROPIC_API_KEY is not set", "", std::nullopt},
      {"no_key", anthropic(std::nullopt, "", std::nullopt), std::nullopt, std::nullopt, std::nullopt,
       "Anthropic API key not configured and ANTHROPIC_API_KEY is not set", "", std::nullopt},
      {"env_model_replaces_default", anthropic("k", "claude-haiku-4-5", std::nullopt), std::nullopt, "claude-opus-4-1",
       std::nullopt, "k", "claude-opus-4-1", std::nullopt},
      {"blank_env_model_ignored", anthropic("k", "", std::nullopt), std::nullopt, "  ", std::nullopt, "k",
       "claude-haiku-4-5", std::nullopt},
      {"blank_env_prompt_is_a_prompt", anthropic("k", "x", std::nullopt), std::nullopt, std::nullopt, "  ", "k", "x",
       "  "},
      {"empty_env_prompt_is_none", anthropic("k", "x", std::nullopt), std::nullopt, std::nullopt, "", "k", "x",
       std::nullopt},
      {"invalid_utf8_env_key", anthropic(std::nullopt, "", std::nullopt), "sk-\xFF", std::nullopt, std::nullopt,
       "Anthropic API key not configured and ANTHROPIC_API_KEY is not set", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All three variables are stated for each case, with nullopt for an absent one, so that a key
    // set on the developer's machine does not decide the result.
    ScopedEnv key("ANTHROPIC_API_KEY", c.env_key), model("ANTHROPIC_MODEL", c.env_model),
        prompt("ANTHROPIC_PROMPT", c.env_prompt);
    const auto a = create_llm_analyzer(c.settings);
    if (c.expect_model.empty()) {
      ASSERT_FALSE(a.has_value());
      EXPECT_EQ(a.error(), c.expect_key_or_error);
      // An error leaves no analyzer to look at, so the checks of key, model and prompt are
      // skipped.
      continue;
    }
    ASSERT_TRUE(a.has_value()) << a.error();
    EXPECT_EQ(a->api_key, c.expect_key_or_error);
    EXPECT_EQ(a->model, c.expect_model);
    EXPECT_EQ(a->custom_prompt, c.expect_prompt);
  }
  // The same failure for another provider shows that both the provider's name and the variable's
  // name in the text follow the settings.
  ScopedEnv no_gemini("GEMINI_API_KEY", std::nullopt);
  const auto gemini = create_llm_analyzer(ProviderSettings{"", std::nullopt, std::nullopt, LlmProvider::gemini});
  ASSERT_FALSE(gemini.has_value());
  EXPECT_EQ(gemini.error(), "Gemini API key not configured and GEMINI_API_KEY is not set");
}

// A document of `total` bytes whose serialized form is its source; with `euro_at`, a
// three-byte character starts at that byte.
std::string page_of_bytes(std::size_t total, std::size_t euro_at = 0) {
  const std::string head = "<html><head></head><body>";
  const std::string tail = "</body></html>";
  // The tags take 25 and 14 bytes, so total must be at least 39; a smaller value would wrap around
  // in the unsigned subtraction and ask for a huge string.
  std::string text(total - head.size() - tail.size(), 'a');
  // Three bytes replace three, so the total size stays the same. The position is shifted by the
  // head: byte 49,999 of the page is byte 49,974 of the text. Zero means no such character, and
  // other values must lie within the text.
  if (euro_at != 0) text.replace(euro_at - head.size(), 3, "\xE2\x82\xAC");
  return head + text + tail;
}

TEST(LlmPrompt, PageHtmlIsCutAtTheProviderLimitOnACharacterBoundary) {
  // The template is nothing but the HTML placeholder, so the prompt is the page itself and its
  // length shows exactly where the cut fell.
  const LlmAnalyzer custom{"k", "m", std::string("{html_content}")};
  struct Case {
    const char* name;
    LlmProvider provider;
    std::size_t bytes;
    std::size_t euro_at;
    std::size_t kept;  // bytes of the page before the marker
    bool cut;
  };
  // Gemini allows 80,000 bytes and the others tested here 50,000; a page of exactly that size is
  // left whole. In the straddling case the character fills bytes 49,999 to 50,001, so a cut at
  // 50,000 would keep just its first byte. The cut moves back to 49,999 instead.
  const Case cases[] = {
      {"anthropic_exactly_at_limit", LlmProvider::anthropic, 50'000, 0, 50'000, false},
      {"anthropic_one_over", LlmProvider::anthropic, 50'001, 0, 50'000, true},
      {"openai_multibyte_straddles", LlmProvider::openai, 50'100, 49'999, 49'999, true},
      {"gemini_at_its_own_limit", LlmProvider::gemini, 80'000, 0, 80'000, false},
      {"gemini_over", LlmProvider::gemini, 80'003, 0, 80'000, true},
      {"ten_mebibytes", LlmProvider::deepseek, 10u << 20, 0, 50'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = page_of_bytes(c.bytes, c.euro_at);
    const auto doc = platform::HtmlDocument::parse(source);
    // The expected prompts are taken from the source, which is valid only if parsing and
    // serializing give the same bytes back. A difference stops the test here and is not mistaken
    // for a wrong cut.
    ASSERT_EQ(doc.serialize(), source);
    const std::string prompt = build_llm_prompt(c.provider, custom, doc, "http://127.0.0.1/");
    if (!c.cut) {
      EXPECT_EQ(prompt, source);
      continue;
    }
    // The marker comes on top of the kept bytes, so a cut prompt can be longer than the limit.
    EXPECT_EQ(prompt.size(), c.kept + kTruncationMarker.size());
    EXPECT_EQ(prompt.substr(0, c.kept), source.substr(0, c.kept));
    EXPECT_TRUE(prompt.ends_with(" [... content truncated ...]"));
  }
}

TEST(LlmPrompt, TemplatesAndPlaceholders) {
  // The locale set here is shared state that the builders read, and the default templates and
  // locale code checked below depend on it.
  ASSERT_TRUE(init_i18n("en").has_value());
  const auto doc = platform::HtmlDocument::parse("<p>{url}</p>");
  const std::string html = doc.serialize();
  struct Case {
    const char* name;
    std::optional<std::string> custom;
    std::string url;
    std::string expected;
  };
  // These cases fix the order of replacement: the URL goes in first and the HTML second. A
  // placeholder for the HTML inside the URL is therefore expanded, while a {url} inside the page
  // survives. Custom prompts also get no language instruction, as the first case shows.
  const Case cases[] = {
      {"no_placeholders_sent_unchanged", "Just this.", "http://127.0.0.1/", "Just this."},
      {"url_at_every_place", "{url} and {url}", "http://127.0.0.1/x", "http://127.0.0.1/x and http://127.0.0.1/x"},
      {"url_holding_the_html_placeholder", "{url}", "http://127.0.0.1/{html_content}", "http://127.0.0.1/" + html},
      {"html_holding_the_url_placeholder_keeps_it", "{html_content}", "http://127.0.0.1/", html},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_openai_prompt(LlmAnalyzer{"k", "m", c.custom}, doc, c.url), c.expected);
  }
  // Without a custom prompt the provider's own template is used. Anthropic gets the page between
  // html_content tags, Gemini below under a heading, and both end with the language instruction.
  const std::string built = build_anthropic_prompt(LlmAnalyzer{"k", "m", std::nullopt}, doc, "http://127.0.0.1/p");
  EXPECT_TRUE(
      built.starts_with("You are Claude, an AI assistant from Anthropic. Analyze the HTML content of the "
                        "webpage at http://127.0.0.1/p for SEO issues"));
  EXPECT_TRUE(built.ends_with("\n\n<html_content>\n" + html +
                              "\n</html_content> Please respond ONLY in the language with locale code: en."))
      << built;
  const std::string gemini = build_gemini_prompt(LlmAnalyzer{"k", "m", std::nullopt}, doc, "http://127.0.0.1/p");
  EXPECT_TRUE(
      gemini.ends_with("\n\nHTML Content:\n" + html + " Please respond ONLY in the language with locale code: en."));
}

TEST(LlmPrompt, CatalogueLocaleChoosesTemplateAndInstruction) {
  for (const std::string locale : {"es", "zh-CN"}) {
    SCOPED_TRACE(locale);
    ASSERT_TRUE(init_i18n(locale).has_value());
    const auto doc = platform::HtmlDocument::parse("<p>x</p>");
    const std::string prompt = build_deepseek_prompt(LlmAnalyzer{"k", "m", std::nullopt}, doc, "http://127.0.0.1/");
    // The English Anthropic template opens with these words, so finding them would point to an
    // untranslated template. The language instruction stays in English and changes just its locale
    // code.
    EXPECT_EQ(prompt.find("You are"), std::string::npos) << "the translated template";
    EXPECT_TRUE(prompt.ends_with(" Please respond ONLY in the language with locale code: " + locale + "."));
  }
  // The locale outlives the test, so English is put back for whatever runs later in the same
  // process.
  ASSERT_TRUE(init_i18n("en").has_value());
}

}  // namespace
}  // namespace corvane::seo_analyzer::analyzers
