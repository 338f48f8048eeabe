#pragma once
// Analysis settings for benchmarks that analyse pages without a network: external links
// off and TLS lookups answering no address, so no probe leaves the machine and the figures
// are the analysis alone. Shared by every caller of the process. Header-only.
#include <memory>
#include <string>
#include <vector>

#include "seo_analyzer/analysis_settings.hpp"
#include "seo_analyzer/net_guard.hpp"

namespace corvane::bench {

inline seo_analyzer::SharedAnalysisSettings offline_analysis_settings() {
  using namespace corvane::seo_analyzer;
  static const SharedAnalysisSettings s = [] {
    auto settings = std::make_shared<AnalysisSettings>();
    settings->disable_external_links = true;
    auto lookups = std::make_shared<ProbeLookups>();
    lookups->unguarded = [](const std::string&, std::uint16_t) {
      return tl::expected<std::vector<SocketAddress>, std::string>{};
    };
    settings->probe_lookups = std::move(lookups);
    return SharedAnalysisSettings(std::move(settings));
  }();
  return s;
}

}  // namespace corvane::bench
