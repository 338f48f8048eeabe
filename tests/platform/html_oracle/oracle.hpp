#pragma once
// Differential check of HtmlDocument against gumbo 0.10.1 run directly: both trees
// are dumped in one text format (one node per line, then the serialization) and the
// dumps compared. <gumbo.h> is included only in oracle_helpers.cpp.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/html.hpp"

namespace corvane::platform::html_oracle {

// Readable, unambiguous form of arbitrary bytes: \n \t \r \\ \" and other bytes
// below 0x20, 0x7F and bytes outside valid UTF-8 as \xNN; valid UTF-8 kept as is.
std::string escape_bytes(std::string_view bytes, bool escape_quote = true);

// What the public API reports, from root() down: "<tag>", then one `name="value"`
// line per attribute (source order), children indented two spaces per depth; text
// as "\"text\"", anything else as "<other>". Lines starting with '!' report an API
// inconsistency: parent() or element_children() disagreeing with children(), or
// root().text(), text_nodes(), outer_html() disagreeing with the tree or serialize().
// After the line "#serialize" comes doc.serialize(), one line per tag.
std::string dump_document(const HtmlDocument& doc);

// The same dump from gumbo's own tree of `html` (max_errors = 0), named and
// serialized the way the gumbo-based html.cpp reports it. nullopt when gumbo fails
// one of its internal checks on these bytes (there is then nothing to compare with).
std::optional<std::string> dump_gumbo(std::string_view html);

struct Comparison {
  std::string ours;                  // dump_document
  std::optional<std::string> gumbo;  // dump_gumbo of the bytes the document was built from
  std::size_t compared_bytes = 0;    // doc.parsed_bytes()
  bool truncated = false;            // doc.truncated(): only a prefix was compared
  bool judged() const { return gumbo.has_value(); }
  bool same() const { return gumbo && *gumbo == ours; }
};

// Parses `markup` with HtmlDocument and gumbo. When the document cut the source
// (nesting guard, parser failure) gumbo gets the same prefix.
Comparison compare_with_gumbo(std::string_view markup);

// Unified-diff-like view ("-" gumbo only, "+" ours only), `context` unchanged
// lines around each change, each hunk headed by the line numbers of its first
// change; at most `max_lines` lines.
std::string diff_view(std::string_view gumbo, std::string_view ours, std::size_t context = 3,
                      std::size_t max_lines = 60);

// Everything needed to triage a mismatch: label, escaped input (at most
// `max_input_bytes`), what was compared, and the diff.
std::string describe_mismatch(std::string_view label, std::string_view markup, const Comparison& c,
                              std::size_t max_input_bytes = 2000);

// Whether gumbo has a tag of its own for this lower-case name.
bool gumbo_knows_tag(const std::string& lower_name);

// Deterministic tag soup for one seed: tags of every tree-construction area, text,
// character references, comments, stray end tags, attributes in every quoting, and
// now and then NUL, CR or invalid UTF-8; some documents end in the middle of a token.
std::string random_tag_soup(std::uint32_t seed);

}  // namespace corvane::platform::html_oracle
