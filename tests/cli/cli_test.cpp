/*
 * Checks the command line from raw arguments to the typed record of the chosen sub-command, or to
 * the exit code and text that end the program. Most tests go through run(), which resets three
 * environment variables, adds the program name, applies the default sub-command rule and parses.
 * Success holds a variant that as() or std::get opens; help, version and usage errors all arrive
 * as the error side, with separate texts for the two output streams. The environment belongs to
 * the whole process, so a variable set in one case lasts until something clears it.
 */
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.hpp"

namespace corvane::cli {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// Runs the whole start-up parse (default sub-command rule included) with `env` set.
tl::expected<Cli, ParseExit> run(std::vector<std::string> args, const Env& env = {}) {
  // Cleared before each parse, so neither the caller's shell nor an earlier case can supply a
  // fallback. Only these three names are reset; a case that passes another variable in its env
  // leaves it set for the cases after it.
  for (const char* name : {"PELTO_MODEL_PATH", "PELTO_MCP_TOKEN", "PELTO_WORKER_CONCURRENCY"}) {
    unsetenv(name);
  }
  for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
  args.insert(args.begin(), "corvane");
  // The insertion has to come before the parse: {"--spa", "u"} becomes "corvane crawl --spa u",
  // which the parser then reads as an ordinary crawl.
  return parse_cli(insert_default_subcommand(std::move(args)));
}

// The record of sub-command T, or a default one when the parse failed or chose another.
template <class T>
T as(const tl::expected<Cli, ParseExit>& r) {
  // Falling back to a default record makes a mismatch show up as a failed expectation, not as an
  // exception. Whether the parse succeeded is a separate question, to be asked of the result
  // itself.
  if (!r) return T{};
  const T* p = std::get_if<T>(&r->command);
  return p ? *p : T{};
}

// The rule looks at the first argument after the program name. An option there gets "crawl" put
// before it, unless it is exactly a help or version flag: "--help" stays, while "--help=x" and
// "-hx" are treated as crawl options. A plain word, a URL or an empty text is left alone, as is a
// list holding only the program name.
TEST(DefaultSubcommand, InsertsCrawlOnlyBeforeOtherOptions) {
  struct Case {
    const char* name;
    std::vector<std::string> in, out;
  };
  const Case cases[] = {
      {"empty", {"p"}, {"p"}},
      {"option", {"p", "--spa", "u"}, {"p", "crawl", "--spa", "u"}},
      {"url_first", {"p", "https://x"}, {"p", "https://x"}},
      {"help", {"p", "--help"}, {"p", "--help"}},
      {"short_help", {"p", "-h"}, {"p", "-h"}},
      {"version", {"p", "-V"}, {"p", "-V"}},
      {"help_with_value", {"p", "--help=x"}, {"p", "crawl", "--help=x"}},
      {"joined_short", {"p", "-hx"}, {"p", "crawl", "-hx"}},
      {"empty_first", {"p", ""}, {"p", ""}},
      {"subcommand", {"p", "list", "--json"}, {"p", "list", "--json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(insert_default_subcommand(c.in), c.out);
  }
}

// The accepted form is decimal digits with at most one leading plus; signs alone, spaces,
// separators, fractions and exponents fail. Leading zeros do not mean octal, so "010" is 10. The
// upper edge is tested from both sides: 18446744073709551615 is the largest 64-bit value, and one
// more must fail instead of wrapping to 0.
TEST(UnsignedDecimal, FollowsTheNumberRule) {
  struct Case {
    std::string_view text;
    bool ok;
    std::uint64_t value;
  };
  static constexpr Case kCases[] = {
      {"0", true, 0},      {"+8", true, 8},     {"010", true, 10},   {"18446744073709551615", true, UINT64_MAX},
      {"", false, 0},      {"+", false, 0},     {"-", false, 0},     {"-1", false, 0},
      {"8.0", false, 0},   {"1_000", false, 0}, {"0x10", false, 0},  {" 5", false, 0},
      {"1e3", false, 0},   {"++1", false, 0},   {"18446744073709551616", false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_unsigned_decimal(c.text);
    EXPECT_EQ(got.has_value(), c.ok);
    // EXPECT_EQ lets the test go on after a mismatch, so the result must be checked again before
    // it is dereferenced.
    if (c.ok && got) {
      EXPECT_EQ(*got, c.value);
    }
  }
}

// Argument lists that stop the parse: exit code, the stream written, and a piece of it.
TEST(ParseCli, ExitsWithCodeStreamAndMessage) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    int code;
    bool on_stdout;
    std::string contains;
  };
  // Requested help and version texts exit with 0 on stdout, and usage errors exit with 2 on
  // stderr; a bare start prints help too, but as a usage error. The empty text in
  // "negative_number" is found in any output, so that row checks only the code and the stream.
  // 4294967296 in "worker_slots_over_range" is one above the largest 32-bit value.
  const Case cases[] = {
      {"no_arguments_is_help_as_usage_error", {}, {}, 2, false, "Usage: corvane"},
      {"help", {"--help"}, {}, 0, true, "Subcommands:"},
      {"short_help", {"-h"}, {}, 0, true, "Subcommands:"},
      {"version", {"--version"}, {}, 0, true, "corvane 26.11.18\n"},
      {"short_version", {"-V"}, {}, 0, true, "corvane 26.11.18\n"},
      {"help_subcommand", {"help"}, {}, 0, true, "Subcommands:"},
      {"help_of_mcp", {"help", "mcp"}, {}, 0, true, "Usage: corvane mcp"},
      {"mcp_help", {"mcp", "--help"}, {}, 0, true, "--transport"},
      {"help_of_unknown", {"help", "nope"}, {}, 2, false, "nope"},
      {"url_alone_is_no_subcommand", {"https://example.com"}, {}, 2, false, "unrecognized subcommand"},
      {"unknown_option_goes_to_crawl", {"--frobnicate"}, {}, 2, false, "--frobnicate"},
      {"crawl_has_no_version", {"crawl", "--version"}, {}, 2, false, "--version"},
      {"flag_with_value", {"--spa=true", "u"}, {}, 2, false, "unexpected value 'true' for '--spa'"},
      {"export_flag_with_value", {"export", "--include-ngrams=1"}, {}, 2, false, "--include-ngrams"},
      {"repeated_option", {"mcp", "--bind", "a", "--bind", "b"}, {}, 2, false, "cannot be used multiple times"},
      {"repeated_flag", {"sweep", "--dry-run", "--dry-run"}, {}, 2, false, "cannot be used multiple times"},
      {"negative_number", {"crawl", "--rate-limit", "-1", "u"}, {}, 2, false, ""},
      {"decimal_point", {"crawl", "--concurrent-requests", "8.0", "u"}, {}, 2, false, "--concurrent-requests"},
      {"digit_separator", {"crawl", "--max-pages", "1_000", "u"}, {}, 2, false, "--max-pages"},
      {"empty_number", {"crawl", "--max-pages=", "u"}, {}, 2, false, "--max-pages"},
      {"too_large", {"crawl", "--field-vitals-urls", "18446744073709551616"}, {}, 2, false, "--field-vitals-urls"},
      {"hex", {"crawl", "--query-limit", "0x10"}, {}, 2, false, "--query-limit"},
      {"exponent", {"crawl", "--query-limit", "1e3"}, {}, 2, false, "--query-limit"},
      {"docs_limit_fraction", {"docs", "--limit", "3.5"}, {}, 2, false, "--limit"},
      {"bad_env_number", {"worker"}, {{"PELTO_WORKER_CONCURRENCY", "two"}}, 2, false, "PELTO_WORKER_CONCURRENCY"},
      {"worker_slots_over_range", {"worker", "--concurrency", "4294967296"}, {}, 2, false,
       "invalid value '4294967296' for '--concurrency <CONCURRENCY>': 4294967296 is not in 0..=4294967295"},
      {"output_type_case", {"crawl", "--output-type", "JSON"}, {}, 2, false, "json"},
      {"transport_case", {"mcp", "--transport", "HTTP"}, {}, 2, false, "stdio"},
      {"check_needs_url", {"check"}, {}, 2, false, "URL"},
      {"diff_needs_two_ids", {"diff", "a"}, {}, 2, false, "COMPARE_SESSION"},
      {"list_takes_no_positional", {"list", "extra"}, {}, 2, false, "extra"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args, c.env);
    // Reading error() needs a failed parse, so this must be an ASSERT. It leaves the whole test,
    // and the rows after a failing one do not run.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().exit_code, c.code);
    const std::string& stream = c.on_stdout ? r.error().out : r.error().err;
    // The unused stream has to stay empty, which catches a message written to both.
    const std::string& other = c.on_stdout ? r.error().err : r.error().out;
    EXPECT_NE(stream.find(c.contains), std::string::npos) << stream;
    EXPECT_TRUE(other.empty()) << other;
  }
}

TEST(ParseCli, DefaultsOfEveryRecord) {
  {
    auto r = run({"crawl", "https://example.com"});
    // Checked before as(), which would otherwise hide a failed parse behind a default record.
    ASSERT_TRUE(r.has_value());
    const auto a = as<CrawlArgs>(r);
    EXPECT_EQ(a.url_positional, "https://example.com");
    EXPECT_FALSE(a.url_to_begin_crawl);
    EXPECT_EQ(a.concurrent_requests, 20u);
    EXPECT_EQ(a.rate_limit, 50u);
    EXPECT_EQ(a.locale, "en");
    EXPECT_EQ(a.user_agent, "corvane v26.11.18");
    EXPECT_EQ(a.anthropic_model, "claude-haiku-4-5");
    EXPECT_EQ(a.deepseek_model, "deepseek-flash");
    EXPECT_EQ(a.openai_model, "gpt-5.6-luna");
    EXPECT_EQ(a.gemini_model, "gemini-3.5-flash-lite");
    EXPECT_EQ(a.device, "auto");
    EXPECT_EQ(a.db_path, "crawl.db");
    EXPECT_EQ(a.audit_profile, "full");
    EXPECT_EQ(a.query_limit, 10u);
    EXPECT_EQ(a.serp_engine, "google-desktop");
    // Joined with ||, so a single set member fails the check without saying which one it was.
    EXPECT_FALSE(a.max_pages || a.field_vitals_urls || a.model_path || a.crux_api_key || a.fail_on ||
                 a.min_severity || a.output_type || a.anthropic_api_key);
    EXPECT_FALSE(a.spa || a.json || a.serp_mode || a.include_ngrams || a.aggregate_warnings ||
                 a.enable_semantic_analysis || a.generate_output || a.use_openai_analyzer);
  }
  {
    auto r = run({"check", "https://example.com"});
    const auto a = as<CheckArgs>(r);
    EXPECT_EQ(a.url, "https://example.com");
    EXPECT_EQ(a.locale, "en");
    // Check has no database path by default, whereas crawl, diff, export, issues and list fall
    // back to "crawl.db".
    EXPECT_FALSE(a.db_path);
  }
  {
    const auto a = as<DiffArgs>(run({"diff", "s1", "s2"}));
    // The position decides the role: the first id is the base, the second the one compared with
    // it.
    EXPECT_EQ(a.base, "s1");
    EXPECT_EQ(a.compare, "s2");
    EXPECT_EQ(a.db_path, "crawl.db");
  }
  EXPECT_EQ(as<ExportArgs>(run({"export"})).db_path, "crawl.db");
  EXPECT_FALSE(as<ExportArgs>(run({"export"})).output_type);
  EXPECT_EQ(as<IssuesArgs>(run({"issues"})).db_path, "crawl.db");
  EXPECT_EQ(as<ListArgs>(run({"list"})).db_path, "crawl.db");
  EXPECT_EQ(as<DocsArgs>(run({"docs"})).limit, 5u);
  {
    const auto a = as<McpArgs>(run({"mcp"}));
    EXPECT_EQ(a.transport, McpTransport::stdio);
    EXPECT_EQ(a.bind, "127.0.0.1:7437");
    EXPECT_FALSE(a.token);
  }
  // The default shows only because run() has cleared PELTO_WORKER_CONCURRENCY; that variable would
  // otherwise take its place.
  EXPECT_EQ(as<WorkerArgs>(run({"worker"})).concurrency, 2u);
  EXPECT_FALSE(as<SweepArgs>(run({"sweep"})).dry_run);
}

// A value given as an option beats the environment variable, which beats the built-in default. For
// the worker, option 3 with variable 4 gives 3, and the variable alone gives 4.
TEST(ParseCli, ValuesFallbacksAndTheirPrecedence) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    std::function<void(const Cli&)> check;
  };
  // In "json_then_list_is_a_crawl_url" the first argument is an option, so "crawl" is inserted and
  // "list" is read as its URL, not as a sub-command.
  const Case cases[] = {
      {"option_first_runs_crawl", {"--spa", "https://x"}, {},
       [](const Cli& c) {
         // std::get throws if another sub-command was chosen, so these lambdas check the choice as
         // well as the fields.
         const auto& a = std::get<CrawlArgs>(c.command);
         EXPECT_TRUE(a.spa);
         EXPECT_EQ(a.url_positional, "https://x");
       }},
      {"json_then_list_is_a_crawl_url", {"--json", "list"}, {},
       [](const Cli& c) { EXPECT_EQ(std::get<CrawlArgs>(c.command).url_positional, "list"); }},
      {"both_url_forms", {"crawl", "--url-to-begin-crawl", "https://a", "https://b"}, {},
       [](const Cli& c) {
         // Both ways of naming the URL are kept side by side; the parse does not pick one or
         // reject the pair.
         const auto& a = std::get<CrawlArgs>(c.command);
         EXPECT_EQ(a.url_to_begin_crawl, "https://a");
         EXPECT_EQ(a.url_positional, "https://b");
       }},
      {"plus_numbers", {"crawl", "--concurrent-requests", "+8", "--rate-limit=0", "--max-pages", "+5", "u"}, {},
       [](const Cli& c) {
         const auto& a = std::get<CrawlArgs>(c.command);
         EXPECT_EQ(a.concurrent_requests, 8u);
         // Zero is a real value here and must not be replaced by the default of 50.
         EXPECT_EQ(a.rate_limit, 0u);
         EXPECT_EQ(a.max_pages, 5u);
       }},
      {"leading_zeros", {"crawl", "--query-limit", "010"}, {},
       [](const Cli& c) { EXPECT_EQ(std::get<CrawlArgs>(c.command).query_limit, 10u); }},
      {"every_output_type", {"crawl", "--output-type", "jsonl-summary"}, {},
       [](const Cli& c) { EXPECT_EQ(std::get<CrawlArgs>(c.command).output_type, OutputType::jsonl_summary); }},
      {"model_path_from_env", {"crawl", "u"}, {{"PELTO_MODEL_PATH", "/m"}},
       [](const Cli& c) { EXPECT_EQ(std::get<CrawlArgs>(c.command).model_path, "/m"); }},
      {"model_path_option_wins", {"crawl", "--model-path", "/o", "u"}, {{"PELTO_MODEL_PATH", "/m"}},
       [](const Cli& c) { EXPECT_EQ(std::get<CrawlArgs>(c.command).model_path, "/o"); }},
      {"token_from_env", {"mcp"}, {{"PELTO_MCP_TOKEN", "abcdefghijklmnop"}},
       [](const Cli& c) { EXPECT_EQ(std::get<McpArgs>(c.command).token, "abcdefghijklmnop"); }},
      {"token_option_wins", {"mcp", "--token", "given-token-0123456"}, {{"PELTO_MCP_TOKEN", "abcdefghijklmnop"}},
       [](const Cli& c) { EXPECT_EQ(std::get<McpArgs>(c.command).token, "given-token-0123456"); }},
      {"worker_from_env", {"worker"}, {{"PELTO_WORKER_CONCURRENCY", "4"}},
       [](const Cli& c) { EXPECT_EQ(std::get<WorkerArgs>(c.command).concurrency, 4u); }},
      {"worker_option_wins", {"worker", "--concurrency", "3"}, {{"PELTO_WORKER_CONCURRENCY", "4"}},
       [](const Cli& c) { EXPECT_EQ(std::get<WorkerArgs>(c.command).concurrency, 3u); }},
      {"worker_zero", {"worker", "--concurrency", "0"}, {},
       [](const Cli& c) { EXPECT_EQ(std::get<WorkerArgs>(c.command).concurrency, 0u); }},
      {"worker_largest", {"worker", "--concurrency", "4294967295"}, {},
       [](const Cli& c) { EXPECT_EQ(std::get<WorkerArgs>(c.command).concurrency, 4294967295u); }},
      {"mcp_http", {"mcp", "--transport", "http", "--allow-remote", "--hosted"}, {},
       [](const Cli& c) {
         const auto& a = std::get<McpArgs>(c.command);
         EXPECT_EQ(a.transport, McpTransport::http);
         EXPECT_TRUE(a.allow_remote);
         EXPECT_TRUE(a.hosted);
       }},
      {"docs_words", {"docs", "how", "do", "I", "crawl", "--limit", "+3", "--offline"}, {},
       [](const Cli& c) {
         const auto& a = std::get<DocsArgs>(c.command);
         // The loose words are gathered in order into one list, and options may still follow them.
         EXPECT_EQ(a.query, (std::vector<std::string>{"how", "do", "I", "crawl"}));
         EXPECT_EQ(a.limit, 3u);
         EXPECT_TRUE(a.offline);
       }},
      {"issues_filters", {"issues", "--key", "meta.title_too_long", "--category", "meta", "--url-prefix",
                          "https://x/", "--min-severity", " HIGH ", "--summary", "--json"}, {},
       [](const Cli& c) {
         const auto& a = std::get<IssuesArgs>(c.command);
         EXPECT_EQ(a.key, "meta.title_too_long");
         EXPECT_EQ(a.category, "meta");
         EXPECT_EQ(a.url_prefix, "https://x/");
         // The text is kept as typed, spaces and capitals included. The parse does not judge
         // severities, unlike --output-type and --transport, where "JSON" and "HTTP" are refused;
         // "hi" for --fail-on below passes for the same reason.
         EXPECT_EQ(a.min_severity, " HIGH ");
         EXPECT_TRUE(a.summary && a.json);
       }},
      {"check_fields", {"check", "https://x", "--spa", "--locale", "es", "--db-path", "a.db", "--json",
                        "--fail-on", "hi"}, {},
       [](const Cli& c) {
         const auto& a = std::get<CheckArgs>(c.command);
         EXPECT_TRUE(a.spa && a.json);
         EXPECT_EQ(a.locale, "es");
         EXPECT_EQ(a.db_path, "a.db");
         EXPECT_EQ(a.fail_on, "hi");
       }},
      {"sweep_dry_run", {"sweep", "--dry-run"}, {},
       [](const Cli& c) { EXPECT_TRUE(std::get<SweepArgs>(c.command).dry_run); }},
      {"empty_text_is_kept", {"crawl", "--user-agent", "", "--html-templates-dir", "  "}, {},
       [](const Cli& c) {
         const auto& a = std::get<CrawlArgs>(c.command);
         // An empty text counts as given, so the default agent name does not come back.
         EXPECT_EQ(a.user_agent, "");
         EXPECT_EQ(a.html_templates_dir, "  ");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args, c.env);
    // The message is evaluated only when the assertion fails, which is the only case where error()
    // may be read.
    ASSERT_TRUE(r.has_value()) << r.error().err;
    c.check(*r);
  }
}

TEST(ParseCli, HelpNamesSecretsButNeverTheirValues) {
  // The variable is set so that the help has a value it could show; the text must contain the name
  // and not the value.
  auto r = run({"mcp", "--help"}, {{"PELTO_MCP_TOKEN", "very-secret-token-value"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().out.find("PELTO_MCP_TOKEN"), std::string::npos);
  EXPECT_EQ(r.error().out.find("very-secret-token-value"), std::string::npos);
  // Set directly and before run(), which does not clear this name, so the value is present while
  // the help is built. It stays set in the process afterwards.
  setenv("OPENAI_API_KEY", "sk-should-not-show", 1);
  auto crawl = run({"crawl", "--help"});
  ASSERT_FALSE(crawl.has_value());
  EXPECT_NE(crawl.error().out.find("OPENAI_API_KEY"), std::string::npos);
  EXPECT_EQ(crawl.error().out.find("sk-should-not-show"), std::string::npos);
}

TEST(ParseCli, UsageLineNamesTheProgramAsStarted) {
  // Calls the parser directly because run() puts "corvane" first. The missing URL makes the parse
  // fail with a usage line, which must carry the last part of the program's path, "pelto".
  auto r = parse_cli({"/usr/local/bin/pelto", "check"});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().err.find("Usage: pelto check"), std::string::npos) << r.error().err;
}

// A file that cannot be opened reads as an empty string, so a missing golden file shows up as a
// text mismatch. Binary mode keeps line endings as they are.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The help texts are kept as golden files; set CORVANE_UPDATE_GOLDEN=1 to rewrite them.
TEST(ParseCli, HelpMatchesGoldenText) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* file;
  };
  const Case cases[] = {{"top", {"--help"}, "help_top.txt"}, {"crawl", {"crawl", "--help"}, "help_crawl.txt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.args);
    ASSERT_FALSE(r.has_value());
    const std::string path = std::string(CORVANE_FIXTURES_DIR) + "/cli/" + c.file;
    // Only the presence of the variable counts, so even "0" starts a rewrite. The temporary stream
    // is closed at the end of its statement, before read_file() opens the same path, so the
    // comparison below then sees the text just written.
    if (std::getenv("CORVANE_UPDATE_GOLDEN")) {
      std::ofstream(path, std::ios::binary) << r.error().out;
    }
    EXPECT_EQ(r.error().out, read_file(path));
  }
}

}  // namespace
}  // namespace corvane::cli
