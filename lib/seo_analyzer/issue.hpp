#pragma once
// The issue record: every finding about a page, built from an issue key (and named
// parameters) with its message and help link from the catalogue and a severity from a
// fixed rule over the key. Builders and issue_severity are safe from any thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "platform/json_writer.hpp"
#include "seo_analyzer/i18n.hpp"
#include "seo_analyzer/record_json.hpp"

namespace corvane::seo_analyzer {

enum class Severity : std::uint8_t { low, medium, high, critical };

// "low", "medium", "high", "critical".
std::string_view severity_name(Severity s);

// Lenient reading of user input: blanks at both ends trimmed, ASCII case ignored;
// none for anything but the four names (the empty text included).
std::optional<Severity> parse_severity(std::string_view text);

struct WarningOutput {
  std::string message;
  std::optional<std::string> key;
  std::optional<std::string> link;
  Severity severity = Severity::medium;
  bool operator==(const WarningOutput&) const = default;
};

// Never fail: a key the catalogue lacks gives the key itself as message.
WarningOutput new_issue(std::string_view key);
WarningOutput new_issue_with_params(std::string_view key, const MessageParams& params);

// Moves the issues of `from` to the end of `to`, in their order; `from` is left empty.
void append_issues(std::vector<WarningOutput>& to, std::vector<WarningOutput>&& from);

// The key's row of the severity table, else the severity of its category (the text
// before the first "."); case-sensitive; unknown categories are medium.
Severity issue_severity(std::string_view key);

// The 83-row table behind issue_severity, built once on first use.
const std::unordered_map<std::string_view, Severity>& severity_by_key();

// Record JSON in declaration order: message, key, link, severity; absent as null.
void write_json(platform::JsonWriter& out, const WarningOutput& w);
void write_json(platform::JsonWriter& out, const std::vector<WarningOutput>& list);
// Compact array text; "[]" for an empty list.
std::string serialize_warning_output(const std::vector<WarningOutput>& list);

// The stored form: compact, members sorted by name (key, link, message, severity), as
// platform::to_compact(to_json_value(list)) writes it, ill-formed UTF-8 as U+FFFD.
std::string stored_warnings_text(const std::vector<WarningOutput>& list);

// Generic JSON values (members sorted by name: key, link, message, severity).
nlohmann::json to_json_value(Severity s);
nlohmann::json to_json_value(const WarningOutput& w);
nlohmann::json to_json_value(const std::vector<WarningOutput>& list);

// Reading, from text (which also rejects a member given twice) or from a parsed
// value. Object form in any member order, unknown members ignored, `message`
// required, `severity` one of the four names exactly (medium when absent); array form
// [message, key, link, severity?].
tl::expected<WarningOutput, RecordReadError> read_warning_output(std::string_view json_text);
tl::expected<std::vector<WarningOutput>, RecordReadError> read_warning_outputs(
    std::string_view json_text);
tl::expected<WarningOutput, RecordReadError> warning_output_from_json(const nlohmann::json& v);
tl::expected<std::vector<WarningOutput>, RecordReadError> warning_outputs_from_json(
    const nlohmann::json& v);
// One warning of a stored list, its texts borrowed for the visit only.
struct WarningView {
  std::string_view message;
  std::optional<std::string_view> key;
  std::optional<std::string_view> link;
  Severity severity = Severity::medium;
};
// The stored form of a warning list (objects with string or null members, severity by
// name) read without building it, each warning handed to `each` in order. False when the
// text is anything else; the warnings visited before that are then not the list's:
// read_warning_outputs decides such a text.
bool visit_stored_warnings(std::string_view text, const std::function<void(const WarningView&)>& each);
// A severity as a string, or as an object whose one member is a name holding null.
tl::expected<Severity, RecordReadError> severity_from_json(const nlohmann::json& v);

}  // namespace corvane::seo_analyzer
