// The built-in output-limit tables: name normalisation, lookups with their fall-back
// and warning, and the readers' handling of bad rows.
#include "seo_analyzer/analyzers/model_limits.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "data/embedded.hpp"
#include "llm_helpers.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::texts_at;

// Follows the output limits from the embedded CSV tables through parsing to lookup. The parsers
// turn rows into maps keyed by model name, and the lookups bring the asked name into the same
// form, falling back to 4096 with a warning when it is not found. OpenAI names are fully
// normalised while Anthropic names are only lower-cased, so the same variation in spelling can hit
// in one table and miss in the other. Warnings are part of the contract: a LogCapture at warn
// level collects them and the tests compare them.
TEST(ModelLimits, BuiltInTablesAreTheShippedBytes) {
  // Sizes are in bytes, so an edit that changes a table's length, line ends included, has to
  // change these numbers too. The counts after them are of distinct keys, since rows with the same
  // key share one entry.
  EXPECT_EQ(data::model_limits_openai_csv.size(), 1238u);
  EXPECT_EQ(data::model_limits_anthropic_csv.size(), 424u);
  EXPECT_EQ(load_openai_model_limits().size(), 31u);
  EXPECT_EQ(load_anthropic_model_limits().size(), 14u);
}

TEST(ModelLimits, NormalizeModelName) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  };
  // Text from the parenthesis on is cut, blanks at the ends go, each inner run of blanks or tabs
  // becomes one hyphen, and letters are lower-cased beyond ASCII. "o1-mini (Deprecated)" thus
  // loses the blank before the parenthesis as well, and "(x)" leaves an empty name.
  const Case cases[] = {
      {"blank_to_hyphen", "GPT-5 pro", "gpt-5-pro"},
      {"parenthesis_cut", "o1-mini (Deprecated)", "o1-mini"},
      {"runs_of_blanks", "  GPT-4o \t mini  Search   Preview ", "gpt-4o-mini-search-preview"},
      {"unicode_lower", "ÉCOLE Model", "école-model"},
      {"only_parenthesis", "(x)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_model_name(c.in), c.out);
  }
}

TEST(ModelLimits, OpenAiLookups) {
  struct Case {
    const char* name;
    const char* model;
    std::uint32_t tokens;
    // Chooses the request member that carries the limit: max_completion_tokens when true,
    // max_tokens when false.
    bool completion;
    bool warned;
  };
  // What stands in the parentheses plays no part, so "(2024 snapshot)" finds the o1-mini row. An
  // unlisted model gets 4096 with the completion flag on, not off.
  const Case cases[] = {
      {"listed_lower", "gpt-4o-mini", 16384, false, false},
      {"listed_as_written", "GPT-4o mini", 16384, false, false},
      {"extra_blanks", "  GPT-4o   mini ", 16384, false, false},
      {"deprecated_row", "o1-mini", 65536, false, false},
      {"any_parenthesis", "o1-mini (2024 snapshot)", 65536, false, false},
      {"capital_p", "GPT-5 Pro", 128000, true, false},
      {"codex_flag_off", "GPT-5-Codex", 128000, false, false},
      {"default_unlisted", "gpt-5.6-luna", 4096, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture(LogLevel::warn);
    EXPECT_EQ(lookup_openai_model_limit(c.model), (OpenAiModelLimit{c.tokens, c.completion}));
    if (c.warned) {
      EXPECT_THAT(texts_at(capture, LogLevel::warn),
                  ElementsAre(std::string("No output token limit is listed for OpenAI model ") + c.model +
                              "; falling back to 4096"));
    } else {
      EXPECT_THAT(texts_at(capture, LogLevel::warn), IsEmpty());
    }
  }
}

TEST(ModelLimits, AnthropicLookupsLowerCaseOnly) {
  struct Case {
    const char* name;
    const char* model;
    std::uint32_t tokens;
  };
  // A leading blank or a parenthesis is enough to miss here, though the OpenAI lookup accepts
  // both.
  const Case cases[] = {
      {"default_listed", "claude-haiku-4-5", 64000},
      {"mixed_case", "Claude-Haiku-4-5", 64000},
      {"opus", "claude-opus-4-1", 32000},
      {"leading_blank", " claude-haiku-4-5", 4096},
      {"parenthesis_not_cut", "claude-haiku-4-5 (fast)", 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture(LogLevel::warn);
    EXPECT_EQ(lookup_anthropic_model_limit(c.model), c.tokens);
    // 4096 doubles as the sign of a miss, which holds while no listed model in this table has that
    // limit. Such a row would need a flag of its own.
    EXPECT_EQ(texts_at(capture, LogLevel::warn).size(), c.tokens == 4096 ? 1u : 0u);
  }
}

TEST(ModelLimits, OpenAiRowsThatDoNotReadAreSkippedOrFallBack) {
  LogCapture capture(LogLevel::warn);
  // Numbers may hold thousands commas, outer blanks and a plus sign: " +2,048 " reads as 2048. The
  // flag ignores case, as True shows.
  const auto map = parse_openai_model_limits(
      "Model Name,Context Window,Max Output,Use Max Completion\r\n"
      "Odd One,\"1,000\",\"lots\",True\r\n"  // unreadable limit: 4096, no warning
      "Short,\"1\"\r\n"                      // too few fields: skipped with a warning
      "Flag,\"1\",\" +2,048 \",yes\r\n"      // not the word true: false
      "GPT-4,\"8,192\",\"1\",FALSE\r\n"
      "gpt-4,\"8,192\",\"4,096\",FALSE\r\n");  // same key: the later row wins
  EXPECT_EQ(map.at("odd-one"), (OpenAiModelLimit{4096, true}));
  EXPECT_EQ(map.at("flag"), (OpenAiModelLimit{2048, false}));
  EXPECT_EQ(map.at("gpt-4"), (OpenAiModelLimit{4096, false}));
  EXPECT_FALSE(map.contains("short"));
  EXPECT_THAT(texts_at(capture, LogLevel::warn),
              ElementsAre("Could not read a row of the OpenAI model limits table: line 3: found a record with 2 "
                          "fields, but the header has 4 fields"));
}

TEST(ModelLimits, AnthropicRowsNeedAPlainUnsignedNumber) {
  LogCapture capture(LogLevel::warn);
  // Unlike the OpenAI reader, this one rejects the comma in "64,000", and a bad row is dropped
  // instead of getting 4096. "+12" still reads as 12, and the key C is stored as "c".
  const auto map = parse_anthropic_model_limits("model,max_tokens\r\nA,\"64,000\"\r\nb,-1\r\nC,+12\r\n");
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at("c"), 12u);
  EXPECT_THAT(texts_at(capture, LogLevel::warn),
              ElementsAre("Could not read a row of the Anthropic model limits table: line 2: field `max_tokens`: "
                          "invalid digit found in string",
                          "Could not read a row of the Anthropic model limits table: line 3: field `max_tokens`: "
                          "invalid digit found in string"));
}

TEST(ModelLimits, EmptyOrHeaderlessTablesAreReported) {
  LogCapture capture(LogLevel::warn);
  // Context Window is absent from this header, yet with no rows the only report is that the table
  // is empty.
  EXPECT_TRUE(parse_openai_model_limits("Model Name,Max Output,Use Max Completion\r\n").empty());
  EXPECT_TRUE(parse_anthropic_model_limits("name,limit\r\nx,1\r\n").empty());
  EXPECT_THAT(texts_at(capture, LogLevel::warn),
              ElementsAre("The OpenAI model limits table is empty; every model will fall back to 4096 output tokens",
                          "Could not read a row of the Anthropic model limits table: line 2: missing field `model`",
                          "The Anthropic model limits table is empty; every model will fall back to 4096 output "
                          "tokens"));
}

}  // namespace
}  // namespace corvane::seo_analyzer::analyzers
