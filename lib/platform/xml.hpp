#pragma once
// XML text helpers: escaping and CDATA for our writers, and a pull reader for
// documents from outside (sitemaps). The reader expands no entities and reads no DTD.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace corvane::platform {

// "&" "<" ">" '"' "'" become "&amp;" "&lt;" "&gt;" "&quot;" "&apos;" (ampersand first,
// so an existing "&amp;" is escaped again). Bytes that are no UTF-8 become U+FFFD, here
// and in cdata_section.
std::string xml_escape(std::string_view text);

// `text` as one or more CDATA sections: a "]]>" inside is written as
// "]]]]><![CDATA[>", so the section never ends early and readers get the same text.
std::string cdata_section(std::string_view text);

struct XmlEvent {
  enum class Kind : std::uint8_t {
    start,        // <name ...>            name = qualified name as written
    end,          // </name>
    empty,        // <name .../>
    text,         // text between markup or references, trimmed of space, tab, CR, LF
    cdata,        // <![CDATA[...]]>       text = content unchanged
    reference,    // &name;                name = everything between '&' and ';'
    comment,      // <!--...-->
    declaration,  // <?xml ...?>
    instruction,  // <?target ...?>
    doctype,      // <!DOCTYPE ...>
    eof,
  };
  Kind kind = Kind::eof;
  std::string_view name;  // start, end, empty, reference
  std::string_view text;  // text, cdata, comment, declaration, instruction, doctype (inner text)

  // For a character reference ("#65", "#x41"), its character as UTF-8; none for named
  // entities and for malformed or out-of-range character references.
  std::optional<std::string> resolve_char_ref() const;
};

struct XmlError {
  std::size_t offset = 0;  // byte offset in the document
  std::string message;
  std::string display() const;  // "XML error at byte N: message"
};

// Reads events from a document it borrows: `text` must outlive the reader and its events.
// A UTF-8 byte-order mark at the start is skipped. End tags must match their start
// tags; an '&' not closed by ';' before the next '<', '&' or the end is an error.
class XmlPullReader {
 public:
  explicit XmlPullReader(std::string_view text);

  // The next event; after eof, eof again. After an error the reader stays failed.
  tl::expected<XmlEvent, XmlError> next();

 private:
  tl::expected<XmlEvent, XmlError> markup();
  tl::expected<XmlEvent, XmlError> fail(std::string message);

  std::string_view src_;
  std::size_t pos_ = 0;
  std::vector<std::string_view> open_;
  std::optional<XmlError> failed_;
};

}  // namespace corvane::platform
