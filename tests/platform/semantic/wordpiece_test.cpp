// The built-in tokenizer against ids the reference tokenizer gave the same texts with
// the same definition (scripts/semantic/make_tokenizer_cases.js wrote the fixture).
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "data/embedded.hpp"
#include "platform/wordpiece.hpp"

namespace corvane::platform {
namespace {

// Built on the first call and kept for the whole run, so the definition is parsed once for all
// texts.
const WordPieceTokenizer& builtin() {
  static const WordPieceTokenizer t = *WordPieceTokenizer::from_definition(data::semantic_tokenizer_json);
  return t;
}

TEST(WordPieceTokenizer, MatchesTheReferenceOnTrickyTexts) {
  std::ifstream in(std::string(CORVANE_FIXTURES_DIR) + "/semantic/tokenizer_cases.json");
  const auto cases = nlohmann::json::parse(in);
  // An empty or shrunken fixture would otherwise pass, with the loop checking little or nothing.
  ASSERT_GE(cases.size(), 20u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    const auto expected = c.at("ids").get<std::vector<std::uint32_t>>();
    const auto ids = builtin().encode(c.at("text").get<std::string>());
    // Checked before the slice below, which needs at least as many ids as the fixture lists. The
    // fixture leaves out the padding: with 5 expected ids, positions 5 to 127 must be 0.
    ASSERT_EQ(ids.size(), 128u);
    const std::vector<std::uint32_t> head(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(expected.size()));
    EXPECT_EQ(head, expected);
    for (std::size_t i = expected.size(); i < ids.size(); ++i) ASSERT_EQ(ids[i], 0u) << "padding at " << i;
  }
}

TEST(WordPieceTokenizer, CutsToTheRoomBetweenTheSpecialTokens) {
  // 126 pieces fill the frame exactly; a 127th is dropped, and so is everything after it.
  std::string text;
  for (int i = 0; i < 127; ++i) text += "word ";
  const auto cut = builtin().encode(text);
  EXPECT_EQ(cut.front(), 101u);
  EXPECT_EQ(cut.back(), 102u);
  // The uncut count shows that each word is one piece, so the text really is one over the 126 that
  // fit between ids 101 and 102.
  EXPECT_EQ(builtin().piece_ids(text).size(), 127u);
  EXPECT_EQ(builtin().encode(text + "different tail"), cut);
}

TEST(WordPieceTokenizer, RefusesDefinitionsItCannotRun) {
  struct Case {
    std::string_view name, json;
  };
  // The last definition is valid JSON of the right type; it fails only because its vocabulary
  // lacks the unknown token it names.
  const Case cases[] = {
      {"not_json", "{"},
      {"not_wordpiece", R"({"model":{"type":"BPE","vocab":{}}})"},
      {"unknown_token_missing", R"({"model":{"type":"WordPiece","unk_token":"[UNK]","vocab":{"a":0}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(WordPieceTokenizer::from_definition(c.json).has_value());
  }
}

}  // namespace
}  // namespace corvane::platform
