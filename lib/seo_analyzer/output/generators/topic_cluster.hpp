#pragma once
// The topic-cluster report: every stored page vector of the database (all sessions) as
// a node, pairs with cosine similarity above 0.35 as links, connected groups numbered
// from 1; compact JSON put into "topic_cluster_graph.html" at each "{json_data}".
#include <string>

#include <tl/expected.hpp>

#include "seo_analyzer/output/templates_store.hpp"
#include "seo_analyzer/storage/db.hpp"

namespace corvane::seo_analyzer::output {

tl::expected<std::string, ReportError> write_topic_clusters(const storage::CrawlDatabase& db);

}  // namespace corvane::seo_analyzer::output
