#pragma once
// The three visualization data files of the html-folder report, each returned as
// pretty JSON text (two-space indentation, no trailing line feed) for the dispatch to
// write: force_directed.json (pages and weighted links between crawled pages),
// tree_graph.json (pages arranged by URL path segments) and word_cloud.json (the 100
// most frequent title words of at least 4 bytes). Only the page rows are read.
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "seo_analyzer/output/generators/report_common.hpp"

namespace corvane::seo_analyzer::output {

tl::expected<std::string, ReportError> write_force_directed_graph(const PageSource& pages);
tl::expected<std::string, ReportError> write_tree_graph(const PageSource& pages);
tl::expected<std::string, ReportError> write_word_cloud(const PageSource& pages);

}  // namespace corvane::seo_analyzer::output
