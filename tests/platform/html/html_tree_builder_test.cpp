#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/html_tags.hpp"
#include "platform/html_tokenizer.hpp"
#include "platform/html_tree_builder.hpp"

namespace corvane::platform::html_detail {
namespace {

// Calls `check(head, tail)` for each place of a byte sequence in and around a block: 0-40
// (or up to `last_before`) bytes of `filler` before it and 0, 1, 15 or 33 of the rest after it.
template <class Check>
void for_each_placement(const std::string& filler, Check&& check, std::size_t last_before = 40) {
  for (std::size_t before = 0; before <= last_before; ++before) {
    for (const std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{33}}) {
      SCOPED_TRACE(testing::Message() << before << " before, " << after << " after");
      check(filler.substr(0, before), filler.substr(before, after));
    }
  }
}

std::size_t depth_of_deepest(const Tree& tree) {
  std::size_t deepest = 0;
  for (const Node& n : tree.nodes) {
    std::size_t depth = 0;
    for (std::uint32_t p = n.parent; p != kNoNode; p = tree.nodes[p].parent) ++depth;
    deepest = std::max(deepest, depth);
  }
  return deepest;
}

// Whatever the nesting pre-scan misses, the builder stops after the token that
// takes the stack of open elements past its limit, and says where.
TEST(TreeBuilder, StopsPastTheOpenElementLimit) {
  std::string html;
  for (int i = 0; i < 100; ++i) html += "<div>";
  Tree tree;
  // html, body and eight divs fit in ten; the ninth <div> (offset 40) goes past.
  EXPECT_EQ(build_tree(html, tree, 10), 40u);
  EXPECT_EQ(depth_of_deepest(tree), 11u);  // document > html > body > 9 divs
  EXPECT_NE(tree.html, kNoNode);

  Tree whole;
  EXPECT_EQ(build_tree(html, whole, 512), html.size());
}

TEST(TreeBuilder, OffsetsMapBackThroughPreprocessing) {
  struct Case {
    const char* name;
    std::string source;
    std::size_t prepared_offset;
    std::size_t original;
  };
  const Case cases[] = {
      {"unchanged", "abc", 2, 2},
      {"crlf", "a\r\nb\r\nc", 2, 3},
      {"lone_cr", "a\rb", 2, 2},
      {"invalid_byte", "\xFFx", 3, 1},
      {"control", "\x01y", 3, 1},
      {"truncated_sequence", "\xE2\x82x", 3, 2},
      {"past_the_end", "a\r\n", 5, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(original_offset(c.source, c.prepared_offset), c.original);
  }
}

// Input that needs no preprocessing is found a block at a time (64 bytes, then 16, then 8):
// a byte or sequence that needs it is found at every place in and around each block of the
// 64-byte step and the one after it, and one that does not is passed.
TEST(TreeBuilder, PreprocessingIsFoundAtEveryOffset) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string bytes;
    std::string prepared;  // empty when the input is left as it is
  };
  const Case cases[] = {
      {"space", " ", ""},           {"tilde", "~", ""},
      {"tab", "\t", ""},             {"line_feed", "\n", ""},
      {"form_feed", "\f", ""},       {"nul_kept_for_the_tokenizer", std::string(1, '\0'), ""},
      {"two_byte", "\xC3\xA9", ""},  {"four_byte", "\xF0\x9F\x98\x80", ""},
      {"cr_lf", "\r\n", "\n"},       {"lone_cr", "\rx", "\nx"},
      {"control", "\x01", r},        {"vertical_tab", "\x0B", r},
      {"unit_separator", "\x1F", r}, {"del", "\x7F", r},
      {"c1_control", "\xC2\x80", r}, {"noncharacter", "\xEF\xBF\xBE", r},
      {"not_utf8", "\xFF", r},       {"cut_sequence", "\xE2\x82", r},
  };
  const std::string filler =
      "<p class=\"x\">Some text\n\tof a page, with lines and tabs.</p>\n<div>more</div>"
      "<p>And a second paragraph, \f\n\ttabbed.</p><ul><li>one</li><li>two</li></ul>\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for_each_placement(
        filler,
        [&](const std::string& head, const std::string& tail) {
          std::string out = "untouched";
          const bool changed = prepare_input(head + c.bytes + tail, out);
          EXPECT_EQ(changed, !c.prepared.empty());
          EXPECT_EQ(out, changed ? head + c.prepared + tail : "untouched");
        },
        80);
  }
}

// Character data in the data state is scanned a block at a time: a byte it stops at
// ('<', '&', U+0000) is found at every place in and around a block, and the runs before
// and after it come out whole.
TEST(Tokenizer, DataTextStopsAreFoundAtEveryOffset) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> middle;  // the character runs the bytes give
    std::string lead;                 // what of the bytes starts the tail's run
  };
  const Case cases[] = {
      {"tag", "<i>", {}, ""},
      {"reference", "&amp;", {"&"}, ""},
      {"lone_ampersand", "& ", {"&"}, " "},
      {"nul", std::string(1, '\0'), {std::string(1, '\0')}, ""},
      {"none", "", {}, ""},
  };
  const std::string filler = "Some text of a page, with lines\nand tabs\tand \xC3\xA9 letters beyond ASCII.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for_each_placement(filler, [&](const std::string& head, const std::string& tail) {
      const std::string input = head + c.bytes + tail;
      Tokenizer tokenizer(input);
      std::vector<std::string> runs;
      Token t;
      for (tokenizer.next(t); t.kind != TokenKind::eof; tokenizer.next(t)) {
        if (t.kind == TokenKind::characters) runs.emplace_back(t.text);
      }
      std::vector<std::string> expected;
      // Without a stop between them the head and the tail are one run.
      if (c.bytes.empty()) {
        if (!input.empty()) expected.push_back(input);
      } else {
        if (!head.empty()) expected.push_back(head);
        expected.insert(expected.end(), c.middle.begin(), c.middle.end());
        if (!c.lead.empty() || !tail.empty()) expected.push_back(c.lead + tail);
      }
      EXPECT_EQ(runs, expected);
    });
  }
}

TEST(TagNames, EveryKnownNameAndNoOther) {
  for (std::size_t i = 1; i < static_cast<std::size_t>(Tag::count); ++i) {
    const auto tag = static_cast<Tag>(i);
    SCOPED_TRACE(tag_name(tag));
    const std::string name(tag_name(tag));
    EXPECT_EQ(tag_from_name(name), tag);
    // Names one byte longer (a U+0000 too), one shorter or with another first byte are
    // another name.
    for (const std::string& near : {name + '\x01', name + std::string(1, '\0'), "\x01" + name.substr(1),
                                    name.substr(0, name.size() - 1), std::string(1, '\0') + name}) {
      EXPECT_NE(tag_from_name(near), tag) << near.size();
    }
  }
  for (std::string_view other : {"", "DIV", "h7", "di", "divx", "my-widget", "foreignObject", "annotation-xml-",
                                 "blockquotes", "templatetemplat", "\xC3\xA9", "a b"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(tag_from_name(other), Tag::unknown);
  }
}

}  // namespace
}  // namespace corvane::platform::html_detail
