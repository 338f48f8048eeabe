#pragma once
// The HTML tokenizer (the tokenization stage of the HTML parsing algorithm) over
// an input that went through `prepare_input`. Private to the HTML layer.
//
// Character data comes out in runs, not one token per character: a run is a view
// into the input (or into static storage for character references) and holds no
// U+0000, except that the data and CDATA states hand a U+0000 over as a run of its
// own ("\0"), which the tree builder drops or replaces as its mode says.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/html_tags.hpp"

namespace corvane::platform::html_detail {

// Input stream preprocessing: CR LF and lone CR become LF; every invalid UTF-8
// sequence (by the maximal-subpart rule), control character other than white
// space and U+0000, and noncharacter becomes U+FFFD. Returns false when `in` needs
// none of that, leaving `out` untouched; otherwise writes the result to `out`.
bool prepare_input(std::string_view in, std::string& out);

// The offset in `in` of the byte that became offset `prepared_offset` of the
// output of prepare_input(in) (in.size() past its end).
std::size_t original_offset(std::string_view in, std::size_t prepared_offset);

enum class TokenKind : std::uint8_t { doctype, start_tag, end_tag, comment, characters, eof };

struct TokenAttribute {
  std::string name;        // lower case
  std::string value_buf;   // backing store when the value needed decoding
  std::string_view value;  // a view into the input or into value_buf
  bool decoded = false;    // value points into value_buf
};

struct Token {
  TokenKind kind = TokenKind::eof;
  std::string_view text;  // characters: the run; comment: the data (see comment_buf)
  std::string name;       // tag name (lower case) or doctype name
  Tag tag = Tag::unknown;
  bool self_closing = false;
  std::vector<TokenAttribute> attrs;  // the first attr_count entries are this token's
  std::size_t attr_count = 0;
  // doctype
  bool force_quirks = false;
  bool has_public_id = false;
  bool has_system_id = false;
  bool has_name = false;
  std::string public_id;
  std::string system_id;
  std::string comment_buf;
};

class Tokenizer {
 public:
  enum class State : std::uint8_t { data, rcdata, rawtext, script_data, plaintext };

  explicit Tokenizer(std::string_view input) : in_(input) {}

  // Fills `token` with the next token. After eof, keeps returning eof.
  void next(Token& token);
  // Where the token last returned by next() starts in the input.
  std::size_t token_start() const { return token_start_; }

  // Switches the content model (the tree builder does this for title, textarea,
  // style, script, plaintext, ...).
  void switch_to(State state);
  // Whether `<![CDATA[` opens a CDATA section: the adjusted current node is not
  // an HTML element.
  void set_cdata_allowed(bool allowed) { cdata_allowed_ = allowed; }

 private:
  bool at_end() const { return pos_ >= in_.size(); }
  void emit_chars(Token& t, std::size_t begin, std::size_t end);
  void emit_view(Token& t, std::string_view text);
  bool tag_open(Token& t);                  // after '<' in the data state
  void tag(Token& t, bool end_tag);         // from the tag name on
  void markup_declaration(Token& t);        // after "<!"
  void comment(Token& t);                   // after "<!--"
  void bogus_comment(Token& t);             // data starts at pos_
  void doctype(Token& t);                   // after "<!DOCTYPE"
  void cdata(Token& t);                     // after "<![CDATA["
  bool raw_text(Token& t);                  // rcdata, rawtext, script data, plaintext
  bool appropriate_end_tag_at(std::size_t lt) const;
  std::size_t script_text_end(std::size_t from);
  // Character reference after '&' at pos_ - 1. Appends the decoded text to
  // `out`; returns false when nothing was decoded (the '&' is literal).
  bool char_ref(bool in_attribute, std::string& out);
  void start_attribute(Token& t);
  void finish_attribute(Token& t);

  std::string_view in_;
  std::size_t pos_ = 0;
  std::size_t token_start_ = 0;
  State state_ = State::data;
  bool cdata_allowed_ = false;
  bool eof_sent_ = false;
  std::string last_start_tag_;
  static constexpr std::size_t kLinearDuplicateCheck = 16;
  std::unordered_set<std::string> seen_names_;  // attribute names of a tag with many
  std::string ref_buf_;  // decoded numeric references handed out as runs
  std::string value_scratch_;
  // Script data escape state, carried between runs (a U+0000 splits a run).
  enum class ScriptState : std::uint8_t { data, escaped, double_escaped };
  ScriptState script_state_ = ScriptState::data;
  std::size_t dash_run_ = 0;
  // Inside a CDATA section: where its "]]>" starts (or the input ends).
  static constexpr std::size_t kNoCdata = static_cast<std::size_t>(-1);
  std::size_t cdata_end_ = kNoCdata;
};

}  // namespace corvane::platform::html_detail
