#pragma once
// The field-data phase of a crawl: after the crawl loop, the origin and then the
// busiest-looking crawled pages (status 200, fewest path segments first) are asked of
// the Chrome UX Report one at a time, 450 ms apart; records found are rated and stored
// with their pages. A 429 or a rejected key ends the phase. It never fails the crawl:
// every failure is a keyed log line. The API key never reaches a log line.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "seo_analyzer/field_vitals/crux.hpp"
#include "seo_analyzer/storage/sessions.hpp"

namespace corvane::seo_analyzer::field_vitals {

struct FieldDataSettings {
  std::string api_key;
  std::uint64_t max_targets = 0;  // page URLs after the origin
  FormFactor form_factor = FormFactor::all;
  std::string api_base = std::string(default_crux_api_base());
  std::chrono::milliseconds spacing{450};  // pause before every query but the first
  // Cancelled: no query starts any more and the one in flight ends (its outcome unused).
  std::optional<platform::CancelToken> stop;
};

// scheme://host[:port] of an http(s) URL (the port only when it is not the default).
std::optional<std::string> crux_origin(std::string_view url);

// The phase itself. `crawl_config` is stored as the crawl_config text of the origin's
// page row. Reads the slots under shared locks, database first, and releases them before
// the first query; each record found is stored under the database slot's shared lock.
void collect_field_vitals(const storage::DatabaseSlot& database, const storage::SessionSlot& session,
                          std::string_view start_url, const FieldDataSettings& settings, const std::string& crawl_config);

}  // namespace corvane::seo_analyzer::field_vitals
