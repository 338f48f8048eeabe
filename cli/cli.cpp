#include "cli/cli.hpp"

#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace corvane::cli {

namespace {

// The declarations are data: one table per sub-command, read both to build the
// CLI11 parser and to check what CLI11 lets through (values on flags, repeats,
// number forms).
enum class Kind : std::uint8_t { flag, text, number, choice, positional, positional_many };

struct OptionSpec {
  std::string_view id;          // field name, and the id conversion errors name
  std::string_view long_name;   // without the leading "--"; empty for positionals
  std::string_view value_name;  // shown in help for valued options and positionals
  std::string_view help;
  Kind kind = Kind::text;
  std::optional<std::string_view> default_value;
  std::string_view env;                   // environment fallback, when declared
  std::vector<std::string_view> choices;  // exact, case-sensitive possible values
  bool required = false;
  std::optional<std::uint64_t> max_value;  // numbers: the largest value accepted
};

struct CommandSpec {
  std::string_view name;
  std::string_view about;
  std::vector<OptionSpec> options;
};

constexpr std::string_view kDbPathHelp = "Path to SQLite database file for crawl data";
constexpr std::string_view kJsonHelp = "Print machine-readable JSON to stdout";

std::vector<std::string_view> output_type_names() {
  std::vector<std::string_view> names;
  for (OutputType type : seo_analyzer::output::kAllOutputTypes) {
    names.push_back(seo_analyzer::output::output_type_name(type));
  }
  return names;
}

OptionSpec flag(std::string_view id, std::string_view long_name, std::string_view help) {
  OptionSpec spec{id, long_name, {}, help, Kind::flag, "false", {}, {}, false, std::nullopt};
  return spec;
}

OptionSpec text(std::string_view id, std::string_view long_name, std::string_view value_name,
                std::string_view help, std::optional<std::string_view> def = std::nullopt,
                std::string_view env = {}) {
  return OptionSpec{id, long_name, value_name, help, Kind::text, def, env, {}, false, std::nullopt};
}

OptionSpec number(std::string_view id, std::string_view long_name, std::string_view value_name,
                  std::string_view help, std::optional<std::string_view> def = std::nullopt,
                  std::string_view env = {}) {
  return OptionSpec{id, long_name, value_name, help, Kind::number, def, env, {}, false, std::nullopt};
}

// The worker's job slots: the shutdown takes them all back at once, which a count above
// 2^32 - 1 could not do, so larger values are refused here (usage error, exit code 2).
OptionSpec worker_concurrency() {
  OptionSpec spec = number("concurrency", "concurrency", "CONCURRENCY", "How many crawls this worker runs at once",
                           "2", "PELTO_WORKER_CONCURRENCY");
  spec.max_value = kMaxWorkerConcurrency;
  return spec;
}

OptionSpec choice(std::string_view id, std::string_view long_name, std::string_view value_name,
                  std::string_view help, std::vector<std::string_view> choices,
                  std::optional<std::string_view> def = std::nullopt) {
  return OptionSpec{id, long_name, value_name, help, Kind::choice, def, {}, std::move(choices), false, std::nullopt};
}

OptionSpec positional(std::string_view id, std::string_view value_name, std::string_view help,
                      bool required) {
  return OptionSpec{id, {}, value_name, help, Kind::positional, std::nullopt, {}, {}, required, std::nullopt};
}

constexpr std::string_view kOutputTypeHelp =
    "Output format type (jsonl-summary: Compact JSONL: one line per page with only url, "
    "status_code, warning_count, warnings, ttfb_millis, web_vitals_score, and redirected_to)";

std::vector<OptionSpec> crawl_options() {
  std::vector<OptionSpec> o;
  o.push_back(text("url_to_begin_crawl", "url-to-begin-crawl", "URL_TO_BEGIN_CRAWL",
                   "URL of the website to analyze"));
  o.push_back(positional("url_positional", "URL", "URL of the website to analyze (positional form)", false));
  o.push_back(text("log_file", "log-file", "LOG_FILE", "Path to log file"));
  o.push_back(choice("output_type", "output-type", "OUTPUT_TYPE", kOutputTypeHelp, output_type_names()));
  o.push_back(flag("generate_output", "generate-output", "Generate output from database instead of crawling"));
  o.push_back(text("session_id", "session-id", "SESSION_ID",
                   "Crawl session ID to generate output from (optional, uses latest if not specified)"));
  o.push_back(number("concurrent_requests", "concurrent-requests", "CONCURRENT_REQUESTS",
                     "Number of concurrent requests to make", "20"));
  o.push_back(number("rate_limit", "rate-limit", "RATE_LIMIT", "Rate limit in milliseconds", "50"));
  o.push_back(text("output_file", "output-file", "OUTPUT_FILE", "Output directory or file path"));
  o.push_back(flag("spa", "spa", "Enable Single-Page Application (SPA) rendering mode"));
  o.push_back(flag("is_sitemap", "is-sitemap", "Treat the URL as a sitemap.xml file"));
  o.push_back(flag("disable_external_links", "disable-external-links", "Disable external link checking"));
  o.push_back(flag("ignore_robots", "ignore-robots",
                   "Crawl URLs even when robots.txt disallows them (for auditing your own sites)"));
  o.push_back(text("locale", "locale", "LOCALE", "Locale for internationalization", "en"));

  struct Provider {
    std::string_view prefix, env, long_label, default_model;
  };
  // The help texts name the environment variables; the analyzers read them later, so
  // they are not declared as parser fallbacks.
  static const Provider kProviders[] = {
      {"anthropic", "ANTHROPIC", "Anthropic", "claude-haiku-4-5"},
      {"deepseek", "DEEPSEEK", "DeepSeek", "deepseek-flash"},
      {"openai", "OPENAI", "OpenAI", "gpt-5.6-luna"},
      {"gemini", "GEMINI", "Google Gemini", "gemini-3.5-flash-lite"},
  };
  static const std::string_view kUseHelp[] = {
      "Enable Anthropic Claude API for SEO analysis", "Enable DeepSeek API for SEO analysis",
      "Enable OpenAI API for SEO analysis", "Enable Google Gemini API for SEO analysis"};
  // Stable storage for the generated ids, names and texts (string_views point here).
  static const std::vector<std::string> kStore = [] {
    std::vector<std::string> s;
    for (const auto& p : kProviders) {
      s.push_back(fmt::format("use_{}_analyzer", p.prefix));
      s.push_back(fmt::format("use-{}-analyzer", p.prefix));
      s.push_back(fmt::format("{}_api_key", p.prefix));
      s.push_back(fmt::format("{}-api-key", p.prefix));
      s.push_back(fmt::format("{}_API_KEY", p.env));
      s.push_back(fmt::format("{} API key (can also be set via {}_API_KEY environment variable)",
                              p.long_label, p.env));
      s.push_back(fmt::format("{}_model", p.prefix));
      s.push_back(fmt::format("{}-model", p.prefix));
      s.push_back(fmt::format("{}_MODEL", p.env));
      s.push_back(fmt::format("{} model to use for analysis", p.long_label));
      s.push_back(fmt::format("{}_prompt_file", p.prefix));
      s.push_back(fmt::format("{}-prompt-file", p.prefix));
      s.push_back(fmt::format("{}_PROMPT_FILE", p.env));
      s.push_back(fmt::format("Path to a file containing a custom {} prompt", p.long_label));
    }
    return s;
  }();
  for (std::size_t i = 0; i < 4; ++i) {
    const std::string* s = &kStore[i * 14];
    o.push_back(flag(s[0], s[1], kUseHelp[i]));
    o.push_back(text(s[2], s[3], s[4], s[5]));
    o.push_back(text(s[6], s[7], s[8], s[9], kProviders[i].default_model));
    o.push_back(text(s[10], s[11], s[12], s[13]));
  }
  o.push_back(text("user_agent", "user-agent", "USER_AGENT", "User-Agent string for HTTP requests",
                   std::string_view(default_user_agent())));
  o.push_back(number("max_pages", "max-pages", "MAX_PAGES", "Maximum number of pages to crawl"));
  o.push_back(text("html_templates_dir", "html-templates-dir", "HTML_TEMPLATES_DIR",
                   "Directory holding replacements for the built-in HTML report templates"));
  o.push_back(text("device", "device", "DEVICE",
                   "Use GPU for model inference if available (options: auto, gpu, cpu)", "auto"));

  o.push_back(text("db_path", "db-path", "DB_PATH", kDbPathHelp, "crawl.db"));
  o.push_back(text("audit_profile", "audit-profile", "AUDIT_PROFILE",
                   "Audit profile to use (full, critical, etc.)", "full"));
  o.push_back(flag("enable_semantic_analysis", "enable-semantic-analysis",
                   "Enable semantic analysis and vector storage"));
  o.push_back(text("semantic_query", "semantic-query", "SEMANTIC_QUERY", "Query mode: search for similar pages"));
  o.push_back(text("model_path", "model-path", "MODEL_PATH",
                   "Directory holding the semantic model weights. Defaults to the per-user data "
                   "directory; the model is downloaded there on first semantic use",
                   std::nullopt, "PELTO_MODEL_PATH"));
  o.push_back(number("query_limit", "query-limit", "QUERY_LIMIT", "Limit for similarity search results", "10"));
  o.push_back(flag("serp_mode", "serp-mode", "Enable SERP mode (analyze SERP snippets without full crawl)"));
  o.push_back(text("url_list", "url-list", "URL_LIST", "Path to URL list file for SERP mode (one URL per line)"));
  o.push_back(text("serp_engine", "serp-engine", "SERP_ENGINE",
                   "Search engine to simulate (google-desktop, google-mobile, bing-desktop, bing-mobile)",
                   "google-desktop"));
  o.push_back(text("crux_api_key", "crux-api-key", "CRUX_API_KEY",
                   "Chrome UX Report API key, for Core Web Vitals as real users measured them rather "
                   "than as estimated from markup (can also be set via the CRUX_API_KEY environment "
                   "variable). Free from Google Cloud"));
  o.push_back(number("field_vitals_urls", "field-vitals-urls", "FIELD_VITALS_URLS",
                     "How many individual URLs to request field data for, on top of the site-wide "
                     "record (default 50). CrUX only holds data for pages with enough traffic, so "
                     "most pages on a small site return nothing"));
  o.push_back(flag("include_ngrams", "include-ngrams",
                   "Include ngram keyword frequency maps (ngrams_1/2/3) in output. Off by default; "
                   "these fields are large and rarely needed for AI analysis"));
  o.push_back(text("min_severity", "min-severity", "MIN_SEVERITY",
                   "Omit warnings below this severity level (low | medium | high | critical). "
                   "Example: --min-severity medium drops all css.* and js.* warnings"));
  o.push_back(flag("aggregate_warnings", "aggregate-warnings",
                   "Prepend a site-level warning aggregate as the first line of JSONL output. The "
                   "aggregate record lists each warning key, its count, and affected URLs"));
  o.push_back(flag("json", "json", kJsonHelp));
  o.push_back(text("fail_on", "fail-on", "SEVERITY",
                   "Exit with code 4 if any issue at or above this severity is found"));
  return o;
}

const std::vector<CommandSpec>& command_specs() {
  static const std::vector<CommandSpec> specs = [] {
    std::vector<CommandSpec> c;
    c.push_back({"crawl", "Crawl a site and store the results", crawl_options()});
    c.push_back({"check",
                 "Audit a single URL without crawling the site",
                 {positional("url", "URL", "", true),
                  flag("spa", "spa", "Render JavaScript before auditing (slower)"),
                  text("locale", "locale", "LOCALE", "Locale for internationalization", "en"),
                  text("db_path", "db-path", "DB_PATH", kDbPathHelp),
                  flag("json", "json", kJsonHelp),
                  text("fail_on", "fail-on", "SEVERITY",
                       "Exit with code 4 if any issue at or above this severity is found")}});
    c.push_back({"export",
                 "Generate a report from a stored crawl",
                 {text("session_id", "session-id", "SESSION_ID",
                       "Crawl session to export (defaults to the most recent one)"),
                  text("db_path", "db-path", "DB_PATH", kDbPathHelp, "crawl.db"),
                  choice("output_type", "output-type", "OUTPUT_TYPE", kOutputTypeHelp, output_type_names()),
                  text("output_file", "output-file", "OUTPUT_FILE", "Output directory or file path"),
                  flag("include_ngrams", "include-ngrams",
                       "Include ngram keyword frequency maps (ngrams_1/2/3) in output"),
                  text("min_severity", "min-severity", "MIN_SEVERITY",
                       "Omit warnings below this severity level (low | medium | high | critical)"),
                  flag("aggregate_warnings", "aggregate-warnings",
                       "Prepend a site-level warning aggregate as the first line of JSONL output"),
                  text("html_templates_dir", "html-templates-dir", "HTML_TEMPLATES_DIR",
                       "Directory holding replacements for the built-in HTML report templates")}});
    c.push_back({"issues",
                 "List issues from a stored crawl",
                 {text("session_id", "session-id", "SESSION_ID",
                       "Crawl session to read (defaults to the most recent one)"),
                  text("db_path", "db-path", "DB_PATH", kDbPathHelp, "crawl.db"),
                  text("min_severity", "min-severity", "MIN_SEVERITY",
                       "Omit issues below this severity level (low | medium | high | critical)"),
                  text("key", "key", "KEY", "Only show issues with this exact key"),
                  text("category", "category", "CATEGORY",
                       "Only show issues in this category (the part of the key before the first dot)"),
                  text("url_prefix", "url-prefix", "URL_PREFIX", "Only show issues whose URL starts with this prefix"),
                  flag("summary", "summary", "Print aggregate counts instead of every issue"),
                  flag("json", "json", kJsonHelp)}});
    c.push_back({"diff",
                 "Compare two crawls",
                 {positional("base", "BASE_SESSION", "", true),
                  positional("compare", "COMPARE_SESSION", "", true),
                  text("db_path", "db-path", "DB_PATH", kDbPathHelp, "crawl.db"),
                  flag("json", "json", kJsonHelp),
                  text("fail_on", "fail-on", "SEVERITY",
                       "Exit with code 4 if any new issue is at or above this severity")}});
    c.push_back({"docs",
                 "Search pelto's documentation (the connector's search_docs, from the terminal)",
                 {OptionSpec{"query", {}, "QUERY",
                             "The question or keywords, for example: pelto docs how do I crawl from a sitemap",
                             Kind::positional_many, std::nullopt, {}, {}, false, std::nullopt},
                  text("issue", "issue", "ISSUE",
                       "Show one issue's reference page instead, by its key (metadata.missing_meta_description)"),
                  flag("json", "json", "Print the search_docs JSON instead of text"),
                  flag("offline", "offline",
                       "Use only the documentation snapshot built into this binary; never contact the website"),
                  number("limit", "limit", "LIMIT", "How many sections to show (at most 10)", "5")}});
    c.push_back({"list",
                 "List stored crawl sessions",
                 {text("db_path", "db-path", "DB_PATH", kDbPathHelp, "crawl.db"), flag("json", "json", kJsonHelp)}});
    c.push_back({"mcp",
                 "Run the Model Context Protocol server",
                 {text("db_path", "db-path", "DB_PATH", kDbPathHelp, "crawl.db"),
                  choice("transport", "transport", "TRANSPORT",
                         "Transport to serve on (stdio: JSON-RPC over stdin/stdout, started by the host "
                         "(default); http: Streamable HTTP on --bind, protected by a bearer token)",
                         {"stdio", "http"}, "stdio"),
                  text("bind", "bind", "BIND",
                       "Address for --transport http. Loopback by default; anything else needs --allow-remote",
                       "127.0.0.1:7437"),
                  flag("allow_remote", "allow-remote",
                       "Permit a non-loopback --bind. The bearer token is then the only protection"),
                  text("token", "token", "TOKEN",
                       "Bearer token clients must send (at least 16 characters). Generated once and "
                       "stored in the data directory when omitted; the token file's path is printed at "
                       "startup, the value only when it is first generated",
                       std::nullopt, "PELTO_MCP_TOKEN"),
                  flag("hosted", "hosted",
                       "Serve the hosted connector: bearer tokens from the website's OAuth server, one "
                       "crawl database per account under PELTO_HOSTED_DATA_DIR, crawl jobs in Postgres "
                       "for `pelto worker`. Needs --transport http; settings come from the environment")}});
    c.push_back({"worker",
                 "Run hosted crawl jobs from the Postgres queue (hosted deployments only)",
                 {worker_concurrency()}});
    c.push_back({"sweep",
                 "Apply hosted retention: delete unread sessions past their retention and data of deleted accounts",
                 {flag("dry_run", "dry-run", "Report what would be deleted without deleting anything")}});
    return c;
  }();
  return specs;
}

const CommandSpec* find_command(std::string_view name) {
  for (const auto& spec : command_specs()) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

const OptionSpec* find_long(const CommandSpec& cmd, std::string_view long_name) {
  for (const auto& o : cmd.options) {
    if (!o.long_name.empty() && o.long_name == long_name) return &o;
  }
  return nullptr;
}

// The values the parse found, by option id; defaults already applied.
struct Matches {
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  std::set<std::string, std::less<>> flags;
};

struct UsageError {
  std::string message;
};

std::string basename_of(std::string_view path) {
  const auto slash = path.find_last_of('/');
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  return name.empty() ? std::string(kCommandName) : name;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    if (n == 2 && c < 0xC2) return false;
    i += n;
  }
  return true;
}

class CliBuilder {
 public:
  explicit CliBuilder(std::string program) : app_(std::string(kCommandAbout), std::move(program)) {
    app_.set_version_flag("-V,--version", fmt::format("{} {}", kCommandName, kCommandVersion),
                          "Print version");
    app_.set_help_flag("-h,--help", "Print help");
    app_.require_subcommand(0, 1);
    app_.get_formatter()->column_width(44);
    for (const auto& spec : command_specs()) add_command(spec);
    // Listed in the help only: parse_cli answers `help` itself before CLI11 sees it.
    app_.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  }

  CLI::App& app() { return app_; }

  // The sub-command that was parsed, with its spec.
  std::pair<CLI::App*, const CommandSpec*> chosen() {
    for (const auto& [sub, spec] : commands_) {
      if (sub->parsed()) return {sub, spec};
    }
    return {nullptr, nullptr};
  }

  // `given` holds the long names typed on the command line, to tell a bad value taken
  // from an environment fallback apart in the message.
  tl::expected<Matches, UsageError> matches(CLI::App* sub, const CommandSpec& spec,
                                            const std::set<std::string, std::less<>>& given) {
    Matches m;
    for (const auto& o : spec.options) {
      CLI::Option* opt = options_.at(sub).at(std::string(o.id));
      if (o.kind == Kind::flag) {
        if (opt->count() > 0) m.flags.insert(std::string(o.id));
        continue;
      }
      std::vector<std::string> values = opt->results();
      if (values.empty() && o.default_value) values.emplace_back(*o.default_value);
      if (values.empty()) continue;
      if (o.kind == Kind::number) {
        for (const auto& v : values) {
          const auto n = parse_unsigned_decimal(v);
          const bool from_env = !o.env.empty() && !given.contains(o.long_name);
          const std::string source = from_env ? fmt::format(" (from {})", o.env) : "";
          if (!n) {
            return tl::make_unexpected(UsageError{fmt::format(
                "invalid value '{}' for '--{} <{}>'{}: expected an unsigned decimal integer "
                "(digits, at most one leading '+', at most 18446744073709551615)",
                v, o.long_name, o.value_name, source)});
          }
          if (o.max_value && *n > *o.max_value) {
            return tl::make_unexpected(UsageError{fmt::format("invalid value '{}' for '--{} <{}>'{}: {} is not in 0..={}",
                                                              v, o.long_name, o.value_name, source, *n,
                                                              *o.max_value)});
          }
        }
      }
      m.values[std::string(o.id)] = std::move(values);
    }
    return m;
  }

 private:
  void add_command(const CommandSpec& spec) {
    CLI::App* sub = app_.add_subcommand(std::string(spec.name), std::string(spec.about));
    sub->fallthrough(false);
    auto& opts = options_[sub];
    for (const auto& o : spec.options) {
      CLI::Option* opt = nullptr;
      const std::string help(o.help);
      switch (o.kind) {
        case Kind::flag:
          opt = sub->add_flag("--" + std::string(o.long_name), help);
          break;
        case Kind::positional:
          opt = sub->add_option(std::string(o.value_name), help)->type_name("");
          if (o.required) opt->required();
          break;
        case Kind::positional_many:
          opt = sub->add_option(std::string(o.value_name), many_.emplace_back(), help)->type_name("");
          break;
        case Kind::text:
        case Kind::number:
        case Kind::choice:
          opt = sub->add_option("--" + std::string(o.long_name), help)->type_name(std::string(o.value_name));
          if (o.kind == Kind::choice) {
            std::vector<std::string> choices(o.choices.begin(), o.choices.end());
            opt->check(CLI::IsMember(choices));
          }
          break;
      }
      if (o.default_value && o.kind != Kind::flag) opt->default_str(std::string(*o.default_value));
      if (!o.env.empty()) opt->envname(std::string(o.env));
      opts[std::string(o.id)] = opt;
    }
    commands_.emplace_back(sub, &spec);
  }

  CLI::App app_;
  std::deque<std::vector<std::string>> many_;  // bound storage of list positionals
  std::vector<std::pair<CLI::App*, const CommandSpec*>> commands_;
  std::map<CLI::App*, std::map<std::string, CLI::Option*>> options_;
};

// CLI11 lets a flag take "=value" and a repeated flag through; both are usage errors
// here, as are repeated valued options. Scans the arguments of the sub-command.
std::optional<UsageError> check_shape(const CommandSpec& cmd, const std::vector<std::string>& args,
                                      std::size_t first, std::set<std::string, std::less<>>& given) {
  std::map<std::string, int, std::less<>> seen;
  for (std::size_t i = first; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a.size() < 3 || a.compare(0, 2, "--") != 0) continue;
    const auto eq = a.find('=');
    const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const OptionSpec* o = find_long(cmd, name);
    if (o == nullptr) continue;  // unknown options are CLI11's to report
    given.insert(name);
    if (++seen[name] > 1) {
      return UsageError{fmt::format("the argument '--{}' cannot be used multiple times", name)};
    }
    if (o->kind == Kind::flag) {
      if (eq != std::string::npos) {
        return UsageError{fmt::format("unexpected value '{}' for '--{}' found; no more were expected",
                                      a.substr(eq + 1), name)};
      }
    } else if (eq == std::string::npos) {
      ++i;  // the next argument is this option's value
    }
  }
  return std::nullopt;
}

// CLI11 names only the sub-command in its usage lines; ours carry the program too.
std::string with_program(std::string text, const CLI::App& app, const CLI::App* sub) {
  if (sub == nullptr) return text;
  const std::string from = "Usage: " + sub->get_name();
  if (auto pos = text.find(from); pos != std::string::npos) {
    text.insert(pos + 7, app.get_name() + " ");
  }
  return text;
}

std::string help_of(const CLI::App& app, const CLI::App* sub) {
  return with_program(sub ? sub->help() : app.help(), app, sub);
}

ParseExit usage_exit(CLI::App& app, CLI::App* sub, const std::string& message) {
  std::string usage;
  if (auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(app.get_formatter())) {
    usage = formatter->make_usage(sub ? sub : &app, sub ? sub->get_name() : app.get_name());
  }
  usage = with_program(usage, app, sub);
  while (!usage.empty() && usage.back() == '\n') usage.pop_back();
  return ParseExit{kExitUsage, {},
                   fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, usage)};
}

std::optional<std::string> opt_text(const Matches& m, std::string_view id) {
  auto it = m.values.find(id);
  if (it == m.values.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

std::string req_text(const Matches& m, std::string_view id) { return opt_text(m, id).value_or(std::string()); }

std::optional<std::uint64_t> opt_number(const Matches& m, std::string_view id) {
  auto t = opt_text(m, id);
  if (!t) return std::nullopt;
  return parse_unsigned_decimal(*t);
}

bool has_flag(const Matches& m, std::string_view id) { return m.flags.contains(id); }

tl::expected<std::string, UsageError> required(const Matches& m, std::string_view id) {
  auto t = opt_text(m, id);
  if (!t) return tl::make_unexpected(UsageError{fmt::format("the following required argument was not provided: {}", id)});
  return *t;
}

// A start URL or user agent with a control character would put a raw line break into
// the log, and the HTTP layer refuses such a header: refused here with a clear message.
std::optional<UsageError> control_character_in(std::string_view what, const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  for (const char ch : *value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      return UsageError{fmt::format("{} must not contain control characters (found 0x{:02X})", what, c)};
    }
  }
  return std::nullopt;
}

tl::expected<Commands, UsageError> commands_from_matches(std::string_view name, const Matches& m) {
  using seo_analyzer::output::parse_output_type;
  if (name == "crawl") {
    CrawlArgs a;
    a.url_to_begin_crawl = opt_text(m, "url_to_begin_crawl");
    a.url_positional = opt_text(m, "url_positional");
    a.log_file = opt_text(m, "log_file");
    if (auto t = opt_text(m, "output_type")) a.output_type = parse_output_type(*t);
    a.generate_output = has_flag(m, "generate_output");
    a.session_id = opt_text(m, "session_id");
    a.concurrent_requests = opt_number(m, "concurrent_requests").value_or(20);
    a.rate_limit = opt_number(m, "rate_limit").value_or(50);
    a.output_file = opt_text(m, "output_file");
    a.spa = has_flag(m, "spa");
    a.is_sitemap = has_flag(m, "is_sitemap");
    a.disable_external_links = has_flag(m, "disable_external_links");
    a.ignore_robots = has_flag(m, "ignore_robots");
    a.locale = req_text(m, "locale");
    a.use_anthropic_analyzer = has_flag(m, "use_anthropic_analyzer");
    a.anthropic_api_key = opt_text(m, "anthropic_api_key");
    a.anthropic_model = req_text(m, "anthropic_model");
    a.anthropic_prompt_file = opt_text(m, "anthropic_prompt_file");
    a.use_deepseek_analyzer = has_flag(m, "use_deepseek_analyzer");
    a.deepseek_api_key = opt_text(m, "deepseek_api_key");
    a.deepseek_model = req_text(m, "deepseek_model");
    a.deepseek_prompt_file = opt_text(m, "deepseek_prompt_file");
    a.use_openai_analyzer = has_flag(m, "use_openai_analyzer");
    a.openai_api_key = opt_text(m, "openai_api_key");
    a.openai_model = req_text(m, "openai_model");
    a.openai_prompt_file = opt_text(m, "openai_prompt_file");
    a.use_gemini_analyzer = has_flag(m, "use_gemini_analyzer");
    a.gemini_api_key = opt_text(m, "gemini_api_key");
    a.gemini_model = req_text(m, "gemini_model");
    a.gemini_prompt_file = opt_text(m, "gemini_prompt_file");
    a.user_agent = req_text(m, "user_agent");
    a.max_pages = opt_number(m, "max_pages");
    a.html_templates_dir = opt_text(m, "html_templates_dir");
    a.device = req_text(m, "device");
    a.db_path = opt_text(m, "db_path");
    a.audit_profile = req_text(m, "audit_profile");
    a.enable_semantic_analysis = has_flag(m, "enable_semantic_analysis");
    a.semantic_query = opt_text(m, "semantic_query");
    a.model_path = opt_text(m, "model_path");
    a.query_limit = opt_number(m, "query_limit").value_or(10);
    a.serp_mode = has_flag(m, "serp_mode");
    a.url_list = opt_text(m, "url_list");
    a.serp_engine = req_text(m, "serp_engine");
    a.crux_api_key = opt_text(m, "crux_api_key");
    a.field_vitals_urls = opt_number(m, "field_vitals_urls");
    a.include_ngrams = has_flag(m, "include_ngrams");
    a.min_severity = opt_text(m, "min_severity");
    a.aggregate_warnings = has_flag(m, "aggregate_warnings");
    a.json = has_flag(m, "json");
    a.fail_on = opt_text(m, "fail_on");
    for (const auto& [what, value] : {std::pair{"the URL", a.url_to_begin_crawl}, std::pair{"the URL", a.url_positional},
                                      std::pair{"--user-agent", std::optional<std::string>(a.user_agent)}}) {
      if (auto bad = control_character_in(what, value)) return tl::make_unexpected(std::move(*bad));
    }
    return a;
  }
  if (name == "check") {
    CheckArgs a;
    auto url = required(m, "url");
    if (!url) return tl::make_unexpected(url.error());
    a.url = *url;
    if (auto bad = control_character_in("the URL", a.url)) return tl::make_unexpected(std::move(*bad));
    a.spa = has_flag(m, "spa");
    a.locale = req_text(m, "locale");
    a.db_path = opt_text(m, "db_path");
    a.json = has_flag(m, "json");
    a.fail_on = opt_text(m, "fail_on");
    return a;
  }
  if (name == "export") {
    ExportArgs a;
    a.session_id = opt_text(m, "session_id");
    a.db_path = req_text(m, "db_path");
    if (auto t = opt_text(m, "output_type")) a.output_type = parse_output_type(*t);
    a.output_file = opt_text(m, "output_file");
    a.include_ngrams = has_flag(m, "include_ngrams");
    a.min_severity = opt_text(m, "min_severity");
    a.aggregate_warnings = has_flag(m, "aggregate_warnings");
    a.html_templates_dir = opt_text(m, "html_templates_dir");
    return a;
  }
  if (name == "issues") {
    IssuesArgs a;
    a.session_id = opt_text(m, "session_id");
    a.db_path = req_text(m, "db_path");
    a.min_severity = opt_text(m, "min_severity");
    a.key = opt_text(m, "key");
    a.category = opt_text(m, "category");
    a.url_prefix = opt_text(m, "url_prefix");
    a.summary = has_flag(m, "summary");
    a.json = has_flag(m, "json");
    return a;
  }
  if (name == "diff") {
    DiffArgs a;
    auto base = required(m, "base");
    if (!base) return tl::make_unexpected(base.error());
    auto compare = required(m, "compare");
    if (!compare) return tl::make_unexpected(compare.error());
    a.base = *base;
    a.compare = *compare;
    a.db_path = req_text(m, "db_path");
    a.json = has_flag(m, "json");
    a.fail_on = opt_text(m, "fail_on");
    return a;
  }
  if (name == "docs") {
    DocsArgs a;
    if (auto it = m.values.find(std::string_view("query")); it != m.values.end()) a.query = it->second;
    a.issue = opt_text(m, "issue");
    a.json = has_flag(m, "json");
    a.offline = has_flag(m, "offline");
    a.limit = opt_number(m, "limit").value_or(5);
    return a;
  }
  if (name == "list") {
    ListArgs a;
    a.db_path = req_text(m, "db_path");
    a.json = has_flag(m, "json");
    return a;
  }
  if (name == "mcp") {
    McpArgs a;
    a.db_path = req_text(m, "db_path");
    a.transport = req_text(m, "transport") == "http" ? McpTransport::http : McpTransport::stdio;
    a.bind = req_text(m, "bind");
    a.allow_remote = has_flag(m, "allow_remote");
    a.token = opt_text(m, "token");
    a.hosted = has_flag(m, "hosted");
    return a;
  }
  if (name == "worker") {
    auto n = opt_number(m, "concurrency");
    if (!n) return tl::make_unexpected(UsageError{"the following required argument was not provided: concurrency"});
    return WorkerArgs{*n};
  }
  if (name == "sweep") {
    return SweepArgs{has_flag(m, "dry_run")};
  }
  return tl::make_unexpected(UsageError{fmt::format("the subcommand '{}' wasn't recognized", name)});
}

}  // namespace

const std::string& default_user_agent() {
  static const std::string agent = fmt::format("{} v{}", kCommandName, kCommandVersion);
  return agent;
}

std::string_view command_name(const Commands& command) {
  static constexpr std::string_view kNames[] = {"crawl", "check", "export", "issues", "diff",
                                                "docs",  "list",  "mcp",    "worker", "sweep"};
  return kNames[command.index()];
}

std::string_view mcp_transport_name(McpTransport transport) {
  return transport == McpTransport::http ? "http" : "stdio";
}

std::vector<std::string> insert_default_subcommand(std::vector<std::string> args) {
  if (args.size() < 2) return args;
  const std::string& first = args[1];
  if (first.empty() || first[0] != '-') return args;
  if (first == "-h" || first == "-V" || first == "--help" || first == "--version") return args;
  args.insert(args.begin() + 1, "crawl");
  return args;
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

tl::expected<Cli, ParseExit> parse_cli(const std::vector<std::string>& args) {
  CliBuilder builder(basename_of(args.empty() ? std::string_view(kCommandName) : std::string_view(args[0])));
  CLI::App& app = builder.app();

  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!valid_utf8(args[i])) {
      return tl::make_unexpected(usage_exit(app, nullptr, fmt::format("argument {} is not valid UTF-8 text", i)));
    }
  }
  if (args.size() < 2) {
    return tl::make_unexpected(ParseExit{kExitUsage, {}, app.help()});
  }
  const std::string& first = args[1];
  if (first == "help") {
    // `help` alone prints the top-level help, `help NAME` that sub-command's.
    if (args.size() == 2) return tl::make_unexpected(ParseExit{0, app.help(), {}});
    if (args.size() == 3 && find_command(args[2])) {
      return tl::make_unexpected(ParseExit{0, help_of(app, app.get_subcommand(args[2])), {}});
    }
    return tl::make_unexpected(usage_exit(app, nullptr, fmt::format("unrecognized subcommand '{}'", args[2])));
  }
  if (!first.empty() && first[0] != '-' && first != "help" && find_command(first) == nullptr) {
    return tl::make_unexpected(usage_exit(app, nullptr, fmt::format("unrecognized subcommand '{}'", first)));
  }
  std::set<std::string, std::less<>> given;
  if (const CommandSpec* spec = find_command(args[1])) {
    if (auto bad = check_shape(*spec, args, 2, given)) {
      return tl::make_unexpected(usage_exit(app, app.get_subcommand(std::string(spec->name)), bad->message));
    }
  }

  // CLI11 wants the arguments without the program name, in reverse order.
  std::vector<std::string> rest(args.rbegin(), args.rend() - 1);
  try {
    app.parse(rest);
  } catch (const CLI::CallForHelp&) {
    CLI::App* sub = builder.chosen().first;
    return tl::make_unexpected(ParseExit{0, help_of(app, sub), {}});
  } catch (const CLI::CallForAllHelp&) {
    return tl::make_unexpected(ParseExit{0, app.help("", CLI::AppFormatMode::All), {}});
  } catch (const CLI::CallForVersion& e) {
    return tl::make_unexpected(ParseExit{0, std::string(e.what()) + "\n", {}});
  } catch (const CLI::ParseError& e) {
    return tl::make_unexpected(usage_exit(app, builder.chosen().first, e.what()));
  }

  auto [sub, spec] = builder.chosen();
  if (sub == nullptr) {
    return tl::make_unexpected(usage_exit(app, nullptr, "a subcommand is required but one was not provided"));
  }
  auto matches = builder.matches(sub, *spec, given);
  if (!matches) return tl::make_unexpected(usage_exit(app, sub, matches.error().message));
  auto command = commands_from_matches(spec->name, *matches);
  if (!command) return tl::make_unexpected(usage_exit(app, sub, command.error().message));
  return Cli{std::move(*command)};
}

}  // namespace corvane::cli
