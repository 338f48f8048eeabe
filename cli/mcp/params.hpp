#pragma once
// The nine parameter records of the MCP tools and their reading from the "arguments"
// object of a tools/call. Reading checks the JSON kind of each known member and the
// presence of the required ones, and fills in nothing but `false` for `spa`: limits,
// defaults and allowed names are the tool bodies' affair. Members the record does not
// declare are skipped. Member names are exact (lower snake case, byte for byte).
//
// A failure names the first problem met, visiting the members in ascending byte order
// of their names and then the required members in declared order, in serde's words
// ("invalid type: null, expected a boolean", "missing field `url`"), behind the prefix
// "failed to deserialize parameters: ".
// Tested in tests/cli/mcp/params_test.cpp.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "cli/docs/tool.hpp"
#include "platform/mcp/tool.hpp"

namespace corvane::cli::mcp {

inline constexpr std::string_view kParamsFailurePrefix = "failed to deserialize parameters: ";

struct CheckPageParams {
  std::string url;
  bool spa = false;
};

struct StartCrawlParams {
  std::string url;
  std::optional<std::uint64_t> max_pages;
  bool spa = false;
  std::optional<std::string> audit_profile;
};

struct CrawlStatusParams {
  std::string job_id;
};

struct SessionParams {
  std::optional<std::string> session_id;
};

struct QueryIssuesParams {
  std::optional<std::string> session_id;
  std::optional<std::string> min_severity;
  std::optional<std::string> key;
  std::optional<std::string> category;
  std::optional<std::string> url_prefix;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
};

struct PageReportParams {
  std::optional<std::string> session_id;
  std::string url;
};

struct CompareCrawlsParams {
  std::string base_session;
  std::string compare_session;
};

struct SerpPreviewParams {
  std::vector<std::string> urls;
  std::optional<std::string> engine;
};

// The documentation search's own record, which the docs command fills directly.
using SearchDocsParams = corvane::cli::docs::SearchDocsParams;

// The kinds of member a record has; they decide reading and the property schema.
enum class FieldKind : std::uint8_t { text, optional_text, flag, optional_count, text_list };

struct FieldSpec {
  std::string_view name;
  FieldKind kind;
  std::string_view description;  // published in the input schema
};

// A record's name and its members in declared order.
struct ParamsSpec {
  std::string_view type_name;
  std::span<const FieldSpec> fields;
};

// The field table of each record (explicitly specialised in params.cpp for the nine types).
template <class T>
const ParamsSpec& params_spec();

// Reads the record from the call's arguments (absent or null: an empty object). The
// failure is the -32602 error object with the "failed to deserialize parameters: "
// message and no data.
template <class T>
tl::expected<T, platform::mcp::ErrorObject> parse_tool_params(const std::optional<nlohmann::json>& arguments);


// The nine records have their own specialisations (params.cpp).
template <>
const ParamsSpec& params_spec<CheckPageParams>();
template <>
tl::expected<CheckPageParams, platform::mcp::ErrorObject> parse_tool_params(const std::optional<nlohmann::json>& arguments);
template <>
const ParamsSpec& params_spec<StartCrawlParams>();
template <>
tl::expected<StartCrawlParams, platform::mcp::ErrorObject> parse_tool_params(const std::optional<nlohmann::json>& arguments);
template <>
const ParamsSpec& params_spec<CrawlStatusParams>();
template <>
tl::expected<CrawlStatusParams, platform::mcp::ErrorObject> parse_tool_params(const std::optional<nlohmann::json>& arguments);
template <>
const ParamsSpec& params_spec<SessionParams>();
template <>
tl::expected<SessionParams, platform::mcp::ErrorObject> parse_tool_params(const std::optional<nlohmann::json>& arguments);
template <>
const ParamsSpec& params_spec<QueryIssuesParams>();
template <>
tl::expected<QueryIssuesParams, platform::mcp::ErrorObject> parse_tool_params(const std::optional<nlohmann::json>& arguments);
template <>
const ParamsSpec& params_spec<PageReportParams>();
template <>
tl::expected<PageReportParams, platform::mcp::ErrorObject> parse_tool_params(const std::optional<nlohmann::json>& arguments);
template <>
const ParamsSpec& params_spec<CompareCrawlsParams>();
template <>
tl::expected<CompareCrawlsParams, platform::mcp::ErrorObject> parse_tool_params(const std::optional<nlohmann::json>& arguments);
template <>
const ParamsSpec& params_spec<SerpPreviewParams>();
template <>
tl::expected<SerpPreviewParams, platform::mcp::ErrorObject> parse_tool_params(const std::optional<nlohmann::json>& arguments);
template <>
const ParamsSpec& params_spec<SearchDocsParams>();
template <>
tl::expected<SearchDocsParams, platform::mcp::ErrorObject> parse_tool_params(const std::optional<nlohmann::json>& arguments);

// How a reason describes a JSON value: "null", "boolean `true`", "integer `-1`",
// "floating point `10.5`", "string \"yes\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);

}  // namespace corvane::cli::mcp
