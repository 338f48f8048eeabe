// Seeded tag soup for the differential check. The generator draws with
// `rng() % n` rather than std::uniform_int_distribution so that a seed names the
// same document on every standard library.
#include <random>
#include <string>
#include <string_view>

#include "oracle.hpp"

namespace corvane::platform::html_oracle {

namespace {

using namespace std::string_view_literals;

// Tags of every insertion mode: document structure, head content, blocks, lists,
// formatting elements, tables, forms and select, raw text, frames, foreign content
// and names gumbo does not know.
constexpr std::string_view kTags[] = {
    "html", "head", "body", "title", "meta", "link", "base", "style", "script", "noscript", "template",
    "frameset", "frame", "noframes", "p", "div", "span", "ul", "ol", "li", "dl", "dt", "dd", "h1", "h2", "h3",
    "h6", "pre", "listing", "blockquote", "address", "center", "section", "article", "nav", "main", "header",
    "footer", "figure", "details", "summary", "hr", "br", "wbr", "form", "fieldset", "legend", "label",
    "button", "textarea", "select", "option", "optgroup", "input", "keygen", "img", "image", "embed",
    "object", "param", "applet", "marquee", "iframe", "noembed", "xmp", "a", "b", "big", "code", "em",
    "font", "i", "nobr", "s", "small", "strike", "strong", "tt", "u", "sub", "ruby", "rb", "rt", "rp", "rtc",
    "menu", "table", "caption", "colgroup", "col", "thead", "tbody", "tfoot", "tr", "td", "th", "table",
    "tr", "td", "svg", "math", "foreignObject", "foreignobject", "desc", "mi", "mo", "mtext", "annotation-xml",
    "mglyph", "malignmark", "path", "circle", "g", "clipPath", "linearGradient", "textPath", "my-widget",
    "X-Foo", "dialog", "area", "source", "video", "audio", "map", "sarcasm",
};

// Several names differ only in letter case, such as "id" and "ID" or "viewBox" and "viewbox", so
// one tag can repeat an attribute once a parser has lowercased it. Those with a quote, "<" or "="
// in them exercise the tokenizer's error paths.
constexpr std::string_view kAttributeNames[] = {
    "id", "class", "href", "src", "type", "color", "face", "size", "style", "encoding", "definitionurl",
    "definitionURL", "viewBox", "viewbox", "xlink:href", "xlink:title", "xml:lang", "xmlns", "xmlns:xlink",
    "lang", "title", "name", "value", "data-x", "CamelCase", "a", "b", "selected", "\"q", "x'", "<y",
    "=z", "ID", "Href",
};

// The sv suffix on "x\0y" matters: built from a plain literal, the view would stop at the NUL and
// hold only "x".
constexpr std::string_view kAttributeValues[] = {
    "hidden", "HIDDEN", " hidden", "text/html", "TEXT/HTML", "application/xhtml+xml", "red", "a&amp;b",
    "&amp=", "&ampx", "&notit;", "&lt", "x\0y"sv, "a\r\nb", "a\rb", "\x80", "0 0 10 10", "#x", "", "a b",
    "caf\xC3\xA9", "&#x80;", "&#0;", "1", "x>y", "\xC3", "&nbsp;",
};

// Texts go out unescaped, so "a<b" opens a tag named b while "<3" stays text, because a digit
// cannot start a tag name.
constexpr std::string_view kTexts[] = {
    "hello", "a b", " ", "  ", "\n", "\t", "x&y", "<3", "a<b", "caf\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
    "text ", " more", "]]>", "-->", "\xC2\xA0", "1 < 2 > 0", "\"quoted\"", "'",
};

// Covers references with and without the semicolon, and numbers on the edges: zero, a surrogate,
// 0x110000 just past the last code point, and 9999999999, which does not fit in 32 bits.
constexpr std::string_view kCharacterReferences[] = {
    "&amp;", "&amp", "&lt;", "&gt", "&nbsp;", "&nbsp", "&notit;", "&notin;", "&noti;", "&not", "&copy",
    "&AMP;", "&bogus;", "&#65", "&#65;", "&#x41;", "&#X41;", "&#x80;", "&#x9F;", "&#0;", "&#xD800;",
    "&#x110000;", "&#9999999999;", "&#;", "&#x;", "&", "&ampx", "&amp=", "&Aacute", "&aacute;",
    "&ThickSpace;", "&NotEqualTilde;", "&#13;", "&#x0C;",
};

// An unclosed entry such as "<!--" or "<script>" changes how the tokens after it are read, until
// something closes it.
constexpr std::string_view kCommentsAndBogus[] = {
    "<!---->", "<!-- x -->", "<!-->", "<!--->", "<!-- -- -->", "<!--x--!>", "<!--x--!-->", "<!-- <!-- -->",
    "<!--", "<?php echo 1 ?>", "</ 3>", "<!x>", "</>", "<", "< p>", "<3", "</3", "<!DOCTYPE html>",
    "<![CDATA[x<y]]>", "<![CDATA[", "]]>", "<!--<script>", "</script>", "<script>", "<!-", "<a", "</a",
    "<p/", "<br/>", "</br>", "</p>", "</body>", "</html>", "</head>", "</table>", "</td>", "</tr>",
    "</select>", "</svg>", "</math>", "</template>", "</frameset>", "</form>",
};

constexpr std::string_view kDoctypes[] = {
    "<!DOCTYPE html>", "<!doctype HTML>", "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">",
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
    "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">",
    "<!DOCTYPE>", "<!DOCTYPE html SYSTEM \"about:legacy-compat\">", "<!DOCTYPEhtml>", "<!DOCTYPE html PUBLIC>",
    "<!DOCTYPE html PUBLIC 'x' 'y' z>", "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML//EN\">",
};

// "\0"sv has length 1; without the suffix it would be an empty view and add nothing.
constexpr std::string_view kOddBytes[] = {
    "\0"sv, "\r", "\r\n", "\n\r", "\x80", "\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xEF\xBF\xBE",
    "\xFF", "\x0C", "\x01", "\x7F", "\xE2\x82",
};

// Every choice draws from the one rng_ in call order, so adding, removing or reordering a draw
// changes the documents that existing seeds name.
class Soup {
 public:
  explicit Soup(std::uint32_t seed) : rng_(seed) {}

  // Call once per object, since the result is moved out of out_. The final cut keeps between 1 and
  // size bytes and may split a tag, a reference or a multi-byte character. The empty check also
  // keeps below() from dividing by zero.
  std::string build() {
    if (chance(60)) out_.append(pick(kDoctypes));
    // Mostly short documents; one in ten long enough for deep formatting and table stacks.
    std::size_t tokens = 1 + (chance(10) ? below(400) : below(60));
    // The count is 1 to 60 for short documents and 1 to 400 for long ones, because below(n) ends
    // at n - 1.
    for (std::size_t i = 0; i < tokens; ++i) token();
    // Every fifth document stops in the middle of whatever comes there.
    if (chance(20) && !out_.empty()) out_.resize(below(static_cast<std::uint32_t>(out_.size())) + 1);
    return std::move(out_);
  }

 private:
  // n must not be zero. The generator's result type may be wider than 32 bits, but the remainder
  // is below n, so the cast loses nothing.
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }
  bool chance(std::uint32_t percent) { return below(100) < percent; }
  // N comes from the array, so adding an entry to a list changes the modulus and with it what
  // existing seeds produce. An entry listed twice, like "table" in kTags, is drawn twice as often.
  template <std::size_t N>
  std::string_view pick(const std::string_view (&list)[N]) {
    return list[below(N)];
  }

  // The thresholds are cumulative, so each branch's share is the gap to the one before: 36% start
  // tags, 20% end tags, 18% texts and so on. A roll of 57 fails the first two tests and is below
  // 74, so it adds a text.
  void token() {
    std::uint32_t roll = below(100);
    if (roll < 36) {
      start_tag();
    } else if (roll < 56) {
      end_tag();
    } else if (roll < 74) {
      out_.append(pick(kTexts));
    } else if (roll < 80) {
      out_.append(pick(kCharacterReferences));
    } else if (roll < 88) {
      out_.append(pick(kCommentsAndBogus));
    } else if (roll < 93) {
      out_.append(pick(kOddBytes));
    } else if (roll < 95) {
      out_.append(pick(kDoctypes));
    } else if (roll < 96) {
      out_.append("<plaintext>");  // rare: it swallows the rest
    } else {
      out_.append(chance(50) ? "\n" : " ");
    }
  }

  // One name in ten is uppercased and one in ten lowercased; the rest keep the table's spelling.
  // Only ASCII letters change: style 0 turns "my-widget" into "MY-WIDGET", style 1 turns
  // "clipPath" into "clippath".
  void name(std::string_view n) {
    std::uint32_t style = below(10);
    for (char c : n) {
      if (style == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (style == 1 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      out_.push_back(c);
    }
  }

  void start_tag() {
    out_.push_back('<');
    name(pick(kTags));
    // Half the tags get no attributes, the others one to three. Names are drawn independently, so
    // the same one can come twice.
    std::uint32_t attributes = chance(50) ? 0 : 1 + below(3);
    for (std::uint32_t i = 0; i < attributes; ++i) attribute();
    // With no space before it, a slash that follows an unquoted value is read as part of that
    // value, not as a self-closing mark.
    if (chance(10)) out_.append(chance(50) ? "/" : " /");
    out_.push_back('>');
  }

  void attribute() {
    out_.append(chance(90) ? " " : (chance(50) ? "\n" : "\t"));
    name(pick(kAttributeNames));
    // Drawn before the switch, even for the forms that do not use it, so each form consumes the
    // same number of draws.
    std::string_view value = pick(kAttributeValues);
    switch (below(6)) {
      case 0:
        break;  // no value
      case 1:
        out_.append("=");
        // Spaces become underscores to keep the value in one piece: "0 0 10 10" is written as
        // 0_0_10_10. Other special characters stay, so the ">" in "x>y" closes the tag early.
        for (char c : value) out_.push_back(c == ' ' ? '_' : c);
        break;
      case 2:
        out_.append("='").append(value).append("'");
        break;
      case 3:
        out_.append(" = \"").append(value).append("\"");
        break;
      case 4:
        out_.append("=\"\"");
        break;
      default:
        out_.append("=\"").append(value).append("\"");
        break;
    }
  }

  // The name is drawn without regard to which elements are open, so end tags may match nothing or
  // close across other elements.
  void end_tag() {
    out_.append("</");
    name(pick(kTags));
    if (chance(5)) out_.append(" x=1");
    if (chance(5)) out_.append(" ");
    out_.push_back('>');
  }

  std::mt19937 rng_;
  std::string out_;
};

}  // namespace

// Each call builds its own Soup, so the result depends on the seed alone and calls share no state.
std::string random_tag_soup(std::uint32_t seed) { return Soup(seed).build(); }

}  // namespace corvane::platform::html_oracle
