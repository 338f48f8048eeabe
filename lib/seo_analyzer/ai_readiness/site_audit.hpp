#pragma once
// The site-wide AI-readiness audit of a crawl: /robots.txt and /llms.txt fetched from
// the start URL's origin, the AI-crawler and llms.txt checks over them, and the
// findings stored like the issues of two pages (the two file URLs, status 0, one
// "warnings" output each), so the issue listings and reports show them unchanged.
// Runs once per crawl on the crawl run's thread, after the crawl loop.
// Mechanism: docs/internals/ai-readiness.md. Tested in tests/seo_analyzer/ai_readiness/.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.hpp"
#include "platform/url.hpp"
#include "seo_analyzer/issue.hpp"
#include "seo_analyzer/storage/sessions.hpp"

namespace corvane::seo_analyzer::ai_readiness {

// Texts longer than this are cut to their longest prefix that ends on a character boundary.
inline constexpr std::size_t kSiteTextMaxBytes = 524'288;

struct SiteTexts {
  std::optional<std::string> robots_txt;  // absent: not fetched
  std::optional<std::string> llms_txt;
};

// GET of `path` on `origin` with `client`. Absent on any failure: a bad join, a
// request error or time-out, a refused redirect, a status outside 200-299, a body
// that could not be read. The body is decoded with the charset of its Content-Type
// (UTF-8 otherwise) and reading stops at the cut, so memory stays bounded.
std::optional<std::string> fetch_site_text(const platform::HttpClient& client, const platform::Url& origin,
                                           std::string_view path);

// The crawler issues of the robots text (absent reads as empty), then the llms.txt issues.
std::vector<WarningOutput> audit_ai_access(const SiteTexts& texts);

// Groups the findings by file ("ai_readiness.llms_txt*" to /llms.txt, all others to
// /robots.txt) and stores one page row with one "warnings" output per group, marked
// with `crawl_config`. Without a database or session id nothing is stored; database
// failures are logged ("log.database_error") per group and never returned.
void store_site_findings(const std::vector<WarningOutput>& findings, const platform::Url& origin,
                         const storage::DatabaseSlot& database, const storage::SessionSlot& session,
                         const std::string& crawl_config);

// The whole audit: origin of an http(s) start URL (anything else ends it silently),
// both fetches one after the other, the findings, "log.ai_readiness_complete", the store.
// A client whose cancellation token is cancelled by the end of the fetches stores nothing.
void run_ai_readiness_phase(const platform::HttpClient& client, std::string_view start_url,
                            const storage::DatabaseSlot& database, const storage::SessionSlot& session,
                            const std::string& crawl_config);

}  // namespace corvane::seo_analyzer::ai_readiness
