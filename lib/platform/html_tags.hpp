#pragma once
// Tag names the HTML tree builder knows by identity, and the ASCII character
// rules the HTML syntax uses. Private to the HTML layer (html.cpp,
// html_tokenizer.cpp, html_tree_builder.cpp, html_depth_guard.cpp).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace corvane::platform::html_detail {

// X(identifier, "name"), sorted by name (html_tags.cpp checks it).
#define CORVANE_HTML_TAGS(X)                                                                          \
  X(a, "a") X(abbr, "abbr") X(acronym, "acronym") X(address, "address")                              \
  X(annotation_xml, "annotation-xml") X(applet, "applet") X(area, "area") X(article, "article")      \
  X(aside, "aside") X(audio, "audio") X(b, "b") X(base, "base") X(basefont, "basefont")              \
  X(bdi, "bdi") X(bdo, "bdo") X(bgsound, "bgsound") X(big, "big") X(blink, "blink")                  \
  X(blockquote, "blockquote") X(body, "body") X(br, "br") X(button, "button") X(canvas, "canvas")    \
  X(caption, "caption") X(center, "center") X(cite, "cite") X(code, "code") X(col, "col")            \
  X(colgroup, "colgroup") X(data, "data") X(datalist, "datalist") X(dd, "dd") X(del, "del")          \
  X(desc, "desc") X(details, "details") X(dfn, "dfn") X(dialog, "dialog") X(dir, "dir")              \
  X(div, "div") X(dl, "dl") X(dt, "dt") X(em, "em") X(embed, "embed") X(fieldset, "fieldset")        \
  X(figcaption, "figcaption") X(figure, "figure") X(font, "font") X(footer, "footer")                \
  X(foreignobject, "foreignobject") X(form, "form") X(frame, "frame") X(frameset, "frameset")        \
  X(h1, "h1") X(h2, "h2") X(h3, "h3") X(h4, "h4") X(h5, "h5") X(h6, "h6") X(head, "head")            \
  X(header, "header") X(hgroup, "hgroup") X(hr, "hr") X(html, "html") X(i, "i") X(iframe, "iframe")  \
  X(image, "image") X(img, "img") X(input, "input") X(ins, "ins") X(kbd, "kbd") X(keygen, "keygen")   \
  X(label, "label") X(legend, "legend") X(li, "li") X(link, "link") X(listing, "listing")            \
  X(main, "main") X(malignmark, "malignmark") X(map, "map") X(mark, "mark") X(marquee, "marquee")    \
  X(math, "math") X(menu, "menu") X(meta, "meta") X(meter, "meter") X(mglyph, "mglyph") X(mi, "mi")   \
  X(mn, "mn") X(mo, "mo") X(ms, "ms") X(mtext, "mtext") X(nav, "nav") X(nobr, "nobr")                \
  X(noembed, "noembed") X(noframes, "noframes") X(noscript, "noscript") X(object, "object")          \
  X(ol, "ol") X(optgroup, "optgroup") X(option, "option") X(output, "output") X(p, "p")              \
  X(param, "param") X(picture, "picture") X(plaintext, "plaintext") X(pre, "pre")                    \
  X(progress, "progress") X(q, "q") X(rb, "rb") X(rp, "rp") X(rt, "rt") X(rtc, "rtc")                \
  X(ruby, "ruby") X(s, "s") X(samp, "samp") X(script, "script") X(search, "search")                  \
  X(section, "section") X(select, "select") X(slot, "slot") X(small, "small") X(source, "source")    \
  X(span, "span") X(strike, "strike") X(strong, "strong") X(style, "style") X(sub, "sub")            \
  X(summary, "summary") X(sup, "sup") X(svg, "svg") X(table, "table") X(tbody, "tbody") X(td, "td")  \
  X(template_, "template") X(textarea, "textarea") X(tfoot, "tfoot") X(th, "th") X(thead, "thead")   \
  X(time, "time") X(title, "title") X(tr, "tr") X(track, "track") X(tt, "tt") X(u, "u") X(ul, "ul")  \
  X(var, "var") X(video, "video") X(wbr, "wbr") X(xmp, "xmp")

enum class Tag : std::uint16_t {
  unknown = 0,
#define CORVANE_HTML_TAG_ENUM(id, name) id,
  CORVANE_HTML_TAGS(CORVANE_HTML_TAG_ENUM)
#undef CORVANE_HTML_TAG_ENUM
      count
};

// The tag for a lower-case name; Tag::unknown for any other name.
Tag tag_from_name(std::string_view lower_name);
// The lower-case name of a known tag (static storage); empty for Tag::unknown.
std::string_view tag_name(Tag tag);

// HTML white space: tab, LF, FF, CR and space.
inline bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\f' || c == '\r'; }
inline bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline char to_lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
inline bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && to_lower_ascii(a[i]) != to_lower_ascii(b[i])) return false;
  }
  return true;
}

// Eight bytes at a time, for scans that skip runs needing no work.
inline std::uint64_t load8(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
inline constexpr std::uint64_t kByteOnes = 0x0101010101010101u;
inline constexpr std::uint64_t kByteHighs = 0x8080808080808080u;
// Non-zero when some byte of `w` is `c`.
inline std::uint64_t has_byte(std::uint64_t w, unsigned char c) {
  const std::uint64_t x = w ^ (kByteOnes * c);
  return (x - kByteOnes) & ~x & kByteHighs;
}
// True when every byte of `w` is printable ASCII (0x20 to 0x7E).
inline bool all_printable_ascii(std::uint64_t w) {
  const std::uint64_t below_space = (w - kByteOnes * 0x20) & ~w & kByteHighs;
  return ((w & kByteHighs) | below_space | has_byte(w, 0x7F)) == 0;
}

}  // namespace corvane::platform::html_detail
