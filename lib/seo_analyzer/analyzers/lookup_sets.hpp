#pragma once
// Fixed word lists of the technical analyzers as constant tables, with the three
// lookups they are used with. Every comparison is exact and case-sensitive: nothing
// is lower-cased, trimmed or normalised. Tables are constants, so they are safe to
// read from any thread without set-up.
#include <array>
#include <string_view>

namespace corvane::seo_analyzer::analyzers {

// Hash-algorithm prefixes of Subresource Integrity values.
inline constexpr std::array<std::string_view, 3> kSriHashPrefixes = {"sha256-", "sha384-", "sha512-"};

// Hosts of three widely used public CDNs of script and stylesheet libraries (as the
// URL parser normalises hosts: lower case). The security analyzer's integrity check.
inline constexpr std::array<std::string_view, 3> kKnownCdnHosts = {
    "cdn.jsdelivr.net", "cdnjs.cloudflare.com", "unpkg.com"};

// Eight public CDN hosts that serve script libraries; the JavaScript analyzer's
// integrity check.
inline constexpr std::array<std::string_view, 8> kJsCdnHosts = {
    "cdn.jsdelivr.net",  "cdnjs.cloudflare.com",    "unpkg.com",           "ajax.googleapis.com",
    "code.jquery.com",   "stackpath.bootstrapcdn.com", "maxcdn.bootstrapcdn.com", "ajax.aspnetcdn.com"};

// `name` values of form inputs that hold secrets.
inline constexpr std::array<std::string_view, 8> kSensitiveFieldNames = {
    "password", "credit_card", "card_number", "cvv", "ssn", "tax_id", "api_key", "token"};

// Deprecated schema.org property names.
inline constexpr std::array<std::string_view, 5> kDeprecatedSchemaTerms = {
    "map", "newCondition", "usedCondition", "refundType", "billingIncrement"};

// Words that mark above-the-fold (critical) content in class names, styles and URLs.
inline constexpr std::array<std::string_view, 7> kAboveFoldHints = {
    "header", "hero", "banner", "navigation", "main-content", "above-fold", "critical"};

// Names of heavy front-end libraries, looked for in resource URLs.
inline constexpr std::array<std::string_view, 5> kHeavyLibraries = {
    "fontawesome", "bootstrap", "jquery", "polyfill", "modernizr"};

template <std::size_t N>
constexpr bool is_member(const std::array<std::string_view, N>& set, std::string_view text) {
  for (const auto entry : set) {
    if (entry == text) return true;
  }
  return false;
}

// True when `text` begins with at least one entry.
template <std::size_t N>
constexpr bool has_prefix_in(const std::array<std::string_view, N>& set, std::string_view text) {
  for (const auto entry : set) {
    if (text.starts_with(entry)) return true;
  }
  return false;
}

// True when at least one entry occurs anywhere in `text`.
template <std::size_t N>
constexpr bool contains_any_of(const std::array<std::string_view, N>& set, std::string_view text) {
  for (const auto entry : set) {
    if (text.find(entry) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace corvane::seo_analyzer::analyzers
