#pragma once
// One stored page as the page-based report writers receive it.
#include <vector>

#include "seo_analyzer/storage/pages.hpp"

namespace corvane::seo_analyzer::output {

struct PageWithOutputs {
  storage::StoredPage page;
  std::vector<storage::AnalyzerOutputRow> outputs;  // ascending analyzer_name
};

}  // namespace corvane::seo_analyzer::output
