// The AI-readiness checks of one page: client rendering, the render gap between served
// and rendered HTML, entities in the structured data and answerability, the analyzer's
// order, the driver's render-gap step, and the severities of every key.
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/css_selector.hpp"
#include "platform/html.hpp"
#include "platform/unicode.hpp"
#include "seo_analyzer/ai_readiness/analyzer.hpp"
#include "seo_analyzer/ai_readiness/answerability.hpp"
#include "seo_analyzer/ai_readiness/entities.hpp"
#include "seo_analyzer/ai_readiness/render_gap.hpp"
#include "seo_analyzer/page/analyzer.hpp"
#include "support/analyzer_test_support.hpp"

namespace corvane::seo_analyzer::ai_readiness {
namespace {

using test::keys_of;
using test::parse_page;
using Keys = std::vector<std::string>;

// The run has no white space, so it hits the character limits exactly and still counts as a single
// word.
std::string text_of(std::size_t chars) { return std::string(chars, 'x'); }
// Each word ends in a space, so n copies add n words and the last one never joins the text that
// follows. The first can join text before it.
std::string words(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "word ";
  return out;
}
// Each word spans two text nodes. A counter that started afresh at each node would see two words
// per copy, so 299 copies would pass the limit of 300 with 598.
std::string split_words(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "wo<b>rd</b> ";
  return out;
}
// The tags carry only a src and no inline text. They raise the script count without adding a
// character to the body text.
std::string scripts(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "<script src=\"/s" + std::to_string(i) + ".js\"></script>";
  return out;
}
// The JSON goes in unescaped, so the tests can pass malformed blocks too. It must not contain a
// closing script tag, which would end the block early.
std::string json_ld(const std::string& json) { return "<script type=\"application/ld+json\">" + json + "</script>"; }

// The one issue's key and its message, or "" when there is none.
std::string only_message(const std::vector<WarningOutput>& issues) {
  // Several issues give a text that equals none of the expected messages, so an extra finding
  // fails the comparison and the failure output lists them all.
  return issues.size() == 1 ? issues[0].message : (issues.empty() ? "" : "several: " + test::describe(issues));
}

TEST(ClientRendering, ShellsAndNearMisses) {
  struct Case {
    const char* name;
    std::string body;
    std::string message;
  };
  // A root element with 120 characters, one link and one script is a shell; with 200 characters it
  // is not. Without such an element, 40 characters of text need three scripts, and two give
  // nothing. Two links or an h3 clear the page, but an h4 does not: there the message counts the
  // heading's single letter as 1 character.
  const Case cases[] = {
      {"app_shell", "<div id=\"root\">" + text_of(120) + "</div><a href=\"/x\">" + "</a>" + scripts(1),
       "The server sends an empty app shell (120 characters of text). Most AI crawlers do not run JavaScript, so "
       "they see nothing on this page"},
      {"probable_client_rendering", "<div>" + text_of(40) + "</div>" + scripts(3),
       "This page appears to be rendered entirely by JavaScript (40 characters of text served). Crawlers that do "
       "not execute scripts will see almost nothing"},
      {"two_scripts_only", "<div>" + text_of(40) + "</div>" + scripts(2), ""},
      {"two_links_not_a_shell", "<div id=\"app\"></div><a href=\"/1\"></a><a href=\"/2\"></a>" + scripts(3), ""},
      {"any_h3_rules_out", "<div id=\"root\"><h3>T</h3></div>" + scripts(3), ""},
      {"h4_does_not_rule_out", "<div data-reactroot><h4>T</h4></div>" + scripts(1),
       "The server sends an empty app shell (1 characters of text). Most AI crawlers do not run JavaScript, so they "
       "see nothing on this page"},
      {"two_hundred_chars_rule_out", "<div id=\"root\">" + text_of(200) + "</div>" + scripts(3), ""},
      // Inline script text is body text: a shell with a large configuration blob passes.
      {"inline_script_counts", "<div id=\"__next\"></div><script>window.__DATA__=\"" + text_of(300) + "\"</script>",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the whole message, not the key, also pins the character count that the detector
    // writes into it.
    EXPECT_EQ(only_message(detect_client_rendering(parse_page("<html><body>" + c.body + "</body></html>"))),
              c.message);
  }
}

TEST(RenderGap, SharesOverAndUnderEachThreshold) {
  struct Case {
    const char* name;
    std::string raw, rendered;
    Keys keys;
    std::vector<std::string> percents;
  };
  // This body holds two headings, two links, one JSON-LD block and 310 characters of text: 8 from
  // the headings and links, 300 from the paragraph and 2 from the "{}" in the script. Against the
  // empty shell every one of these is missing from the served page.
  const std::string full = "<h1>A</h1><h2>B</h2><a href=\"/1\">one</a><a href=\"/2\">two</a><p>" + text_of(300) + "</p>" +
                           json_ld("{}");
  // The share is what the rendered page has and the served one lacks, and 50 is enough for a
  // finding. With 200 characters rendered, 100 served gives 50, 101 gives 49.5 and rounds up to
  // 50, and 102 gives 49 and stays silent. Headings or links that shrink on rendering are no gap,
  // and one served JSON-LD block is enough even if rendering adds two more.
  const Case cases[] = {
      {"empty_app_shell", "<div id=\"root\"></div>" + scripts(1), full,
       {"ai_readiness.text_requires_javascript", "ai_readiness.headings_require_javascript",
        "ai_readiness.links_require_javascript", "ai_readiness.json_ld_requires_javascript"},
       {"100", "100", "100"}},
      {"text_half_exactly", text_of(100), text_of(200), {"ai_readiness.text_requires_javascript"}, {"50"}},
      {"text_49_5_rounds_up", text_of(101), text_of(200), {"ai_readiness.text_requires_javascript"}, {"50"}},
      {"text_49", text_of(102), text_of(200), {}, {}},
      {"fewer_headings_rendered", "<h1>a</h1><h2>b</h2><h3>c</h3>", "<h1>a</h1><h2>b</h2>", {}, {}},
      {"links_two_of_four", "<a href=\"/1\"></a><a href=\"/2\"></a>",
       "<a href=\"/1\"></a><a href=\"/2\"></a><a href=\"/3\"></a><a href=\"/4\"></a>",
       {"ai_readiness.links_require_javascript"}, {"50"}},
      {"no_links_rendered", "<a href=\"/1\"></a>", "", {}, {}},
      // Script text is body text, so the blocks sit beside a longer text here.
      {"json_ld_already_served", text_of(100) + json_ld("{}"),
       text_of(100) + json_ld("{}") + json_ld("{}") + json_ld("{}"), {}, {}},
      {"equal_documents", full, full, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The served page goes first and the rendered one second. Swapping them would turn each gap
    // into a surplus, which gives no finding.
    const auto issues = check_render_gap(parse_page("<body>" + c.raw + "</body>"), parse_page("<body>" + c.rendered + "</body>"));
    EXPECT_EQ(keys_of(issues), c.keys);
    // The percentages are matched by position with the issues, reading each message up to its
    // first percent sign. The bound on issues.size() matters because the EXPECT above does not
    // stop the test when the list is too short. The shell case lists three numbers for four
    // issues, so its JSON-LD message is not compared.
    for (std::size_t i = 0; i < c.percents.size() && i < issues.size(); ++i)
      EXPECT_EQ(issues[i].message.substr(0, issues[i].message.find('%')), c.percents[i]);
  }
  // The rendered amount is the first argument and the served amount the second. Nothing rendered
  // and nothing served is no gap, and the zero must not be divided by.
  EXPECT_EQ(render_gap_percent(0, 0), 0u);
  // More served than rendered gives 0, not a negative share.
  EXPECT_EQ(render_gap_percent(5, 7), 0u);
  EXPECT_EQ(render_gap_percent(3, 0), 100u);
  EXPECT_EQ(render_gap_percent(8, 1), 88u);  // 87.5 rounds away from zero
}

TEST(Answerability, WordCountHeadingsStructureAndFaq) {
  struct Case {
    const char* name;
    std::string body;
    Keys keys;
    std::string head = {};
  };
  // Two headings are enough for the question test to apply, and neither is a question. Their text
  // touches what follows, so "OverviewDetailsword" is one word and the headings add nothing to the
  // count: words(299) after them still makes 299.
  const std::string two_plain = "<h2>Overview</h2><h3>Details</h3>";
  const Case cases[] = {
      {"299_words_nothing", two_plain + words(299), {}},
      {"300_words_no_question_no_list", two_plain + words(300),
       {"ai_readiness.no_question_headings", "ai_readiness.no_extractable_structure"}},
      // Text nodes run together: "wo<b>rd</b>" is one word, so 299 of them are too few.
      {"words_across_text_nodes_counted_once", two_plain + split_words(299), {}},
      {"300_words_across_text_nodes", two_plain + split_words(300),
       {"ai_readiness.no_question_headings", "ai_readiness.no_extractable_structure"}},
      {"300_words_dl_is_structure", two_plain + "<dl><dt>a</dt></dl>" + words(300), {"ai_readiness.no_question_headings"}},
      {"single_heading_no_question_test", "<h2>Overview</h2><ul><li>x</li></ul>" + words(300), {}},
      {"blank_heading_not_counted", "<h2>Overview</h2><h3> </h3><ul></ul>" + words(300), {}},
      {"question_mark_heading", "<h2>Overview</h2><h4>Why?</h4><ul></ul>" + words(300), {}},
      {"faq_visible_after_normalising", "<p>how do i crawl a site</p>", {},
       json_ld(R"({"@type":"FAQPage","mainEntity":[{"@type":"Question","name":"How do I crawl a site?"}]})")},
      {"faq_hidden", "<p>how do i index a site</p>", {"ai_readiness.faq_markup_not_visible"},
       json_ld(R"({"@type":"FAQPage","mainEntity":[{"@type":"Question","name":"How do I crawl a site?"}]})")},
      // Script text counts as body text, so the markup sits in the head here.
      {"faq_not_visible", "<p>nothing here</p>",
       {"ai_readiness.faq_markup_not_visible"},
       json_ld(R"({"@graph":[{"@type":"Question","name":"Where is it?"},{"@type":"Question","name":"?!"}]})")},
      {"question_type_array_not_collected", "<p>x</p>", {},
       json_ld(R"({"@type":["Question"],"name":"Hidden question?"})")},
      {"invalid_json_ld_skipped", "<p>x</p>", {}, json_ld(R"({"@type":"Question","name":)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Head and body are filled separately so that FAQ markup can stay out of the body text. Inside
    // the body, a question in the JSON-LD would count as visible merely by being in the script.
    EXPECT_EQ(keys_of(check_answerability(parse_page("<head>" + c.head + "</head><body>" + c.body + "</body>"))),
              c.keys);
  }
  // Questions in a top-level array are collected as well, and the message gives how many are
  // hidden. The page has no body markup, so the HTML parser supplies an empty body and neither
  // question can be found.
  const auto missing = check_answerability(parse_page(
      "<head>" + json_ld(R"([{"@type":"Question","name":"One?"},{"@type":"Question","name":"Two?"}])") + "</head>"));
  // The assertion stops the test here, so the index on the next line is valid.
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].message, "2 FAQ question(s) in the structured data do not appear in the visible page text");
}

// The body's words are counted node by node until there are 300 (ASCII text sixteen bytes
// at a time): the finding is the one a count over all of ElementRef::text_nodes gives, with the 300th piece at the end of a
// nested element, run across nodes, after script text, comments, ASCII white space of
// every kind and Unicode white space (NBSP, U+3000, U+2028) or other non-ASCII letters.
TEST(Answerability, BodyWordsCountedAsAllTextNodesRunTogether) {
  // This plain count is the yardstick for the faster one. The in_word flag lives outside the node
  // loop, so a word that starts in one node and goes on in the next is counted once.
  const auto pieces_of = [](const platform::ElementRef& body) {
    std::size_t words = 0;
    bool in_word = false;
    for (const std::string_view text : body.text_nodes()) {
      // The loop header has no increment because next_code_point moves i past the character it
      // reads, whatever its length in bytes.
      for (std::size_t i = 0; i < text.size();) {
        const bool space = platform::is_white_space(platform::next_code_point(text, i));
        // A word is counted at its first character, so the 300th counts even when the text ends
        // right after it.
        if (!space && !in_word) ++words;
        in_word = !space;
      }
    }
    return words;
  };
  // The order matters because the rounds below draw from a prefix of this array. Indices 0 to 6
  // are ASCII text, 7 to 10 add the non-ASCII spaces and letters, and the markup starts at 11. A
  // new piece must go into its own group, and the two cut-off indices must move with it.
  constexpr std::string_view kPieces[] = {"word",    " ",     "\t",     "\n",          "\r",      "\f",          "\v",
                                          "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\xA8", "caf\xC3\xA9", "<b>", "</b>",
                                          "<i>x</i>", "<!-- c -->", "<script>a b</script>", "<div>", "</div>"};
  const std::string two_plain = "<h2>Overview</h2><h3>Details</h3>";
  // The seed is fixed, so a failing round comes back on the next run with the same standard
  // library.
  std::mt19937 rng(300);
  int enough = 0;
  int ascii_enough = 0;
  for (int round = 0; round < 400; ++round) {
    std::string body = two_plain;
    const int count = std::uniform_int_distribution<int>(600, 1600)(rng);
    // A round in three with ASCII text only and one without tags: long text nodes, read
    // sixteen bytes at a time.
    const std::size_t last = round % 3 == 0 ? 6 : round % 3 == 1 ? 10 : std::size(kPieces) - 1;
    for (int k = 0; k < count; ++k) {
      // In ASCII rounds a piece is "word" with a chance of 4/7: one half from this draw and 1/14
      // from the next. A new word starts where "word" follows a space, at about 12 in 49 pieces,
      // so 600 to 1600 pieces give roughly 147 to 392 words, on both sides of 300.
      const bool word = last == 6 && rng() % 2 == 0;  // as many words as spaces there
      body += kPieces[word ? 0 : std::uniform_int_distribution<std::size_t>(0, last)(rng)];
    }
    // The whole body is printed with a failure, so the round can be replayed by itself.
    SCOPED_TRACE(body);
    const auto page = parse_page("<body>" + body + "</body>");
    const auto body_element = page.select_first(*platform::Selector::compile("body"));
    ASSERT_TRUE(body_element);
    enough += pieces_of(*body_element) >= 300 ? 1 : 0;
    ascii_enough += last == 6 && pieces_of(*body_element) >= 300 ? 1 : 0;
    // The random pieces add no list and no further heading, so both findings depend on the word
    // count alone and appear together or not at all.
    const Keys expected = pieces_of(*body_element) >= 300
                              ? Keys{"ai_readiness.no_question_headings", "ai_readiness.no_extractable_structure"}
                              : Keys{};
    // A mismatch ends the test at once instead of repeating itself over the remaining rounds.
    ASSERT_EQ(keys_of(check_answerability(page)), expected);
  }
  // Both sides of the limit are tried.
  EXPECT_GT(enough, 40) << enough;
  // Fewer than 360 of the 400 rounds may reach the limit, so at least 41 fall short of it. If the
  // piece mix or the lengths change, these bounds show whether the test still tries both outcomes.
  EXPECT_LT(enough, 360) << enough;
  // The 134 ASCII rounds have bounds of their own. At least 11 must reach 300 and at least 15 must
  // not, so the mixed rounds cannot hide a one-sided set here.
  EXPECT_GT(ascii_enough, 10) << ascii_enough;
  EXPECT_LT(ascii_enough, 120) << ascii_enough;
}

TEST(Answerability, QuestionHeadings) {
  struct Case {
    const char* heading;
    bool question;
  };
  // A heading is a question when it ends in a question mark or its first word is a question word,
  // whatever the case and the spaces around it. The whole word must match, so "How-to" is not
  // "how", and a question mark in the middle is not enough.
  const Case cases[] = {
      {"Why?", true},        {"What it costs", true}, {"  Should you  ", true}, {"How-to guide", false},
      {"FAQ: billing", false}, {"Overview", false},    {"", false},             {"¿Qué? no", false},
      {"WHEN to crawl", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.heading);
    EXPECT_EQ(is_question_heading(c.heading), c.question);
  }
  // Case, punctuation and outer white space all go, while single spaces between words stay. This
  // is the looseness that lets a marked-up question match its plain text on the page.
  EXPECT_EQ(normalize_for_match("  How do I, Crawl?\n"), "how do i crawl");
}

TEST(Entities, ArticlesAuthorsAndNearMisses) {
  struct Case {
    const char* name;
    std::string body;
    Keys keys;
  };
  // Without a JSON-LD block that parses there is no finding at all, not even for sameAs.
  // NewsArticle and Report are held to the article rules, and Product is not. A sameAs nested in
  // the publisher serves the whole page, and a publisher may be any non-empty value, here even the
  // number 1. An author in the markup still needs a byline or address element with text in it.
  const Case cases[] = {
      {"no_json_ld", "<p>x</p>", {}},
      {"only_invalid_json_ld", json_ld("{nope"), {}},
      {"article_with_person_author_no_byline",
       json_ld(R"({"@type":"Article","author":{"@type":"Person","name":"Ann"}})"),
       {"ai_readiness.no_same_as", "ai_readiness.author_not_visible", "ai_readiness.article_without_publisher",
        "ai_readiness.article_without_date", "ai_readiness.article_without_modified_date"}},
      {"complete_article_with_byline",
       "<span class=\"byline\">Ann</span>" +
           json_ld(R"({"@type":"NewsArticle","author":"Ann","publisher":{"@type":"Organization","name":"P",)"
                   R"("sameAs":["https://127.0.0.1/p"]},"datePublished":"2026-01-01","dateModified":"2026-02-01"})"),
       {}},
      {"blank_byline_not_visible",
       "<address> </address>" + json_ld(R"({"@type":"Report","author":"Ann","sameAs":"x","publisher":1,)"
                                        R"("datePublished":"d","dateModified":"d"})"),
       {"ai_readiness.author_not_visible"}},
      {"not_an_article_only_same_as", json_ld(R"({"@type":"Product","name":"p"})"), {"ai_readiness.no_same_as"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keys_of(check_entities(parse_page("<body>" + c.body + "</body>"))), c.keys);
  }

  // Empty values are no author; the first type of the page names the article issue.
  for (const char* author : {R"("")", R"("  ")", "[]", "{}", "null"}) {
    SCOPED_TRACE(author);
    // The sameAs, the publisher and both dates are filled in, so the author is the one thing that
    // can be missing. The values cover an empty and a blank string, an empty array, an empty
    // object and null.
    const auto issues = check_entities(parse_page(
        "<body>" + json_ld(R"({"@type":"Organization","sameAs":"s"})") +
        json_ld(std::string(R"({"@type":"BlogPosting","publisher":"p","datePublished":"d","dateModified":"d","author":)") +
                author + "}") +
        "</body>"));
    ASSERT_EQ(keys_of(issues), Keys{"ai_readiness.article_without_author"});
    EXPECT_EQ(issues[0].message,
              "This page declares Organization but names no author, which assistants weigh when deciding whether to "
              "cite it");
  }
}

TEST(Entities, TypesInVisitOrderAndNestedFlags) {
  // The number 3 in the type array is skipped, as only strings are types. Person lies two members
  // deep, under review and then author, and is still collected.
  const auto signals = gather_entity_signals(parse_page(
      "<body>" +
      json_ld(R"({"@type":"WebPage","@graph":[{"@type":["Article","Thing",3]},{"review":{"author":{"@type":"Person"}}}],)"
              R"("about":{"@type":"Organization","sameAs":["x"]}})") +
      "</body>"));
  // Own type first, then members by name: "@graph" before "about".
  EXPECT_EQ(signals.types, (std::vector<std::string>{"WebPage", "Article", "Thing", "Person", "Organization"}));
  EXPECT_TRUE(signals.has_author);  // inside a review still counts
  // The link belongs to the Organization under "about", yet it sets the flag for the page as a
  // whole.
  EXPECT_TRUE(signals.has_same_as);
  // An Organization alone is no publisher; the flag needs a publisher member.
  EXPECT_FALSE(signals.has_publisher);
}

TEST(AiReadinessAnalyzer, ClientRenderedPageGetsThatIssueAlone) {
  AiReadinessAnalyzer analyzer;
  // The shell also declares an Article with no author, publisher or dates. If the analyzer went on
  // after the rendering check, those findings would join the one expected. The 19 characters of
  // JSON count as body text but stay far below 200.
  const auto shell = test::analyze_page_with(
      analyzer, "<html><body><div id=\"root\"></div>" + scripts(1) +
                    json_ld(R"({"@type":"Article"})") + "</body></html>");
  EXPECT_EQ(keys_of(shell), Keys{"ai_readiness.app_shell_only"});
  // The same analyzer object takes a second page, so a result kept from the shell would show up
  // here. The entity finding comes before the two about answerability.
  const auto article = test::analyze_page_with(
      analyzer, "<html><body><h2>Overview</h2><h3>Details</h3>" + words(300) + json_ld(R"({"@type":"Product"})") +
                    "</body></html>");
  // The outer parentheses keep the preprocessor from splitting the braced list at its commas.
  EXPECT_EQ(keys_of(article),
            (Keys{"ai_readiness.no_same_as", "ai_readiness.no_question_headings", "ai_readiness.no_extractable_structure"}));
}

TEST(AiReadinessIssues, SeverityOfEveryKey) {
  struct Case {
    const char* key;
    Severity severity;
  };
  // The table is kept by hand and the loop sees only what is in it, so a new key needs a row of
  // its own.
  const Case cases[] = {
      {"ai_readiness.app_shell_only", Severity::high},
      {"ai_readiness.probable_client_rendering", Severity::high},
      {"ai_readiness.text_requires_javascript", Severity::high},
      {"ai_readiness.headings_require_javascript", Severity::high},
      {"ai_readiness.links_require_javascript", Severity::high},
      {"ai_readiness.json_ld_requires_javascript", Severity::high},
      {"ai_readiness.no_same_as", Severity::low},
      {"ai_readiness.article_without_author", Severity::high},
      {"ai_readiness.author_not_visible", Severity::low},
      {"ai_readiness.article_without_publisher", Severity::high},
      {"ai_readiness.article_without_date", Severity::medium},
      {"ai_readiness.article_without_modified_date", Severity::low},
      {"ai_readiness.no_question_headings", Severity::low},
      {"ai_readiness.no_extractable_structure", Severity::high},
      {"ai_readiness.faq_markup_not_visible", Severity::high},
      {"ai_readiness.training_bot_blocked", Severity::low},
      {"ai_readiness.search_bot_blocked", Severity::high},
      {"ai_readiness.user_action_bot_blocked", Severity::medium},
      {"ai_readiness.all_ai_crawlers_blocked", Severity::high},
      {"ai_readiness.no_retrieval_access", Severity::high},
      {"ai_readiness.llms_txt_missing", Severity::low},
      {"ai_readiness.llms_txt_empty", Severity::medium},
      {"ai_readiness.llms_txt_no_title", Severity::medium},
      {"ai_readiness.llms_txt_no_summary", Severity::low},
      {"ai_readiness.llms_txt_no_links", Severity::medium},
      {"ai_readiness.llms_txt_unresolvable_links", Severity::low},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const WarningOutput issue = new_issue(c.key);
    EXPECT_EQ(issue.severity, c.severity);
    // A message equal to the key means that the catalogue has no text for it.
    EXPECT_NE(issue.message, c.key) << "catalogue text missing";
    EXPECT_TRUE(issue.link.has_value());
  }
}

// The driver's own step: the unrendered HTML is checked against the page when kind 20
// is on, and consumed either way.
TEST(RenderGapStep, DriverAddsIssuesOnlyWithKindTwentyAndRawHtml) {
  struct Case {
    const char* name;
    bool kind_20;
    bool raw;
    bool issue;
  };
  const Case cases[] = {{"on_with_raw", true, true, true},
                        {"off_with_raw", false, true, false},
                        {"on_without_raw", true, false, false}};
  // The rendered page has 301 characters of text and the raw shell below has none, so the gap is
  // 100 percent whenever the step runs.
  const std::string rendered = "<html><body><h1>T</h1><p>" + text_of(300) + "</p></body></html>";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = std::make_shared<AnalysisSettings>();
    // With the custom profile the enabled set decides, so leaving out 20 turns the step off.
    settings->analyzer_selection.profile = static_cast<std::uint8_t>(AuditProfile::custom);
    if (c.kind_20) settings->analyzer_selection.enabled.insert(20);
    auto page = page::new_page_analysis("https://127.0.0.1/p", "https://127.0.0.1", false, false, "utf-8", settings);
    ASSERT_TRUE(page.has_value());
    // The raw HTML must be set before analyze_page, which uses it up.
    if (c.raw) page::set_raw_html(*page, "<html><body><div id=\"root\"></div></body></html>");
    analyzers::PageSteps steps;
    // Only the render-gap step is taken from the built-in ones, and the analyzer factories below
    // are left empty. The finding can therefore come from this step alone.
    steps.render_gap = analyzers::builtin_page_steps().render_gap;
    ASSERT_TRUE(page::analyze_page(*page, rendered, {}, steps, analyzers::AnalyzerFactories{}).has_value());
    // The check is for one key, not the whole list, because the missing h1 can raise a heading
    // issue as well.
    EXPECT_EQ(test::has_key(page->warnings, "ai_readiness.text_requires_javascript"), c.issue);
    // The raw HTML is gone even when kind 20 is off, so no page keeps its second document after
    // analysis.
    EXPECT_FALSE(page->raw_html.has_value());
  }
}

TEST(Registry, KindTwentyAddsTheAnalyzerToHtmlPagesOnly) {
  AnalyzerSelection selection;
  selection.profile = static_cast<std::uint8_t>(AuditProfile::custom);
  selection.enabled.insert(20);
  const analyzers::AnalyzerBuildContext context{"https://127.0.0.1/", "ua", false, nullptr};
  // The first flag after the selection is the only thing that differs between this call and the
  // last one. With false, kind 20 gives exactly one analyzer; with true, the same selection gives
  // an empty list.
  const auto html = analyzers::build_analyzer_list(selection, false, false, context, analyzers::builtin_analyzer_factories());
  ASSERT_EQ(html.size(), 1u);
  EXPECT_EQ(html[0].id, analyzers::AnalyzerId::ai_readiness);
  EXPECT_TRUE(analyzers::build_analyzer_list(selection, true, false, context, analyzers::builtin_analyzer_factories()).empty());
}

}  // namespace
}  // namespace corvane::seo_analyzer::ai_readiness
