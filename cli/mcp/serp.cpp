/*
 * Answers a preview request for a list of URLs with one JSON text. serp_preview_tool checks the
 * list size, builds crawl settings for the chosen engine, runs the analysis and passes the
 * previews to serp_preview_reply. The engine name is worked out by one function for both the
 * settings and the reply, so the two agree.
 */
#include "cli/mcp/serp.hpp"

#include <fmt/format.h>

#include "platform/json.hpp"
#include "seo_analyzer/serp_analyzer.hpp"

namespace corvane::cli::mcp {

namespace sa = corvane::seo_analyzer;
using nlohmann::json;

namespace {

// An absent text becomes null, so its member still appears in the preview.
json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

}  // namespace

json serp_issue_to_json(sa::SerpIssue issue) { return json(sa::serialize_serp_issue_kind(issue)); }

json serp_preview_to_json(const sa::storage::SerpAnalysisResult& r) {
  json issues = json::array();
  for (auto kind : r.issues) issues.push_back(serp_issue_to_json(kind));
  // A float put straight into json is widened to double, and 0.1f would print as
  // 0.10000000149011612; the two pixel widths go through f32_json instead.
  return json{{"url", r.url},
              {"title", optional_text(r.title)},
              {"title_length", r.title_length},
              {"title_pixel_width", platform::f32_json(r.title_pixel_width)},
              {"title_truncated", r.title_truncated},
              {"meta_description", optional_text(r.meta_description)},
              {"description_length", r.description_length},
              {"description_pixel_width", platform::f32_json(r.description_pixel_width)},
              {"description_truncated", r.description_truncated},
              {"og_title", optional_text(r.og_title)},
              {"og_description", optional_text(r.og_description)},
              {"twitter_title", optional_text(r.twitter_title)},
              {"twitter_description", optional_text(r.twitter_description)},
              {"issues", std::move(issues)},
              {"timestamp", r.timestamp}};
}

json serp_preview_to_json(const std::vector<sa::storage::SerpAnalysisResult>& results) {
  json out = json::array();
  for (const auto& r : results) out.push_back(serp_preview_to_json(r));
  return out;
}

std::string serp_preview_tool(const LocalMcpServer& server, const SerpPreviewParams& params) {
  // This check must come first: serp_tool_settings calls urls.front(), which is undefined on an
  // empty list. Both refusals are returned as reply texts, so the wrapper treats them like any
  // other reply.
  if (params.urls.empty()) return tool_error_result("invalid_argument", "Provide at least one URL.");
  if (params.urls.size() > kSerpPreviewMaxUrls) {
    return tool_error_result("invalid_argument",
                             fmt::format("{} URLs requested; at most {} may be previewed per call. Split the list.",
                                         params.urls.size(), kSerpPreviewMaxUrls));
  }
  // One shared context (settings and client), previews started in URL order, at most
  // concurrent_requests at once; URLs that fail are logged and left out.
  const auto previews = sa::analyze_serp_urls(sa::new_serp_context(serp_tool_settings(server, params)), params.urls);
  return serp_preview_reply(serp_engine_name(params), previews);
}

// The default applies only when the member is absent or null; a given name passes through
// unchanged and is not checked here.
std::string serp_engine_name(const SerpPreviewParams& params) { return params.engine.value_or("google"); }

// The whole list shares one set of settings, built from its first URL. The engine and serp_mode
// are set after tool_crawl_config, so they replace whatever it chose.
sa::CrawlConfig serp_tool_settings(const LocalMcpServer& server, const SerpPreviewParams& params) {
  sa::CrawlConfig settings = tool_crawl_config(server, params.urls.front());
  sa::set_serp_engine(settings, serp_engine_name(params));
  settings.serp_mode = true;
  return settings;
}

// The count is of previews, not of URLs requested: three URLs with one failure give 2.
std::string serp_preview_reply(const std::string& engine, const std::vector<sa::SerpAnalysisResult>& previews) {
  return tool_json_result(
      json{{"count", previews.size()}, {"engine", engine}, {"previews", serp_preview_to_json(previews)}});
}

}  // namespace corvane::cli::mcp
