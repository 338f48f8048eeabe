/*
 * Escapes text for XML output and splits a document into events, one per call. next handles text
 * and references itself and leaves whatever starts with '<' to markup. Both move pos_ past what
 * they return and report errors through fail, which stores the error so that later calls repeat
 * it. markup also keeps the names of open elements in open_ to pair the end tags. Events hold
 * views into the document, not copies, and attributes are passed over without being reported.
 */
#include "platform/xml.hpp"

#include <fmt/format.h>

#include "platform/unicode.hpp"
#include "platform/url_internal.hpp"

namespace corvane::platform {

namespace {
bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_xml_space(std::string_view s) {
  while (!s.empty() && is_xml_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_xml_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string xml_escape(std::string_view text) {
  // The document says it is UTF-8: bytes that are no UTF-8 (a stored URL of a damaged
  // database) are written as U+FFFD.
  if (!url_detail::utf8_valid(text)) return xml_escape(url_detail::utf8_replace_invalid(text));
  std::string out;
  out.reserve(text.size());
  // Going byte by byte is enough, since the five characters are ASCII and the bytes of longer
  // UTF-8 characters are all 0x80 or above.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string cdata_section(std::string_view text) {
  if (!url_detail::utf8_valid(text)) return cdata_section(url_detail::utf8_replace_invalid(text));
  std::string out = "<![CDATA[";
  std::size_t pos = 0;
  // "a]]>b" has its hit at 1: "a" is copied, the replacement closes one section after "]]" and
  // opens the next with ">", and the search goes on at 4 with "b". The replacement holds all three
  // characters, hence the step of 3.
  for (std::size_t hit; (hit = text.find("]]>", pos)) != std::string_view::npos; pos = hit + 3) {
    out.append(text.substr(pos, hit - pos));
    out += "]]]]><![CDATA[>";
  }
  out.append(text.substr(pos));
  out += "]]>";
  return out;
}

std::optional<std::string> XmlEvent::resolve_char_ref() const {
  // The size test guarantees a character after '#', so digits[0] below exists.
  if (kind != Kind::reference || name.size() < 2 || name[0] != '#') return std::nullopt;
  std::string_view digits = name.substr(1);
  int base = 10;
  if (digits[0] == 'x') {
    base = 16;
    digits.remove_prefix(1);
  }
  // "#x" alone leaves no digits. At most eight digits keep cp from overflowing: the largest
  // values, 0xFFFFFFFF and 99999999, both fit in 32 bits.
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  std::uint32_t cp = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    cp = cp * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
  }
  // Zero, surrogates and values above 0x10FFFF are no characters XML allows, and the last two have
  // no valid UTF-8 form.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  std::string out;
  append_utf8(out, static_cast<char32_t>(cp));
  return out;
}

std::string XmlError::display() const { return fmt::format("XML error at byte {}: {}", offset, message); }

XmlPullReader::XmlPullReader(std::string_view text) : src_(text) {
  // The mark stays in src_ and only pos_ moves, so error offsets still count from the first byte
  // of the document.
  if (src_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
}

tl::expected<XmlEvent, XmlError> XmlPullReader::fail(std::string message) {
  // pos_ has not yet moved when a construct is rejected, so the offset is that of its opening '<'
  // or '&', not of the byte where scanning stopped.
  failed_ = XmlError{pos_, std::move(message)};
  return tl::make_unexpected(*failed_);
}

tl::expected<XmlEvent, XmlError> XmlPullReader::next() {
  if (failed_) return tl::make_unexpected(*failed_);
  while (pos_ < src_.size()) {
    const char c = src_[pos_];
    if (c == '<') return markup();
    if (c == '&') {
      std::size_t j = pos_ + 1;
      while (j < src_.size() && src_[j] != ';' && src_[j] != '<' && src_[j] != '&') ++j;
      if (j >= src_.size() || src_[j] != ';') return fail("'&' without a closing ';'");
      if (j == pos_ + 1) return fail("empty reference '&;'");
      XmlEvent e;
      e.kind = XmlEvent::Kind::reference;
      e.name = src_.substr(pos_ + 1, j - pos_ - 1);
      pos_ = j + 1;
      return e;
    }
    std::size_t j = pos_;
    while (j < src_.size() && src_[j] != '<' && src_[j] != '&') ++j;
    // A run of white space alone yields no event and the loop goes on. Trimming also applies next
    // to references: "a &amp; b" comes out as "a", the reference "amp" and "b".
    const std::string_view run = trim_xml_space(src_.substr(pos_, j - pos_));
    pos_ = j;
    if (!run.empty()) {
      XmlEvent e;
      e.kind = XmlEvent::Kind::text;
      e.text = run;
      return e;
    }
  }
  // A default event has kind eof; pos_ stays at the end, so further calls give the same.
  return XmlEvent{};
}

tl::expected<XmlEvent, XmlError> XmlPullReader::markup() {
  const std::string_view rest = src_.substr(pos_);
  XmlEvent e;
  auto until = [&](std::string_view opener, std::string_view closer, XmlEvent::Kind kind,
                   const char* what) -> tl::expected<XmlEvent, XmlError> {
    // The search starts behind the opener so that the two cannot share characters: in "<!-->" the
    // opener's dashes do not count as part of the closer.
    const std::size_t end = rest.find(closer, opener.size());
    if (end == std::string_view::npos) return fail(fmt::format("{} is never closed", what));
    e.kind = kind;
    e.text = rest.substr(opener.size(), end - opener.size());
    pos_ += end + closer.size();
    return e;
  };
  // Comments and CDATA must be tried before the general "<!" branch, which would reject them as
  // unknown markup.
  if (rest.substr(0, 4) == "<!--") return until("<!--", "-->", XmlEvent::Kind::comment, "comment");
  if (rest.substr(0, 9) == "<![CDATA[") return until("<![CDATA[", "]]>", XmlEvent::Kind::cdata, "CDATA section");
  if (rest.substr(0, 2) == "<!") {
    std::string word(rest.substr(2, 7));
    for (auto& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (word != "DOCTYPE") return fail("unknown markup after '<!'");
    // The document type may hold an internal subset in brackets and quoted texts.
    std::size_t depth = 0;
    char quote = 0;
    // Index 9 is just past "<!DOCTYPE". A '>' ends the declaration only outside quotes and
    // brackets, so those of an internal subset are passed over.
    for (std::size_t i = 9; i < rest.size(); ++i) {
      const char ch = rest[i];
      if (quote) {
        if (ch == quote) quote = 0;
      } else if (ch == '"' || ch == '\'') {
        quote = ch;
      } else if (ch == '[') {
        ++depth;
      } else if (ch == ']') {
        if (depth > 0) --depth;
      } else if (ch == '>' && depth == 0) {
        e.kind = XmlEvent::Kind::doctype;
        e.text = trim_xml_space(rest.substr(9, i - 9));
        pos_ += i + 1;
        return e;
      }
    }
    return fail("document type is never closed");
  }
  if (rest.substr(0, 2) == "<?") {
    auto r = until("<?", "?>", XmlEvent::Kind::instruction, "processing instruction");
    // The fourth character decides: "xml version=..." is a declaration, while "xml-stylesheet ..."
    // stays an instruction. The size test keeps text[3] in range.
    if (r && r->text.substr(0, 3) == "xml" && (r->text.size() == 3 || is_xml_space(r->text[3]))) {
      r->kind = XmlEvent::Kind::declaration;
    }
    return r;
  }
  if (rest.substr(0, 2) == "</") {
    const std::size_t close = rest.find('>');
    if (close == std::string_view::npos) return fail("end tag is never closed");
    std::string_view name = rest.substr(2, close - 2);
    while (!name.empty() && is_xml_space(name.back())) name.remove_suffix(1);
    // back() on an empty vector is undefined, so this test must come before the comparison.
    if (open_.empty()) return fail(fmt::format("end tag </{}> without a start tag", name));
    if (open_.back() != name) return fail(fmt::format("end tag </{}> does not match <{}>", name, open_.back()));
    open_.pop_back();
    e.kind = XmlEvent::Kind::end;
    e.name = name;
    pos_ += close + 1;
    return e;
  }
  std::size_t i = 1;
  while (i < rest.size() && !is_xml_space(rest[i]) && rest[i] != '/' && rest[i] != '>') ++i;
  if (i == 1) return fail("'<' not followed by a tag name");
  e.name = rest.substr(1, i - 1);
  char quote = 0;
  for (; i < rest.size(); ++i) {
    const char ch = rest[i];
    // Inside quotes only the same quote character matters, so a '>' or '/' in an attribute value
    // does not end the tag.
    if (quote) {
      if (ch == quote) quote = 0;
      continue;
    }
    if (ch == '"' || ch == '\'') {
      quote = ch;
    } else if (ch == '<') {
      return fail(fmt::format("'<' inside the tag <{}>", e.name));
    } else if (ch == '>') {
      // i is at least 2 here because the name is not empty. An empty element is not pushed to
      // open_, as no end tag will follow to take it off.
      const bool empty = rest[i - 1] == '/';
      e.kind = empty ? XmlEvent::Kind::empty : XmlEvent::Kind::start;
      if (!empty) open_.push_back(e.name);
      pos_ += i + 1;
      return e;
    }
  }
  return fail(fmt::format("tag <{}> is never closed", e.name));
}

}  // namespace corvane::platform
