/*
 * Turns two text files at a crawl's origin into findings and stores them like page issues. The
 * phase function drives the rest: it reduces the start URL to its root, fetches both texts, gives
 * up if the crawl was cancelled meanwhile, then audits and stores. A failed fetch travels on as an
 * absent text, so it becomes input to the checks instead of an error. No state is kept between
 * calls, and the database and session slots are only read, under shared locks.
 */
#include "seo_analyzer/ai_readiness/site_audit.hpp"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "platform/unicode.hpp"
#include "seo_analyzer/ai_readiness/ai_crawlers.hpp"
#include "seo_analyzer/ai_readiness/llms_txt.hpp"
#include "seo_analyzer/crawler/crawler_state/url_processing.hpp"
#include "seo_analyzer/log.hpp"
#include "seo_analyzer/storage/pages.hpp"

namespace corvane::seo_analyzer::ai_readiness {
namespace {

// Compared as a bare prefix with no separator at its end, so the key itself and any longer key
// starting with it both match.
constexpr std::string_view kLlmsTxtKeyPrefix = "ai_readiness.llms_txt";


// When the join fails, the bare path serves as the URL, so the findings still get a group and a
// page row.
std::string file_url(const platform::Url& origin, std::string_view path) {
  if (auto joined = origin.join(path)) return joined->href();
  return std::string(path);
}

void log_database_error(const std::string& url, const storage::DbError& error) {
  log_error_with("log.database_error", {{"url", url}, {"error", error.display()}});
}

}  // namespace

std::optional<std::string> fetch_site_text(const platform::HttpClient& client, const platform::Url& origin,
                                           std::string_view path) {
  auto url = origin.join(path);
  if (!url) return std::nullopt;
  platform::HttpRequest request;
  request.url = url->href();
  // Reading stops just past the cut: far enough that the character straddling it is
  // complete (UTF-8 needs at most 3 more bytes). Every ASCII-based charset decodes to
  // at least as many bytes as it reads, so the cut text is the one of the whole body.
  std::string charset = "utf-8";
  // Runs on the response head, before the body: it notes the charset needed for decoding below and
  // declines the body of a failed status. The charset is captured by reference and so must stay
  // declared ahead of the send.
  request.read_body_if = [&charset](const platform::HttpResponseHead& head) {
    charset = crawler::page_charset(head.headers);
    return head.status >= 200 && head.status <= 299;
  };
  request.max_body_bytes = kSiteTextMaxBytes + 4;
  auto response = client.send(request);
  if (!response) return std::nullopt;
  if (response->status() < 200 || response->status() > 299) return std::nullopt;
  // A body that broke off midway counts as missing, so a partial text is never audited as the
  // whole file.
  if (response->body_error || !response->body_read) return std::nullopt;
  const std::string_view bytes = response->body;
  std::string text = platform::decode_text(bytes, charset);
  // Decoding can lengthen the text, so the limit is applied again here. If a 3-byte character
  // fills bytes 524,287 to 524,289, the cut falls back from 524,288 to 524,287.
  if (text.size() > kSiteTextMaxBytes) text.resize(platform::floor_char_boundary(text, kSiteTextMaxBytes));
  return text;
}

std::vector<WarningOutput> audit_ai_access(const SiteTexts& texts) {
  std::vector<WarningOutput> findings = check_ai_crawler_access(texts.robots_txt.value_or(std::string()));
  auto llms = check_llms_txt(texts.llms_txt);
  findings.insert(findings.end(), std::make_move_iterator(llms.begin()), std::make_move_iterator(llms.end()));
  return findings;
}

void store_site_findings(const std::vector<WarningOutput>& findings, const platform::Url& origin,
                         const storage::DatabaseSlot& database, const storage::SessionSlot& session,
                         const std::string& crawl_config) {
  if (findings.empty()) return;
  // Both locks last until the function returns, so a writer taking either mutex exclusively cannot
  // swap a value during the inserts. Code that needs both should also lock the database first, or
  // the two could deadlock.
  const std::shared_lock db_lock(database.mutex);
  const std::shared_lock session_lock(session.mutex);
  if (!database.value || !session.value) return;

  // At most two groups arise. Findings keep their order within a group, but the order in which the
  // groups are stored is unspecified.
  std::unordered_map<std::string, std::vector<WarningOutput>> groups;
  for (const auto& finding : findings) {
    // substr clamps to the key's length, so a short key simply compares unequal. A finding without
    // a key goes to the robots.txt group.
    const bool llms = finding.key && finding.key->substr(0, kLlmsTxtKeyPrefix.size()) == kLlmsTxtKeyPrefix;
    groups[file_url(origin, llms ? "/llms.txt" : "/robots.txt")].push_back(finding);
  }
  const storage::HeaderMap no_headers;
  for (const auto& [url, issues] : groups) {
    const storage::StoredPage row = storage::build_page_row(url, "", no_headers, no_headers, 0, crawl_config,
                                                            std::string(storage::kAppVersion), std::nullopt,
                                                            std::nullopt, std::nullopt);
    // The page row goes in first because the output needs its id. A failure here skips this group
    // only.
    const auto page_id = storage::insert_page(*database.value, row, *session.value);
    if (!page_id) {
      log_database_error(url, page_id.error());
      continue;
    }
    const auto output = storage::new_analyzer_output(*page_id, "warnings", to_json_value(issues));
    if (auto stored = storage::insert_analyzer_output(*database.value, output); !stored)
      log_database_error(url, stored.error());
  }
}

void run_ai_readiness_phase(const platform::HttpClient& client, std::string_view start_url,
                            const storage::DatabaseSlot& database, const storage::SessionSlot& session,
                            const std::string& crawl_config) {
  const auto start = platform::Url::parse(start_url);
  if (!start || (start->scheme() != "http" && start->scheme() != "https")) return;
  // Drops path, query and fragment: a start path such as /blog/post?id=1 becomes /.
  const auto origin = start->join("/");
  if (!origin) return;
  SiteTexts texts;
  texts.robots_txt = fetch_site_text(client, *origin, "/robots.txt");
  texts.llms_txt = fetch_site_text(client, *origin, "/llms.txt");
  // Stopped meanwhile: the files cut short would read as missing ones.
  if (const auto& cancel = client.config().cancel; cancel && cancel->is_cancelled()) return;
  const auto findings = audit_ai_access(texts);
  // Counts the findings before storing, so the line also appears for zero findings or when the
  // store fails.
  log_info_with("log.ai_readiness_complete", {{"count", std::to_string(findings.size())}});
  store_site_findings(findings, *origin, database, session, crawl_config);
}

}  // namespace corvane::seo_analyzer::ai_readiness
