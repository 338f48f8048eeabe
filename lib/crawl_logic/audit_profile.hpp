#pragma once
// Audit profiles: the profile names a crawl accepts and the analyzer selection built
// from them. The records (AuditProfile, AnalyzerKind, AnalyzerSelection) and the tier
// rule (is_analyzer_enabled) live with the analysis settings that page analysis reads;
// this module adds the name parser and the kinds the crawl run asks for itself.
// Tested in tests/crawl_logic/audit_profile_test.cpp.
#include <optional>
#include <string_view>

#include "seo_analyzer/analysis_settings.hpp"

namespace corvane::crawl_logic {

using seo_analyzer::AnalyzerKind;
using seo_analyzer::AnalyzerSelection;
using seo_analyzer::AuditProfile;
using seo_analyzer::is_analyzer_enabled;
using seo_analyzer::new_analyzer_selection;

// The site phases of a crawl run answer to these kinds, as the page checks do.
inline constexpr AnalyzerKind kFieldVitalsKind = 17;
inline constexpr AnalyzerKind kAiReadinessKind = 20;

inline constexpr std::string_view kDefaultAuditProfile = "full";

// Lower-cases the text (full Unicode mapping), drops every character that is not
// alphanumeric, and matches "full", "critical"/"criticalonly", "core"/"coreoptimization",
// "standard"/"standardaudit", "quick"/"quickscan" or "custom". Anything else, the empty
// text included: none.
std::optional<AuditProfile> parse_audit_profile(std::string_view text);

// The selection of a crawl run: the parsed profile with both kind sets empty. A name
// that is not recognised logs "log.invalid_audit_profile" {profile: the text as given,
// default: "full"} at warn and selects the full profile.
AnalyzerSelection selection_for_profile(std::string_view profile_text);

}  // namespace corvane::crawl_logic
