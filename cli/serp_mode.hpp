#pragma once
// `crawl --serp-mode`: preview the search-result snippets of a URL list (a file, "-" for
// standard input, or the start URL alone) and store them as one new snippet session.
#include <cstddef>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "seo_analyzer/crawl_config.hpp"

namespace corvane::cli {

struct SerpModeError {
  std::string message;
  const std::string& display() const { return message; }
};

// Outside input: the list is refused whole when it is larger than these.
struct UrlListLimits {
  std::size_t max_bytes = 16 * 1024 * 1024;
  std::size_t max_lines = 100'000;
};

// One entry per line, "\n" or "\r\n" removed and nothing else changed (empty lines are
// entries; a final line ending adds none); lines that are not UTF-8 are skipped. "-" reads
// standard input. Fails when the file cannot be opened or read, or when it is over a limit.
tl::expected<std::vector<std::string>, SerpModeError> read_url_list(const std::string& path,
                                                                    const UrlListLimits& limits = {});

// Reads the URLs, opens the crawl database, runs the snippet previews and stores every
// result under a new random UUID with config.serp_engine as given. Returns that id.
tl::expected<std::string, SerpModeError> run_serp_analysis(const seo_analyzer::CrawlConfig& config);

}  // namespace corvane::cli
