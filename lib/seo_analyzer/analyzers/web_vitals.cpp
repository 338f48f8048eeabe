#include "seo_analyzer/analyzers/web_vitals.hpp"

namespace corvane::seo_analyzer::analyzers {

WebVitalsAnalyzer new_web_vitals_analyzer() { return WebVitalsAnalyzer{}; }

}  // namespace corvane::seo_analyzer::analyzers
