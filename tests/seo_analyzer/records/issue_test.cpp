/*
 * Follows a warning from its issue key to stored JSON and back. issue_severity rates the key, the
 * builders join that rating to the catalogue's message and link, and the writers turn the records
 * into text, either in declaration order or sorted by member name. The readers accept both orders,
 * reject a list as a whole when one record is bad, and report errors whose exact wording is
 * checked here.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "records_helpers.hpp"
#include "seo_analyzer/i18n.hpp"
#include "seo_analyzer/issue.hpp"

namespace corvane::seo_analyzer {
namespace {

using testing::compact;

// An exact row in the table wins over the category, and the category is the text before the first
// dot. So "security.inline_script_no_nonce" is low by its row, while "security.form_missing_csrf"
// has none and takes the category's critical.
TEST(IssueSeverity, TableRowsThenCategoryRule) {
  struct Case { const char* name; std::string key; Severity severity; };
  // Medium is the answer when neither the table nor the category rule applies, which covers the
  // empty key and ".meta". Matching is by exact case: "Meta.title_missing" is medium, although the
  // meta category gives high. In "security.meta.x" the first dot ends the category, so the result
  // is critical and not the high of meta.
  const Case cases[] = {
      {"http_table_high", "http.client_error", Severity::high},
      {"http_table_high_2", "http.server_error", Severity::high},
      {"http_table_medium", "http.redirect_chain", Severity::medium},
      {"http_by_category", "http.anything_else", Severity::medium},
      {"security_table_low", "security.inline_script_no_nonce", Severity::low},
      {"security_table_high", "security.missing_crossorigin", Severity::high},
      {"security_by_category", "security.form_missing_csrf", Severity::critical},
      {"meta_table_medium", "meta.title_too_long", Severity::medium},
      {"meta_table_low", "meta.no_opengraph", Severity::low},
      {"meta_by_category", "meta.canonical_empty", Severity::high},
      {"fix_hint_metadata_form", "metadata.missing_meta_description", Severity::medium},
      {"fix_hint_acc_form", "acc.missing_alt_text", Severity::medium},
      {"keyless_security", "security", Severity::critical},
      {"keyless_js", "js", Severity::low},
      {"empty_key", "", Severity::medium},
      {"category_case_sensitive", "Meta.title_missing", Severity::medium},
      {"table_case_sensitive", "HTTP.client_error", Severity::medium},
      {"css_low", "css.too_many_rules", Severity::low},
      {"i18n_low", "i18n.missing_lang", Severity::low},
      {"link_high", "link.broken", Severity::high},
      {"link_table_low", "link.to_redirect", Severity::low},
      {"web_vitals_high", "web_vitals.poor_lcp", Severity::high},
      {"web_vitals_table_low", "web_vitals.no_critical_css", Severity::low},
      {"ai_readiness_high", "ai_readiness.something_new", Severity::high},
      {"ai_readiness_table_medium", "ai_readiness.llms_txt_empty", Severity::medium},
      {"field_vitals_high", "field_vitals.lcp_poor", Severity::high},
      {"field_vitals_table_medium", "field_vitals.cls_needs_improvement", Severity::medium},
      {"structured_data_high", "structured_data.invalid_json", Severity::high},
      {"structured_data_table_low", "structured_data.missing_recommended_property", Severity::low},
      {"perf_medium", "perf.font_not_woff2", Severity::medium},
      {"perf_table_low", "perf.lazy_load_image", Severity::low},
      {"content_table_low", "content.too_short", Severity::low},
      {"content_medium", "content.missing_h1", Severity::medium},
      {"other_categories_medium", "url.too_long", Severity::medium},
      {"leading_dot_empty_category", ".meta", Severity::medium},
      {"first_dot_decides", "security.meta.x", Severity::critical},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(issue_severity(c.key), c.severity);
  }
}

TEST(IssueSeverity, TableHoldsEightyThreeRowsAndNoCritical) {
  const auto& table = severity_by_key();
  // One counter for each severity, indexed by the enum's numeric value from low at 0 to critical
  // at 3. A further severity would need a larger array.
  int counts[4] = {0, 0, 0, 0};
  for (const auto& [key, severity] : table) ++counts[static_cast<int>(severity)];
  // The counts must add up to the table size, 58 + 22 + 3 + 0 = 83, so adding a row means changing
  // two numbers. With no critical row in the table, a critical result can come only from the
  // category rule.
  EXPECT_EQ(table.size(), 83u);
  EXPECT_EQ(counts[0], 58);
  EXPECT_EQ(counts[1], 22);
  EXPECT_EQ(counts[2], 3);
  EXPECT_EQ(counts[3], 0);
}

TEST(SeverityNames, WrittenLowerCaseAndParsedLeniently) {
  EXPECT_EQ(severity_name(Severity::low), "low");
  EXPECT_EQ(severity_name(Severity::critical), "critical");
  // Severities are compared with the built-in order of the enum, so the order in which its values
  // are declared matters.
  EXPECT_LT(Severity::low, Severity::medium);
  EXPECT_LT(Severity::high, Severity::critical);
  struct Case { const char* name; const char* text; std::optional<Severity> severity; };
  // Case and surrounding blanks are forgiven here, but a blank inside the word is not. Reading a
  // stored record is stricter: there "Critical" with a capital is an error.
  const Case cases[] = {
      {"exact", "high", Severity::high},
      {"capitals", "Critical", Severity::critical},
      {"blanks_trimmed", "  MEDIUM\t\n", Severity::medium},
      {"empty", "", std::nullopt},
      {"blank_only", "  ", std::nullopt},
      {"unknown", "severe", std::nullopt},
      {"inner_blank", "lo w", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_severity(c.text), c.severity);
  }
}

// The texts compare against the catalogue itself so they hold with the placeholder
// catalogue and the real one alike. Tighten once the catalogue lands: the message of
// content.missing_h1 in "en" is "Page has no h1 heading", linked to its reference page.
TEST(IssueBuilders, TakeMessageAndLinkFromCatalogueAndSeverityFromRule) {
  const WarningOutput plain = new_issue("content.missing_h1");
  EXPECT_EQ(plain.message, translate("content.missing_h1"));
  EXPECT_EQ(plain.key, "content.missing_h1");
  EXPECT_EQ(plain.link, docs_link_for_key("content.missing_h1"));
  EXPECT_EQ(plain.severity, Severity::medium);

  const MessageParams params = {{"length", "72"}, {"max", "60"}};
  const WarningOutput with = new_issue_with_params("meta.title_too_long", params);
  EXPECT_EQ(with.message, translate_with_params("meta.title_too_long", params));
  EXPECT_EQ(with.key, "meta.title_too_long");
  EXPECT_EQ(with.severity, Severity::medium);

  // A key the catalogue doesn't know serves as its own message, so the builder still returns a
  // usable record, with the fallback severity.
  const WarningOutput unknown = new_issue("no.such_key_anywhere");
  EXPECT_EQ(unknown.message, "no.such_key_anywhere");
  EXPECT_EQ(unknown.severity, Severity::medium);
}

// The message is written out instead of being taken from the catalogue, so the JSON texts expected
// below don't change with it.
WarningOutput missing_h1() {
  return {"Page has no h1 heading", "content.missing_h1", std::nullopt, Severity::medium};
}

TEST(WarningOutputJson, RecordTextInDeclarationOrderWithNulls) {
  EXPECT_EQ(compact(missing_h1()),
            R"({"message":"Page has no h1 heading","key":"content.missing_h1","link":null,"severity":"medium"})");
  // A missing key or link is written as null, unlike in an issue line, where absent members are
  // left out.
  const WarningOutput keyless{"Certificate check failed", std::nullopt, std::nullopt, Severity::high};
  EXPECT_EQ(compact(keyless), R"({"message":"Certificate check failed","key":null,"link":null,"severity":"high"})");
  const WarningOutput linked{"m", "meta.x", "https://docs.example/a", Severity::critical};
  EXPECT_EQ(serialize_warning_output({missing_h1(), linked}),
            R"([{"message":"Page has no h1 heading","key":"content.missing_h1","link":null,"severity":"medium"},)"
            R"({"message":"m","key":"meta.x","link":"https://docs.example/a","severity":"critical"}])");
  EXPECT_EQ(serialize_warning_output({}), "[]");
}

TEST(WarningOutputJson, GenericValueSortsMembers) {
  EXPECT_EQ(to_json_value(std::vector<WarningOutput>{missing_h1()}).dump(),
            R"([{"key":"content.missing_h1","link":null,"message":"Page has no h1 heading","severity":"medium"}])");
  // A severity on its own becomes a bare JSON string, not an object or a number.
  EXPECT_EQ(to_json_value(Severity::low).dump(), R"("low")");
}

// The stored text is the generic value's compact text, byte for byte.
TEST(WarningOutputJson, StoredTextIsTheSortedGenericText) {
  // These lists cover what could make two writers disagree: no records, quotes, backslashes,
  // control characters, text beyond ASCII and broken UTF-8. An empty link is a present value and
  // must not turn into null. In the literals, the blank after a hex escape also ends it; in "\xFF
  // byte" the b would otherwise be read as another hex digit.
  const std::vector<std::vector<WarningOutput>> lists{
      {},
      {missing_h1()},
      {WarningOutput{"Quote \" and \\ and \n\t\x01 and \xC3\xA9 and \x7F", std::string("a.b"),
                     std::string("https://x.test/?q=\"1\""), Severity::critical},
       WarningOutput{"", std::nullopt, std::string(""), Severity::low}},
      // Ill-formed UTF-8 comes out as U+FFFD, as the generic value writes it.
      {WarningOutput{"bad \xFF byte", std::string("k\xC3"), std::nullopt, Severity::high}},
  };
  for (const auto& list : lists) {
    SCOPED_TRACE(list.size());
    EXPECT_EQ(stored_warnings_text(list), platform::to_compact(to_json_value(list)));
  }
}

// A row expects either a record or an error. Rows with a record leave error null; a row without
// one must give a text, because it is compared with display() as it stands.
struct ReadCase {
  const char* name;
  const char* text;
  // Expected record, when the read succeeds.
  std::optional<WarningOutput> record;
  // Expected error text otherwise.
  const char* error;
};

// The ASSERT macros return from the function they are in, so this helper has to return void. On a
// failure they leave before the missing record or error is accessed; the calling loop goes on to
// its next check.
void expect_read(const ReadCase& c, const tl::expected<WarningOutput, RecordReadError>& got) {
  if (c.record) {
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(got->message, c.record->message);
    EXPECT_EQ(got->key, c.record->key);
    EXPECT_EQ(got->link, c.record->link);
    EXPECT_EQ(got->severity, c.record->severity);
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), c.error);
  }
}

TEST(WarningOutputRead, ObjectAndArrayFormsWithTheirErrors) {
  const ReadCase cases[] = {
      {"written_form", R"({"message":"m","key":"k.x","link":"https://l","severity":"high"})",
       WarningOutput{"m", "k.x", "https://l", Severity::high}, nullptr},
      {"any_order_unknown_ignored", R"({"severity":"low","other":[1,{"a":2}],"message":"m","key":"k"})",
       WarningOutput{"m", "k", std::nullopt, Severity::low}, nullptr},
      {"severity_absent_is_medium", R"({"message":"m"})",
       WarningOutput{"m", std::nullopt, std::nullopt, Severity::medium}, nullptr},
      {"key_null_is_none", R"({"message":"m","key":null,"link":null})",
       WarningOutput{"m", std::nullopt, std::nullopt, Severity::medium}, nullptr},
      {"severity_as_unit_object", R"({"message":"m","severity":{"critical":null}})",
       WarningOutput{"m", std::nullopt, std::nullopt, Severity::critical}, nullptr},
      {"unknown_member_twice_is_fine", R"({"message":"m","x":1,"x":2})",
       WarningOutput{"m", std::nullopt, std::nullopt, Severity::medium}, nullptr},
      {"array_of_four", R"(["m","k",null,"low"])", WarningOutput{"m", "k", std::nullopt, Severity::low}, nullptr},
      {"array_of_three_is_medium", R"(["m",null,"https://l"])",
       WarningOutput{"m", std::nullopt, "https://l", Severity::medium}, nullptr},
      {"missing_message", R"({"key":"k","severity":"low"})", std::nullopt, "missing field `message`"},
      {"duplicate_key", R"({"message":"m","key":"a","key":"b"})", std::nullopt, "duplicate field `key`"},
      {"duplicate_message", R"({"message":"m","message":"n"})", std::nullopt, "duplicate field `message`"},
      {"duplicate_severity", R"({"message":"m","severity":"low","severity":"low"})", std::nullopt,
       "duplicate field `severity`"},
      {"severity_with_capital", R"({"message":"m","severity":"Critical"})", std::nullopt,
       "unknown variant `Critical`, expected one of `low`, `medium`, `high`, `critical`"},
      {"message_not_text", R"({"message":5})", std::nullopt, "invalid type: integer `5`, expected a string"},
      {"array_too_short", R"(["m","k"])", std::nullopt,
       "invalid length 2, expected struct WarningOutput with 4 elements"},
      {"array_too_long", R"(["m","k",null,"low",1])", std::nullopt,
       "invalid length 5, expected fewer elements in array"},
      {"not_a_record", R"("m")", std::nullopt, "invalid type: string \"m\", expected struct WarningOutput"},
      {"escaped_texts", R"({ "message" : "caf\u00e9 \ud83d\ude00 \"q\" \\ \/ \b\f\n\r\t", "link" : "\u0000" })",
       WarningOutput{"caf\xc3\xa9 \xf0\x9f\x98\x80 \"q\" \\ / \b\f\n\r\t", std::nullopt, std::string(1, '\0'),
                     Severity::medium},
       nullptr},
      {"escaped_member_name", R"({"mess\u0061ge":"m","k\u0065y":"a","key":"b"})", std::nullopt,
       "duplicate field `key`"},
      {"number_too_large", R"({"message":"m","n":1e400})", std::nullopt,
       "[json.exception.out_of_range.406] number overflow parsing '1e400'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_read(c, read_warning_output(c.text));
    // In a list, where the common form is read without the full parser: the same values
    // and the same errors.
    expect_read(c, read_warning_outputs("[" + std::string(c.text) + "]").map([](const auto& list) {
      // Runs only if the list was read; an error passes through map unchanged, which lets the same
      // expected text serve both calls. The record is returned by value because the list is a
      // temporary.
      return list.at(0);
    }));
  }
  // Text that breaks off is a syntax error, a different kind from the errors about members. Only
  // the kind is checked, not the wording.
  EXPECT_EQ(read_warning_output("{\"message\":").error().kind, RecordReadError::Kind::syntax);
}

TEST(WarningOutputRead, ListsRoundTripAndFailAsAWhole) {
  // The second record has no key, and its message holds quotes and a newline, so the round trip
  // covers null and escaping together.
  const std::vector<WarningOutput> list = {
      missing_h1(), {"Zwei \"Zitate\"\n", std::nullopt, "https://l", Severity::critical}};
  auto back = read_warning_outputs(serialize_warning_output(list));
  ASSERT_TRUE(back.has_value()) << back.error().display();
  // Stops the test on a wrong size, before the second element is accessed.
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1].message, "Zwei \"Zitate\"\n");
  EXPECT_EQ((*back)[1].link, "https://l");
  EXPECT_EQ((*back)[1].severity, Severity::critical);
  // The sorted generic form reads back the same.
  auto from_value = warning_outputs_from_json(to_json_value(list));
  ASSERT_TRUE(from_value.has_value());
  EXPECT_EQ(from_value->at(0).key, "content.missing_h1");

  EXPECT_TRUE(read_warning_outputs("[]")->empty());
  // The first record is fine in this list and the next, yet the result is the second record's
  // error, with no partial list and no position in the message.
  EXPECT_EQ(read_warning_outputs(R"([{"message":"a"},{"message":"b","link":"x","link":"y"}])").error().display(),
            "duplicate field `link`");
  EXPECT_EQ(read_warning_outputs(R"([{"message":"a"},{"severity":"low"}])").error().display(),
            "missing field `message`");
  // A single record is not taken as a list of one; an object where the array should be is a type
  // error.
  EXPECT_EQ(read_warning_outputs(R"({"message":"a"})").error().kind, RecordReadError::Kind::invalid_type);
}

}  // namespace
}  // namespace corvane::seo_analyzer
