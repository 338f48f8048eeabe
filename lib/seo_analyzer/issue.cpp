/*
 * Builds issue records from keys and carries them to and from JSON. A new issue takes its message
 * and help link from the catalogue and its severity from a key table, with the key's category as
 * the fall-back. Writing goes through a streaming writer or generic JSON values, both of which
 * spell an absent key or link as null. Reading a list first tries a scanner that accepts only the
 * usual stored shape; whatever it turns down is parsed again from the start by the full reader,
 * which alone produces error values. The array of severity names links enum values to text in both
 * directions.
 */
#include "seo_analyzer/issue.hpp"

#include <array>
#include <functional>
#include <iterator>
#include <utility>

#include "platform/json.hpp"
#include "platform/json_scan.hpp"
#include "platform/json_writer.hpp"
#include "platform/unicode.hpp"

namespace corvane::seo_analyzer {

namespace {

// Indexed by the numeric value of Severity, so the order must match the enumerators: low is 0 and
// critical is 3. The readers below cast a found index straight back to the enum, so a reordering
// here would silently change the meaning of severities.
constexpr std::array<std::string_view, 4> kSeverityNames = {"low", "medium", "high", "critical"};

}  // namespace

// The index is not checked, so `s` must be one of the four enumerators. The returned view points
// at a string literal and stays valid for the whole run.
std::string_view severity_name(Severity s) {
  return kSeverityNames[static_cast<std::size_t>(s)];
}

// Trims by shrinking the view, then lower-cases a copy and compares it with the names. For example
// " High\n" becomes "high", matches index 2 and gives Severity::high. Blanks inside the word are
// kept, so "hi gh" gives none, and a text of blanks alone shrinks to empty and matches nothing.
std::optional<Severity> parse_severity(std::string_view text) {
  // A fixed ASCII set, so the result does not depend on the process locale and bytes above 127 are
  // never taken for blanks.
  auto is_blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::size_t i = 0; i < kSeverityNames.size(); ++i) {
    if (lower == kSeverityNames[i]) return static_cast<Severity>(i);
  }
  return std::nullopt;
}

// The keys are views, so each must refer to text that outlives the table, as the string literals
// here do. A row wins over the category rule in issue_severity: "meta.title_too_long" is medium
// although "meta" gives high, and "security.missing_crossorigin" is high although "security" gives
// critical.
const std::unordered_map<std::string_view, Severity>& severity_by_key() {
  // Keys whose severity differs from their category's rule (or pins it). A function
  // static: built once, safe against concurrent first use, read without locks.
  static const std::unordered_map<std::string_view, Severity> table = {
      {"ai_readiness.article_without_modified_date", Severity::low},
      {"ai_readiness.author_not_visible", Severity::low},
      {"ai_readiness.llms_txt_missing", Severity::low},
      {"ai_readiness.llms_txt_no_summary", Severity::low},
      {"ai_readiness.llms_txt_unresolvable_links", Severity::low},
      {"ai_readiness.no_question_headings", Severity::low},
      {"ai_readiness.no_same_as", Severity::low},
      {"ai_readiness.training_bot_blocked", Severity::low},
      {"content.long_paragraph", Severity::low},
      {"content.low_density", Severity::low},
      {"content.low_readability", Severity::low},
      {"content.multiple_h1", Severity::low},
      {"content.short_sentence", Severity::low},
      {"content.too_short", Severity::low},
      {"link.inconsistent_anchor", Severity::low},
      {"link.to_redirect", Severity::low},
      {"meta.content_too_short", Severity::low},
      {"meta.no_opengraph", Severity::low},
      {"meta.no_twitter_card", Severity::low},
      {"meta.og_missing_property", Severity::low},
      {"meta.robots_nofollow_suggestion", Severity::low},
      {"meta.schema_using_microdata", Severity::low},
      {"meta.twitter_missing_field", Severity::low},
      {"meta.viewport_missing_scale", Severity::low},
      {"mobile.blocking_resources", Severity::low},
      {"mobile.lazy_loading", Severity::low},
      {"mobile.media_query_device_width", Severity::low},
      {"mobile.media_query_missing", Severity::low},
      {"mobile.media_query_non_standard", Severity::low},
      {"mobile.no_resource_hints", Severity::low},
      {"mobile.no_service_worker", Severity::low},
      {"mobile.resource_no_lazy", Severity::low},
      {"mobile.touch_target_size", Severity::low},
      {"mobile.touch_target_spacing", Severity::low},
      {"perf.critical_css_preload", Severity::low},
      {"perf.critical_path", Severity::low},
      {"perf.image_not_optimized", Severity::low},
      {"perf.lazy_load_image", Severity::low},
      {"perf.missing_cache_busting", Severity::low},
      {"perf.missing_preconnect", Severity::low},
      {"perf.missing_preload", Severity::low},
      {"perf.responsive_image", Severity::low},
      {"perf.stylesheet_media", Severity::low},
      {"security.inline_script_no_nonce", Severity::low},
      {"structured_data.missing_recommended_property", Severity::low},
      {"web_vitals.found_third_party_scripts", Severity::low},
      {"web_vitals.heavy_computation", Severity::low},
      {"web_vitals.image_missing_lazy_loading", Severity::low},
      {"web_vitals.image_missing_srcset", Severity::low},
      {"web_vitals.image_modern_format", Severity::low},
      {"web_vitals.lcp_image_missing_loading", Severity::low},
      {"web_vitals.lcp_image_missing_srcset", Severity::low},
      {"web_vitals.lcp_missing_preload", Severity::low},
      {"web_vitals.missing_preconnect", Severity::low},
      {"web_vitals.no_critical_css", Severity::low},
      {"web_vitals.potential_long_task", Severity::low},
      {"web_vitals.stylesheet_missing_media", Severity::low},
      {"web_vitals.stylesheet_not_minified", Severity::low},
      {"ai_readiness.article_without_date", Severity::medium},
      {"ai_readiness.llms_txt_empty", Severity::medium},
      {"ai_readiness.llms_txt_no_links", Severity::medium},
      {"ai_readiness.llms_txt_no_title", Severity::medium},
      {"ai_readiness.user_action_bot_blocked", Severity::medium},
      {"field_vitals.cls_needs_improvement", Severity::medium},
      {"field_vitals.inp_needs_improvement", Severity::medium},
      {"field_vitals.lcp_needs_improvement", Severity::medium},
      {"http.redirect_chain", Severity::medium},
      {"link.generic_anchor", Severity::medium},
      {"meta.canonical_has_fragment", Severity::medium},
      {"meta.canonical_has_query", Severity::medium},
      {"meta.description_too_long", Severity::medium},
      {"meta.description_too_short", Severity::medium},
      {"meta.duplicate_description", Severity::medium},
      {"meta.duplicate_title", Severity::medium},
      {"meta.schema_missing_property", Severity::medium},
      {"meta.title_too_long", Severity::medium},
      {"web_vitals.found_blocking_resources", Severity::medium},
      {"web_vitals.found_blocking_scripts", Severity::medium},
      {"web_vitals.large_dom_size", Severity::medium},
      {"web_vitals.script_missing_async_defer", Severity::medium},
      {"http.client_error", Severity::high},
      {"http.server_error", Severity::high},
      {"security.missing_crossorigin", Severity::high},
  };
  return table;
}

// The exact key is tried before its category, because the rows exist to override the category.
// "http.client_error" has a row and is high; an "http" key without a row matches no category below
// and ends as medium.
Severity issue_severity(std::string_view key) {
  const auto& table = severity_by_key();
  if (auto it = table.find(key); it != table.end()) return it->second;
  // With no "." in the key, find gives npos and substr takes the whole key, so a bare "meta" is
  // treated as the category "meta". An empty key gives an empty category and so medium.
  const std::string_view category = key.substr(0, key.find('.'));
  if (category == "js" || category == "css" || category == "i18n") return Severity::low;
  if (category == "meta" || category == "link" || category == "web_vitals" ||
      category == "ai_readiness" || category == "field_vitals" || category == "structured_data") {
    return Severity::high;
  }
  if (category == "security") return Severity::critical;
  return Severity::medium;
}

namespace {

// Shared last step of both builders, which differ only in how they make the message. The link and
// severity are looked up with the bare key, so message parameters cannot affect them.
WarningOutput build_issue(std::string_view key, std::string message) {
  WarningOutput w;
  w.message = std::move(message);
  w.key = std::string(key);
  // The help-link table is the same in every locale.
  w.link = docs_link_for_key(key);
  w.severity = issue_severity(key);
  return w;
}

}  // namespace

WarningOutput new_issue(std::string_view key) { return build_issue(key, translate(key)); }

// The parameters go into the message text only; the record does not keep them, so they cannot be
// recovered as separate values later.
WarningOutput new_issue_with_params(std::string_view key, const MessageParams& params) {
  return build_issue(key, translate_with_params(key, params));
}

// Swapping into an empty `to` hands over the buffer without touching the elements. Otherwise the
// strings are moved one by one.
void append_issues(std::vector<WarningOutput>& to, std::vector<WarningOutput>&& from) {
  if (to.empty()) {
    // The whole list, buffer and all.
    to.swap(from);
  } else {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  }
  // Needed after the element-wise move: it leaves moved-from records in `from`, which still count
  // towards its size. After the swap the list is already empty and this does nothing.
  from.clear();
}

void write_json(platform::JsonWriter& out, const WarningOutput& w) {
  // Each member is wrapped in a lambda so that the two orders below share one definition of how it
  // is written. The comma operator runs the calls strictly from left to right, which fixes the
  // order in the output.
  const auto message = [&] { out.key("message").string(w.message); };
  const auto key = [&] { out.key("key").optional_string(w.key); };
  const auto link = [&] { out.key("link").optional_string(w.link); };
  const auto severity = [&] { out.key("severity").string(severity_name(w.severity)); };
  out.begin_object();
  // A writer that sorts members gets them in that order, so it need not rewrite each of
  // the page's warnings (it still checks).
  if (out.sorts_members()) {
    key(), link(), message(), severity();
  } else {
    message(), key(), link(), severity();
  }
  out.end_object();
}

void write_json(platform::JsonWriter& out, const std::vector<WarningOutput>& list) {
  out.begin_array();
  for (const auto& w : list) write_json(out, w);
  out.end_array();
}

std::string serialize_warning_output(const std::vector<WarningOutput>& list) {
  platform::JsonWriter out(platform::JsonLayout::compact);
  write_json(out, list);
  return out.take();
}

// Writes the members by hand in name order, key, link, message, severity, so the text agrees with
// what the generic value gives. Validity is checked once over the finished text: a single
// ill-formed byte in any warning discards this text and rebuilds the whole list through
// to_json_value.
std::string stored_warnings_text(const std::vector<WarningOutput>& list) {
  platform::JsonWriter out(platform::JsonLayout::compact, 0, 64 + list.size() * 160);
  out.begin_array();
  for (const auto& w : list) {
    out.begin_object();
    out.key("key").optional_string(w.key);
    out.key("link").optional_string(w.link);
    out.key("message").string(w.message);
    out.key("severity").string(severity_name(w.severity));
    out.end_object();
  }
  out.end_array();
  // The writer copies text as it stands; the generic value repairs it.
  if (!platform::is_valid_utf8(out.text())) return platform::to_compact(to_json_value(list));
  return out.take();
}

nlohmann::json to_json_value(Severity s) { return std::string(severity_name(s)); }

// nlohmann::json keeps object members sorted by name, so the order of these assignments does not
// show in the output. Absent members are stored as null rather than left out.
nlohmann::json to_json_value(const WarningOutput& w) {
  nlohmann::json j = nlohmann::json::object();
  j["message"] = w.message;
  j["key"] = w.key ? nlohmann::json(*w.key) : nlohmann::json(nullptr);
  j["link"] = w.link ? nlohmann::json(*w.link) : nlohmann::json(nullptr);
  j["severity"] = to_json_value(w.severity);
  return j;
}

nlohmann::json to_json_value(const std::vector<WarningOutput>& list) {
  nlohmann::json j = nlohmann::json::array();
  for (const auto& w : list) j.push_back(to_json_value(w));
  return j;
}

namespace {

using Error = RecordReadError;
constexpr std::string_view kSeverityVariants = "`low`, `medium`, `high`, `critical`";

// Exact match, unlike parse_severity: "High" or " high" is an unknown_variant error carrying the
// given name and the list of accepted ones.
tl::expected<Severity, Error> severity_from_name(const std::string& name) {
  for (std::size_t i = 0; i < kSeverityNames.size(); ++i) {
    if (name == kSeverityNames[i]) return static_cast<Severity>(i);
  }
  return tl::make_unexpected(Error{Error::Kind::unknown_variant, name, std::string(kSeverityVariants)});
}

// There are two layers of result: the outer one fails only for a value that is neither null nor a
// string, the inner one is empty for null. Callers testing `!key` or `!link` therefore test for an
// error, and a null passes as a good, empty value.
tl::expected<std::optional<std::string>, Error> optional_text(const nlohmann::json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return tl::make_unexpected(invalid_type(v, "a string"));
  return std::optional<std::string>(v.get<std::string>());
}

}  // namespace

tl::expected<Severity, RecordReadError> severity_from_json(const nlohmann::json& v) {
  if (v.is_string()) return severity_from_name(v.get<std::string>());
  // The size test comes first, so begin() is only dereferenced when there is a member. {"high":
  // null} reads as high, while {"high": 1} falls through to the type error.
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    return severity_from_name(v.begin().key());
  }
  return tl::make_unexpected(invalid_type(v, "enum Severity"));
}

// Members are checked in a fixed order, message, key, link, severity, and the first bad one
// decides the error, whatever their order in the input. A failure returns no partial record.
tl::expected<WarningOutput, RecordReadError> warning_output_from_json(const nlohmann::json& v) {
  WarningOutput w;
  if (v.is_object()) {
    const auto message = v.find("message");
    if (message == v.end()) return tl::make_unexpected(Error{Error::Kind::missing_field, "message", {}});
    if (!message->is_string()) return tl::make_unexpected(invalid_type(*message, "a string"));
    w.message = message->get<std::string>();
    if (auto it = v.find("key"); it != v.end()) {
      auto key = optional_text(*it);
      if (!key) return tl::make_unexpected(key.error());
      w.key = std::move(*key);
    }
    if (auto it = v.find("link"); it != v.end()) {
      auto link = optional_text(*it);
      if (!link) return tl::make_unexpected(link.error());
      w.link = std::move(*link);
    }
    // A missing severity leaves the default of medium, but an explicit null is an error, because
    // severity_from_json does not accept null. Key and link treat missing and null alike.
    if (auto it = v.find("severity"); it != v.end()) {
      auto severity = severity_from_json(*it);
      if (!severity) return tl::make_unexpected(severity.error());
      w.severity = *severity;
    }
    return w;
  }
  if (v.is_array()) {
    constexpr std::string_view kExpectation = "struct WarningOutput with 4 elements";
    // These two length checks guard the unchecked indexing below: v[0] to v[2] always exist after
    // them, and v[3] is read only when the size is exactly 4. So ["m", null, null] is accepted
    // with medium severity, while a fifth element is an error, not ignored like an unknown object
    // member.
    if (v.size() < 3) {
      return tl::make_unexpected(
          Error{Error::Kind::invalid_length, std::to_string(v.size()), std::string(kExpectation)});
    }
    if (v.size() > 4) {
      return tl::make_unexpected(
          Error{Error::Kind::invalid_length, std::to_string(v.size()), "fewer elements in array"});
    }
    if (!v[0].is_string()) return tl::make_unexpected(invalid_type(v[0], "a string"));
    w.message = v[0].get<std::string>();
    auto key = optional_text(v[1]);
    if (!key) return tl::make_unexpected(key.error());
    w.key = std::move(*key);
    auto link = optional_text(v[2]);
    if (!link) return tl::make_unexpected(link.error());
    w.link = std::move(*link);
    if (v.size() == 4) {
      auto severity = severity_from_json(v[3]);
      if (!severity) return tl::make_unexpected(severity.error());
      w.severity = *severity;
    }
    return w;
  }
  return tl::make_unexpected(invalid_type(v, "struct WarningOutput"));
}

// All or nothing: the first bad element ends the reading with its error, and the records collected
// so far are dropped.
tl::expected<std::vector<WarningOutput>, RecordReadError> warning_outputs_from_json(
    const nlohmann::json& v) {
  if (!v.is_array()) return tl::make_unexpected(invalid_type(v, "a sequence"));
  std::vector<WarningOutput> list;
  list.reserve(v.size());
  for (const auto& element : v) {
    auto w = warning_output_from_json(element);
    if (!w) return tl::make_unexpected(w.error());
    list.push_back(std::move(*w));
  }
  return list;
}

// and_then runs the conversion only when parsing succeeded; a parse error is passed on unchanged.
tl::expected<WarningOutput, RecordReadError> read_warning_output(std::string_view json_text) {
  return parse_record_json(json_text, 0, {"message", "key", "link", "severity"})
      .and_then(warning_output_from_json);
}

bool visit_stored_warnings(std::string_view text, const std::function<void(const WarningView&)>& each) {
  // The stored form of a warning list, read without building it: an array of objects
  // whose "message" is a string, "key" and "link" strings or null and "severity" a
  // severity's name, other members skipped. Anything else (the array form of a record, a
  // severity written as {"high": null}, a repeated or escaped member name, a text that is
  // not JSON, a member nested past the full parser's depth limit) gives false and is left
  // to the full parser, which decides it and words its errors; so what this accepts the
  // full parser accepts with the same values.
  using platform::JsonScanner;
  if (text.size() > kMaxRecordJsonBytes) return false;
  // The scanner moves forward through `text` with each take, and a failed check simply leaves the
  // function, so there is no rewinding. `text` must stay alive during the whole visit, since
  // unescaped values are views into it.
  JsonScanner sc(text);
  if (!sc.take('[')) return false;
  if (sc.take(']')) return sc.at_end();
  constexpr std::string_view kFields[] = {"message", "key", "link", "severity"};
  // Escaped texts are decoded here; the rest are borrowed from `text`.
  std::string decoded[3];
  for (;;) {
    if (!sc.take('{')) return false;
    WarningView w;
    // Starts afresh for each warning and is indexed like kFields. Besides catching repeats, it
    // protects `decoded`: one field's buffer is filled at most once per warning, so no view in `w`
    // is overwritten before `each` sees it.
    bool seen[4] = {false, false, false, false};
    if (!sc.take('}')) {
      for (;;) {
        std::string_view name;
        bool escaped = false;
        if (!sc.string(name, escaped) || escaped || !sc.take(':')) return false;
        std::size_t field = 0;
        while (field < 4 && kFields[field] != name) ++field;
        if (field == 4) {
          // Inside the list and a warning: two of the full parser's levels are used.
          if (!sc.skip_value(platform::kScanMaxDepth - 2)) return false;
        } else {
          if (seen[field]) return false;
          seen[field] = true;
          // Only key (1) and link (2) may be null. A null message or severity goes to the other
          // branch, where the test for an opening quote rejects it.
          if (field != 0 && field != 3 && sc.take_null()) {
            (field == 1 ? w.key : w.link).reset();
          } else {
            std::string_view raw;
            bool raw_escaped = false;
            if (sc.peek() != '"' || !sc.string(raw, raw_escaped)) return false;
            if (field == 3) {
              const std::string spelled = raw_escaped ? JsonScanner::decode(raw, true) : std::string();
              const std::string_view name_text = raw_escaped ? std::string_view(spelled) : raw;
              std::size_t level = 0;
              while (level < kSeverityNames.size() && kSeverityNames[level] != name_text) ++level;
              if (level == kSeverityNames.size()) return false;
              w.severity = static_cast<Severity>(level);
            } else {
              std::string_view value = raw;
              if (raw_escaped) {
                // Each field has its own buffer, so decoding the link does not disturb a key
                // decoded just before. The buffers are reused for the next warning, which is why
                // the views handed to `each` must not be kept.
                decoded[field] = JsonScanner::decode(raw, true);
                value = decoded[field];
              }
              (field == 0 ? w.message : field == 1 ? w.key.emplace() : w.link.emplace()) = value;
            }
          }
        }
        if (sc.take(',')) continue;
        if (!sc.take('}')) return false;
        break;
      }
    }
    // The message is the one required member, so an empty object is turned down here, before the
    // visitor is called.
    if (!seen[0]) return false;
    // Called as soon as one warning is complete, before the rest of the list has been checked. A
    // visitor with lasting effects must be able to undo them when the result is false.
    each(w);
    if (sc.take(',')) continue;
    if (!sc.take(']')) return false;
    break;
  }
  // Anything left after the closing bracket makes the result false, even though every warning has
  // been visited by then.
  return sc.at_end();
}

namespace {

// Copies the borrowed texts into owned strings, as the views do not outlive each visit. The
// records gather in a local list that is dropped when the visit fails, so the full reader starts
// without leftovers from a half-read text.
std::optional<std::vector<WarningOutput>> scan_warning_outputs(std::string_view text) {
  std::vector<WarningOutput> out;
  const bool read = visit_stored_warnings(text, [&](const WarningView& w) {
    WarningOutput o;
    o.message = std::string(w.message);
    if (w.key) o.key = std::string(*w.key);
    if (w.link) o.link = std::string(*w.link);
    o.severity = w.severity;
    out.push_back(std::move(o));
  });
  if (!read) return std::nullopt;
  return out;
}

}  // namespace

tl::expected<std::vector<WarningOutput>, RecordReadError> read_warning_outputs(
    std::string_view json_text) {
  // Every page's list is read on each issue query: the common stored form goes the fast way.
  if (auto scanned = scan_warning_outputs(json_text)) return std::move(*scanned);
  // Reached for broken texts and also for good ones in a less usual shape, such as [["m", null,
  // null]]. A failed scan is therefore not an error by itself; only the result from here is.
  return parse_record_json(json_text, 1, {"message", "key", "link", "severity"})
      .and_then(warning_outputs_from_json);
}

}  // namespace corvane::seo_analyzer
