#include "cli/mcp/serp.hpp"

#include <fmt/format.h>

#include "platform/json.hpp"

namespace corvane::cli::mcp {

namespace sa = corvane::seo_analyzer;
using nlohmann::json;

namespace {

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// The previews of the URLs that could be fetched, in URL order.
tl::expected<std::vector<sa::storage::SerpAnalysisResult>, std::string> preview_urls(
    const sa::CrawlConfig&, const std::vector<std::string>&) {
  return tl::make_unexpected(std::string("Snippet previews are not available in this build."));
}

}  // namespace

json serp_issue_to_json(sa::SerpIssue issue) { return json(sa::serialize_serp_issue_kind(issue)); }

json serp_preview_to_json(const sa::storage::SerpAnalysisResult& r) {
  json issues = json::array();
  for (auto kind : r.issues) issues.push_back(serp_issue_to_json(kind));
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
  if (params.urls.empty()) return tool_error_result("invalid_argument", "Provide at least one URL.");
  if (params.urls.size() > kSerpPreviewMaxUrls) {
    return tool_error_result("invalid_argument",
                             fmt::format("{} URLs requested; at most {} may be previewed per call. Split the list.",
                                         params.urls.size(), kSerpPreviewMaxUrls));
  }
  const std::string engine = params.engine.value_or("google");
  sa::CrawlConfig settings = tool_crawl_config(server, params.urls.front());
  sa::set_serp_engine(settings, engine);
  settings.serp_mode = true;
  auto previews = preview_urls(settings, params.urls);
  if (!previews) return tool_error_result("not_available", previews.error());
  return tool_json_result(
      json{{"count", previews->size()}, {"engine", engine}, {"previews", serp_preview_to_json(*previews)}});
}

}  // namespace corvane::cli::mcp
