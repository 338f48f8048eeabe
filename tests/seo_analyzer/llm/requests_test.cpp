// The provider requests (body bytes, address, header set in order, refused keys) and the
// answer readers with their exact error texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "llm_helpers.hpp"
#include "seo_analyzer/analyzers/llm_answers.hpp"
#include "seo_analyzer/analyzers/llm_providers.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Tests both ends of a model call without a live provider. Going out, prepare_llm_request turns
// provider, model, prompt, key and base addresses into a URL, a body and headers, or refuses the
// key. Coming back, read_llm_answer hands the body to the provider's reader, which yields
// recommendations or an error text, with parse_recommendations splitting the model's own text.
// Bodies and errors are compared as exact strings, so member order and wording count, and
// header_list makes the order of the headers count too.
HeaderList header_list(const platform::HttpHeaders& headers) {
  HeaderList out;
  for (const auto& h : headers) out.emplace_back(h.name, h.value);
  return out;
}

// Each provider gets its own port, so a request built with another provider's base address shows
// up in the URL.
LlmServiceSettings local_services() {
  LlmServiceSettings s;
  s.anthropic_base_url = "http://127.0.0.1:9/";  // a trailing "/" is dropped
  s.openai_base_url = "http://127.0.0.1:10";
  s.gemini_base_url = "http://127.0.0.1:11";
  s.deepseek_base_url = "http://127.0.0.1:12";
  return s;
}

// One page prompt with quotes, a line feed and a non-ASCII letter.
constexpr std::string_view kPrompt = "Look at \"this\"\n<p>caf\xC3\xA9</p>";

TEST(ProviderRequests, BodiesAddressesAndHeadersPerProvider) {
  struct Case {
    const char* name;
    LlmProvider provider;
    const char* model;
    const char* url;
    // Compared as text, not as parsed JSON: the order of the members and the absence of blanks are
    // part of the expectation.
    const char* body;
    HeaderList headers;
  };
  // The model name goes out as written, "GPT-4o mini", although its limit is found under the
  // normalised name. DeepSeek sends 1024 whatever the OpenAI table lists for the name, and Gemini
  // sends no limit and puts the model in the path. Quotes and the line feed of the prompt are
  // escaped, while the two bytes of the accented letter pass unchanged.
  const Case cases[] = {
      {"anthropic",
       LlmProvider::anthropic,
       "claude-haiku-4-5",
       "http://127.0.0.1:9/v1/messages",
       R"({"model":"claude-haiku-4-5","max_tokens":64000,"messages":[{"role":"user","content":[{"type":"text","text":"Look at \"this\"\n<p>café</p>"}]}]})",
       {{"x-api-key", "sk-1"}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}}},
      {"openai_max_tokens_row",
       LlmProvider::openai,
       "GPT-4o mini",
       "http://127.0.0.1:10/v1/chat/completions",
       R"({"model":"GPT-4o mini","max_tokens":16384,"messages":[{"role":"user","content":"Look at \"this\"\n<p>café</p>"}]})",
       {{"Authorization", "Bearer sk-1"}, {"Content-Type", "application/json"}}},
      {"openai_completion_row",
       LlmProvider::openai,
       "GPT-5 Pro",
       "http://127.0.0.1:10/v1/chat/completions",
       R"({"model":"GPT-5 Pro","max_completion_tokens":128000,"messages":[{"role":"user","content":"Look at \"this\"\n<p>café</p>"}]})",
       {{"Authorization", "Bearer sk-1"}, {"Content-Type", "application/json"}}},
      {"openai_unlisted",
       LlmProvider::openai,
       "gpt-5.6-luna",
       "http://127.0.0.1:10/v1/chat/completions",
       R"({"model":"gpt-5.6-luna","max_completion_tokens":4096,"messages":[{"role":"user","content":"Look at \"this\"\n<p>café</p>"}]})",
       {{"Authorization", "Bearer sk-1"}, {"Content-Type", "application/json"}}},
      {"deepseek_fixed_limit",
       LlmProvider::deepseek,
       "gpt-4o",
       "http://127.0.0.1:12/v1/chat/completions",
       R"({"model":"gpt-4o","max_tokens":1024,"messages":[{"role":"user","content":"Look at \"this\"\n<p>café</p>"}]})",
       {{"Authorization", "Bearer sk-1"}, {"Content-Type", "application/json"}}},
      {"gemini_model_in_path",
       LlmProvider::gemini,
       "gemini-3.5-flash-lite",
       "http://127.0.0.1:11/v1beta/models/gemini-3.5-flash-lite:generateContent",
       R"({"contents":[{"parts":[{"text":"Look at \"this\"\n<p>café</p>"}]}]})",
       {{"x-goog-api-key", "sk-1"}, {"Content-Type", "application/json"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes in the warning that the unlisted OpenAI model raises; its text is checked in the model
    // limit tests.
    LogCapture quiet(LogLevel::warn);
    const auto r = prepare_llm_request(c.provider, c.model, kPrompt, "sk-1", local_services());
    // Stops before the lines below read a result that holds an error.
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->url, c.url);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(header_list(r->headers), c.headers);
  }
}

TEST(ProviderRequests, KeysWithControlCharactersAreRefusedBeforeAnyTraffic) {
  struct Case {
    const char* name;
    // A C string ends at its first NUL, so that character cannot be among the rows.
    const char* key;
    bool ok;
  };
  // Line feed, carriage return and 0x7f are refused, while a tab and bytes from 0x80 up are
  // accepted.
  const Case cases[] = {
      {"line_feed", "sk-a\nb", false},   {"carriage_return", "sk-a\rb", false}, {"delete", "sk-a\x7f", false},
      {"nul_free_tab", "sk-a\tb", true}, {"high_bytes", "sk-\xC3\xA9", true},
  };
  // Providers put the key under different header names, yet each must refuse the same keys with
  // the same text. The model name stays the same throughout, as the outcome hangs on the key
  // alone.
  for (LlmProvider p : {LlmProvider::anthropic, LlmProvider::openai, LlmProvider::gemini, LlmProvider::deepseek}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + std::string(llm_provider_name(p)));
      const auto r = prepare_llm_request(p, "deepseek-flash", "x", c.key, local_services());
      EXPECT_EQ(r.has_value(), c.ok);
      if (!c.ok) {
        EXPECT_EQ(r.error(), "Failed to create API key header");
      }
    }
  }
  // Through the whole request job: the error arrives and nothing was sent (the address
  // is a closed port, so an attempt would have failed differently).
  LlmRequestJob job{{}, "claude-haiku-4-5", "prompt", "sk-bad\nkey", local_services()};
  // Has to come before the move: afterwards the sender belongs to the running job and the future
  // could no longer be taken from it here.
  auto answer = job.sender.get_future();
  run_anthropic_request(std::move(job));
  // Waits for the job's answer, so a refused key must still be reported through the sender and not
  // just end the job.
  const auto result = answer.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Failed to create API key header");
}

struct AnswerCase {
  const char* name;
  LlmProvider provider;
  // A std::string and not a C string, because some bodies carry a NUL byte in the middle.
  std::string body;
  std::string error;  // empty: success
  // Read only for rows without an error; the default lets the error rows leave it out.
  std::vector<std::string> recommendations = {};
};

TEST(AnswerReaders, GoodAndBrokenBodies) {
  // A JSON array with its quotes already escaped, to be spliced into a JSON string. Decoding the
  // body turns it into ["Add a title", "Compress images"], which is then parsed a second time as
  // the model's answer.
  const std::string two = R"([\"Add a title\", \"Compress images\"])";
  // Only the first choice supplies text, but later ones must be complete too, so a second message
  // without content fails the body. Apart from Gemini, the error quotes valid JSON compact and
  // with sorted keys, a repeated field showing its last value; other bodies are quoted as
  // received. Offsets count from 0: {"choices":[]} has 14 bytes, so a NUL after it is at 14. An
  // error member gives "type - message", with "unknown" for a type that is not text. In Gemini
  // bodies an error beats any candidates.
  const AnswerCase cases[] = {
      {"openai_good",
       LlmProvider::openai,
       R"({"id":"x","choices":[{"message":{"role":"assistant","content":")" + two + R"("}}]})",
       "",
       {"Add a title", "Compress images"}},
      {"deepseek_later_choices_ignored",
       LlmProvider::deepseek,
       R"({"choices":[{"message":{"content":"[]"}},{"message":{"content":"- other"}}]})",
       "",
       {}},
      {"anthropic_good",
       LlmProvider::anthropic,
       R"({"content":[{"type":"text","text":")" + two + R"("}]})",
       "",
       {"Add a title", "Compress images"}},
      {"openai_missing_field", LlmProvider::openai, R"({"object":"chat"})",
       R"(Failed to parse OpenAI API response: missing field `choices` at `.`. Raw response: {"object":"chat"})"},
      {"openai_null_content_quoted_compact_and_sorted", LlmProvider::openai,
       R"({ "id": 1, "choices": [ {"message": {"content": null}} ], "a": 2 })",
       R"(Failed to parse OpenAI API response: invalid type: null, expected a string at `choices[0].message.content`. Raw response: {"a":2,"choices":[{"message":{"content":null}}],"id":1})"},
      {"deepseek_second_choice_incomplete", LlmProvider::deepseek,
       R"({"choices":[{"message":{"content":"ok"}},{"message":{}}]})",
       R"(Failed to parse DeepSeek API response: missing field `content` at `choices[1].message`. Raw response: {"choices":[{"message":{"content":"ok"}},{"message":{}}]})"},
      {"anthropic_block_without_text", LlmProvider::anthropic,
       R"({"content":[{"type":"text","text":"ok"},{"type":"tool_use"}]})",
       R"(Failed to parse Anthropic API response: missing field `text` at `content[1]`. Raw response: {"content":[{"text":"ok","type":"text"},{"type":"tool_use"}]})"},
      {"anthropic_duplicate_field", LlmProvider::anthropic, R"({"content":[{"text":"a","text":"b"}]})",
       R"(Failed to parse Anthropic API response: duplicate field `text`. Raw response: {"content":[{"text":"b"}]})"},
      {"openai_trailing_garbage", LlmProvider::openai, R"({"choices":[]} x)",
       "Failed to parse OpenAI API response: parse error at line 1, column 16: syntax error while parsing value - "
       "invalid literal; last read: '\"choices\":[]} x'; expected end of input. Raw response: {\"choices\":[]} x"},
      // was: accepted, since the reader took the NUL byte for the end of the body.
      {"openai_nul_then_junk", LlmProvider::openai, std::string(R"({"choices":[]})") + '\0' + "junk",
       "Failed to parse OpenAI API response: invalid JSON: a NUL byte at offset 14. Raw response: {\"choices\":[]}" +
           std::string(1, '\0') + "junk"},
      {"gemini_nul_then_junk", LlmProvider::gemini, std::string(R"({"candidates":[]})") + '\0' + "junk",
       "Failed to parse Gemini API response: invalid JSON: a NUL byte at offset 17. Raw response snippet: "
       "{\"candidates\":[]}" + std::string(1, '\0') + "junk"},
      {"openai_empty_choices", LlmProvider::openai, R"({"choices":[]})", "Empty response content from OpenAI API"},
      {"anthropic_error_member", LlmProvider::anthropic,
       R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       "Anthropic API error: overloaded_error - Overloaded"},
      {"openai_error_member_not_text", LlmProvider::openai, R"({"error":{"type":7,"message":"m"}})",
       "OpenAI API error: unknown - m"},
      {"deepseek_error_word_elsewhere", LlmProvider::deepseek, R"({"choices":[],"note":"error"})",
       R"(DeepSeek API error: {"choices":[],"note":"error"})"},
      {"openai_error_not_json", LlmProvider::openai, R"("error" <html>)", R"(OpenAI API error: "error" <html>)"},
      {"gemini_good_first_part_only",
       LlmProvider::gemini,
       R"({"candidates":[{"content":{"parts":[{"text":"- One\n* Two"},{"text":"- ignored"}]}},{"content":{}}]})",
       "",
       {"One", "Two"}},
      {"gemini_error_wins", LlmProvider::gemini,
       R"({"error":{"code":429,"message":"Quota","status":"RESOURCE_EXHAUSTED"},"candidates":[{"content":{"parts":[{"text":"[]"}]}}]})",
       "Gemini API error [429 RESOURCE_EXHAUSTED]: Quota"},
      {"gemini_blocked", LlmProvider::gemini, R"({"candidates":[{"finishReason":"SAFETY"}]})",
       "Empty or invalid content in Gemini API response"},
      {"gemini_no_candidates", LlmProvider::gemini, R"({"candidates":[]})",
       "Empty or invalid content in Gemini API response"},
      {"gemini_error_missing_status", LlmProvider::gemini, R"({"error":{"code":400,"message":"bad"}})",
       R"(Failed to parse Gemini API response: missing field `status` at `error`. Raw response snippet: {"error":{"code":400,"message":"bad"}})"},
      {"gemini_duplicate_field", LlmProvider::gemini, R"({"candidates":[],"candidates":[]})",
       R"(Failed to parse Gemini API response: duplicate field `candidates`. Raw response snippet: {"candidates":[],"candidates":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A Gemini body that does not parse is also logged at error level. The capture takes such
    // lines, and the snippet test below checks one.
    LogCapture quiet(LogLevel::error);
    const auto r = read_llm_answer(c.provider, c.body);
    // An empty error text marks a row that must succeed; asserting before the use of r keeps a
    // wrong outcome from being read as the other kind.
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->recommendations, c.recommendations);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(AnswerReaders, RawResponseIsTheModelTextNotTheBody) {
  // Two layers are at work: decoding the body yields the text with its fence lines, and
  // raw_response is that decoded text. The fence keeps it from parsing as an array, and none of
  // its lines starts with a hyphen or asterisk, so there are no recommendations.
  const auto r = read_anthropic_answer(R"({"content":[{"text":"```json\n[\"a\"]\n```"}]})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->raw_response, "```json\n[\"a\"]\n```");
  EXPECT_THAT(r->recommendations, IsEmpty()) << "a fenced array is not unwrapped";
}

TEST(AnswerReaders, GeminiSnippetCountsCharacters) {
  std::string body = "not json ";
  // Gives 309 characters in 609 bytes, well over the snippet's length by either measure.
  for (int i = 0; i < 300; ++i) body += "\xC3\xA9";  // 300 two-byte characters
  LogCapture capture(LogLevel::error);
  const auto r = read_gemini_answer(body);
  ASSERT_FALSE(r.has_value());
  // The snippet is 200 characters: the 9 of "not json " and 191 letters of two bytes, 391 bytes in
  // all. Cutting at 200 bytes would instead keep 95 letters and half of the next, leaving broken
  // UTF-8.
  const std::string snippet = body.substr(0, 9 + 191 * 2);
  EXPECT_TRUE(r.error().ends_with("Raw response snippet: " + snippet)) << r.error();
  const auto lines = testing::texts_at(capture, LogLevel::error);
  // The log gets one line with the whole body, while the returned error carries only the snippet.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Failed to parse Gemini API response JSON: "));
  EXPECT_TRUE(lines[0].ends_with(". Raw response: " + body));
}

TEST(AnswerReaders, ParseRecommendations) {
  struct Case {
    const char* name;
    const char* answer;
    // Order counts, and so do empty items: a lone hyphen gives an empty string instead of being
    // dropped.
    std::vector<std::string> expected;
  };
  // The answer is first tried as a JSON array of strings, with outer white space allowed. One
  // element of another type sends it to the line reading, where ["a", 1] is no list item and gives
  // nothing. There, lines starting with a hyphen or asterisk after any indent are kept, without
  // the leading markers and outer blanks. Markers after the first blank stay, so "- **Title**:
  // text" keeps its asterisks, while numbered lines and plain text are dropped.
  const Case cases[] = {
      {"json_array", " [\"a\", \"b\"] \n", {"a", "b"}},
      {"empty_array", "[]", {}},
      {"array_with_number_falls_to_lines", "[\"a\", 1]", {}},
      {"hyphen", "- word", {"word"}},
      {"asterisk", "* word", {"word"}},
      {"two_hyphens", "-- word", {"word"}},
      {"hyphen_then_asterisk", "-* word", {"word"}},
      {"numbered_dropped", "1. word", {}},
      {"bold_title_kept", "- **Title**: text", {"**Title**: text"}},
      {"crlf_and_indent", "Intro\r\n   - one  \r\n\t* two\r\n-", {"one", "two", ""}},
      {"fenced_array", "```json\n[\"a\"]\n```", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_recommendations(c.answer), c.expected);
  }
}

}  // namespace
}  // namespace corvane::seo_analyzer::analyzers
