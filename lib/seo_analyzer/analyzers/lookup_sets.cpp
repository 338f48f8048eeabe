#include "seo_analyzer/analyzers/lookup_sets.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

// The host tables are compared with hosts as the URL parser gives them, so an entry
// with a capital letter could never match.
template <std::size_t N>
constexpr bool all_lower_case(const std::array<std::string_view, N>& set) {
  for (const auto entry : set) {
    for (const char c : entry) {
      if (c >= 'A' && c <= 'Z') return false;
    }
  }
  return true;
}

static_assert(all_lower_case(kKnownCdnHosts));
static_assert(all_lower_case(kJsCdnHosts));
static_assert(has_prefix_in(kSriHashPrefixes, "sha384-abc"));
static_assert(!contains_any_of(kHeavyLibraries, "/assets/Bootstrap.css"));

}  // namespace
}  // namespace corvane::seo_analyzer::analyzers
