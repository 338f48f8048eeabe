#pragma once
// `crawl`: crawl a site into the crawl database (with --serp-mode, preview the search-result
// snippets of a URL list instead, as a new snippet session; without a URL, only write a
// report of a stored session), then write the report asked for.
#include <string>

#include <tl/expected.hpp>

#include "cli/cli.hpp"
#include "seo_analyzer/crawl_config.hpp"

namespace corvane::cli {

// The crawl settings the options give for `start_url` (the options' order of application).
seo_analyzer::CrawlConfig crawl_config_from_args(const CrawlArgs& args, std::string start_url);

// 0 on success; 130 when Ctrl+C or SIGTERM stopped the crawl (after one line on standard
// error that says how many pages are kept; a second signal ends the process at once with
// 130); 2 (after printing "Error: ..." itself) when the snippet mode's URL list
// cannot be read or is too large; every other failure is an error ("URL is required", the
// crawl's or snippet mode's own error, the output step's error) that the top level prints
// after "Error: ".
tl::expected<int, std::string> run_crawl_command(const CrawlArgs& args);

}  // namespace corvane::cli
