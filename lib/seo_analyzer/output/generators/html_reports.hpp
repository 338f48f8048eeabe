#pragma once
// The HTML reports and the process-wide template directory as the report dispatch and
// the export command call them.
#include "seo_analyzer/output/generators/html_folder.hpp"
#include "seo_analyzer/output/generators/sitemap_graph.hpp"
#include "seo_analyzer/output/generators/topic_cluster.hpp"
#include "seo_analyzer/output/templates_store.hpp"
