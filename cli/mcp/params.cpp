/*
 * Turns the JSON arguments of a tool call into a typed parameter record, or into an invalid-params
 * error that words the first problem found. Each tool has a table of fields; read_fields checks
 * the arguments against it and returns one value per field in table order, and a small lambda then
 * builds the record from those values by position. The table order, the positions in the lambda
 * and the member order of the record must therefore agree, and a change to one needs the others
 * changed too.
 */
#include "cli/mcp/params.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace corvane::cli::mcp {

namespace {

using nlohmann::json;

// The one word that names the count type in reasons ("expected u64").
constexpr std::string_view kCountTypeName = "u64";

// The place of a field in its table is the index its parse_tool_params lambda uses: here 0 is url
// and 1 is spa.
constexpr std::array kCheckPage{
    FieldSpec{"url", FieldKind::text, "Absolute URL of the page to audit, including the scheme (https://...)."},
    FieldSpec{"spa", FieldKind::flag,
              "Render JavaScript with a headless browser before auditing. Slower; only\nneeded for single-page apps "
              "whose content is not in the served HTML."},
};
// The texts are description only. An absent max_pages is passed on as no value, not as 500, and
// audit_profile accepts any string at this stage.
constexpr std::array kStartCrawl{
    FieldSpec{"url", FieldKind::text, "Absolute URL to start crawling from, including the scheme."},
    FieldSpec{"max_pages", FieldKind::optional_count,
              "Maximum number of pages to fetch. Defaults to 500. Raise it only when\nthe user has asked for a "
              "full-site audit and accepts a longer run."},
    FieldSpec{"spa", FieldKind::flag,
              "Render JavaScript with a headless browser. Much slower; use only for\nsingle-page apps."},
    FieldSpec{"audit_profile", FieldKind::optional_text,
              "Which analyzers to run: \"full\" (default), \"standard\", \"core\",\n\"critical\", or \"quick\". Use "
              "\"quick\" or \"critical\" when the user wants a\nfast answer rather than a complete audit."},
};
constexpr std::array kCrawlStatus{
    FieldSpec{"job_id", FieldKind::text, "The job id returned by start_crawl."},
};
constexpr std::array kSession{
    FieldSpec{"session_id", FieldKind::optional_text,
              "Crawl session id from list_crawls. Omit to use the most recent crawl in\nthe database."},
};
// Shared by the two tables below; kSession has a longer wording of its own.
constexpr std::string_view kSessionIdShort = "Crawl session id from list_crawls. Omit to use the most recent crawl.";
// The cap of 100 and the severity words are not checked while reading: a limit of 5000 or an
// unknown severity comes through as given, for the tool to deal with.
constexpr std::array kQueryIssues{
    FieldSpec{"session_id", FieldKind::optional_text, kSessionIdShort},
    FieldSpec{"min_severity", FieldKind::optional_text,
              "Only return issues at this severity or above: \"low\", \"medium\", \"high\",\nor \"critical\"."},
    FieldSpec{"key", FieldKind::optional_text,
              "Only return issues with this exact key, e.g.\n\"metadata.missing_meta_description\". Get keys from "
              "issues_summary."},
    FieldSpec{"category", FieldKind::optional_text,
              "Only return issues in this category, e.g. \"metadata\", \"links\", \"images\"."},
    FieldSpec{"url_prefix", FieldKind::optional_text,
              "Only return issues for URLs starting with this prefix, e.g.\n\"https://shop.example.com/blog/\"."},
    FieldSpec{"offset", FieldKind::optional_count,
              "Zero-based index of the first issue to return. Pass the `next_offset`\nfrom the previous response to "
              "page through a large result set."},
    FieldSpec{"limit", FieldKind::optional_count, "How many issues to return. Capped at 100 per call."},
};
// A required field may follow an optional one, since members are matched by name and not by
// position in the call.
constexpr std::array kPageReport{
    FieldSpec{"session_id", FieldKind::optional_text, kSessionIdShort},
    FieldSpec{"url", FieldKind::text, "The exact page URL as it appears in the crawl, including the scheme."},
};
constexpr std::array kCompareCrawls{
    FieldSpec{"base_session", FieldKind::text, "Session id of the earlier (\"before\") crawl."},
    FieldSpec{"compare_session", FieldKind::text, "Session id of the later (\"after\") crawl."},
};
// Reading demands that urls is present and holds strings; it does not count them, so an empty list
// or one of more than 50 gets through.
constexpr std::array kSerpPreview{
    FieldSpec{"urls", FieldKind::text_list, "Absolute URLs to preview. At most 50 per call."},
    FieldSpec{"engine", FieldKind::optional_text,
              "Search engine whose truncation rules to apply: \"google\" (default) or\n\"bing\"."},
};
// No field is required, so a call without arguments is valid. The precedence of issue_key over
// query is not applied here; both are passed on.
constexpr std::array kSearchDocs{
    FieldSpec{"query", FieldKind::optional_text,
              "The user's question or a few keywords, for example \"does hosted render\nJavaScript\", \"max pages\". "
              "Leave it\nout to list the documentation pages."},
    FieldSpec{"issue_key", FieldKind::optional_text,
              "An issue key exactly as an issue reports it, for example\nmetadata.missing_meta_description: returns "
              "that issue's reference page\nwith its fix. Takes precedence over query."},
    FieldSpec{"max_results", FieldKind::optional_count,
              "How many sections to return for a query: 5 by default, at most 10."},
};

// One member's value after reading; monostate when it was not given (or null where
// null means none).
using FieldValue = std::variant<std::monostate, std::string, bool, std::uint64_t, std::vector<std::string>>;

// Rust's debug form of a text, as serde quotes strings in its reasons.
std::string quoted_text(std::string_view s) {
  std::string out = "\"";
  // Read as unsigned so that bytes from 0x80 up are not negative and caught by the test for
  // control characters. Multi-byte UTF-8 thus passes through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

// The shortest digits that read back as the same double. Positional from 1e-4 up to 1e16,
// with ".0" on whole numbers (10.5, 10.0, 0.0001); outside that range the exponent form
// without "+" or leading zeros (1e300, 1.5e-7, -2e16), so a huge number stays short.
std::string float_text(double v) {
  // Only NaN differs from itself. Non-finite values are settled first because the range tests
  // below assume a real magnitude.
  if (!std::isfinite(v)) return v != v ? "NaN" : (v < 0 ? "-inf" : "inf");
  // Enough for both forms: the positional one is used just between 1e-4 and 1e16, where the
  // shortest digits plus sign, point and leading zeros stay far below 64 characters.
  std::array<char, 64> buf{};
  const double magnitude = std::fabs(v);
  // Zero is named separately because it lies below 1e-4 and would otherwise take the exponent
  // form.
  if (magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e16)) {
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
    std::string out = ec == std::errc() ? std::string(buf.data(), end) : fmt::format("{}", v);
    // to_chars writes a whole number without a point, so 10 arrives as "10" and leaves as "10.0";
    // the ending tells the reader that the value was a float and not an integer.
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
  }
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  if (ec != std::errc()) return fmt::format("{}", v);
  // "1.5e-07" -> "1.5e-7", "1e+300" -> "1e300".
  const std::string text(buf.data(), end);
  // Trace of "1.5e-07": the e is at 3, so `out` starts as "1.5e" and `digits` is 4. The minus is
  // copied, the zero at 5 is skipped and "7" is appended. With "1e+300" the plus is passed over
  // without being copied. The loop stops before the last character, so at least one exponent digit
  // remains.
  const auto e = text.find('e');
  std::string out = text.substr(0, e + 1);
  std::size_t digits = e + 1;
  if (text[digits] == '-') out.push_back(text[digits]);
  if (text[digits] == '-' || text[digits] == '+') ++digits;
  while (digits + 1 < text.size() && text[digits] == '0') ++digits;
  out.append(text, digits, std::string::npos);
  return out;
}

// For a wrong JSON type, as in "invalid type: integer `5`, expected a string". A value of the
// right type but outside the range is worded "invalid value" in read_member instead.
std::string invalid_type(const json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

tl::expected<FieldValue, std::string> read_text(const json& v) {
  if (!v.is_string()) return tl::make_unexpected(invalid_type(v, "a string"));
  return FieldValue(v.get<std::string>());
}

// Null counts as "not given" for the optional kinds alone. For text, flag and text_list it is a
// type error, so {"spa": null} is refused although spa may be left out.
tl::expected<FieldValue, std::string> read_member(FieldKind kind, const json& v) {
  switch (kind) {
    case FieldKind::text: return read_text(v);
    case FieldKind::optional_text:
      if (v.is_null()) return FieldValue{};
      return read_text(v);
    case FieldKind::flag:
      if (!v.is_boolean()) return tl::make_unexpected(invalid_type(v, "a boolean"));
      return FieldValue(v.get<bool>());
    case FieldKind::optional_count:
      if (v.is_null()) return FieldValue{};
      // Must come before the next test, because nlohmann's is_number_integer is true for unsigned
      // numbers too, and reading a value above the int64 range as signed would change it.
      if (v.is_number_unsigned()) return FieldValue(v.get<std::uint64_t>());
      if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        // The parser stores non-negative numbers as unsigned, so this serves values that were
        // built in code as signed integers.
        if (n >= 0) return FieldValue(static_cast<std::uint64_t>(n));
        // -5 ends here as an invalid value. 5.0 is a float to nlohmann and falls through to the
        // type error below, even though it is whole.
        return tl::make_unexpected(
            fmt::format("invalid value: {}, expected {}", describe_json_value(v), kCountTypeName));
      }
      return tl::make_unexpected(invalid_type(v, kCountTypeName));
    case FieldKind::text_list: {
      if (!v.is_array()) return tl::make_unexpected(invalid_type(v, "a sequence"));
      std::vector<std::string> items;
      items.reserve(v.size());
      for (const auto& element : v) {
        // One wrong element refuses the whole list, and the reason describes that element without
        // its position.
        if (!element.is_string()) return tl::make_unexpected(invalid_type(element, "a string"));
        items.push_back(element.get<std::string>());
      }
      return FieldValue(std::move(items));
    }
  }
  return FieldValue{};
}

// A flag is not required: when absent it stays monostate and Fields::flag reads it as false.
bool is_required(FieldKind kind) { return kind == FieldKind::text || kind == FieldKind::text_list; }

// The values of the table's fields in declared order, or the reason of the first problem.
tl::expected<std::vector<FieldValue>, std::string> read_fields(const ParamsSpec& spec,
                                                               const std::optional<json>& arguments) {
  // Every slot starts as monostate, which the required check at the end takes to mean absent.
  std::vector<FieldValue> values(spec.fields.size());
  // Absent arguments, null and an empty object are treated alike: they skip the reading and meet
  // only the check for missing fields.
  if (arguments && !arguments->is_null()) {
    if (!arguments->is_object()) {
      // An array, for example, gives "invalid type: sequence, expected struct StartCrawlParams".
      return tl::make_unexpected(invalid_type(*arguments, fmt::format("struct {}", spec.type_name)));
    }
    // nlohmann keeps object members in std::map order: ascending bytes of the names.
    for (const auto& [name, value] : arguments->items()) {
      // A name that matches no field leaves this loop without effect, so unknown members are
      // ignored and cause no error.
      for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        if (spec.fields[i].name != name) continue;
        auto read = read_member(spec.fields[i].kind, value);
        // The first bad member ends the reading. As names come in byte order, a call with both
        // max_pages and url wrong reports max_pages, whatever order the client wrote them in.
        if (!read) return tl::make_unexpected(std::move(read.error()));
        values[i] = std::move(*read);
        break;
      }
    }
  }
  // Runs after all given members were read, so a wrong type is reported before a missing field.
  // Missing ones are reported in table order, one at a time.
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    if (is_required(spec.fields[i].kind) && std::holds_alternative<std::monostate>(values[i])) {
      return tl::make_unexpected(fmt::format("missing field `{}`", spec.fields[i].name));
    }
  }
  return values;
}

// Hands the read values to a record's constructor, field by field.
class Fields {
 public:
  // Takes over the values; the text and list readers move them out, so each position is meant to
  // be read once.
  explicit Fields(std::vector<FieldValue> values) : values_(std::move(values)) {}
  // std::get throws if the slot holds another type. read_fields has already made sure that a
  // required text is there, so a throw would mean that the index does not fit the table.
  std::string text(std::size_t i) { return std::get<std::string>(std::move(values_[i])); }
  // Tests for a bool first, because an absent flag holds monostate and a plain std::get would
  // throw.
  bool flag(std::size_t i) { return std::holds_alternative<bool>(values_[i]) && std::get<bool>(values_[i]); }
  std::optional<std::string> optional_text(std::size_t i) {
    if (auto* s = std::get_if<std::string>(&values_[i])) return std::move(*s);
    return std::nullopt;
  }
  // Passes zero on as a value; nullopt stands for absent or null alone, so a caller can tell
  // "limit": 0 from no limit.
  std::optional<std::uint64_t> count(std::size_t i) {
    if (auto* n = std::get_if<std::uint64_t>(&values_[i])) return *n;
    return std::nullopt;
  }
  std::vector<std::string> list(std::size_t i) { return std::get<std::vector<std::string>>(std::move(values_[i])); }

 private:
  std::vector<FieldValue> values_;
};

template <class T, class Build>
tl::expected<T, platform::mcp::ErrorObject> parse_with(const std::optional<json>& arguments, Build build) {
  // T selects the table through params_spec, so the record type named in a parse_tool_params call
  // decides both what is read and what is built.
  auto values = read_fields(params_spec<T>(), arguments);
  if (!values) {
    return tl::make_unexpected(platform::mcp::ErrorObject{
        platform::mcp::kInvalidParams, std::string(kParamsFailurePrefix) + values.error(), std::nullopt});
  }
  // Reached only when every required field is present and every given one has its type, which is
  // what the unchecked std::get calls in Fields rely on.
  Fields f(std::move(*values));
  return build(f);
}

}  // namespace

std::string describe_json_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    // Signed and unsigned are read by their own types so that both ends print exactly: -5 as well
    // as 18446744073709551615.
    case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case json::value_t::string: return "string " + quoted_text(value.get_ref<const std::string&>());
    // Arrays and objects are named by kind, without their contents, so a large argument does not
    // swell the error message.
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary:
    case json::value_t::discarded: break;
  }
  return "unit value";
}

// #Type turns the record's name into the type_name that read_fields quotes after "struct". The
// static local is built on the first call, with initialisation that is thread-safe by the
// language, and the reference stays valid until the program ends.
#define CORVANE_PARAMS_SPEC(Type, table)      \
  template <>                                 \
  const ParamsSpec& params_spec<Type>() {     \
    static const ParamsSpec spec{#Type, table}; \
    return spec;                              \
  }

// A new tool needs its table, a line here and a parse_tool_params specialisation below.
CORVANE_PARAMS_SPEC(CheckPageParams, kCheckPage)
CORVANE_PARAMS_SPEC(StartCrawlParams, kStartCrawl)
CORVANE_PARAMS_SPEC(CrawlStatusParams, kCrawlStatus)
CORVANE_PARAMS_SPEC(SessionParams, kSession)
CORVANE_PARAMS_SPEC(QueryIssuesParams, kQueryIssues)
CORVANE_PARAMS_SPEC(PageReportParams, kPageReport)
CORVANE_PARAMS_SPEC(CompareCrawlsParams, kCompareCrawls)
CORVANE_PARAMS_SPEC(SerpPreviewParams, kSerpPreview)
CORVANE_PARAMS_SPEC(SearchDocsParams, kSearchDocs)
#undef CORVANE_PARAMS_SPEC

template <>
tl::expected<CheckPageParams, platform::mcp::ErrorObject> parse_tool_params(const std::optional<json>& arguments) {
  return parse_with<CheckPageParams>(arguments, [](Fields& f) { return CheckPageParams{f.text(0), f.flag(1)}; });
}
template <>
tl::expected<StartCrawlParams, platform::mcp::ErrorObject> parse_tool_params(const std::optional<json>& arguments) {
  // The braces fill the members in declaration order, so the positions 0 to 3 follow both the
  // table and the record.
  return parse_with<StartCrawlParams>(
      arguments, [](Fields& f) { return StartCrawlParams{f.text(0), f.count(1), f.flag(2), f.optional_text(3)}; });
}
template <>
tl::expected<CrawlStatusParams, platform::mcp::ErrorObject> parse_tool_params(const std::optional<json>& arguments) {
  return parse_with<CrawlStatusParams>(arguments, [](Fields& f) { return CrawlStatusParams{f.text(0)}; });
}
template <>
tl::expected<SessionParams, platform::mcp::ErrorObject> parse_tool_params(const std::optional<json>& arguments) {
  // The single field is optional, so a call without arguments succeeds with no session id.
  return parse_with<SessionParams>(arguments, [](Fields& f) { return SessionParams{f.optional_text(0)}; });
}
template <>
tl::expected<QueryIssuesParams, platform::mcp::ErrorObject> parse_tool_params(const std::optional<json>& arguments) {
  // The first five values share one type, so two swapped indexes would still compile and quietly
  // filter by the wrong thing. By the table they are session_id, min_severity, key, category and
  // url_prefix; offset and limit follow at 5 and 6.
  return parse_with<QueryIssuesParams>(arguments, [](Fields& f) {
    return QueryIssuesParams{f.optional_text(0), f.optional_text(1), f.optional_text(2), f.optional_text(3),
                             f.optional_text(4), f.count(5),         f.count(6)};
  });
}
template <>
tl::expected<PageReportParams, platform::mcp::ErrorObject> parse_tool_params(const std::optional<json>& arguments) {
  // The required url sits at position 1, after the optional session id.
  return parse_with<PageReportParams>(arguments,
                                      [](Fields& f) { return PageReportParams{f.optional_text(0), f.text(1)}; });
}
template <>
tl::expected<CompareCrawlsParams, platform::mcp::ErrorObject> parse_tool_params(
    const std::optional<json>& arguments) {
  // Position 0 is base_session and 1 is compare_session. Both are text, so the compiler would not
  // notice an exchange, which would turn the comparison round.
  return parse_with<CompareCrawlsParams>(arguments,
                                         [](Fields& f) { return CompareCrawlsParams{f.text(0), f.text(1)}; });
}
template <>
tl::expected<SerpPreviewParams, platform::mcp::ErrorObject> parse_tool_params(const std::optional<json>& arguments) {
  // list(0) can rely on a vector being there because text_list is a required kind, though that
  // vector may be empty.
  return parse_with<SerpPreviewParams>(arguments,
                                       [](Fields& f) { return SerpPreviewParams{f.list(0), f.optional_text(1)}; });
}
template <>
tl::expected<SearchDocsParams, platform::mcp::ErrorObject> parse_tool_params(const std::optional<json>& arguments) {
  // With all three optional, even an empty call yields a record, with nothing set in it.
  return parse_with<SearchDocsParams>(
      arguments, [](Fields& f) { return SearchDocsParams{f.optional_text(0), f.optional_text(1), f.count(2)}; });
}

}  // namespace corvane::cli::mcp
