// Hosted settings from a map of variables, and the protected-resource metadata URL.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "cli/hosted/hosted.hpp"

namespace corvane::cli::hosted {
namespace {

using Vars = std::map<std::string, std::string>;

// The four variables from_map refuses to do without. Each case starts from this accepted map and
// changes as little as it can, so a wrong message points at the change and not at some other gap
// in the settings.
Vars complete() {
  return {{"PELTO_HOSTED_RESOURCE", "https://mcp.test.invalid/mcp"},
          {"PELTO_OAUTH_ISSUER", "https://auth.test.invalid"},
          {"PELTO_ACCOUNT_API_KEY", "k"},
          {"DATABASE_URL", "postgresql://127.0.0.1/db"}};
}

// The map is taken by value, so the caller's copy stays as it was and calls can nest. An existing
// name is overwritten, a new one is added.
Vars with(Vars v, const std::string& name, const std::string& value) {
  v[name] = value;
  return v;
}

// Removes the name altogether, which is a different input from an empty value; the issuer cases
// below show that both end in the same "is not set" error. Erasing a name that isn't there does
// nothing.
Vars without(Vars v, const std::string& name) {
  v.erase(name);
  return v;
}

// from_map reports one error at a time, so the order of its checks is part of what is tested: the
// resource comes before the database, and the discovery flag before the numeric limits.
TEST(HostedConfig, EveryRuleAndItsText) {
  struct Case {
    const char* name;
    Vars vars;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"complete", complete(), nullptr},
      {"nothing set names the resource first", {}, "PELTO_HOSTED_RESOURCE is not set; the hosted connector needs it"},
      {"resource and database unset name the resource", without(without(complete(), "PELTO_HOSTED_RESOURCE"), "DATABASE_URL"),
       "PELTO_HOSTED_RESOURCE is not set; the hosted connector needs it"},
      {"resource only blanks", with(complete(), "PELTO_HOSTED_RESOURCE", " \t\u00a0"),
       "PELTO_HOSTED_RESOURCE is not set; the hosted connector needs it"},
      {"resource over http", with(complete(), "PELTO_HOSTED_RESOURCE", "  http://mcp.test.invalid/mcp "),
       "PELTO_HOSTED_RESOURCE must be an https URL (got 'http://mcp.test.invalid/mcp')"},
      {"resource no URL", with(complete(), "PELTO_HOSTED_RESOURCE", "not a url"),
       "PELTO_HOSTED_RESOURCE must be an https URL (got 'not a url')"},
      {"resource without host", with(complete(), "PELTO_HOSTED_RESOURCE", "https:"),
       "PELTO_HOSTED_RESOURCE must be an https URL (got 'https:')"},
      {"issuer missing", without(complete(), "PELTO_OAUTH_ISSUER"),
       "PELTO_OAUTH_ISSUER is not set; the hosted connector needs it"},
      {"issuer empty", with(complete(), "PELTO_OAUTH_ISSUER", ""),
       "PELTO_OAUTH_ISSUER is not set; the hosted connector needs it"},
      {"key missing", without(complete(), "PELTO_ACCOUNT_API_KEY"),
       "PELTO_ACCOUNT_API_KEY is not set; the hosted connector needs it"},
      {"key blanks", with(complete(), "PELTO_ACCOUNT_API_KEY", "   "),
       "PELTO_ACCOUNT_API_KEY is not set; the hosted connector needs it"},
      {"database missing", without(complete(), "DATABASE_URL"), "DATABASE_URL is not set; the hosted connector needs it"},
      {"names are matched exactly", without(with(complete(), "database_url", "x"), "DATABASE_URL"),
       "DATABASE_URL is not set; the hosted connector needs it"},
      {"discovery yes", with(complete(), "PELTO_HOSTED_OPEN_DISCOVERY", "yes"),
       "PELTO_HOSTED_OPEN_DISCOVERY must be 1, true, 0 or false (got 'yes')"},
      {"discovery Yes quoted lower-cased", with(complete(), "PELTO_HOSTED_OPEN_DISCOVERY", " Yes "),
       "PELTO_HOSTED_OPEN_DISCOVERY must be 1, true, 0 or false (got 'yes')"},
      {"discovery 2", with(complete(), "PELTO_HOSTED_OPEN_DISCOVERY", "2"),
       "PELTO_HOSTED_OPEN_DISCOVERY must be 1, true, 0 or false (got '2')"},
      {"header deadline below its range", with(complete(), "PELTO_HOSTED_HEADER_TIMEOUT_MS", "99"),
       "PELTO_HOSTED_HEADER_TIMEOUT_MS must be a whole number from 100 to 600000 (got '99')"},
      {"calls per account zero", with(complete(), "PELTO_HOSTED_CALLS_PER_ACCOUNT", "0"),
       "PELTO_HOSTED_CALLS_PER_ACCOUNT must be a whole number from 1 to 4096 (got '0')"},
      {"per-address cap not a number", with(complete(), "PELTO_HOSTED_MAX_CONNECTIONS_PER_ADDRESS", "64k"),
       "PELTO_HOSTED_MAX_CONNECTIONS_PER_ADDRESS must be a whole number from 1 to 1000000 (got '64k')"},
      {"send rate zero", with(complete(), "PELTO_HOSTED_MIN_SEND_BYTES_PER_SECOND", "0"),
       "PELTO_HOSTED_MIN_SEND_BYTES_PER_SECOND must be a whole number from 1 to 1073741824 (got '0')"},
      {"negative tool threads", with(complete(), "PELTO_HOSTED_TOOL_THREADS", "-1"),
       "PELTO_HOSTED_TOOL_THREADS must be a whole number from 1 to 4096 (got '-1')"},
      {"a bad limit after a bad flag names the flag", with(with(complete(), "PELTO_HOSTED_OPEN_DISCOVERY", "2"), "PELTO_HOSTED_TOOL_THREADS", "x"),
       "PELTO_HOSTED_OPEN_DISCOVERY must be 1, true, 0 or false (got '2')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = HostedConfig::from_map(c.vars);
    // The streamed r.error() is evaluated only when the expectation fails, so it isn't read from a
    // result that holds a value.
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      // This has to be an ASSERT: error() on the next line may be read only when there is no
      // value. A failure here leaves the whole test, so the later cases don't run.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// Runs from_map on three stages of settings: the bare minimum, then nearly everything set with
// untidy spacing, then the same map with a few entries replaced. Because v is carried forward, the
// order of the stages matters.
TEST(HostedConfig, ValuesAndDefaults) {
  auto c = HostedConfig::from_map(complete());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->resource, "https://mcp.test.invalid/mcp");
  // With no PELTO_OAUTH_JWKS_URL given, the key set's address is the issuer plus
  // /.well-known/jwks.json.
  EXPECT_EQ(c->jwks_url, "https://auth.test.invalid/.well-known/jwks.json");
  EXPECT_EQ(c->account_api_url, std::string(kDefaultAccountApiUrl));
  EXPECT_EQ(c->data_dir, "/data");
  // An absent list is nullopt and not an empty vector, so code that reads the setting has to
  // handle "no list" as a state of its own.
  EXPECT_EQ(c->allowed_origins, std::nullopt);
  EXPECT_FALSE(c->open_discovery);
  EXPECT_EQ(c->limits.header_timeout_ms, 5000u);
  EXPECT_EQ(c->limits.max_connections_per_address, 64u);
  EXPECT_EQ(c->limits.calls_per_account, 4u);
  EXPECT_EQ(c->limits.send_timeout_ms, 10000u);
  EXPECT_EQ(c->limits.min_send_bytes_per_second, 16384u);

  Vars v = complete();
  v["PELTO_HOSTED_RESOURCE"] = "  HTTPS://MCP.Test.Invalid/mcp\n";
  // Both trailing slashes are dropped from the issuer. If one stayed, the derived jwks_url would
  // contain a double slash before .well-known.
  v["PELTO_OAUTH_ISSUER"] = "https://auth.test.invalid//";
  v["PELTO_ACCOUNT_API_URL"] = " http://127.0.0.1:9/api/ ";
  v["PELTO_ACCOUNT_API_KEY"] = "\tsecret ";
  v["PELTO_HOSTED_DATA_DIR"] = " /srv/pelto ";
  v["DATABASE_URL"] = " postgresql://u@127.0.0.1/db?sslmode=require ";
  // Splitting at the commas gives four pieces: the first origin, a blank, the second origin and an
  // empty tail. Blank pieces are dropped after trimming, which leaves two origins in their given
  // order.
  v["PELTO_HOSTED_ALLOWED_ORIGINS"] = " https://a.test.invalid , ,https://b.test.invalid:8443,";
  v["PELTO_HOSTED_OPEN_DISCOVERY"] = " TRUE ";
  v["PELTO_HOSTED_KEEP_ALIVE_MS"] = " 1500 ";
  v["PELTO_HOSTED_MAX_CONNECTIONS"] = "300";
  v["PELTO_HOSTED_SEND_TIMEOUT_MS"] = "2500";
  c = HostedConfig::from_map(v);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->resource, "HTTPS://MCP.Test.Invalid/mcp");  // as given, not normalised
  EXPECT_EQ(c->issuer, "https://auth.test.invalid");
  EXPECT_EQ(c->jwks_url, "https://auth.test.invalid/.well-known/jwks.json");
  EXPECT_EQ(c->account_api_url, "http://127.0.0.1:9/api");
  EXPECT_EQ(c->account_api_key, "secret");
  EXPECT_EQ(c->data_dir, "/srv/pelto");
  EXPECT_EQ(c->database_url, "postgresql://u@127.0.0.1/db?sslmode=require");
  EXPECT_EQ(c->allowed_origins, (std::vector<std::string>{"https://a.test.invalid", "https://b.test.invalid:8443"}));
  EXPECT_TRUE(c->open_discovery);
  EXPECT_EQ(c->limits.keep_alive_ms, 1500u);
  EXPECT_EQ(c->limits.max_connections, 300u);
  EXPECT_EQ(c->limits.send_timeout_ms, 2500u);
  // v doesn't set this limit, so it shows that overriding some limits leaves the others at their
  // defaults.
  EXPECT_EQ(c->limits.body_timeout_ms, 30000u);

  // An explicit address replaces the one derived from the issuer, and it keeps its trailing slash
  // where the issuer loses its own. The issuer set in the stage before is still in v.
  v["PELTO_OAUTH_JWKS_URL"] = " https://keys.test.invalid/jwks/ ";
  // A list with nothing but a separator has no origins left after the blanks are dropped, and it
  // gives nullopt just as an unset variable does.
  v["PELTO_HOSTED_ALLOWED_ORIGINS"] = ",";
  v["PELTO_HOSTED_DATA_DIR"] = "   ";
  v["PELTO_HOSTED_OPEN_DISCOVERY"] = "0";
  c = HostedConfig::from_map(v);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->jwks_url, "https://keys.test.invalid/jwks/");  // trimmed, otherwise unchanged
  EXPECT_EQ(c->allowed_origins, std::nullopt);
  EXPECT_EQ(c->data_dir, "/data");
  EXPECT_FALSE(c->open_discovery);
  // An empty flag means off and is no error, although the message for a bad flag lists just 1,
  // true, 0 and false.
  v["PELTO_HOSTED_OPEN_DISCOVERY"] = "";
  EXPECT_FALSE(HostedConfig::from_map(v)->open_discovery);
  v["PELTO_HOSTED_OPEN_DISCOVERY"] = "False";
  EXPECT_FALSE(HostedConfig::from_map(v)->open_discovery);
  v["PELTO_HOSTED_OPEN_DISCOVERY"] = "1";
  EXPECT_TRUE(HostedConfig::from_map(v)->open_discovery);
}

// The well-known segment goes between the host and the resource's path, and is not appended to the
// end of the URL.
TEST(HostedConfig, ResourceMetadataUrl) {
  struct Case {
    const char* resource;
    const char* url;
  };
  const Case cases[] = {
      {"https://mcp.test.invalid/mcp", "https://mcp.test.invalid/.well-known/oauth-protected-resource/mcp"},
      {"https://mcp.test.invalid", "https://mcp.test.invalid/.well-known/oauth-protected-resource"},
      {"https://mcp.test.invalid/", "https://mcp.test.invalid/.well-known/oauth-protected-resource"},
      {"https://mcp.test.invalid/a/b/?q=1#f", "https://mcp.test.invalid/.well-known/oauth-protected-resource/a/b"},
      {"HTTPS://MCP.Test.Invalid:443/mcp", "https://mcp.test.invalid/.well-known/oauth-protected-resource/mcp"},
      {"https://mcp.test.invalid:8443/mcp", "https://mcp.test.invalid:8443/.well-known/oauth-protected-resource/mcp"},
      {"https://bücher.test.invalid/mcp", "https://xn--bcher-kva.test.invalid/.well-known/oauth-protected-resource/mcp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resource);
    EXPECT_EQ(resource_metadata_url(c.resource), c.url);
  }
}

}  // namespace
}  // namespace corvane::cli::hosted
