#pragma once
// One page file of the html-folder report: the page's stored analysis and outputs
// turned into a template context, rendered through "page.html" and wrapped in
// "page_file.html", written to <pages folder>/<page_file_stem(url)>.html.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "platform/templates.hpp"
#include "seo_analyzer/output/generators/json.hpp"  // page_file_stem
#include "seo_analyzer/output/generators/report_common.hpp"
#include "seo_analyzer/output/templates_store.hpp"

namespace corvane::seo_analyzer::output {

struct KeywordScore {
  std::string keyword;
  double score = 0.0;
  bool operator==(const KeywordScore&) const = default;
};
// {"keyword": ..., "score": ...}
nlohmann::json keyword_score_json(const KeywordScore& k);

// The page's keyword table from the stored analysis's ngrams_1..3 maps: at most 50
// rows, highest count first, ties in n-gram size then byte order.
std::vector<KeywordScore> page_keyword_scores(const nlohmann::json& analysis);

// The "page.html" context of one page (the variables the built-in templates read).
nlohmann::json build_page_context(const PageWithOutputs& page);
// The same from the page's first readable "complete_analysis" value, already parsed
// (none when it has none); `origin_field_vitals`, when given, are the report rows of the
// origin's field data, shown on the page of the origin's URL beside its own.
// `keywords`, when given, are the page's keyword rows as page_keyword_scores gives them
// of the whole analysis, which may then leave out its n-gram maps.
nlohmann::json build_page_context(const PageWithOutputs& page, const nlohmann::json* analysis,
                                  const nlohmann::json* origin_field_vitals,
                                  const std::vector<KeywordScore>* keywords = nullptr);

// Renders and writes the page's file into `pages_dir` (which exists). A render error
// carries the engine's text; an I/O error the system's. A partly written file stays.
tl::expected<void, ReportError> render_page_context(const platform::TemplateSet& templates,
                                                        const std::filesystem::path& pages_dir,
                                                        const PageWithOutputs& page);

// The same into `file`, from the parsed analysis as build_page_context takes it.
tl::expected<void, ReportError> render_page_file(const platform::TemplateSet& templates,
                                                 const std::filesystem::path& file, const PageWithOutputs& page,
                                                 const nlohmann::json* analysis,
                                                 const nlohmann::json* origin_field_vitals,
                                                 const std::vector<KeywordScore>* keywords = nullptr);

// Whether a URL may become a link in the built-in templates: only http and https.
bool is_linkable_url(std::string_view url);

}  // namespace corvane::seo_analyzer::output
