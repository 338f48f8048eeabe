// The internationalization analyzer: each key with a page that raises it and a near miss,
// the language-code rule, the charset value a declaration gives, the text patterns over
// Unicode digits and scripts, and a right-to-left fixture page with every step firing.
#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "seo_analyzer/analyzers/internationalization.hpp"
#include "seo_analyzer/analyzers/registry.hpp"
#include "tech3_helpers.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

using tech3_test::count_key;
using tech3_test::describe;
using tech3_test::has_issue;
using tech3_test::has_key;
using tech3_test::keys_of;

// Passing a state lets the caller read the fields the analyzer filled in, such as html_lang or
// date_formats. With a null pointer a local analyzer is used and only the issues survive the call.
std::vector<WarningOutput> run(const std::string& html, InternationalizationAnalyzer* state = nullptr) {
  InternationalizationAnalyzer local;
  return test::analyze_page_with(state ? *state : local, html);
}

// A page with the given html attributes, head and body.
std::string page(std::string_view html_attrs, std::string_view head, std::string_view body) {
  // The attributes are joined directly to the tag name, so a caller must start them with a blank,
  // as in " lang='en'". An empty string gives a plain html tag.
  return "<!DOCTYPE html><html" + std::string(html_attrs) + "><head>" + std::string(head) + "</head><body>" +
         std::string(body) + "</body></html>";
}

// The page must raise the key with exactly this message, while the near miss must not raise the
// key but is free to raise others.
struct KeyCase {
  const char* name;
  const char* key;
  std::string page;
  const char* message;
  std::string near_miss;
};

TEST(I18nKeys, EachKeyRaisedByOnePageAndNotByItsNearMiss) {
  // Declared in nearly all of the pages so that i18n.missing_charset stays out of the way; the
  // charset cases replace or omit it.
  const std::string utf8 = "<meta charset='utf-8'>";
  // An empty lang counts as present, so that near miss raises the invalid-code issue instead of
  // the missing one. Language values are compared with case, so en-US and en-us are a mismatch. A
  // missing x-default needs two different languages. The date message lists its texts in sorted
  // order, not page order, which puts the Latin date before the Arabic one that precedes it in the
  // page. The near miss repeats one date, which counts once.
  const KeyCase cases[] = {
      {"no_lang_attribute", "i18n.missing_lang", page("", utf8, "<p>x</p>"),
       "Missing language declaration (html lang attribute)", page(" lang=''", utf8, "<p>x</p>")},
      {"underscore_region", "i18n.invalid_lang_code", page(" lang='en_US'", utf8, ""),
       "Invalid language code format: en_US", page(" lang='zh-Hans-CN'", utf8, "")},
      {"content_language_case_differs", "i18n.mismatch_lang",
       page(" lang='en-US'", utf8 + "<meta http-equiv='content-language' content='en-us'>", ""),
       "Mismatch between html lang attribute and meta content-language",
       page(" lang='en-US'", utf8 + "<meta http-equiv='content-language' content='en-US'>", "")},
      {"cjk_hreflang_twice", "i18n.duplicate_hreflang",
       page(" lang='zh-Hant'", utf8 +
                                   "<link rel='alternate' hreflang='zh-Hant' href='https://example.com/tw/'>"
                                   "<link rel='alternate' hreflang='zh-Hant' href='https://example.com/hk/'>",
            "<p>歡迎</p>"),
       "Duplicate hreflang found: zh-Hant",
       page(" lang='zh-Hant'", utf8 +
                                   "<link rel='alternate' hreflang='zh-Hant' href='https://example.com/tw/'>"
                                   "<link rel='alternate' hreflang='zh-Hans' href='https://example.com/cn/'>",
            "<p>歡迎</p>")},
      {"relative_alternate", "i18n.invalid_url_hreflang",
       page(" lang='fr'", utf8 + "<link rel='alternate' hreflang='fr' href='/fr/'>", ""),
       "Invalid URL in hreflang alternate: /fr/",
       page(" lang='fr'", utf8 + "<link rel='alternate' hreflang='fr' href='\\\"https://example.com/fr/\\\"'>", "")},
      {"two_languages_no_default", "i18n.missing_x_default",
       page(" lang='en'", utf8 +
                              "<link rel='alternate' hreflang='en' href='https://example.com/'>"
                              "<link rel='alternate' hreflang='fr' href='https://example.com/fr/'>",
            ""),
       "Missing x-default hreflang",
       page(" lang='en'", utf8 +
                              "<link rel='alternate' hreflang='en' href='https://example.com/'>"
                              "<link rel='alternate' hreflang='fr' href='https://example.com/fr/'>"
                              "<link rel='alternate' hreflang='x-default' href='https://example.com/'>",
            "")},
      {"no_encoding_declared", "i18n.missing_charset", page(" lang='en'", "", ""),
       "Missing character encoding declaration", page(" lang='en'", utf8, "")},
      {"charset_with_trailing_semicolon", "i18n.non_standard_charset",
       page(" lang='en'", "<meta http-equiv='Content-Type' content='text/html; charset=utf-8;'>", ""),
       "Non-standard character encoding: utf-8;",
       page(" lang='en'", "<meta http-equiv='Content-Type' content='text/html; charset=UTF-8'>", "")},
      {"arabic_without_dir", "i18n.rtl_no_support", page(" lang='ar'", utf8, "<p>\u200Fمرحبا</p>"),
       "RTL languages detected but no RTL support found",
       page(" lang='ar'", utf8, "<div dir='rtl'><p>\u200Fمرحبا</p></div>")},
      {"arabic_and_latin_dates", "i18n.multiple_date_formats",
       page(" lang='ar'", utf8, "<p dir='rtl'>\u200Fتحديث ٢٠٢٤-٠١-١٥ و 15/01/2024</p>"),
       "Multiple date formats detected: 15/01/2024, ٢٠٢٤-٠١-١٥",
       page(" lang='ar'", utf8, "<p dir='rtl'>\u200Fتحديث ٢٠٢٤-٠١-١٥ ثم ٢٠٢٤-٠١-١٥</p>")},
      {"cjk_with_marker", "i18n.untranslated_marker", page(" lang='ja'", utf8, "<p>ようこそ TODO_TRANSLATE</p>"),
       "Found potential untranslated content marker: TODO_TRANSLATE",
       page(" lang='ja'", utf8, "<p>ようこそ todo_translate</p>")},
      {"bare_clock_time", "i18n.missing_timezone", page(" lang='en'", utf8, "<time datetime='10:30'>10:30</time>"),
       "Time element missing timezone information: 10:30",
       page(" lang='en'", utf8, "<time datetime='10:30+02:00'>10:30</time>")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto raised = run(c.page);
    EXPECT_TRUE(has_issue(raised, c.key, c.message)) << describe(raised);
    const auto missed = run(c.near_miss);
    EXPECT_FALSE(has_key(missed, c.key)) << describe(missed);
  }
}

TEST(I18nKeys, EveryIssueIsLowSeverityWithItsCatalogueLink) {
  const auto issues = run(tech3_test::read_fixture("i18n_page.html"));
  // Without this stop an empty list would let the loop pass with nothing checked.
  ASSERT_FALSE(issues.empty());
  for (const auto& w : issues) {
    SCOPED_TRACE(w.message);
    EXPECT_EQ(w.severity, Severity::low);
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix without scanning the rest of the key.
    EXPECT_EQ(w.key->rfind("i18n.", 0), 0u);
    EXPECT_TRUE(w.link.has_value());
  }
}

TEST(I18nLanguage, LangCodeRule) {
  struct Case {
    const char* code;
    bool valid;
  };
  // The first part must be two lower-case ASCII letters: "é" is two bytes long and still fails. A
  // two-byte second part must be upper case, so en-US passes and en-us does not. Other lengths are
  // accepted as they are, which lets through "419", "Hans-CN" and even the empty part of "en-".
  // Length is counted in bytes, so "ÄB" has three.
  constexpr Case kCases[] = {
      {"en", true},      {"en-US", true},  {"zh-Hans-CN", true}, {"es-419", true}, {"en-", true},
      {"en-us", false},  {"EN", false},    {"eng", false},       {"en_US", false}, {" en", false},
      {"", false},       {"ar-eg", false}, {"é", false},         {"zh-ÄB", true},  // 3 bytes: unchecked
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(is_valid_lang_code(c.code), c.valid);
  }
  // An empty attribute goes through the same rule as other codes, so the message ends right after
  // the colon and blank.
  const auto empty = run(page(" lang=''", "<meta charset='utf-8'>", ""));
  EXPECT_TRUE(has_issue(empty, "i18n.invalid_lang_code", "Invalid language code format: ")) << describe(empty);
}

TEST(I18nLanguage, MissingLangThenMismatchAndFieldsOfTheRecord) {
  InternationalizationAnalyzer a;
  // An absent lang is still compared with the content-language value, so one page gives both
  // issues, the missing one first.
  const auto issues = run(page("", "<meta charset='utf-8'><meta http-equiv='content-language' content='de'>", ""), &a);
  EXPECT_EQ(keys_of(issues), (std::vector<std::string>{"i18n.missing_lang", "i18n.mismatch_lang"}));
  EXPECT_FALSE(a.html_lang.has_value());

  // A content-language element without content yields nothing.
  EXPECT_FALSE(has_key(run(page(" lang='de'", "<meta charset='utf-8'><meta http-equiv='content-language'>", "")),
                       "i18n.mismatch_lang"));

  InternationalizationAnalyzer b;
  // Only the record matters here, so the returned issues are dropped. The set joins the html lang
  // with the hreflang values, x-default included, and holds he-IL once although it is declared
  // twice.
  run(page(" lang='he'", "<meta charset='utf-8'>"
                          "<link rel='alternate' hreflang='he-IL' href='https://example.com/he/'>"
                          "<link rel='alternate' hreflang='x-default' href='https://example.com/'>"
                          "<link rel='alternate' hreflang='he-IL' href='https://example.com/il/'>",
           ""),
      &b);
  EXPECT_EQ(b.html_lang, "he");
  EXPECT_EQ(b.languages, (std::set<std::string>{"he", "he-IL", "x-default"}));
}

TEST(I18nHreflang, DuplicatesCleaningAndDefault) {
  const std::string utf8 = "<meta charset='utf-8'>";
  // Three alternates en: two equal duplicate issues (the driver keeps one).
  const auto three = run(page(" lang='en'",
                              utf8 + "<link rel='alternate' hreflang='en' href='https://example.com/'>"
                                     "<link rel='alternate' hreflang='en' href='/relative'>"
                                     "<link rel='alternate' hreflang='en' href='/relative'>",
                              ""));
  // The first alternate is accepted and each later one with the same language gives an issue. The
  // relative hrefs sit on the duplicates on purpose, to show that the url check is skipped for
  // them.
  EXPECT_EQ(count_key(three, "i18n.duplicate_hreflang"), 2u) << describe(three);
  EXPECT_FALSE(has_key(three, "i18n.invalid_url_hreflang")) << "a duplicate's href is not examined";
  EXPECT_FALSE(has_key(three, "i18n.missing_x_default")) << "en twice is one language";

  // The three hrefs differ, but the duplicate message names only the language. The two messages
  // are therefore equal and the driver reduces them to one.
  const page::PageAnalysis driven = tech3_test::analysed(
      page(" lang='en'",
           utf8 + "<link rel='alternate' hreflang='en' href='https://example.com/'>"
                  "<link rel='alternate' hreflang='en' href='https://example.com/a'>"
                  "<link rel='alternate' hreflang='en' href='https://example.com/b'>",
           ""));
  EXPECT_EQ(count_key(driven.warnings, "i18n.duplicate_hreflang"), 1u) << describe(driven.warnings);

  // Backslashes are removed first, then quotes at both ends; a bare or empty href fails.
  const auto cleaned = run(page(" lang='en'",
                                utf8 + "<link rel='alternate' hreflang='en' href='\"\"https://exa\\mple.com/\"'>"
                                       "<link rel='alternate' hreflang='fr'>"
                                       "<link rel='alternate' hreflang='de' href='not a url'>"
                                       "<link rel='alternate' hreflang='x-default' href='https://example.com/'>",
                                ""));
  EXPECT_EQ(keys_of(cleaned), (std::vector<std::string>{"i18n.invalid_url_hreflang", "i18n.invalid_url_hreflang"}))
      << describe(cleaned);
  EXPECT_TRUE(has_issue(cleaned, "i18n.invalid_url_hreflang", "Invalid URL in hreflang alternate: "));
  EXPECT_TRUE(has_issue(cleaned, "i18n.invalid_url_hreflang", "Invalid URL in hreflang alternate: not a url"));
}

TEST(I18nCharset, FirstDeclarationDecides) {
  struct Case {
    const char* name;
    const char* head;
    const char* charset;  // nullptr: no non-standard issue
  };
  // The first matching declaration is final even when it gives no charset: the latin-9 in the
  // first case is not reached. The value from a content attribute runs from the first "charset="
  // to the next one or to the end and is not trimmed, so "utf-8 " and "shift_jis;" keep their last
  // character. Values are lower-cased before the comparison, beyond ASCII too, so UTF-8 passes
  // while UTF8 becomes utf8 and does not.
  constexpr Case kCases[] = {
      {"content_type_first_without_charset",
       "<meta http-equiv='Content-Type' content='text/html'><meta charset='latin-9'>", nullptr},
      {"upper_case_attribute_lowered", "<meta charset='UTF-8'>", nullptr},
      {"charset_attribute_utf8", "<meta charset='UTF8'>", "utf8"},
      {"content_upper_case_accepted", "<meta http-equiv='Content-Type' content='text/html; charset=UTF-8'>", nullptr},
      {"trailing_blank_kept", "<meta http-equiv='Content-Type' content='text/html; charset=utf-8 '>", "utf-8 "},
      {"up_to_the_next_marker", "<meta http-equiv='Content-Type' content='charset=SHIFT_JIS;charset=utf-8'>",
       "shift_jis;"},
      {"unicode_lower_casing", "<meta charset='ISO-8859-Ⅸ'>", "iso-8859-ⅸ"},
      {"http_equiv_value_is_case_sensitive", "<meta http-equiv='content-type' content='charset=koi8-r'>", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto issues = run(page(" lang='en'", c.head, ""));
    if (c.charset) {
      EXPECT_TRUE(has_issue(issues, "i18n.non_standard_charset",
                            std::string("Non-standard character encoding: ") + c.charset))
          << describe(issues);
    } else {
      EXPECT_FALSE(has_key(issues, "i18n.non_standard_charset")) << describe(issues);
    }
  }
  // The lower-case http-equiv value matches no declaration at all.
  EXPECT_TRUE(has_key(run(page(" lang='en'", "<meta http-equiv='content-type' content='charset=koi8-r'>", "")),
                      "i18n.missing_charset"));
}

TEST(I18nRtl, PrimarySubtagOfAnyLanguageOnce) {
  struct Case {
    const char* name;
    std::string html;
    std::size_t expected;
  };
  // The expected number is at most 1, since the issue is per page: he-IL and fa together still
  // give one. The language must match in lower case as a whole first part, so AR and ara do not
  // count, and right-to-left text by itself does not either. dir='rtl' on any element is enough as
  // support, but only in lower case.
  const Case cases[] = {
      {"html_lang_ar", page(" lang='ar'", "<meta charset='utf-8'>", ""), 1},
      {"hreflang_he_IL_with_rlm_text",
       page(" lang='en'",
            "<meta charset='utf-8'><link rel='alternate' hreflang='he-IL' href='https://example.com/he/'>"
            "<link rel='alternate' hreflang='fa' href='https://example.com/fa/'>",
            "<p>\u200Fשלום\u200F</p>"),
       1},
      {"upper_case_AR", page(" lang='AR'", "<meta charset='utf-8'>", ""), 0},
      {"three_letters_ara", page(" lang='ara'", "<meta charset='utf-8'>", ""), 0},
      {"rtl_mark_text_alone", page(" lang='en'", "<meta charset='utf-8'>", "<p>\u200Fمرحبا</p>"), 0},
      {"dir_rtl_anywhere", page(" lang='ur'", "<meta charset='utf-8'>", "<span dir='rtl'>سلام</span>"), 0},
      {"dir_RTL_upper_case_is_not_support", page(" lang='yi' dir='RTL'", "<meta charset='utf-8'>", ""), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto issues = run(c.html);
    EXPECT_EQ(count_key(issues, "i18n.rtl_no_support"), c.expected) << describe(issues);
  }
}

TEST(I18nText, DatesMarkersAndTimes) {
  const std::string head = "<meta charset='utf-8'>";
  // Two different dates written alike count as two texts; the same date twice as one.
  InternationalizationAnalyzer a;
  // The check compares the matched texts, not their layout, so two ISO dates of the same form
  // count as two formats. "2024年" has no separators and is not among them.
  const auto alike = run(page(" lang='zh'", head, "<p>2024年 2024-01-15 至 2024-02-20</p>"), &a);
  EXPECT_TRUE(has_issue(alike, "i18n.multiple_date_formats", "Multiple date formats detected: 2024-01-15, 2024-02-20"))
      << describe(alike);
  EXPECT_EQ(a.date_formats.size(), 2u);
  // Script text is body text; attribute values and comments are not.
  const auto script = run(page(" lang='en'", head,
                               "<p title='1/2/3'>x</p><!-- 4/5/6 --><script>var d='7/8/9', e='7.8.2009';</script>"));
  EXPECT_TRUE(has_issue(script, "i18n.multiple_date_formats", "Multiple date formats detected: 7.8.2009, 7/8/9"))
      << describe(script);
  // Devanagari and full-width digits are decimal digits too.
  const auto scripts = run(page(" lang='hi'", head, "<p>२०२४-०१-१५ / ２０２４/０１/１５</p>"));
  EXPECT_TRUE(has_key(scripts, "i18n.multiple_date_formats")) << describe(scripts);

  // Markers in their fixed order, each once; "__" also inside an inline script.
  const auto markers =
      run(page(" lang='en'", head, "<p>${price} %{count} __init [[link]] {{x}} {{y}}</p><script>TRANSLATE_ME</script>"));
  std::vector<std::string> marker_messages;
  // The marker is whatever follows the last blank of the message, which works because no marker
  // contains a blank.
  for (const auto& w : markers)
    if (w.key == "i18n.untranslated_marker") marker_messages.push_back(w.message.substr(w.message.rfind(' ') + 1));
  // The page has "${" first and "TRANSLATE_ME" last, so this order can only come from the
  // analyzer's own list. "{{" occurs twice in the text and is reported once.
  EXPECT_EQ(marker_messages, (std::vector<std::string>{"TRANSLATE_ME", "[[", "{{", "__", "%{", "${"}));
  const auto in_script = run(page(" lang='en'", head, "<script>window.__STATE__ = {};</script>"));
  EXPECT_TRUE(has_issue(in_script, "i18n.untranslated_marker", "Found potential untranslated content marker: __"));
  // Two underscores separated by a blank are no marker, and a title attribute is not searched.
  EXPECT_FALSE(has_key(run(page(" lang='en'", head, "<p title='__x__'>_ _</p>")), "i18n.untranslated_marker"));

  struct TimeCase {
    const char* datetime;
    bool raises;
  };
  // A capital Z, an offset or a plain date keeps the issue away. An empty value, a lower-case z
  // and a bare time in Arabic digits all raise it.
  constexpr TimeCase kTimes[] = {{"10:30", true},      {"", true},          {"2024-01-15", false},
                                 {"10:30Z", false},    {"10:30+02:00", false}, {"10:30z", true},
                                 {"١٠:٣٠", true}};
  for (const auto& t : kTimes) {
    SCOPED_TRACE(t.datetime);
    const auto issues = run(page(" lang='en'", head, std::string("<time datetime='") + t.datetime + "'>t</time>"));
    if (t.raises) {
      EXPECT_TRUE(has_issue(issues, "i18n.missing_timezone",
                            std::string("Time element missing timezone information: ") + t.datetime))
          << describe(issues);
    } else {
      EXPECT_FALSE(has_key(issues, "i18n.missing_timezone")) << describe(issues);
    }
  }
  // Without a datetime attribute the element is left alone, even though its text is a bare clock
  // time.
  EXPECT_FALSE(has_key(run(page(" lang='en'", head, "<time>10:30</time>")), "i18n.missing_timezone"));
}

// Markers are looked for only in a text that holds a "_", "[" or "{": each marker found at
// every place around the sixteen-byte blocks of a long text, alone or with a near miss,
// gives the markers a search for each one gives.
TEST(I18nText, MarkersAtEveryPlaceOfALongText) {
  const std::string head = "<meta charset='utf-8'>";
  // Listed in the order in which the analyzer reports markers. The result is compared by position,
  // and some texts hold two markers at once, so a different order here would fail.
  constexpr std::string_view kMarkers[] = {"TRANSLATE_ME", "TODO_TRANSLATE", "[[", "{{", "__", "%{", "${"};
  // The last six are near misses: single characters and pieces that are no marker by themselves.
  constexpr std::string_view kInserts[] = {"TRANSLATE_ME", "TODO_TRANSLATE", "[[", "{{", "__", "%{", "${",
                                           "_",            "[",              "{",  "TRANSLATE", "% {", "$"};
  // Holds characters that start a marker, such as T, % and $, but none of "_", "[" and "{", so the
  // doubled text alone gives no marker. It is 39 bytes long, so two copies span several
  // sixteen-byte blocks.
  const std::string filler = "The Tower is tall, Tom; 100% $5 a.b <b>";
  for (const std::string_view insert : kInserts) {
    // The upper bound is included, so the insert is also tried at the very end of the text, after
    // its 78 bytes.
    for (std::size_t at = 0; at <= 2 * filler.size(); ++at) {
      std::string text = filler + filler;
      text.insert(at, insert);
      SCOPED_TRACE(text);
      std::string body = text;
      // Escapes "<" so that the parser hands back the same text instead of reading a tag. The
      // replacement contains no "<", so the loop does not find its own output again.
      for (std::size_t k = 0; k < body.size(); ++k)
        if (body[k] == '<') body.replace(k, 1, "&lt;");
      std::vector<std::string> expected;
      // Searches the finished text rather than relying on the insert, because the filler can
      // complete a marker: "{" placed after "$" gives "${", and "{{" placed there gives both "{{"
      // and "${".
      for (const std::string_view marker : kMarkers)
        if (text.find(marker) != std::string::npos) expected.emplace_back(marker);
      std::vector<std::string> found;
      for (const auto& w : run(page(" lang='en'", head, "<p>" + body + "</p>")))
        if (w.key == "i18n.untranslated_marker") found.push_back(w.message.substr(w.message.rfind(' ') + 1));
      ASSERT_EQ(found, expected);
    }
  }
}

// The date pre-test looks for separators sixteen (else eight) bytes at a time: it answers
// as the byte loop does, with the separator and its digits at every place of a block and
// across blocks, beside other separators that have no digits around them (several in one
// block, before the one that counts).
TEST(I18nText, DatePreTestAgreesWithTheByteLoop) {
  // The plain form of the pre-test, used as the reference. It wants a separator with a digit on
  // both sides and takes a byte of 0x80 or more as a digit, since it may belong to a digit of
  // another script. A yes therefore means only that a date is possible.
  const auto by_bytes = [](std::string_view text) {
    // The cast is needed where char is signed: bytes from 0x80 up would otherwise be negative and
    // fail the comparison.
    const auto digit = [](char c) { return (c >= '0' && c <= '9') || static_cast<unsigned char>(c) >= 0x80; };
    // Starts at 1 and stops before the last byte, so both neighbours exist. Adding to i instead of
    // subtracting from size() keeps the condition right for an empty text, where size() - 1 would
    // wrap round.
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
      const char c = text[i];
      if ((c == '-' || c == '/' || c == '.') && digit(text[i - 1]) && digit(text[i + 1])) return true;
    }
    return false;
  };
  // Separators also come with a letter fixed to one side, to place harmless ones before the one
  // that counts. The lone \xC2 is not valid UTF-8 but still counts as a digit byte.
  constexpr std::string_view kBytes[] = {"a", " ", "1", "9", "-", "/", ".", "x.", "-a", "\xC3\xA9", "\xC2"};
  // A fixed seed draws the same numbers on each run, so a failing round fails again and can be
  // studied.
  std::mt19937 rng(16);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Even rounds stay short, at up to 24 pieces of one or two bytes, and favour texts that end
    // inside a block; odd rounds go up to 80 and cross several blocks. Zero pieces gives the empty
    // text.
    const int pieces = std::uniform_int_distribution<int>(0, round % 2 == 0 ? 24 : 80)(rng);
    for (int k = 0; k < pieces; ++k) text += kBytes[std::uniform_int_distribution<std::size_t>(0, std::size(kBytes) - 1)(rng)];
    ASSERT_EQ(may_hold_date(text), by_bytes(text)) << text;
  }
}

// The date scan runs the pattern only in windows around possible first separators: it
// gives what the pattern gives over the whole text, on texts of digits of three scripts
// (mathematical ones of four bytes too), long digit runs, separators, letters, invalid
// bytes and long stretches with none.
TEST(I18nText, DateMatchesAreThePatternsOwn) {
  // Mixes digits of different byte lengths, digit runs too long for a date part, and bytes such as
  // \xFF or a cut-off \xE2\x82 that form no character. The long run of blanks moves separators far
  // apart, so that windows do not simply overlap.
  constexpr std::string_view kPieces[] = {"1",  "9",  "12", "2024", "12345", "-",  "/", ".", " ", "x",
                                          "\xD9\xA1", "\xD9\xA9", "\xF0\x9D\x9F\x8F", "\xF0\x9D\x9F\x97", "\xC3\xA9", "\xC2", "\xFF", "\xE2\x82", "v3.2.1 ",
                                          "                                                                "};
  // A date whose end lies just past the window of an earlier separator with no match.
  const std::string after_a_version = "1.2" + std::string(53, ' ') + "2024-01-15";
  std::mt19937 rng(61);
  // Round 0 tests the fixed text alone, with no pieces added; the later rounds are random.
  for (int round = 0; round < 20000; ++round) {
    std::string text = round == 0 ? after_a_version : "";
    const int pieces = round == 0 ? 0 : std::uniform_int_distribution<int>(0, 60)(rng);
    for (int k = 0; k < pieces; ++k)
      text += kPieces[std::uniform_int_distribution<std::size_t>(0, std::size(kPieces) - 1)(rng)];
    // The pattern over the whole text is the reference, so this test follows a change of the
    // pattern without being edited.
    const auto expected = date_pattern().find_all(text);
    const auto found = date_matches(text);
    // The sizes must agree before the loop indexes both lists with one counter.
    ASSERT_EQ(found.size(), expected.size()) << text;
    for (std::size_t i = 0; i < found.size(); ++i) {
      // Positions are compared as well as text, since the same date can occur twice and equal
      // texts would hide a match found in the wrong place.
      ASSERT_EQ(found[i].begin, expected[i].begin) << text;
      ASSERT_EQ(found[i].end, expected[i].end) << text;
      ASSERT_EQ(found[i].text, expected[i].text) << text;
    }
  }
}

TEST(I18nPatterns, CharsetSetAndTheThreeTextPatterns) {
  // Four entries in all, with each of the four names present, fixes the set exactly. The names are
  // in lower case only, which is why a charset has to be lower-cased before the lookup.
  EXPECT_EQ(standard_charsets().size(), 4u);
  for (std::string_view in : {"utf-8", "utf-16", "iso-8859-1", "windows-1252"}) EXPECT_EQ(standard_charsets().count(in), 1u) << in;
  for (std::string_view out : {"UTF-8", "utf8", "shift_jis", ""}) EXPECT_EQ(standard_charsets().count(out), 0u) << out;

  auto matches = [](const platform::Regex& re, std::string_view text) {
    std::vector<std::string> out;
    for (const auto& m : re.find_all(text)) out.emplace_back(m.text);
    return out;
  };
  struct Case {
    const char* name;
    const platform::Regex& re;
    const char* text;
    std::vector<std::string> expected;
  };
  // Parts have limits: a three-digit month gives no date, and 12345 without commas splits into 123
  // and 45. Separators within one date may differ. Currency codes are upper case and must stand
  // alone, so EURO and eur give nothing. A CJK letter counts as part of the word, so USD right
  // after one is not found while JPY after a blank is.
  const Case cases[] = {
      {"date_iso", date_pattern(), "2024-01-15", {"2024-01-15"}},
      {"date_slashes", date_pattern(), "15/01/2024", {"15/01/2024"}},
      {"date_short_mixed_separators", date_pattern(), "1.2/3", {"1.2/3"}},
      {"date_three_digit_month", date_pattern(), "2024-001-15", {}},
      {"date_arabic_indic", date_pattern(), "\u200F١٥/٠١/٢٠٢٤", {"١٥/٠١/٢٠٢٤"}},
      {"currency_sign", currency_pattern(), "$20", {"$"}},
      {"currency_code", currency_pattern(), "20 EUR", {"EUR"}},
      {"currency_word_euro", currency_pattern(), "EURO eur", {}},
      {"currency_yen_and_pound", currency_pattern(), "价格¥500 或 £4", {"¥", "£"}},
      {"currency_code_after_cjk_letter", currency_pattern(), "价格USD 价格 JPY", {"JPY"}},
      {"number_grouped", number_pattern(), "1,234,567.89", {"1,234,567.89"}},
      {"number_ungrouped", number_pattern(), "12345", {"123", "45"}},
      {"number_arabic_indic", number_pattern(), "١٢٣,٤٥٦", {"١٢٣,٤٥٦"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(matches(c.re, c.text), c.expected);
  }
}

// An Arabic page with right-to-left marks: every step fires once, in step order.
TEST(I18nFixture, RightToLeftPageInStepOrder) {
  InternationalizationAnalyzer a;
  const auto issues = run(tech3_test::read_fixture("i18n_page.html"), &a);
  // Compared as a complete list, so an additional issue, a missing one or a change in step order
  // fails. The url and duplicate checks run while the alternates are walked, and the x-default
  // check follows once they are known.
  const std::vector<std::string> expected = {
      "Invalid language code format: ar-eg",
      "Mismatch between html lang attribute and meta content-language",
      "Invalid URL in hreflang alternate: /en/",
      "Duplicate hreflang found: en",
      "Missing x-default hreflang",
      "Non-standard character encoding: windows-1256",
      "RTL languages detected but no RTL support found",
      "Multiple date formats detected: 15/01/2024, ٢٠٢٤-٠١-١٥",
      "Found potential untranslated content marker: {{",
      "Time element missing timezone information: ١٠:٣٠",
  };
  std::vector<std::string> messages;
  for (const auto& w : issues) messages.push_back(w.message);
  EXPECT_EQ(messages, expected) << describe(issues);
  // ar-eg and ar-EG differ only in case and stay two entries, as languages are stored as written.
  EXPECT_EQ(a.languages, (std::set<std::string>{"ar-eg", "ar-EG", "en"}));
}

TEST(I18nRegistry, Kind16AddsTheAnalyzerToHtmlPagesOnly) {
  const AnalyzerBuildContext context{"https://example.com/page", "ua"};
  // Builds the list from the built-in factories for one selection and page type and returns the
  // analyzer names, so the cases below can ask about membership without running a page.
  auto names = [&](const AnalyzerSelection& selection, bool is_xml) {
    std::vector<std::string_view> out;
    for (const auto& r : build_analyzer_list(selection, is_xml, false, context, builtin_analyzer_factories()))
      out.push_back(analyzer_name(r.id));
    return out;
  };
  auto has = [](const std::vector<std::string_view>& list) {
    return std::find(list.begin(), list.end(), "internationalization") != list.end();
  };
  AnalyzerSelection full = new_analyzer_selection(0);
  EXPECT_TRUE(has(names(full, false)));
  EXPECT_FALSE(has(names(full, true)));
  AnalyzerSelection without = full;
  // Replaces the whole set with this one kind. The selection is otherwise a copy of full, so the
  // analyzer's absence below can come only from kind 16.
  without.disabled = {16};
  EXPECT_FALSE(has(names(without, false)));

  // Through the driver: the issues reach the page's warnings.
  const auto driven = tech3_test::analysed(tech3_test::read_fixture("i18n_page.html"));
  EXPECT_TRUE(has_key(driven.warnings, "i18n.rtl_no_support")) << describe(driven.warnings);
  // The same fixture with kind 16 off. The check above shows that the page does raise an i18n
  // issue, so an empty list here means the analyzer did not run.
  const auto off = tech3_test::analysed(tech3_test::read_fixture("i18n_page.html"), without);
  EXPECT_TRUE(tech3_test::keys_with_prefix(off.warnings, "i18n.").empty()) << describe(off.warnings);
}

}  // namespace
}  // namespace corvane::seo_analyzer::analyzers
