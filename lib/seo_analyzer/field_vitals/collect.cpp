/*
 * Asks the Chrome UX Report about a crawl's origin and a selection of its pages, and writes the
 * records found into the crawl database. The whole target list is built under read locks, then
 * worked through strictly one after another, each outcome deciding whether to store, count, log or
 * stop. Since no lock spans the loop, the database slot is locked and tested again for each
 * record.
 */
#include "seo_analyzer/field_vitals/collect.hpp"

#include <shared_mutex>
#include <thread>
#include <variant>
#include <vector>

#include "platform/runtime/timer.hpp"
#include "platform/url.hpp"
#include "seo_analyzer/log.hpp"
#include "seo_analyzer/output/generators/field_data.hpp"
#include "seo_analyzer/storage/pages.hpp"

namespace corvane::seo_analyzer::field_vitals {

namespace {

// The page URLs worth asking about, in query order.
std::vector<std::string> page_targets(const storage::CrawlDatabase& db, const std::string& session_id,
                                      std::uint64_t max_targets) {
  // A failed load yields no pages, so the phase still goes on with the origin alone.
  auto pages = storage::load_session_pages(db, session_id);
  if (!pages) return {};
  std::vector<std::string> urls;
  for (const auto& p : *pages) {
    if (output::is_field_data_candidate(p)) urls.push_back(p.url);
  }
  return output::collect_page_result_refs(urls, static_cast<std::size_t>(max_targets));
}

}  // namespace

std::optional<std::string> crux_origin(std::string_view url) {
  const auto parsed = platform::Url::parse(url);
  if (!parsed) return std::nullopt;
  const auto scheme = parsed->scheme();
  if (scheme != "http" && scheme != "https") return std::nullopt;
  const auto host = parsed->host();
  if (!host || host->empty()) return std::nullopt;
  // Path, query and user info are left out: an https URL with port 8443 and path "/a?b=1" keeps
  // scheme, host and ":8443".
  std::string origin = std::string(scheme) + "://" + std::string(*host);
  if (const auto port = parsed->port()) origin += ":" + std::to_string(*port);
  return origin;
}

void collect_field_vitals(const storage::DatabaseSlot& database, const storage::SessionSlot& session,
                          std::string_view start_url, const FieldDataSettings& settings,
                          const std::string& crawl_config) {
  const auto origin = crux_origin(start_url);
  if (!origin) return;

  // The slots are read for the targets and released before the first query: no lock is
  // held across a query or a pause, so the crawl's other users of the slots never wait
  // on the Chrome UX Report.
  std::string session_id;
  // The origin is always element 0, so the list is never empty and the size() - 1 logged below
  // cannot wrap.
  std::vector<CruxTarget> targets{{Scope::origin, *origin}};
  {
    std::shared_lock db_lock(database.mutex);
    std::shared_lock session_lock(session.mutex);
    if (!database.value || !session.value) return;
    // Copied because the session lock ends with this block; every record of the phase goes to this
    // session, even if the slot changes meanwhile.
    session_id = *session.value;
    for (auto& url : page_targets(*database.value, session_id, settings.max_targets)) {
      targets.push_back({Scope::url, std::move(url)});
    }
  }
  log_info_with("log.field_vitals_start", {{"count", std::to_string(targets.size() - 1)}});

  const CruxClient client = new_crux_client(settings.api_key, settings.api_base, settings.stop);
  const platform::CancelToken never;
  // Without a token from the settings the reference binds to a local one that nobody cancels, so
  // the loop needs no second form.
  const platform::CancelToken& stop = settings.stop ? *settings.stop : never;
  std::uint64_t found = 0;
  std::uint64_t missing = 0;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // Pausing before a query, not after it, leaves no idle wait at the end: three targets at 450
    // ms make two pauses, 900 ms.
    if (i > 0 && !platform::sleep_for(settings.spacing, stop)) break;
    if (stop.is_cancelled()) break;
    const CruxTarget& target = targets[i];
    const CruxOutcome outcome = fetch_crux_record(client, target, settings.form_factor);
    if (stop.is_cancelled()) break;  // stopped meanwhile: the answer may be the cut request's
    if (const auto* hit = std::get_if<crux::Found>(&outcome)) {
      // Counts records received, whether or not a row is written for them below.
      ++found;
      // Stored under the database slot's read lock, taken for this record only.
      std::shared_lock db_lock(database.mutex);
      if (!database.value) continue;
      const storage::CrawlDatabase& db = *database.value;
      // The origin's record is saved together with a page row of its own, while a URL's record is
      // attached to the row the crawl already stored, which is looked up for its id.
      if (target.scope == Scope::origin) {
        output::save_page_with_analysis(db, session_id, target.value, hit->record,
                                        origin_field_vitals_issue(hit->record), crawl_config);
      } else {
        const auto issues = rate_field_vitals(hit->record);
        const auto page = storage::load_page_by_url(db, target.value, session_id);
        if (page && *page && (*page)->id) output::write_page_analysis(db, *(*page)->id, hit->record, issues);
      }
      continue;
    }
    if (std::holds_alternative<crux::NotFound>(outcome)) {
      ++missing;
      continue;
    }
    // A failure concerns this target only, so the loop goes on. A rate limit or a rejected key
    // would meet every later target too, hence the breaks below.
    if (const auto* failure = std::get_if<crux::Failed>(&outcome)) {
      log_warn_with("log.field_vitals_failed", {{"url", target.value}, {"error", failure->text}});
      continue;
    }
    if (std::holds_alternative<crux::RateLimited>(outcome)) {
      log_warn_with("log.field_vitals_rate_limited", {{"limit", "150"}, {"done", std::to_string(found)}});
      break;
    }
    if (const auto* rejected = std::get_if<crux::Unauthorized>(&outcome)) {
      log_warn_with("log.field_vitals_unauthorized", {{"error", rejected->text}});
      break;
    }
  }
  // Every way out of the loop leads here, cancellation included. Failed targets are in neither
  // number.
  log_info_with("log.field_vitals_complete", {{"found", std::to_string(found)}, {"missing", std::to_string(missing)}});
}

}  // namespace corvane::seo_analyzer::field_vitals
