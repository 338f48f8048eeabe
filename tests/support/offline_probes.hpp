#pragma once
// Keeps a page analysis that runs the built-in steps and analyzers off the network: the
// external-link prober is switched off and every host lookup of the TLS probe answers
// "no address" (guarded or not), so no test waits on DNS or reaches a public host.
#include <memory>
#include <string>
#include <vector>

#include "seo_analyzer/analysis_settings.hpp"
#include "seo_analyzer/net_guard.hpp"

namespace corvane::test {

inline std::shared_ptr<const seo_analyzer::ProbeLookups> no_address_lookups() {
  auto lookups = std::make_shared<seo_analyzer::ProbeLookups>();
  lookups->unguarded = [](const std::string&, std::uint16_t) {
    return tl::expected<std::vector<seo_analyzer::SocketAddress>, std::string>{};
  };
  seo_analyzer::GuardedResolver resolver = seo_analyzer::new_guarded_resolver();
  resolver.lookup = std::make_shared<const seo_analyzer::LookupFn>(lookups->unguarded);
  lookups->guarded = std::move(resolver);
  return lookups;
}

inline void keep_probes_offline(seo_analyzer::AnalysisSettings& settings) {
  settings.disable_external_links = true;
  settings.probe_lookups = no_address_lookups();
}

}  // namespace corvane::test
