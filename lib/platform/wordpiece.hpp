#pragma once
// The BERT WordPiece tokenizer, driven by a tokenizer definition in the published JSON
// format (version "1.0"): a BertNormalizer, a BertPreTokenizer, a WordPiece model, the
// "[CLS] $A [SEP]" template, truncation and fixed padding. Only that combination is
// accepted; anything else in the definition is refused when the tokenizer is built.
//
// Normalizing, in the reference tokenizer's order: text cleaning drops NUL, U+FFFD and
// control, format and private-use characters (Cc, Cf, Co, Cs; tab, line feed and carriage
// return excepted) and turns white space into spaces; CJK ideographs get a space on each
// side; accents are stripped (NFD, then nonspacing marks dropped); text is lower-cased.
// Unassigned code points (Cn) are kept, as the reference keeps them. Pre-tokenizing
// splits at white space and isolates every punctuation character (ASCII punctuation
// and Unicode P*). A word of more than max_input_chars_per_word characters, or one that
// greedy longest-match cannot cover, becomes the unknown token.
// The tokenizer holds no mutable state: one instance serves any number of threads.
// Tested in tests/platform/wordpiece_test.cpp against ids from the reference tokenizer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

namespace corvane::platform {

struct WordPieceError {
  std::string detail;
  const std::string& display() const { return detail; }
};

class WordPieceTokenizer {
 public:
  static tl::expected<WordPieceTokenizer, WordPieceError> from_definition(std::string_view json);

  // The model input of one text: "[CLS]", the text's pieces cut to max_length - 2,
  // "[SEP]", then the padding id up to max_length. Never fails.
  std::vector<std::uint32_t> encode(std::string_view text) const;
  // The text's pieces alone, neither cut nor framed.
  std::vector<std::uint32_t> piece_ids(std::string_view text) const;

  std::size_t max_length() const { return max_length_; }
  std::size_t vocab_size() const { return vocab_.size(); }

 private:
  WordPieceTokenizer() = default;
  void word_pieces(std::string_view word, std::vector<std::uint32_t>& out, std::string& scratch) const;

  std::unordered_map<std::string, std::uint32_t> vocab_;
  std::string continuing_prefix_ = "##";
  std::size_t max_word_chars_ = 100;
  std::uint32_t unk_id_ = 0;
  std::uint32_t cls_id_ = 0;
  std::uint32_t sep_id_ = 0;
  std::uint32_t pad_id_ = 0;
  std::size_t max_length_ = 128;
  bool clean_text_ = true;
  bool chinese_chars_ = true;
  bool strip_accents_ = true;
  bool lowercase_ = true;
};

}  // namespace corvane::platform
