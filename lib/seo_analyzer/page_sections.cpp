/*
 * Turns the section records of an analysed page into JSON through a streaming writer, and reads a
 * few of them back from stored text. The writers nest: each opens an object, emits its keys in a
 * fixed order and passes lists to a template that calls the writer of the element type. The text
 * readers parse through parse_record_json and then check the parsed value, handing every failure
 * back as a RecordReadError instead of throwing it. The internal links have a shorter path that
 * cuts one member out of the text and falls back to the full parse whenever that does not work
 * out. Issue kinds, ratings and form factors are named through tables indexed by enum value, so
 * enum and table must change together.
 */
#include "seo_analyzer/page_sections.hpp"

#include <array>

#include "platform/json.hpp"
#include "platform/json_scan.hpp"

namespace corvane::seo_analyzer {

namespace {

using platform::JsonWriter;
using Error = RecordReadError;

void write_issues(JsonWriter& out, const std::vector<WarningOutput>& issues) { write_json(out, issues); }

// A std::set iterates in ascending order, so equal sets give equal text whatever order they were
// filled in. An empty set gives an empty array, not null.
void write_text_set(JsonWriter& out, const std::set<std::string>& texts) {
  out.begin_array();
  for (const auto& t : texts) out.string(t);
  out.end_array();
}

void write_text_map(JsonWriter& out, const std::map<std::string, std::string>& map) {
  out.begin_object();
  for (const auto& [name, value] : map) out.key(name).string(value);
  out.end_object();
}

// The write_json overload is looked up by the type of the element when the template is
// instantiated, so a new record type needs only its own write_json in its namespace. An empty list
// gives an empty array.
template <class T>
void write_list(JsonWriter& out, const std::vector<T>& list) {
  out.begin_array();
  for (const auto& v : list) write_json(out, v);
  out.end_array();
}

// Position is the numeric value of SerpIssue: title_truncated is 2 and entry 2 is
// "TitleTruncated". The reader turns a position back into the enum, so reordering either side
// alone would silently change meanings. The names are also what stored lists contain; after a
// rename, older text would fail as an unknown variant.
constexpr std::array<std::string_view, 8> kSerpIssueNames = {
    "TitleMissing",       "TitleTooShort",       "TitleTruncated", "DescriptionMissing",
    "DescriptionTooShort", "DescriptionTruncated", "OgTagsMissing", "TwitterCardMissing"};

}  // namespace

// The rating is used directly as an index, so it must be a declared enumerator: needs_improvement
// is 1 and gives "NeedsImprovement". The returned view points at a string literal and never
// expires.
std::string_view metric_rating_name(MetricRating r) {
  constexpr std::array<std::string_view, 3> kNames = {"Good", "NeedsImprovement", "Poor"};
  return kNames[static_cast<std::size_t>(r)];
}

// Same scheme as the ratings: desktop is 2 and picks "Desktop". A new enumerator needs its name
// here at the same position.
std::string_view form_factor_name(FormFactor f) {
  constexpr std::array<std::string_view, 4> kNames = {"All", "Phone", "Desktop", "Tablet"};
  return kNames[static_cast<std::size_t>(f)];
}

std::string_view scope_name(Scope s) { return s == Scope::url ? "Url" : "Origin"; }

// A writer that sorts members gets a page's many links and metrics with their members in
// that order already, so it need not rewrite each (it still checks).
void write_json(JsonWriter& out, const LinkInfo& v) {
  // Each lambda writes a key together with its value, so the two member orders below cannot
  // separate them.
  const auto url = [&] { out.key("url").string(v.url); };
  const auto anchor_text = [&] { out.key("anchor_text").string(v.anchor_text); };
  const auto is_internal = [&] { out.key("is_internal").boolean(v.is_internal); };
  const auto is_file = [&] { out.key("is_file").boolean(v.is_file); };
  out.begin_object();
  if (out.sorts_members()) {
    // Ascending by name: "is_file" comes before "is_internal" because f sorts before i. The comma
    // operator runs its operands left to right, so the order of the calls is guaranteed. A new
    // member has to be added to both branches.
    anchor_text(), is_file(), is_internal(), url();
  } else {
    url(), anchor_text(), is_internal(), is_file();
  }
  out.end_object();
}

void write_json(JsonWriter& out, const ScriptInfo& v) {
  out.begin_object();
  out.key("url").optional_string(v.url);
  out.key("is_async").boolean(v.is_async);
  out.key("is_defer").boolean(v.is_defer);
  out.key("integrity_hash").optional_string(v.integrity_hash);
  out.key("crossorigin").optional_string(v.crossorigin);
  out.end_object();
}

void write_json(JsonWriter& out, const JavaScriptAnalysis& v) {
  out.begin_object();
  // A bare key() must be followed by exactly one value, here the array from write_list, or the
  // object would be malformed.
  out.key("scripts");
  write_list(out, v.scripts);
  out.key("third_party_domains");
  write_text_set(out, v.third_party_domains);
  out.end_object();
}

void write_json(JsonWriter& out, const JsonLdItem& v) {
  out.begin_object();
  out.key("schema_type").string(v.schema_type);
  out.key("properties").begin_object();
  // Property values may be any JSON, nested objects included, so they are passed on as whole
  // values rather than through a typed writer.
  for (const auto& [name, value] : v.properties) out.key(name).value(value);
  out.end_object();
  out.key("issues");
  write_issues(out, v.issues);
  out.end_object();
}

void write_json(JsonWriter& out, const MicrodataItem& v) {
  out.begin_object();
  out.key("properties");
  write_text_map(out, v.properties);
  out.key("nested_items");
  // Recursive: write_list calls this same overload for each nested item, one level of calls per
  // level of nesting. It ends at items without nested ones, which write an empty array.
  write_list(out, v.nested_items);
  out.key("issues");
  write_issues(out, v.issues);
  out.end_object();
}

void write_json(JsonWriter& out, const RdfaItem& v) {
  out.begin_object();
  out.key("properties");
  write_text_map(out, v.properties);
  out.key("issues");
  write_issues(out, v.issues);
  out.end_object();
}

void write_json(JsonWriter& out, const StructuredDataAnalysis& v) {
  out.begin_object();
  out.key("json_ld_items");
  write_list(out, v.json_ld_items);
  out.key("microdata_items");
  write_list(out, v.microdata_items);
  out.key("rdfa_items");
  write_list(out, v.rdfa_items);
  out.end_object();
}

void write_json(JsonWriter& out, const StylesheetInfo& v) {
  out.begin_object();
  out.key("url").optional_string(v.url);
  out.key("media_query").optional_string(v.media_query);
  // The field carries an underscore because inline is a C++ keyword; the stored name does not.
  out.key("inline").boolean(v.inline_);
  out.key("size");
  // Tests whether a size is present, not its value: a size of 0 is written as 0, and only an
  // absent one becomes null.
  if (v.size) {
    out.u64(*v.size);
  } else {
    out.null();
  }
  out.key("issues");
  write_issues(out, v.issues);
  out.end_object();
}

void write_json(JsonWriter& out, const CssAnalysis& v) {
  out.begin_object();
  out.key("stylesheets");
  write_list(out, v.stylesheets);
  out.key("inline_styles_count").u64(v.inline_styles_count);
  out.key("unique_colors");
  write_text_set(out, v.unique_colors);
  out.key("used_units");
  write_text_set(out, v.used_units);
  out.key("vendor_prefixes");
  write_text_set(out, v.vendor_prefixes);
  out.key("media_queries");
  write_text_set(out, v.media_queries);
  out.key("important_declarations");
  write_issues(out, v.important_declarations);
  out.key("potential_duplicates");
  write_issues(out, v.potential_duplicates);
  out.key("accessibility_issues");
  write_issues(out, v.accessibility_issues);
  out.key("performance_issues");
  write_issues(out, v.performance_issues);
  out.end_object();
}

void write_json(JsonWriter& out, const ElementLocation& v) {
  out.begin_object();
  out.key("line").u64(v.line);
  out.key("column").u64(v.column);
  out.key("xpath").string(v.xpath);
  out.end_object();
}

void write_json(JsonWriter& out, const AccessibilityViolation& v) {
  out.begin_object();
  out.key("key").string(v.key);
  out.key("guideline").string(v.guideline);
  out.key("link").optional_string(v.link);
  out.key("element").string(v.element);
  out.key("location");
  // The key is already out at this point, so an absent location has to be written as null; it
  // cannot be left out.
  if (v.location) {
    write_json(out, *v.location);
  } else {
    out.null();
  }
  out.key("message").string(v.message);
  out.end_object();
}

void write_json(JsonWriter& out, const AccessibilityAnalysis& v) {
  out.begin_object();
  out.key("violations");
  write_list(out, v.violations);
  out.key("score").f64(v.score);
  out.end_object();
}

void write_json(JsonWriter& out, const WebVitalsMetric& v) {
  const auto name = [&] { out.key("name").string(v.name); };
  const auto value = [&] { out.key("value").f64(v.value); };
  const auto rating = [&] { out.key("rating").string(metric_rating_name(v.rating)); };
  const auto issues = [&] {
    out.key("issues");
    write_issues(out, v.issues);
  };
  out.begin_object();
  if (out.sorts_members()) {
    // Ascending by name again, with the same four members as the other branch.
    issues(), name(), rating(), value();
  } else {
    name(), value(), rating(), issues();
  }
  out.end_object();
}

void write_json(JsonWriter& out, const LlmAnalysis& v) {
  out.begin_object();
  out.key("recommendations").begin_array();
  for (const auto& r : v.recommendations) out.string(r);
  out.end_array();
  out.key("raw_response").string(v.raw_response);
  out.end_object();
}

// Readers. An object is read by name: present members are type-checked first, then
// the first missing one in record order is reported. An array is read by position,
// element by element, so a wrong type shows before a wrong length.

namespace {

// The type is tested first because get would throw on a mismatch, while these readers report
// faults as return values.
tl::expected<std::string, Error> text_of(const nlohmann::json& v) {
  if (!v.is_string()) return tl::make_unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

tl::expected<bool, Error> bool_of(const nlohmann::json& v) {
  if (!v.is_boolean()) return tl::make_unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

// Stops at the first element that is not a string, and the error describes that element: for ["a",
// 5, true] it reads "invalid type: integer `5`, expected a string".
tl::expected<std::vector<std::string>, Error> texts_of(const nlohmann::json& v) {
  if (!v.is_array()) return tl::make_unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> texts;
  texts.reserve(v.size());
  for (const auto& element : v) {
    auto t = text_of(element);
    if (!t) return tl::make_unexpected(t.error());
    texts.push_back(std::move(*t));
  }
  return texts;
}

Error missing(std::string_view name) { return Error{Error::Kind::missing_field, std::string(name), {}}; }

// The length goes in as text, so three elements display as "invalid length 3, expected struct
// LinkInfo with 4 elements".
Error length_error(std::size_t n, std::string_view expectation) {
  return Error{Error::Kind::invalid_length, std::to_string(n), std::string(expectation)};
}

}  // namespace

tl::expected<LinkInfo, RecordReadError> read_link_info(const nlohmann::json& v) {
  LinkInfo link;
  if (v.is_object()) {
    // All four lookups come first, so that absence can be judged after the type checks. For
    // {"url": 5} the error is the wrong type of url, not the missing anchor_text.
    const auto url = v.find("url");
    const auto anchor = v.find("anchor_text");
    const auto internal = v.find("is_internal");
    const auto file = v.find("is_file");
    if (url != v.end()) {
      auto t = text_of(*url);
      if (!t) return tl::make_unexpected(t.error());
      link.url = std::move(*t);
    }
    if (anchor != v.end()) {
      auto t = text_of(*anchor);
      if (!t) return tl::make_unexpected(t.error());
      link.anchor_text = std::move(*t);
    }
    if (internal != v.end()) {
      auto b = bool_of(*internal);
      if (!b) return tl::make_unexpected(b.error());
      link.is_internal = *b;
    }
    if (file != v.end()) {
      auto b = bool_of(*file);
      if (!b) return tl::make_unexpected(b.error());
      link.is_file = *b;
    }
    if (url == v.end()) return tl::make_unexpected(missing("url"));
    if (anchor == v.end()) return tl::make_unexpected(missing("anchor_text"));
    if (internal == v.end()) return tl::make_unexpected(missing("is_internal"));
    if (file == v.end()) return tl::make_unexpected(missing("is_file"));
    return link;
  }
  if (v.is_array()) {
    constexpr std::string_view kExpectation = "struct LinkInfo with 4 elements";
    // Positions 0 and 1 are texts, 2 and 3 booleans. The bound of 4 leaves surplus elements
    // unread; they only count towards the length. ["u", 1] fails on the type of 1, while ["u",
    // "a", true] passes three checks and then fails with length 3.
    for (std::size_t i = 0; i < v.size() && i < 4; ++i) {
      if (i < 2) {
        auto t = text_of(v[i]);
        if (!t) return tl::make_unexpected(t.error());
        (i == 0 ? link.url : link.anchor_text) = std::move(*t);
      } else {
        auto b = bool_of(v[i]);
        if (!b) return tl::make_unexpected(b.error());
        (i == 2 ? link.is_internal : link.is_file) = *b;
      }
    }
    if (v.size() < 4) return tl::make_unexpected(length_error(v.size(), kExpectation));
    if (v.size() > 4) return tl::make_unexpected(length_error(v.size(), "fewer elements in array"));
    return link;
  }
  return tl::make_unexpected(invalid_type(v, "struct LinkInfo"));
}

tl::expected<LinkInfo, RecordReadError> read_link_info(std::string_view json_text) {
  // Depth 0 is the outermost object, so repeats of these four names are caught there and not
  // inside nested values. The lambda is needed because read_link_info is overloaded and its bare
  // name could not be passed.
  return parse_record_json(json_text, 0, {"url", "anchor_text", "is_internal", "is_file"})
      .and_then([](const nlohmann::json& v) { return read_link_info(v); });
}

tl::expected<PageOutputInternalLinks, RecordReadError> read_page_output_internal_links(
    const nlohmann::json& v) {
  PageOutputInternalLinks view;
  if (v.is_object()) {
    const auto links = v.find("internal_links");
    if (links == v.end()) return tl::make_unexpected(missing("internal_links"));
    auto texts = texts_of(*links);
    if (!texts) return tl::make_unexpected(texts.error());
    view.internal_links = std::move(*texts);
    return view;
  }
  if (v.is_array()) {
    // The element is checked before the length here too: [5, 6] reports that 5 is not a sequence,
    // while [["a"], 6] reports length 2.
    if (!v.empty()) {
      auto texts = texts_of(v[0]);
      if (!texts) return tl::make_unexpected(texts.error());
      view.internal_links = std::move(*texts);
    }
    if (v.empty()) {
      return tl::make_unexpected(length_error(0, "struct PageOutputInternalLinks with 1 element"));
    }
    if (v.size() > 1) return tl::make_unexpected(length_error(v.size(), "fewer elements in array"));
    return view;
  }
  return tl::make_unexpected(invalid_type(v, "struct PageOutputInternalLinks"));
}

namespace {

// The text of the record's one "internal_links" member when the record is a valid JSON
// object that holds it exactly once; none otherwise (the full read then names the fault).
std::optional<std::string_view> single_internal_links(std::string_view text) {
  // The whole text is checked before scanning, so a fault after the wanted member also leads to
  // the full read. The returned view points into text and is valid only as long as that is.
  if (text.size() > kMaxRecordJsonBytes || !platform::check_json_text(text, kMaxRecordJsonBytes)) return std::nullopt;
  platform::JsonScanner scan(text);
  if (!scan.take('{')) return std::nullopt;
  std::optional<std::string_view> found;
  std::size_t seen = 0;
  // An empty object skips the loop and leaves seen at 0, so the result is none and the full read
  // reports the missing member.
  if (!scan.take('}')) {
    for (;;) {
      std::string_view name;
      bool escaped = false;
      if (!scan.string(name, escaped) || !scan.take(':')) return std::nullopt;
      const bool wanted = escaped ? platform::JsonScanner::decode(name, true) == "internal_links" : name == "internal_links";
      scan.peek();
      // The value is the stretch of text between this position and the one after skip_value; other
      // members are stepped over without building anything.
      const std::size_t from = scan.pos();
      if (!scan.skip_value()) return std::nullopt;
      if (wanted) {
        // Scanning goes on after a hit, because a second occurrence must be noticed. found then
        // holds the later one, but a count of 2 discards it below.
        ++seen;
        found = text.substr(from, scan.pos() - from);
      }
      if (scan.take(',')) continue;
      if (!scan.take('}')) return std::nullopt;
      break;
    }
  }
  if (!scan.at_end() || seen != 1) return std::nullopt;
  return found;
}

}  // namespace

tl::expected<PageOutputInternalLinks, RecordReadError> read_page_output_internal_links(
    std::string_view json_text) {
  // A record's links are read without parsing the rest of it; anything unusual takes the
  // full read, which gives the same value or names the fault.
  if (const auto member = single_internal_links(json_text)) {
    if (auto links = platform::parse_json(*member)) {
      // The links are wrapped in a one-member object so that the reader for parsed values applies
      // its usual checks. If it refuses them, for example because the member is a number, control
      // falls through and the full read produces the error.
      nlohmann::json record = nlohmann::json::object();
      record["internal_links"] = std::move(*links);
      if (auto view = read_page_output_internal_links(record)) return view;
    }
  }
  // Records stored as arrays, such as [["a", "b"]], also arrive here, since the scan accepts only
  // objects.
  return parse_record_json(json_text, 0, {"internal_links"}).and_then([](const nlohmann::json& v) {
    return read_page_output_internal_links(v);
  });
}

std::string_view serialize_serp_issue_kind(SerpIssue kind) {
  return kSerpIssueNames[static_cast<std::size_t>(kind)];
}

// Order and repeats are kept: title_missing followed by og_tags_missing gives
// ["TitleMissing","OgTagsMissing"].
std::string serialize_serp_issues(const std::vector<SerpIssue>& kinds) {
  JsonWriter out(platform::JsonLayout::compact);
  out.begin_array();
  for (auto kind : kinds) out.string(serialize_serp_issue_kind(kind));
  out.end_array();
  return out.take();
}

namespace {

tl::expected<SerpIssue, Error> serp_issue_from_json(const nlohmann::json& v) {
  std::string name;
  // Both accepted forms are reduced to a name before the lookup. An object must have exactly one
  // member and its value must be null; testing the size first also ensures that begin() has
  // something to point at.
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    name = v.begin().key();
  } else {
    return tl::make_unexpected(invalid_type(v, "enum SerpIssue"));
  }
  // The match is exact, case included, and the index found is the enum value: "OgTagsMissing" is
  // entry 6, og_tags_missing.
  for (std::size_t i = 0; i < kSerpIssueNames.size(); ++i) {
    if (name == kSerpIssueNames[i]) return static_cast<SerpIssue>(i);
  }
  // Built only on failure, from the same table, so the message lists the current names, each in
  // backquotes and separated by commas.
  std::string accepted;
  for (auto n : kSerpIssueNames) {
    if (!accepted.empty()) accepted += ", ";
    accepted.append("`").append(n).append("`");
  }
  return tl::make_unexpected(Error{Error::Kind::unknown_variant, name, accepted});
}

}  // namespace

tl::expected<SerpIssue, RecordReadError> read_serp_issue_kind(std::string_view json_text) {
  // No object has depth -1, so the check for repeated members is off, and the list of names is
  // empty to match.
  return parse_record_json(json_text, -1, {}).and_then(serp_issue_from_json);
}

tl::expected<std::vector<SerpIssue>, RecordReadError> read_serp_issues(std::string_view json_text) {
  auto parsed = parse_record_json(json_text, -1, {});
  if (!parsed) return tl::make_unexpected(parsed.error());
  if (!parsed->is_array()) return tl::make_unexpected(invalid_type(*parsed, "a sequence"));
  std::vector<SerpIssue> kinds;
  // Kinds are collected in stored order with repeats kept. An empty array gives an empty vector,
  // not an error.
  for (const auto& element : *parsed) {
    auto kind = serp_issue_from_json(element);
    if (!kind) return tl::make_unexpected(kind.error());
    kinds.push_back(*kind);
  }
  return kinds;
}

}  // namespace corvane::seo_analyzer
