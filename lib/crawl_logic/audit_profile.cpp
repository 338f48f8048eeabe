#include "crawl_logic/audit_profile.hpp"

#include <array>
#include <string>
#include <utility>

#include "platform/unicode.hpp"
#include "seo_analyzer/log.hpp"

namespace corvane::crawl_logic {
namespace {

constexpr std::array<std::pair<std::string_view, AuditProfile>, 10> kProfileNames{{
    {"full", AuditProfile::full},
    {"critical", AuditProfile::critical},
    {"criticalonly", AuditProfile::critical},
    {"core", AuditProfile::core},
    {"coreoptimization", AuditProfile::core},
    {"standard", AuditProfile::standard},
    {"standardaudit", AuditProfile::standard},
    {"quick", AuditProfile::quick},
    {"quickscan", AuditProfile::quick},
    {"custom", AuditProfile::custom},
}};

// Keeps the alphanumeric characters of `lowered`. Every accepted name is ASCII, so a
// kept non-ASCII character can only make the name unknown; it is kept as one marker
// byte (0x80 never appears in a name) rather than re-encoded.
std::string alphanumeric_only(std::string_view lowered) {
  std::string out;
  out.reserve(lowered.size());
  for (std::size_t i = 0; i < lowered.size();) {
    const char32_t c = platform::next_code_point(lowered, i);
    if (!platform::is_alphanumeric(c)) continue;
    out.push_back(c < 0x80 ? static_cast<char>(c) : '\x80');
  }
  return out;
}

}  // namespace

std::optional<AuditProfile> parse_audit_profile(std::string_view text) {
  // Lower-casing first matters: the Kelvin sign lower-cases to an ASCII "k", and the
  // dotted capital I to "i" plus a combining dot, which the filter then drops.
  const std::string name = alphanumeric_only(platform::to_lower(text));
  for (const auto& [known, profile] : kProfileNames) {
    if (name == known) return profile;
  }
  return std::nullopt;
}

AnalyzerSelection selection_for_profile(std::string_view profile_text) {
  auto profile = parse_audit_profile(profile_text);
  if (!profile) {
    seo_analyzer::log_warn_with("log.invalid_audit_profile",
                                {{"profile", std::string(profile_text)}, {"default", std::string(kDefaultAuditProfile)}});
    profile = AuditProfile::full;
  }
  return new_analyzer_selection(static_cast<std::uint8_t>(*profile));
}

}  // namespace corvane::crawl_logic
