/*
 * Turns environment variables into a checked HostedConfig. from_env copies the process environment
 * into a map and leaves the checking to from_map, which can therefore also be run on a hand-made
 * map. from_map goes through the settings one by one and returns at the first bad or missing one;
 * optional settings that are absent keep the defaults declared in the header.
 * resource_metadata_url works later on the resource that from_map let through.
 */
#include "cli/hosted/hosted.hpp"

#include <cassert>
#include <charconv>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/unicode.hpp"
#include "platform/url.hpp"

// POSIX leaves it to the program to declare this variable. It has to stay outside the namespace to
// name the global one.
extern char** environ;

namespace corvane::cli::hosted {

namespace {

// The trimmed value of `name`; blanks only count as unset.
std::optional<std::string> read_var(const std::map<std::string, std::string>& vars, const char* name) {
  const auto it = vars.find(name);
  if (it == vars.end()) return std::nullopt;
  const std::string_view v = platform::trim_white_space(it->second);
  if (v.empty()) return std::nullopt;
  // Copied, because the view points into the caller's map.
  return std::string(v);
}

std::string not_set(std::string_view name) {
  return std::string(name) + " is not set; the hosted connector needs it";
}

// Lets a path that begins with '/' be appended without doubling the slash; a value ending in "//"
// loses both.
std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Changes just A to Z, whatever the locale, and leaves other bytes, such as those of UTF-8
// sequences, as they are.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

tl::expected<HostedConfig, std::string> HostedConfig::from_env() {
  std::map<std::string, std::string> vars;
  // The pointer itself can be null when the environment has been cleared, hence the first test.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry = *e;
    // Split at the first '=', so a value may contain more of them: "A=b=c" gives A the value
    // "b=c". If a name occurs twice, emplace keeps the first entry.
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // Names and values are bytes here; a value that is not UTF-8 fails the check that
    // reads it (the resource URL) or passes through unchanged (keys, paths).
    vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return from_map(vars);
}

tl::expected<HostedConfig, std::string> HostedConfig::from_map(const std::map<std::string, std::string>& vars) {
  HostedConfig c;

  auto resource = read_var(vars, "PELTO_HOSTED_RESOURCE");
  if (!resource) return tl::unexpected(not_set("PELTO_HOSTED_RESOURCE"));
  const auto parsed = platform::Url::parse(*resource);
  // The order matters: the URL is looked into after it is known to have parsed, and the host after
  // it is known to exist.
  if (!parsed || parsed->scheme() != "https" || !parsed->host() || parsed->host()->empty())
    return tl::unexpected("PELTO_HOSTED_RESOURCE must be an https URL (got '" + *resource + "')");
  c.resource = std::move(*resource);

  auto issuer = read_var(vars, "PELTO_OAUTH_ISSUER");
  if (!issuer) return tl::unexpected(not_set("PELTO_OAUTH_ISSUER"));
  c.issuer = without_trailing_slashes(std::move(*issuer));

  auto jwks = read_var(vars, "PELTO_OAUTH_JWKS_URL");
  // The fallback builds on the issuer with its slashes already removed, so the issuer has to be
  // read first. An explicit URL is taken as given.
  c.jwks_url = jwks ? std::move(*jwks) : c.issuer + "/.well-known/jwks.json";

  auto account_url = read_var(vars, "PELTO_ACCOUNT_API_URL");
  c.account_api_url = without_trailing_slashes(account_url ? std::move(*account_url) : std::string(kDefaultAccountApiUrl));

  auto key = read_var(vars, "PELTO_ACCOUNT_API_KEY");
  if (!key) return tl::unexpected(not_set("PELTO_ACCOUNT_API_KEY"));
  c.account_api_key = std::move(*key);

  if (auto dir = read_var(vars, "PELTO_HOSTED_DATA_DIR")) c.data_dir = std::filesystem::path(*dir);

  auto db = read_var(vars, "DATABASE_URL");
  if (!db) return tl::unexpected(not_set("DATABASE_URL"));
  c.database_url = std::move(*db);

  // Entries are trimmed and empty ones dropped: "a, ,b" gives a and b.
  if (auto origins = read_var(vars, "PELTO_HOSTED_ALLOWED_ORIGINS")) {
    std::vector<std::string> list;
    std::string_view rest = *origins;
    while (true) {
      const auto comma = rest.find(',');
      // Without a further comma the count is npos, and substr returns the whole remainder, so the
      // last entry needs no case of its own.
      const std::string_view piece = platform::trim_white_space(rest.substr(0, comma));
      if (!piece.empty()) list.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    // A value such as "," names no origin and leaves the setting unset, the same as an absent
    // variable, rather than set to an empty list.
    if (!list.empty()) c.allowed_origins = std::move(list);
  }

  // Case does not matter, so "TRUE" turns it on, but "yes" is an error. The message shows the
  // lowercased value.
  if (auto flag = read_var(vars, "PELTO_HOSTED_OPEN_DISCOVERY")) {
    const std::string v = ascii_lower(*flag);
    if (v == "1" || v == "true")
      c.open_discovery = true;
    else if (v != "0" && v != "false")
      return tl::unexpected("PELTO_HOSTED_OPEN_DISCOVERY must be 1, true, 0 or false (got '" + v + "')");
  }

  // The connector's own limits: whole numbers within a range each.
  HostedLimits& l = c.limits;
  // One row per limit, both bounds inclusive. The slots point into the local config `c`, so it
  // must stay in place until the loop below has finished. A new limit needs a row here as well as
  // its field.
  const struct {
    const char* name;
    std::uint64_t min;
    std::uint64_t max;
    std::uint64_t* slot;
  } kLimits[] = {
      {"PELTO_HOSTED_HEADER_TIMEOUT_MS", 100, 600'000, &l.header_timeout_ms},
      {"PELTO_HOSTED_BODY_TIMEOUT_MS", 100, 600'000, &l.body_timeout_ms},
      {"PELTO_HOSTED_KEEP_ALIVE_MS", 100, 3'600'000, &l.keep_alive_ms},
      {"PELTO_HOSTED_MAX_CONNECTIONS", 1, 1'000'000, &l.max_connections},
      {"PELTO_HOSTED_MAX_CONNECTIONS_PER_ADDRESS", 1, 1'000'000, &l.max_connections_per_address},
      {"PELTO_HOSTED_TOOL_THREADS", 1, 4096, &l.tool_threads},
      {"PELTO_HOSTED_CALLS_PER_ACCOUNT", 1, 4096, &l.calls_per_account},
      {"PELTO_HOSTED_BODY_BUDGET_BYTES", 32u << 20, std::uint64_t{1} << 40, &l.body_budget_bytes},
      {"PELTO_HOSTED_SEND_TIMEOUT_MS", 100, 600'000, &l.send_timeout_ms},
      {"PELTO_HOSTED_MIN_SEND_BYTES_PER_SECOND", 1, 1'073'741'824, &l.min_send_bytes_per_second},
      {"PELTO_HOSTED_READ_THREADS", 1, 4096, &l.read_threads},
      {"PELTO_HOSTED_TOOL_RESERVE_PERCENT", 0, 90, &l.tool_reserve_percent},
      {"PELTO_HOSTED_TOOL_EXTRA_THREADS", 0, 4096, &l.tool_extra_threads},
      {"PELTO_HOSTED_MAX_BATCH_ENTRIES", 1, 10'000, &l.max_batch_entries},
      {"PELTO_HOSTED_MAX_ANSWER_BYTES", 65'536, 1u << 30, &l.max_answer_bytes},
      {"PELTO_HOSTED_MAX_JSON_VALUES", 1'000, 10'000'000, &l.max_json_values},
  };
  for (const auto& limit : kLimits) {
    const auto text = read_var(vars, limit.name);
    if (!text) continue;
    std::uint64_t value = 0;
    const char* end = text->data() + text->size();
    const auto [at, ec] = std::from_chars(text->data(), end, value);
    // Three kinds of bad text end here. "-1" or an empty number sets ec, as does a value too large
    // for 64 bits; "5000ms" parses as 5000 but stops at the 'm', before the end; "50" for a
    // timeout is a number below its minimum of 100.
    if (ec != std::errc() || at != end || value < limit.min || value > limit.max) {
      return tl::unexpected(fmt::format("{} must be a whole number from {} to {} (got '{}')", limit.name, limit.min,
                                        limit.max, *text));
    }
    *limit.slot = value;
  }
  return c;
}

std::string resource_metadata_url(std::string_view resource) {
  const auto url = platform::Url::parse(resource);
  // Thrown rather than returned, since from_map has already refused a resource that does not
  // parse.
  if (!url) throw std::logic_error("resource_metadata_url: the resource setting is not a URL");
  std::string path(url->path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  // The fixed part goes between origin and path: a resource path of "/mcp/" ends up as
  // "/.well-known/oauth-protected-resource/mcp", and a bare "/" adds nothing.
  return url->origin().serialize() + "/.well-known/oauth-protected-resource" + path;
}

}  // namespace corvane::cli::hosted
