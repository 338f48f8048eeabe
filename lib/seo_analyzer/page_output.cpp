/*
 * Writes a page record as one JSON object, driven by a table that pairs each member name with a
 * small writer function. The table is a template over the record type, so the owning form and the
 * reference form share one list of names and one order. A second table, computed at compile time,
 * holds the same rows sorted by name for writers that sort members. The last function is separate
 * from the record: it brings a JSON text into the compact form used for storage, or reports why it
 * can't.
 */
#include "seo_analyzer/page_output.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include "platform/json.hpp"

namespace corvane::seo_analyzer {

namespace {

using platform::JsonWriter;

// An empty list gives [], not null, so readers can rely on an array here.
void write_texts(JsonWriter& out, const std::vector<std::string>& texts) {
  out.begin_array();
  for (const auto& t : texts) out.string(t);
  out.end_array();
}

// Absent and empty stay distinct: no map gives null, a map without entries gives {}.
void write_text_list_map(JsonWriter& out, const std::optional<TextListMap>& map) {
  if (!map) {
    out.null();
    return;
  }
  out.begin_object();
  for (const auto& [name, texts] : *map) {
    out.key(name);
    write_texts(out, texts);
  }
  out.end_object();
}

// Follows the same rule as the text list maps: null when the n-grams were not recorded, {} when
// they were but none were found. Each n-gram text becomes a member name with its count as the
// value.
void write_ngrams(JsonWriter& out, const std::optional<NgramCounts>& ngrams) {
  if (!ngrams) {
    out.null();
    return;
  }
  out.begin_object();
  for (const auto& [text, count] : *ngrams) out.key(text).u64(count);
  out.end_object();
}

// A measured 0 is written as 0; null is kept for a value that is absent.
void write_optional_u64(JsonWriter& out, const std::optional<std::uint64_t>& v) {
  if (v) {
    out.u64(*v);
  } else {
    out.null();
  }
}

// The write_json overload is chosen by the type held in the optional, so a new analysis type needs
// such an overload before it can have a row in the table.
template <class T>
void write_optional(JsonWriter& out, const std::optional<T>& v) {
  if (v) {
    write_json(out, *v);
  } else {
    out.null();
  }
}

// One writer per member of the record, in declaration order; both forms of the record
// have the same member names.
template <class Page>
struct PageMember {
  std::string_view name;
  // A plain function pointer is enough because the row lambdas capture nothing, and it lets the
  // whole table be a compile-time constant.
  void (*write)(const Page& p, JsonWriter& out);
};

// Row order is the output order for a writer that does not sort, so moving a row changes that
// text. A field named here must exist in both record forms, or the instantiation for the form
// lacking it does not compile. Names must stay unique, since each row writes its own key into the
// same object.
template <class Page>
constexpr PageMember<Page> kPageMembers[] = {
    {"url", [](const Page& p, JsonWriter& out) { out.string(p.url); }},
    {"base_domain", [](const Page& p, JsonWriter& out) { out.string(p.base_domain); }},
    {"encoding", [](const Page& p, JsonWriter& out) { out.string(p.encoding); }},
    {"title", [](const Page& p, JsonWriter& out) { out.optional_string(p.title); }},
    {"description", [](const Page& p, JsonWriter& out) { out.optional_string(p.description); }},
    {"author", [](const Page& p, JsonWriter& out) { out.optional_string(p.author); }},
    {"hostname", [](const Page& p, JsonWriter& out) { out.optional_string(p.hostname); }},
    {"sitename", [](const Page& p, JsonWriter& out) { out.optional_string(p.sitename); }},
    {"date", [](const Page& p, JsonWriter& out) { out.optional_string(p.date); }},
    {"og_title", [](const Page& p, JsonWriter& out) { out.optional_string(p.og_title); }},
    {"og_description", [](const Page& p, JsonWriter& out) { out.optional_string(p.og_description); }},
    {"og_image", [](const Page& p, JsonWriter& out) { out.optional_string(p.og_image); }},
    {"twitter_title", [](const Page& p, JsonWriter& out) { out.optional_string(p.twitter_title); }},
    {"twitter_description", [](const Page& p, JsonWriter& out) { out.optional_string(p.twitter_description); }},
    {"twitter_image", [](const Page& p, JsonWriter& out) { out.optional_string(p.twitter_image); }},
    {"warnings", [](const Page& p, JsonWriter& out) { write_json(out, p.warnings); }},
    {"internal_links", [](const Page& p, JsonWriter& out) { write_texts(out, p.internal_links); }},
    {"external_links", [](const Page& p, JsonWriter& out) { write_texts(out, p.external_links); }},
    {"total_word_count", [](const Page& p, JsonWriter& out) { out.u64(p.total_word_count); }},
    {"content_hash", [](const Page& p, JsonWriter& out) { out.optional_string(p.content_hash); }},
    {"headings", [](const Page& p, JsonWriter& out) { write_text_list_map(out, p.headings); }},
    {"additional_info", [](const Page& p, JsonWriter& out) { write_text_list_map(out, p.additional_info); }},
    {"ttfb_millis", [](const Page& p, JsonWriter& out) { write_optional_u64(out, p.ttfb_millis); }},
    {"total_load_time_millis",
     [](const Page& p, JsonWriter& out) { write_optional_u64(out, p.total_load_time_millis); }},
    {"stylesheets", [](const Page& p, JsonWriter& out) { write_texts(out, p.stylesheets); }},
    {"scripts", [](const Page& p, JsonWriter& out) { write_texts(out, p.scripts); }},
    {"images", [](const Page& p, JsonWriter& out) { write_texts(out, p.images); }},
    {"web_vitals_metrics",
     [](const Page& p, JsonWriter& out) {
       // This map is not optional, so a page without metrics gets {} rather than null.
       out.begin_object();
       for (const auto& [name, metric] : p.web_vitals_metrics) {
         out.key(name);
         write_json(out, metric);
       }
       out.end_object();
     }},
    {"web_vitals_score", [](const Page& p, JsonWriter& out) { out.f64(p.web_vitals_score); }},
    {"web_vitals_recommendations",
     [](const Page& p, JsonWriter& out) { write_texts(out, p.web_vitals_recommendations); }},
    {"css_analysis", [](const Page& p, JsonWriter& out) { write_optional(out, p.css_analysis); }},
    {"structured_data_analysis",
     [](const Page& p, JsonWriter& out) { write_optional(out, p.structured_data_analysis); }},
    {"javascript_analysis", [](const Page& p, JsonWriter& out) { write_optional(out, p.javascript_analysis); }},
    {"anthropic_analysis", [](const Page& p, JsonWriter& out) { write_optional(out, p.anthropic_analysis); }},
    {"deepseek_analysis", [](const Page& p, JsonWriter& out) { write_optional(out, p.deepseek_analysis); }},
    {"openai_analysis", [](const Page& p, JsonWriter& out) { write_optional(out, p.openai_analysis); }},
    {"gemini_analysis", [](const Page& p, JsonWriter& out) { write_optional(out, p.gemini_analysis); }},
    {"accessibility_analysis",
     [](const Page& p, JsonWriter& out) { write_optional(out, p.accessibility_analysis); }},
    {"link_analysis",
     [](const Page& p, JsonWriter& out) {
       // Written out here because the optional holds a list, while write_optional hands its value
       // to a single write_json call. Absent gives null, an empty list gives [].
       if (p.link_analysis) {
         out.begin_array();
         for (const auto& link : *p.link_analysis) write_json(out, link);
         out.end_array();
       } else {
         out.null();
       }
     }},
    {"ssl_expiration_date", [](const Page& p, JsonWriter& out) { out.optional_string(p.ssl_expiration_date); }},
    {"ssl_issuer_name", [](const Page& p, JsonWriter& out) { out.optional_string(p.ssl_issuer_name); }},
    {"ngrams_1", [](const Page& p, JsonWriter& out) { write_ngrams(out, p.ngrams_1); }},
    {"ngrams_2", [](const Page& p, JsonWriter& out) { write_ngrams(out, p.ngrams_2); }},
    {"ngrams_3", [](const Page& p, JsonWriter& out) { write_ngrams(out, p.ngrams_3); }},
    {"redirected_to", [](const Page& p, JsonWriter& out) { out.optional_string(p.redirected_to); }},
};

// The positions in kPageMembers in ascending byte order of the members' names.
template <class Page>
constexpr auto kPageMembersByName = [] {
  // The lambda is called on the spot to initialise the constant, so the sort costs nothing at run
  // time. Positions are held in one byte, which limits the table to 256 rows; beyond that the cast
  // would wrap and rows would be repeated.
  constexpr std::size_t n = std::size(kPageMembers<Page>);
  std::array<std::uint8_t, n> order{};
  for (std::size_t k = 0; k < n; ++k) order[k] = static_cast<std::uint8_t>(k);
  // Insertion sort over positions, leaving the table itself untouched. With the first three rows
  // url, base_domain, encoding the order starts as 0, 1, 2; base_domain moves ahead of url, giving
  // 1, 0, 2, then encoding passes url but stops at base_domain, giving 1, 2, 0.
  for (std::size_t k = 1; k < n; ++k) {
    // The j > 0 test must come first, as the comparison reads order[j - 1].
    for (std::size_t j = k; j > 0 && kPageMembers<Page>[order[j]].name < kPageMembers<Page>[order[j - 1]].name; --j) {
      const std::uint8_t t = order[j];
      order[j] = order[j - 1];
      order[j - 1] = t;
    }
  }
  return order;
}();

// A writer that sorts members gets them in that order, so the record's object is already
// in order as it closes and is not rewritten (the writer still checks and sorts it).
template <class Page>
void write_page(const Page& p, JsonWriter& out) {
  // Both branches write the same members with the same values; they differ in order alone.
  out.begin_object();
  if (out.sorts_members()) {
    for (const std::uint8_t k : kPageMembersByName<Page>) {
      out.key(kPageMembers<Page>[k].name);
      kPageMembers<Page>[k].write(p, out);
    }
  } else {
    for (const PageMember<Page>& m : kPageMembers<Page>) {
      out.key(m.name);
      m.write(p, out);
    }
  }
  out.end_object();
}

}  // namespace

// Both overloads end in the same template, so the two record forms cannot drift apart in names or
// order.
void serialize_page_output(const PageOutput& p, JsonWriter& out) { write_page(p, out); }
void serialize_page_output(const PageOutputRefs& p, JsonWriter& out) { write_page(p, out); }

std::string page_output_pretty_text(const PageOutput& page) {
  JsonWriter out(platform::JsonLayout::pretty, 2, 128);
  serialize_page_output(page, out);
  return out.take();
}

// Parsing and writing again makes texts that differ in spacing or member order come out alike: {
// "b": 1, "a": 2 } becomes {"a":2,"b":1}.
tl::expected<std::string, RecordReadError> to_stored_json(std::string_view json_text) {
  // Depth is measured on the raw text before parsing, so a text nested too deeply is turned away
  // without building its value. A depth equal to the limit is accepted.
  if (platform::json_nesting_depth(json_text, kStoredJsonMaxDepth) > kStoredJsonMaxDepth) {
    // The error carries the limit as its text, not the depth that was found.
    return tl::make_unexpected(RecordReadError{RecordReadError::Kind::too_deep,
                                               std::to_string(kStoredJsonMaxDepth), {}});
  }
  auto value = platform::parse_json(json_text);
  if (!value) {
    return tl::make_unexpected(
        RecordReadError{RecordReadError::Kind::syntax, value.error().display(), {}});
  }
  // nlohmann::json keeps object members sorted by name; the writer keeps number forms.
  return platform::write_json(*value, platform::JsonLayout::compact);
}

}  // namespace corvane::seo_analyzer
