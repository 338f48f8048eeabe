// Reading the tool parameter records from a tools/call's arguments: what is accepted,
// and the exact serde-style reason of the first problem otherwise.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/mcp/params.hpp"

namespace {

using namespace corvane::cli::mcp;
using nlohmann::json;

// "ok" when the arguments read, else the error message; absent arguments for "<none>".
template <class T>
std::string read_as(std::string_view arguments) {
  // An empty optional stands for a call without arguments, a different input from the text "{}".
  // Records that need a member refuse both, while SessionParams reads from an empty optional.
  std::optional<json> args;
  // The parse throws on malformed JSON, so a typing slip in a table row surfaces as an exception
  // and not as a reason to compare.
  if (arguments != "<none>") args = json::parse(arguments);
  auto read = parse_tool_params<T>(args);
  if (read) return "ok";
  // -32602 is the JSON-RPC code for invalid params. These are EXPECT checks, so the message is
  // still returned and the caller can compare it even when the code is wrong.
  EXPECT_EQ(read.error().code, -32602);
  EXPECT_FALSE(read.error().data.has_value());
  return read.error().message;
}

// The std::function member hides which record type a row reads, so instantiations for different
// records fit in one table.
struct Case {
  std::string_view name;
  std::function<std::string(std::string_view)> read;
  std::string_view arguments;
  std::string_view reason;  // after the prefix; "ok" when reading succeeds
};

// Here auto deduces a plain function pointer to one instantiation, which converts to the
// std::function in a table row.
const auto kCheckPage = read_as<CheckPageParams>;
const auto kStartCrawl = read_as<StartCrawlParams>;
const auto kSession = read_as<SessionParams>;
const auto kQuery = read_as<QueryIssuesParams>;
const auto kCompare = read_as<CompareCrawlsParams>;
const auto kSerp = read_as<SerpPreviewParams>;
const auto kDocs = read_as<SearchDocsParams>;
const auto kStatus = read_as<CrawlStatusParams>;
const auto kPage = read_as<PageReportParams>;

TEST(ToolParams, ReadingTable) {
  // Several rows hold two faults or sit on a limit. In members_visited_in_byte_order both members
  // are wrong, and "spa" is reported because it sorts before "url"; likewise "audit_profile" comes
  // before "spa". An integer above 18446744073709551615 no longer fits u64 and the JSON parser
  // turns it into a float, hence `1e23`. Floats keep a decimal point in positional form, so 1e1 is
  // shown as `10.0`, and a whole float is still refused as a count.
  const Case cases[] = {
      {"no_arguments_missing_url", kCheckPage, "<none>", "missing field `url`"},
      {"empty_object_missing_url", kCheckPage, "{}", "missing field `url`"},
      {"upper_case_name_is_another_member", kCheckPage, R"({"URL":"http://127.0.0.1/"})", "missing field `url`"},
      {"extra_members_ignored", kCheckPage, R"({"url":"","x":{"a":1},"y":[1],"z":null})", "ok"},
      {"members_visited_in_byte_order", kCheckPage, R"({"url":5,"spa":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {"spa_null_refused", kCheckPage, R"({"url":"u","spa":null})", "invalid type: null, expected a boolean"},
      {"url_null_refused", kCheckPage, R"({"url":null})", "invalid type: null, expected a string"},
      {"url_number_refused", kCheckPage, R"({"url":5})", "invalid type: integer `5`, expected a string"},
      {"arguments_not_an_object", kCheckPage, R"([1])", "invalid type: sequence, expected struct CheckPageParams"},
      {"negative_count", kStartCrawl, R"({"url":"u","max_pages":-1})", "invalid value: integer `-1`, expected u64"},
      {"fraction_count", kStartCrawl, R"({"url":"u","max_pages":10.5})",
       "invalid type: floating point `10.5`, expected u64"},
      {"whole_float_count", kStartCrawl, R"({"url":"u","max_pages":1e1})",
       "invalid type: floating point `10.0`, expected u64"},
      // Shortest round-trip digits; exponent form below 1e-4 and from 1e16 on.
      {"huge_float_count", kStartCrawl, R"({"url":"u","max_pages":1e300})",
       "invalid type: floating point `1e300`, expected u64"},
      {"integer_past_u64_reads_as_float", kStartCrawl, R"({"url":"u","max_pages":100000000000000000000000})",
       "invalid type: floating point `1e23`, expected u64"},
      {"tiny_float_count", kStartCrawl, R"({"url":"u","max_pages":1.5e-7})",
       "invalid type: floating point `1.5e-7`, expected u64"},
      {"negative_large_float", kQuery, R"({"offset":-2e16})", "invalid type: floating point `-2e16`, expected u64"},
      {"last_positional_float", kQuery, R"({"offset":1e15})",
       "invalid type: floating point `1000000000000000.0`, expected u64"},
      {"smallest_positional_float", kQuery, R"({"limit":0.0001})", "invalid type: floating point `0.0001`, expected u64"},
      {"zero_float", kQuery, R"({"limit":0.0})", "invalid type: floating point `0.0`, expected u64"},
      {"string_count", kStartCrawl, R"({"url":"u","max_pages":"10"})", "invalid type: string \"10\", expected u64"},
      {"boolean_count", kStartCrawl, R"({"url":"u","max_pages":true})", "invalid type: boolean `true`, expected u64"},
      {"object_count", kStartCrawl, R"({"url":"u","max_pages":{}})", "invalid type: map, expected u64"},
      {"null_count_is_none", kStartCrawl, R"({"url":"u","max_pages":null})", "ok"},
      {"largest_count", kStartCrawl, R"({"url":"u","max_pages":18446744073709551615})", "ok"},
      {"first_member_in_byte_order_reported", kStartCrawl, "{\"url\":\"u\",\"audit_profile\":1,\"spa\":\"a\\\"b\\\\c\\n\"}",
       "invalid type: integer `1`, expected a string"},
      {"escapes_quoted", kStartCrawl, "{\"url\":\"u\",\"spa\":\"a\\\"b\\\\c\\n\\u0001\"}",
       "invalid type: string \"a\\\"b\\\\c\\n\\u{1}\", expected a boolean"},
      {"session_no_arguments", kSession, "<none>", "ok"},
      {"session_id_null_is_none", kSession, R"({"session_id":null})", "ok"},
      {"query_no_arguments", kQuery, "<none>", "ok"},
      {"query_negative_offset", kQuery, R"({"offset":-5})", "invalid value: integer `-5`, expected u64"},
      {"compare_reports_base_first", kCompare, "{}", "missing field `base_session`"},
      {"compare_then_compare_session", kCompare, R"({"base_session":"a"})", "missing field `compare_session`"},
      {"serp_empty_list_reads", kSerp, R"({"urls":[]})", "ok"},
      {"serp_single_string", kSerp, R"({"urls":"http://127.0.0.1/"})",
       "invalid type: string \"http://127.0.0.1/\", expected a sequence"},
      {"serp_bad_element", kSerp, R"({"urls":["a",3]})", "invalid type: integer `3`, expected a string"},
      {"serp_null_list", kSerp, R"({"urls":null})", "invalid type: null, expected a sequence"},
      {"docs_no_arguments", kDocs, "<none>", "ok"},
      {"docs_zero_results", kDocs, R"({"max_results":0})", "ok"},
      {"status_missing_job", kStatus, R"({"job":"x"})", "missing field `job_id`"},
      {"page_missing_url", kPage, R"({"session_id":"s"})", "missing field `url`"},
  };
  // The trace puts the row's name into a failure message, because the rows share the same
  // assertion lines.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = c.read(c.arguments);
    // Success carries no prefix, so it is compared bare. Putting "ok" behind the prefix would make
    // every accepting row fail.
    if (c.reason == "ok") {
      EXPECT_EQ(got, "ok");
    } else {
      // The prefix is added here and left out of the rows. For "missing field `url`" the full text
      // is "failed to deserialize parameters: missing field `url`".
      EXPECT_EQ(got, "failed to deserialize parameters: " + std::string(c.reason));
    }
  }
}

// Reading checks types and presence but leaves the values as sent. Trimming, case folding and
// range limits belong to the tools that use the records.
TEST(ToolParams, ValuesHeldUnchanged) {
  auto start = parse_tool_params<StartCrawlParams>(
      json::parse(R"({"url":" HTTP://127.0.0.1/A ","max_pages":0,"audit_profile":"Quick"})"));
  // A fatal assertion, since the lines below dereference the result.
  ASSERT_TRUE(start.has_value());
  // The outer spaces and the upper-case scheme survive, so a tool sees what the caller typed.
  EXPECT_EQ(start->url, " HTTP://127.0.0.1/A ");
  // An explicit 0 is held as a value and stays distinct from an absent count.
  EXPECT_EQ(start->max_pages, 0u);
  // An omitted spa reads as false, although an explicit null is refused in the table above.
  EXPECT_FALSE(start->spa);
  // The capital letter is kept and the profile name is not checked at this stage.
  EXPECT_EQ(start->audit_profile, "Quick");

  auto query = parse_tool_params<QueryIssuesParams>(
      json::parse(R"({"limit":7,"min_severity":" HIGH ","key":"a.b","category":"a","url_prefix":"x","offset":3})"));
  ASSERT_TRUE(query.has_value());
  // The session id was not sent and stays empty, which leaves the choice of a session to the tool.
  EXPECT_EQ(query->session_id, std::nullopt);
  // The spaces and capitals remain here; query_issues itself trims and folds the severity, as its
  // paging test shows with " LOW ".
  EXPECT_EQ(query->min_severity, " HIGH ");
  EXPECT_EQ(query->offset, 3u);
  EXPECT_EQ(query->limit, 7u);

  auto serp = parse_tool_params<SerpPreviewParams>(json::parse(R"({"urls":["b","a"],"engine":"bing"})"));
  ASSERT_TRUE(serp.has_value());
  // The list keeps the caller's order, "b" before "a", and is neither sorted nor made unique.
  EXPECT_EQ(serp->urls, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(serp->engine, "bing");
}

}  // namespace
