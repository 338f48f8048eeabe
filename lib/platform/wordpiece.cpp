/*
 * Turns text into a row of token ids of fixed length, with the settings read from a JSON
 * definition. from_definition is the public way to build a tokenizer: it fills one field by field
 * and hands it out only after the checks have passed. encode calls piece_ids, which normalizes the
 * text to code points, cuts it into words and gives each word to word_pieces, which appends
 * vocabulary ids to one list for the whole text. encode then cuts, frames and pads that list,
 * relying on the length check made at construction.
 */
#include "platform/wordpiece.hpp"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json.hpp"

namespace corvane::platform {
namespace {

using Json = nlohmann::json;

WordPieceError fail(std::string detail) { return WordPieceError{std::move(detail)}; }

// White space as the reference sees it: tab, line feed, carriage return and the
// Unicode White_Space characters.
bool is_whitespace(utf8proc_int32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_control(utf8proc_int32_t c) {
  // These three are of category Cc, so they must be let through before the category test;
  // piece_ids can then turn them into spaces instead of dropping them.
  if (c == '\t' || c == '\n' || c == '\r') return false;
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_CC: case UTF8PROC_CATEGORY_CF: case UTF8PROC_CATEGORY_CO: case UTF8PROC_CATEGORY_CS:
      return true;
    default:
      return false;
  }
}

// The CJK ideograph blocks of the reference (its range list, 0x2B920 start included).
bool is_chinese(utf8proc_int32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_punctuation(utf8proc_int32_t c) {
  // The ASCII ranges take in symbols such as '$', '+' and '~', whose Unicode category is a symbol
  // one and not P*. The category test below would miss them, so ASCII is settled here.
  if (c < 0x80) return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO:
      return true;
    default:
      return false;
  }
}

// Decodes `text` into code points; an ill-formed byte becomes U+FFFD (and is then
// dropped by text cleaning, as for a U+FFFD in the text).
std::vector<utf8proc_int32_t> decode(std::string_view text) {
  std::vector<utf8proc_int32_t> out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    // On a decoding error a single byte is skipped, so the loop still advances and tries again at
    // the next byte: E2 82 41 gives U+FFFD twice and then 'A'.
    if (n <= 0) {
      out.push_back(0xFFFD);
      ++p;
      --left;
      continue;
    }
    out.push_back(c);
    p += n;
    left -= n;
  }
  return out;
}

void append_utf8(std::string& out, utf8proc_int32_t c) {
  // Four bytes is the longest UTF-8 form of a code point. utf8proc_encode_char adds no terminator,
  // hence the explicit length in the append.
  utf8proc_uint8_t buf[4];
  const auto n = utf8proc_encode_char(c, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

tl::expected<std::uint32_t, WordPieceError> token_id(const std::unordered_map<std::string, std::uint32_t>& vocab,
                                                     const std::string& token) {
  const auto it = vocab.find(token);
  if (it == vocab.end()) return tl::unexpected(fail(fmt::format("token {} is not in the vocabulary", token)));
  return it->second;
}

bool is_special(const Json& piece, std::string_view id) {
  // A piece that is no object gives false, since find then returns end(); an "id" that is no
  // string makes value() throw, which from_definition catches.
  const auto s = piece.find("SpecialToken");
  return s != piece.end() && s->is_object() && s->value("id", std::string()) == id;
}

}  // namespace

tl::expected<WordPieceTokenizer, WordPieceError> WordPieceTokenizer::from_definition(std::string_view json) {
  const Json doc = json_or_discarded(json);
  if (doc.is_discarded() || !doc.is_object()) return tl::unexpected(fail("the tokenizer definition is not a JSON object"));
  // at() and get() throw on a missing key or a wrong type. The handler at the end turns that into
  // an error value, so the reads in between carry no checks of their own.
  try {
    WordPieceTokenizer t;
    const Json& model = doc.at("model");
    if (model.at("type") != "WordPiece") return tl::unexpected(fail("the tokenizer model is not WordPiece"));
    for (const auto& [token, id] : model.at("vocab").items()) t.vocab_.emplace(token, id.get<std::uint32_t>());
    t.continuing_prefix_ = model.value("continuing_subword_prefix", std::string("##"));
    t.max_word_chars_ = model.value("max_input_chars_per_word", std::size_t{100});
    // Resolved once, after the vocabulary is filled, so that word_pieces can push unk_id_ without
    // a lookup that might fail.
    auto unk = token_id(t.vocab_, model.at("unk_token").get<std::string>());
    if (!unk) return tl::unexpected(unk.error());
    t.unk_id_ = *unk;

    const Json& norm = doc.at("normalizer");
    if (norm.at("type") != "BertNormalizer") return tl::unexpected(fail("the normalizer is not BertNormalizer"));
    t.clean_text_ = norm.value("clean_text", true);
    t.chinese_chars_ = norm.value("handle_chinese_chars", true);
    t.lowercase_ = norm.value("lowercase", true);
    const auto strip = norm.find("strip_accents");
    // An absent or null strip_accents follows lowercase, which must therefore be read first:
    // lowercase false with strip_accents null keeps the accents.
    t.strip_accents_ = (strip == norm.end() || strip->is_null()) ? t.lowercase_ : strip->get<bool>();
    if (doc.at("pre_tokenizer").at("type") != "BertPreTokenizer") {
      return tl::unexpected(fail("the pre-tokenizer is not BertPreTokenizer"));
    }

    const Json& post = doc.at("post_processor");
    const Json& single = post.at("single");
    // The array and size tests must precede the indexing, because reading a const JSON array out
    // of range is undefined; the || chain stops before single[0] is touched.
    if (post.at("type") != "TemplateProcessing" || !single.is_array() || single.size() != 3 ||
        !is_special(single[0], "[CLS]") || !single[1].contains("Sequence") || !is_special(single[2], "[SEP]")) {
      return tl::unexpected(fail("the post-processor is not the template [CLS] $A [SEP]"));
    }
    const Json& specials = post.at("special_tokens");
    t.cls_id_ = specials.at("[CLS]").at("ids").at(0).get<std::uint32_t>();
    t.sep_id_ = specials.at("[SEP]").at("ids").at(0).get<std::uint32_t>();

    const Json& trunc = doc.at("truncation");
    const Json& pad = doc.at("padding");
    t.max_length_ = trunc.at("max_length").get<std::size_t>();
    // With both lengths equal, encode can use max_length_ as the cut and as the fill target;
    // truncation to 128 with padding to 256 is refused.
    if (pad.at("strategy").at("Fixed").get<std::size_t>() != t.max_length_ || pad.value("direction", "") != "Right") {
      return tl::unexpected(fail("padding must be fixed to the truncation length, on the right"));
    }
    // encode computes max_length_ - 2 in an unsigned type, where a length of 1 would wrap to a
    // huge number and cut nothing.
    if (t.max_length_ < 2) return tl::unexpected(fail("the truncation length leaves no room for [CLS] and [SEP]"));
    t.pad_id_ = pad.at("pad_id").get<std::uint32_t>();
    return t;
  } catch (const Json::exception& e) {
    return tl::unexpected(fail(std::string("the tokenizer definition is incomplete: ") + e.what()));
  }
}

std::vector<std::uint32_t> WordPieceTokenizer::piece_ids(std::string_view text) const {
  // Normalizer: cleaning and CJK spacing per code point, then NFD, accents and case.
  std::string cleaned;
  cleaned.reserve(text.size() + 16);
  for (const utf8proc_int32_t c : decode(text)) {
    // The control test comes before the white-space test, so vertical tab, form feed and U+0085,
    // which are in both sets, are dropped and do not split a word: 'a', U+000B, 'b' gives "ab".
    // With clean_text_ off they stay and end a word further down.
    if (clean_text_ && (c == 0 || c == 0xFFFD || is_control(c))) continue;
    if (clean_text_ && is_whitespace(c)) {
      cleaned.push_back(' ');
    } else if (chinese_chars_ && is_chinese(c)) {
      cleaned.push_back(' ');
      append_utf8(cleaned, c);
      cleaned.push_back(' ');
    } else {
      append_utf8(cleaned, c);
    }
  }
  std::vector<utf8proc_int32_t> chars;
  // For example, U+00C9 decomposes to 'E' and U+0301; the mark is of category Mn and is erased,
  // and lower-casing leaves 'e'. Nothing is composed again afterwards, so Hangul syllables go on
  // as separate jamo.
  if (strip_accents_) {
    utf8proc_uint8_t* nfd = nullptr;
    const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(cleaned.data()),
                                static_cast<utf8proc_ssize_t>(cleaned.size()), &nfd,
                                static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_STABLE));
    // utf8proc_map allocates its result with malloc, so free must release it. On failure n is
    // negative and the cleaned text is used undecomposed.
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(nfd, &std::free);
    chars = n >= 0 ? decode(std::string_view(reinterpret_cast<const char*>(nfd), static_cast<std::size_t>(n)))
                   : decode(cleaned);
    std::erase_if(chars, [](utf8proc_int32_t c) { return utf8proc_category(c) == UTF8PROC_CATEGORY_MN; });
  } else {
    chars = decode(cleaned);
  }
  if (lowercase_) {
    for (auto& c : chars) c = utf8proc_tolower(c);
  }

  // Pre-tokenizer and model: words end at white space; punctuation is a word of its own.
  std::vector<std::uint32_t> ids;
  std::string word;
  std::string scratch;
  const auto flush = [&] {
    // Skipping an empty word means that runs of white space, and the gap between two adjacent
    // punctuation marks, add no ids.
    if (!word.empty()) word_pieces(word, ids, scratch);
    word.clear();
  };
  for (const auto c : chars) {
    if (is_whitespace(c)) {
      flush();
    } else if (is_punctuation(c)) {
      // The first flush ends the word before the mark and the second ends the mark itself: "don't"
      // is looked up as "don", "'" and "t".
      flush();
      append_utf8(word, c);
      flush();
    } else {
      append_utf8(word, c);
    }
  }
  // The last word may have no white space after it to end it.
  flush();
  return ids;
}

void WordPieceTokenizer::word_pieces(std::string_view word, std::vector<std::uint32_t>& out,
                                     std::string& scratch) const {
  // Character boundaries of the word, in bytes.
  std::vector<std::size_t> bounds;
  for (std::size_t i = 0; i < word.size(); ++i) {
    // A byte of the form 10xxxxxx continues a character and any other starts one. "né" is three
    // bytes and gives 0 and 1, then 3 for the end: two characters, and no cut can fall inside one.
    if ((static_cast<unsigned char>(word[i]) & 0xC0) != 0x80) bounds.push_back(i);
  }
  bounds.push_back(word.size());
  if (bounds.size() - 1 > max_word_chars_) {
    out.push_back(unk_id_);
    return;
  }
  const std::size_t first = out.size();
  std::size_t start = 0;  // index into bounds
  // With "un", "##aff" and "##able" in the vocabulary and no longer match, "unaffable" is covered
  // as bytes 0-2, 2-5 and 5-9. The prefix is put on each piece but the first, and does not count
  // towards max_word_chars_.
  while (start + 1 < bounds.size()) {
    // Greedy longest match first, from the whole rest down to one character.
    std::size_t end = bounds.size() - 1;
    bool found = false;
    // end is declared outside the loop because it must outlive the break, where it becomes the
    // next start. The length limit above bounds the work: 100 characters take at most 5050
    // lookups.
    for (; end > start; --end) {
      scratch.clear();
      if (start > 0) scratch += continuing_prefix_;
      scratch.append(word.substr(bounds[start], bounds[end] - bounds[start]));
      if (const auto it = vocab_.find(scratch); it != vocab_.end()) {
        out.push_back(it->second);
        found = true;
        break;
      }
    }
    if (!found) {
      // One gap spoils the whole word: the ids already added for it are removed, those of earlier
      // words stay, and a single unknown id stands for it.
      out.resize(first);
      out.push_back(unk_id_);
      return;
    }
    start = end;
  }
}

std::vector<std::uint32_t> WordPieceTokenizer::encode(std::string_view text) const {
  std::vector<std::uint32_t> pieces = piece_ids(text);
  const std::size_t room = max_length_ - 2;
  // Cutting before framing keeps [SEP] in the row, and the last resize never shortens it. With
  // max_length_ 8, ten pieces are cut to six and fill the row; three pieces make five ids,
  // followed by three of padding.
  if (pieces.size() > room) pieces.resize(room);
  std::vector<std::uint32_t> ids;
  ids.reserve(max_length_);
  ids.push_back(cls_id_);
  ids.insert(ids.end(), pieces.begin(), pieces.end());
  ids.push_back(sep_id_);
  ids.resize(max_length_, pad_id_);
  return ids;
}

}  // namespace corvane::platform
