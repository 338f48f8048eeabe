/*
 * Renders small templates against one shared JSON context and compares the text, or the error,
 * with a table row. `render_template` takes a file name, the template source and the context, and
 * gives back either the output or an error with a message and a list of causes. The file name
 * matters in two ways: it decides whether output is HTML-escaped, and it appears in the error
 * message. Later tests push integers to the 64-bit limits and nesting far past its limit. The last
 * one registers templates by name in a `TemplateSet`, which must succeed before they can be
 * rendered.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/templates.hpp"

namespace corvane::platform {
namespace {

using nlohmann::json;

// Shared by the tests and never changed, so a new key is harmless but a changed value can break
// rows far away. The empty, null, false and zero entries feed the truthiness rows. `scores` lists
// "b" before "a" on purpose: the JSON object keeps its keys sorted, so the loop over it yields
// a=1;b=2;.
const json kContext = [] {
  json context = json::parse(R"({
  "title": "Tom & <Jerry>",
  "url": "https://example.com/?a=1&b='2'",
  "empty_text": "",
  "empty_list": [],
  "nothing": null,
  "no": false,
  "zero": 0,
  "score": 3.14159,
  "count": 7,
  "words": ["alpha", "beta", "gamma", "delta"],
  "page": {"meta": {"lang": "en"}, "tags": ["a", "b"]},
  "rating": "needs-improvement",
  "long": "abcdefghijklmnopqrstuvwxyz",
  "accents": "héllo wörld",
  "scores": {"b": 2, "a": 1},
  "markup": "<b>bold</b>"
})");
  // Assigned after parsing because the JSON parser rejects ill-formed UTF-8, while a string value
  // set directly is stored as it is.
  context["raw"] = std::string("a\xFFz<\xC3");  // bytes that are no UTF-8, as a damaged database holds
  return context;
}();

// Each row is a template and its exact output. A name that is not in the context counts as false
// in a condition and can be given a value by `default`; printing it is an error, which the next
// test covers.
TEST(Templates, RendersEachConstruct) {
  struct Case {
    const char* name;
    const char* tpl;
    const char* out;
    // Rows without a fourth value get HTML escaping. Rows that name t.txt expect the same value
    // with its characters left as they are.
    const char* file = "t.html";
  };
  // Some expected values need working out. `accents` has 11 characters in 13 bytes, so a length of
  // 11 shows that characters are counted. `truncate(length=5)` keeps abcde and then adds the
  // three-byte ellipsis, which is not part of the five. `count / 2` is 3.5 because division gives
  // a float even for two integers, and rounding the integer 7 prints 7.0. In `raw`, each of the
  // two broken bytes turns into EF BF BD, the replacement character.
  const Case cases[] = {
      {"plain_text_and_lone_brace", "a { b } c {x}", "a { b } c {x}"},
      {"escaped_substitution", "{{ title }}", "Tom &amp; &lt;Jerry&gt;"},
      {"all_five_escapes", "{{ url }}", "https://example.com/?a=1&amp;b=&#39;2&#39;"},
      {"quote_escape", R"({{ "say \"hi\"" }})", "say &quot;hi&quot;"},
      {"safe_is_not_escaped", "{{ markup | safe }}", "<b>bold</b>"},
      {"no_escaping_outside_html", "{{ title }}", "Tom & <Jerry>", "t.txt"},
      {"member_access", "{{ page.meta.lang }}", "en"},
      {"list_index", "{{ words.1 }}-{{ words[2] }}", "beta-gamma"},
      {"slice_upper_bound", "{% for w in words[:2] %}{{ w }},{% endfor %}", "alpha,beta,"},
      {"slice_longer_than_list", "{{ words[:50] | length }}", "4"},
      {"comment_dropped", "a{# anything {{ here }} #}b", "ab"},
      {"if_true", "{% if title %}yes{% endif %}", "yes"},
      {"elif_chain", "{% if no %}1{% elif zero %}2{% elif count > 5 %}3{% else %}4{% endif %}", "3"},
      {"else_branch", "{% if empty_list %}1{% else %}2{% endif %}", "2"},
      {"falsy_values", "{% if nothing or no or zero or empty_text or empty_list or missing %}t{% else %}f{% endif %}", "f"},
      {"missing_member_is_false", "{% if page.nope.deeper %}t{% else %}f{% endif %}", "f"},
      {"and_short_circuits", "{% if missing and missing.x %}t{% else %}f{% endif %}", "f"},
      {"is_defined", "{% if missing is defined %}1{% endif %}{% if title is defined %}2{% endif %}", "2"},
      {"is_not_defined", "{% if missing is not defined %}ok{% endif %}", "ok"},
      {"null_is_defined", "{% if nothing is defined %}ok{% endif %}", "ok"},
      {"not_and_equality", "{% if not no and rating == \"needs-improvement\" %}ok{% endif %}", "ok"},
      {"for_with_loop", "{% for w in words %}{{ loop.index }}{{ w }}{% if not loop.last %} {% endif %}{% endfor %}",
       "1alpha 2beta 3gamma 4delta"},
      {"for_else_on_empty", "{% for w in empty_list %}x{% else %}none{% endfor %}", "none"},
      {"for_over_object", "{% for k, v in scores %}{{ k }}={{ v }};{% endfor %}", "a=1;b=2;"},
      {"nested_loops", "{% for t in page.tags %}{% for w in words[:1] %}{{ t }}{{ w }}{% endfor %}{% endfor %}",
       "aalphabalpha"},
      {"length_of_text_counts_characters", "{{ accents | length }}", "11"},
      {"length_of_list", "{{ words | length }}", "4"},
      {"round_precision", "{{ score | round(precision=2) }}", "3.14"},
      {"round_positional", "{{ score | round(1) }}", "3.1"},
      {"round_integer", "{{ count | round }}", "7.0"},
      {"default_for_missing", "{{ missing | default(value=\"N/A\") }}", "N/A"},
      {"default_for_null", "{{ nothing | default(value=\"N/A\") }}", "N/A"},
      {"default_keeps_value", "{{ count | default(value=0) }}", "7"},
      {"truncate", "{{ long | truncate(length=5) }}", "abcde\xE2\x80\xA6"},
      {"truncate_short_text_unchanged", "{{ title | truncate(length=100) }}", "Tom &amp; &lt;Jerry&gt;"},
      {"truncate_keeps_characters_whole", "{{ accents | truncate(length=2, end=\"\") }}", "h\xC3\xA9"},
      {"replace", "{{ rating | replace(from=\"-\", to=\" \") }}", "needs improvement"},
      {"filter_chain_then_compare", "{% if words | length > 3 %}many{% endif %}", "many"},
      {"arithmetic", "{{ count * 2 + 1 }} {{ count / 2 }}", "15 3.5"},
      {"literals", "{{ true }} {{ 42 }} {{ 'single' }}", "true 42 single"},
      {"null_renders_empty", "[{{ nothing }}]", "[]"},
      {"whitespace_trim", "a  {%- if title -%}  b  {%- endif -%}  c", "abc"},
      {"braces_inside_string", "{{ \"}}\" }}", "}}"},
      // was: the bytes went out raw, so the page was no UTF-8
      {"bytes_not_utf8_replaced", "{{ raw }}", "a\xEF\xBF\xBDz&lt;\xEF\xBF\xBD"},
      {"bytes_not_utf8_replaced_when_safe", "{{ raw | safe }}", "a\xEF\xBF\xBDz<\xEF\xBF\xBD"},
      {"bytes_not_utf8_replaced_outside_html", "{{ raw }}", "a\xEF\xBF\xBDz<\xEF\xBF\xBD", "t.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = render_template(c.file, c.tpl, kContext);
    // Has to come before `*r`, which holds no text after an error. A failure here also ends the
    // test, so the rows after it are not run.
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, c.out);
  }
}

// Parse errors and render errors differ in the outer message. Broken syntax and unknown filters
// are found while parsing, before any value is looked up; undefined names and values of the wrong
// type show up only while rendering.
TEST(Templates, ReportsParseAndRenderErrors) {
  struct Case {
    const char* name;
    const char* tpl;
    const char* message;  // the outer message
    const char* cause;    // a piece of the first cause
  };
  const Case cases[] = {
      {"unclosed_if", "{% if title %}x", "Failed to parse 't.html'", "never closed"},
      {"unclosed_for", "{% for w in words %}x", "Failed to parse 't.html'", "never closed"},
      {"stray_endif", "x{% endif %}", "Failed to parse 't.html'", "unexpected"},
      {"unclosed_tag", "{{ title", "Failed to parse 't.html'", "without a closing"},
      {"unknown_filter", "{{ title | shout }}", "Failed to parse 't.html'", "unknown filter 'shout'"},
      {"bad_expression", "{{ title + }}", "Failed to parse 't.html'", "expected an expression"},
      {"unknown_statement", "{% macro x %}", "Failed to parse 't.html'", "unexpected"},
      {"error_names_the_line", "a\nb\n{% if %}", "Failed to parse 't.html'", "line 3"},
      {"undefined_variable", "{{ missing }}", "Failed to render 't.html'", "`missing` not found"},
      {"undefined_member", "{{ page.nope }}", "Failed to render 't.html'", "`page.nope` not found"},
      {"loop_over_undefined", "{% for x in missing %}{% endfor %}", "Failed to render 't.html'", "not found"},
      {"loop_over_number", "{% for x in count %}{% endfor %}", "Failed to render 't.html'", "neither a list"},
      {"round_of_text", "{{ title | round }}", "Failed to render 't.html'", "needs a number"},
      {"length_of_undefined", "{{ missing | length }}", "Failed to render 't.html'", "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = render_template("t.html", c.tpl, kContext);
    ASSERT_FALSE(r.has_value()) << *r;
    EXPECT_EQ(r.error().message, c.message);
    // `front()` on an empty list is undefined, so the test must stop here if there is no cause.
    ASSERT_FALSE(r.error().causes.empty());
    EXPECT_NE(r.error().causes.front().find(c.cause), std::string::npos) << r.error().causes.front();
    // `rfind` with position 0 can match only at the very start, so this checks that the displayed
    // text begins with the message and a colon.
    EXPECT_EQ(r.error().display().rfind(std::string(c.message) + ": ", 0), 0u);
  }
}

// Whole-number arithmetic is exact or an error naming the template and the line; it
// never wraps and never traps (was: MIN % -1 killed `export` with SIGFPE, MAX + 1
// rendered MIN, 2^32 * 2^32 rendered 0).
TEST(Templates, IntegerArithmeticAtTheEdges) {
  struct Case {
    const char* name;
    const char* tpl;
    const char* out;  // nullptr: a render error on line 2
  };
  const Case cases[] = {
      {"max_plus_one", "x\n{{ 9223372036854775807 + 1 }}", nullptr},
      {"min_minus_one", "x\n{{ -9223372036854775807 - 1 - 1 }}", nullptr},
      {"two_to_32_squared", "x\n{{ 4294967296 * 4294967296 }}", nullptr},
      {"negative_product", "x\n{{ -4294967296 * 4294967296 }}", nullptr},
      {"negated_min", "x\n{{ -(-9223372036854775807 - 1) }}", nullptr},
      {"in_a_condition", "x\n{% if 9223372036854775807 * 2 > 0 %}y{% endif %}", nullptr},
      {"in_a_loop", "x\n{% for w in words %}{{ count * 9223372036854775807 }}{% endfor %}", nullptr},
      {"min_mod_minus_one", "{{ (-9223372036854775807 - 1) % -1 }}", "0"},
      {"min_div_minus_one_is_a_float", "{{ (-9223372036854775807 - 1) / -1 }}", "9.223372036854776e+18"},
      {"max_exactly", "{{ 9223372036854775806 + 1 }}", "9223372036854775807"},
      {"min_exactly", "{{ -9223372036854775807 - 1 }}", "-9223372036854775808"},
      {"largest_square", "{{ 3037000499 * 3037000499 }}", "9223372030926249001"},
      {"ordinary", "{{ 3 * -4 }} {{ 7 % 3 }} {{ -7 % 3 }} {{ 10 - 12 }} {{ count + 1.5 }}", "-12 1 -1 -2 8.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = render_template("page.html", c.tpl, kContext);
    // Rows with an output end at the `continue`; the checks below it are only for rows that must
    // overflow.
    if (c.out != nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(*r, c.out);
      continue;
    }
    ASSERT_FALSE(r.has_value()) << *r;
    EXPECT_EQ(r.error().message, "Failed to render 'page.html'");
    EXPECT_NE(r.error().display().find("integer overflow"), std::string::npos) << r.error().display();
    EXPECT_NE(r.error().display().find("(line 2)"), std::string::npos) << r.error().display();
  }
}

// was: a user's template nested this deep overflowed the stack of `export`.
TEST(Templates, DeepNestingIsAParseError) {
  // Glues n copies of a piece together, so that a template of any depth can be built in one line.
  const auto repeat = [](std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  struct Case {
    std::string name;
    std::string tpl;
    std::string cause;
  };
  std::vector<Case> cases;
  // Both sizes must give the same error: 1000 is already well over the limit, and 100000 is deep
  // enough that recursion without a limit would threaten the stack.
  for (const std::size_t n : {std::size_t{1000}, std::size_t{100000}}) {
    const std::string tag = "_" + std::to_string(n);
    const std::string expr = "expression nested deeper than 100 levels";
    const std::string blocks = "nested deeper than 100 levels";
    cases.push_back({"minus" + tag, "{{ " + repeat("-", n) + "1 }}", expr});
    cases.push_back({"not" + tag, "{{ " + repeat("not ", n) + "title }}", expr});
    cases.push_back({"parentheses" + tag, "{{ " + repeat("(", n) + "1" + repeat(")", n) + " }}", expr});
    cases.push_back({"subscripts" + tag, "{{ words" + repeat("[words", n) + repeat("]", n) + " }}", expr});
    // Member, operator and filter chains have no brackets, yet they count towards the same limit
    // as nested expressions. A long flat sum such as 1 + 1 + 1 is therefore refused too once it
    // has too many terms.
    cases.push_back({"member_chain" + tag, "{{ page" + repeat(".a", n) + " }}", expr});
    cases.push_back({"operator_chain" + tag, "{{ 1" + repeat(" + 1", n) + " }}", expr});
    cases.push_back({"filter_chain" + tag, "{{ title" + repeat(" | safe", n) + " }}", expr});
    // Block tags are balanced here, so the only thing wrong with the template is its depth, and
    // the error cannot be the one for an unclosed tag.
    cases.push_back({"if" + tag, repeat("{% if title %}", n) + "x" + repeat("{% endif %}", n), blocks});
    cases.push_back({"for" + tag, repeat("{% for w in words %}", n) + "x" + repeat("{% endfor %}", n), blocks});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = render_template("t.html", c.tpl, kContext);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "Failed to parse 't.html'");
    EXPECT_NE(r.error().display().find(c.cause), std::string::npos) << r.error().display();
  }
  // Within the limit both still render.
  EXPECT_EQ(render_template("t.txt", "{{ " + repeat("-", 99) + "1 }}", kContext).value(), "-1");
  // The 99 minus signs above are an odd number, hence -1. Here 99 nested conditions all hold,
  // because `title` is non-empty text, and the single x comes through.
  EXPECT_EQ(render_template("t.txt", repeat("{% if title %}", 99) + "x" + repeat("{% endif %}", 99), kContext).value(),
            "x");
}

// Follows a page through two templates: the inner result is handed to the outer one as plain
// context data.
TEST(Templates, SetHoldsNamedTemplatesAndRendersEachWithItsOwnEscaping) {
  TemplateSet set;
  ASSERT_TRUE(set.add("page.html", "<h1>{{ title }}</h1>").has_value());
  // `safe` is needed because `page_content` is already rendered HTML. Without it the text would be
  // escaped a second time and &amp; would become &amp;amp;.
  ASSERT_TRUE(set.add("page_file.html", "<main>{{ page_content | safe }}</main>").has_value());
  ASSERT_TRUE(set.add("notes.txt", "{{ title }}").has_value());
  EXPECT_TRUE(set.contains("page.html"));
  EXPECT_FALSE(set.contains("index_file.html"));
  auto inner = set.render("page.html", kContext);
  ASSERT_TRUE(inner.has_value());
  // The doubled braces make an object with one key, `page_content`, and not an array.
  auto outer = set.render("page_file.html", json{{"page_content", *inner}});
  ASSERT_TRUE(outer.has_value());
  EXPECT_EQ(*outer, "<main><h1>Tom &amp; &lt;Jerry&gt;</h1></main>");
  // Escaping follows the name each template was added under, so the same title comes out raw from
  // notes.txt and escaped from page.html in the same set.
  EXPECT_EQ(*set.render("notes.txt", kContext), "Tom & <Jerry>");
  auto missing = set.render("index_file.html", kContext);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "Template 'index_file.html' not found");
  // A failed add keeps what was registered before.
  EXPECT_FALSE(set.add("page.html", "{% if %}").has_value());
  // The new context holds only `title`, and the output still has the h1 tags of the first
  // registration, so the rejected source replaced nothing.
  EXPECT_EQ(*set.render("page.html", json{{"title", "x"}}), "<h1>x</h1>");
}

}  // namespace
}  // namespace corvane::platform
