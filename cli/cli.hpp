#pragma once
// The command line of corvane (also started as pelto): one command with ten
// sub-commands, long options only. Parsing never prints or exits: help, version and
// usage errors come back as a ParseExit that main writes out.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "seo_analyzer/output/output_type.hpp"

namespace corvane::cli {

using seo_analyzer::output::OutputType;

inline constexpr std::string_view kCommandName = "corvane";
inline constexpr std::string_view kCommandVersion = "26.11.18";
inline constexpr std::string_view kCommandAbout = "A comprehensive SEO analysis tool - CLI";

// Exit code of every usage error of the parser.
inline constexpr int kExitUsage = 2;

struct CrawlArgs {
  std::optional<std::string> url_to_begin_crawl;
  std::optional<std::string> url_positional;
  std::optional<std::string> log_file;
  std::optional<OutputType> output_type;
  bool generate_output = false;
  std::optional<std::string> session_id;
  std::uint64_t concurrent_requests = 20;
  std::uint64_t rate_limit = 50;
  std::optional<std::string> output_file;
  bool spa = false;
  bool is_sitemap = false;
  bool disable_external_links = false;
  bool ignore_robots = false;
  std::string locale = "en";
  bool use_anthropic_analyzer = false;
  std::optional<std::string> anthropic_api_key;
  std::string anthropic_model = "claude-haiku-4-5";
  std::optional<std::string> anthropic_prompt_file;
  bool use_deepseek_analyzer = false;
  std::optional<std::string> deepseek_api_key;
  std::string deepseek_model = "deepseek-flash";
  std::optional<std::string> deepseek_prompt_file;
  bool use_openai_analyzer = false;
  std::optional<std::string> openai_api_key;
  std::string openai_model = "gpt-5.6-luna";
  std::optional<std::string> openai_prompt_file;
  bool use_gemini_analyzer = false;
  std::optional<std::string> gemini_api_key;
  std::string gemini_model = "gemini-3.5-flash-lite";
  std::optional<std::string> gemini_prompt_file;
  std::string user_agent;
  std::optional<std::uint64_t> max_pages;
  std::optional<std::string> html_templates_dir;
  std::string device = "auto";
  std::optional<std::string> db_path;
  std::string audit_profile = "full";
  bool enable_semantic_analysis = false;
  std::optional<std::string> semantic_query;
  std::optional<std::string> model_path;
  std::uint64_t query_limit = 10;
  bool serp_mode = false;
  std::optional<std::string> url_list;
  std::string serp_engine = "google-desktop";
  std::optional<std::string> crux_api_key;
  std::optional<std::uint64_t> field_vitals_urls;
  bool include_ngrams = false;
  std::optional<std::string> min_severity;
  bool aggregate_warnings = false;
  bool json = false;
  std::optional<std::string> fail_on;
};

struct CheckArgs {
  std::string url;
  bool spa = false;
  std::string locale = "en";
  std::optional<std::string> db_path;
  bool json = false;
  std::optional<std::string> fail_on;
};

struct ExportArgs {
  std::optional<std::string> session_id;
  std::string db_path = "crawl.db";
  std::optional<OutputType> output_type;
  std::optional<std::string> output_file;
  bool include_ngrams = false;
  std::optional<std::string> min_severity;
  bool aggregate_warnings = false;
  std::optional<std::string> html_templates_dir;
};

struct IssuesArgs {
  std::optional<std::string> session_id;
  std::string db_path = "crawl.db";
  std::optional<std::string> min_severity;
  std::optional<std::string> key;
  std::optional<std::string> category;
  std::optional<std::string> url_prefix;
  bool summary = false;
  bool json = false;
};

struct DiffArgs {
  std::string base;
  std::string compare;
  std::string db_path = "crawl.db";
  bool json = false;
  std::optional<std::string> fail_on;
};

struct DocsArgs {
  std::vector<std::string> query;
  std::optional<std::string> issue;
  bool json = false;
  bool offline = false;
  std::uint64_t limit = 5;
};

struct ListArgs {
  std::string db_path = "crawl.db";
  bool json = false;
};

enum class McpTransport : std::uint8_t { stdio, http };

struct McpArgs {
  std::string db_path = "crawl.db";
  McpTransport transport = McpTransport::stdio;
  std::string bind = "127.0.0.1:7437";
  bool allow_remote = false;
  std::optional<std::string> token;
  bool hosted = false;
};

// The most crawls one worker may run at once (--concurrency above it is a usage error).
inline constexpr std::uint64_t kMaxWorkerConcurrency = 4294967295;

struct WorkerArgs {
  std::uint64_t concurrency = 2;
};

struct SweepArgs {
  bool dry_run = false;
};

// One alternative per sub-command, in the order of the help.
using Commands = std::variant<CrawlArgs, CheckArgs, ExportArgs, IssuesArgs, DiffArgs, DocsArgs,
                              ListArgs, McpArgs, WorkerArgs, SweepArgs>;

struct Cli {
  Commands command;
};

// What the parse wants printed instead of running a command: help or version on
// standard output with code 0, or a usage error on standard error with code 2.
struct ParseExit {
  int exit_code = 0;
  std::string out;
  std::string err;
};

// "corvane v26.11.18": the default user agent of a crawl.
const std::string& default_user_agent();

// The sub-command's name as typed on the command line ("crawl", "check", ...).
std::string_view command_name(const Commands& command);

// "stdio" / "http".
std::string_view mcp_transport_name(McpTransport transport);

// Inserts "crawl" at position 1 when the first argument is an option other than
// exactly "-h", "-V", "--help" or "--version". args[0] is the program's name.
std::vector<std::string> insert_default_subcommand(std::vector<std::string> args);

// Parses the argument list (args[0] is the program's name; usage lines name the
// program by its file name). Reads the environment for the declared fallbacks.
tl::expected<Cli, ParseExit> parse_cli(const std::vector<std::string>& args);

// An unsigned 64-bit decimal: digits with at most one leading '+'; nothing else.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

}  // namespace corvane::cli
