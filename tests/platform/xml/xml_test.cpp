#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/xml.hpp"

namespace corvane::platform {
namespace {

// One event per line, "kind:name:text", for compact expectations.
tl::expected<std::vector<std::string>, XmlError> events_of(std::string_view doc) {
  static const char* kNames[] = {"start", "end", "empty", "text", "cdata", "ref",
                                 "comment", "decl", "pi", "doctype", "eof"};
  XmlPullReader reader(doc);
  std::vector<std::string> out;
  for (int guard = 0; guard < 10000; ++guard) {
    auto e = reader.next();
    if (!e) return tl::make_unexpected(e.error());
    if (e->kind == XmlEvent::Kind::eof) return out;
    out.push_back(std::string(kNames[static_cast<int>(e->kind)]) + ":" + std::string(e->name) + ":" +
                  std::string(e->text));
  }
  return out;
}

TEST(XmlEscape, FiveCharactersAmpersandFirst) {
  EXPECT_EQ(xml_escape(R"(a&b<c>d"e'f &amp;)"), "a&amp;b&lt;c&gt;d&quot;e&apos;f &amp;amp;");
  EXPECT_EQ(xml_escape("plain"), "plain");
}

TEST(XmlCdata, SplitsTheEndMarker) {
  EXPECT_EQ(cdata_section("{\"a\":1}"), "<![CDATA[{\"a\":1}]]>");
  EXPECT_EQ(cdata_section("x]]>y"), "<![CDATA[x]]]]><![CDATA[>y]]>");
  // Reading the sections back gives the original text.
  XmlPullReader reader("<r>" + std::string() + "</r>");
  const std::string doc = "<r>" + cdata_section("a]]>b]]>") + "</r>";
  XmlPullReader back(doc);
  std::string text;
  for (auto e = back.next(); e && e->kind != XmlEvent::Kind::eof; e = back.next()) {
    if (e->kind == XmlEvent::Kind::cdata) text += e->text;
  }
  EXPECT_EQ(text, "a]]>b]]>");
}

TEST(XmlPullReader, EventsOfWellFormedDocuments) {
  struct Case {
    const char* name;
    std::string doc;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"sitemap",
       "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<urlset xmlns=\"x\">\n  <url><loc> https://a/ </loc></url>\n</urlset>\n",
       {"decl::xml version=\"1.0\"", "start:urlset:", "start:url:", "start:loc:", "text::https://a/", "end:loc:",
        "end:url:", "end:urlset:"}},
      {"references_split_text", "<loc>a &amp; b&#38;c&#x26;</loc>",
       {"start:loc:", "text::a", "ref:amp:", "text::b", "ref:#38:", "text::c", "ref:#x26:", "end:loc:"}},
      {"empty_element_not_expanded", "<a><loc/><b x='1' /></a>", {"start:a:", "empty:loc:", "empty:b:", "end:a:"}},
      {"prefixed_names_as_written", "<image:loc>u</image:loc>", {"start:image:loc:", "text::u", "end:image:loc:"}},
      {"end_name_trailing_space", "<a>t</a  >", {"start:a:", "text::t", "end:a:"}},
      {"comment_pi_doctype", "<!DOCTYPE r [<!ENTITY e \"x>\">]><?pi data?><!-- c --><r/>",
       {"doctype::r [<!ENTITY e \"x>\">]", "pi::pi data", "comment:: c ", "empty:r:"}},
      {"cdata_unchanged", "<r><![CDATA[ <b>&x ]]></r>", {"start:r:", "cdata:: <b>&x ", "end:r:"}},
      {"gt_inside_attribute", "<a href=\"x>y\">t</a>", {"start:a:", "text::t", "end:a:"}},
      {"unclosed_element_at_end_is_not_an_error", "<a><b>t", {"start:a:", "start:b:", "text::t"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = events_of(c.doc);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, c.events);
  }
}

TEST(XmlPullReader, MalformedInputIsAnError) {
  struct Case {
    const char* name;
    std::string doc;
    const char* message;
  };
  const Case cases[] = {
      {"dangling_ampersand_before_tag", "<a>x & y</a>", "'&' without a closing ';'"},
      {"dangling_ampersand_at_end", "<a>x &amp", "'&' without a closing ';'"},
      {"two_ampersands", "<a>&a&b;</a>", "'&' without a closing ';'"},
      {"mismatched_end", "<a></b>", "end tag </b> does not match <a>"},
      {"unmatched_end", "</a>", "end tag </a> without a start tag"},
      {"unclosed_comment", "<!-- x", "comment is never closed"},
      {"unclosed_cdata", "<a><![CDATA[x", "CDATA section is never closed"},
      {"unclosed_tag", "<a href='x'", "tag <a> is never closed"},
      {"no_name", "< a>", "'<' not followed by a tag name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = events_of(c.doc);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_NE(got.error().display().find("XML error at byte"), std::string::npos);
  }
}

TEST(XmlPullReader, CharacterReferencesResolve) {
  struct Case {
    const char* ref;
    std::optional<std::string> out;
  };
  const Case cases[] = {{"#65", "A"},      {"#x41", "A"},       {"#xE9", "\xC3\xA9"}, {"#x1F600", "\xF0\x9F\x98\x80"},
                        {"amp", {}},       {"#", {}},           {"#xZZ", {}},         {"#xD800", {}},
                        {"#x110000", {}},  {"#0", {}},          {"#12a", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    XmlEvent e;
    e.kind = XmlEvent::Kind::reference;
    e.name = c.ref;
    EXPECT_EQ(e.resolve_char_ref(), c.out);
  }
}

}  // namespace
}  // namespace corvane::platform
