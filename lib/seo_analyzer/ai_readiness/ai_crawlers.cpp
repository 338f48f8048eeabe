/*
 * Turns the text of one robots.txt into a verdict for each crawler in the fixed table, and those
 * verdicts into issues. The check collects the rows first and counts the blocked ones. It then
 * returns one summary issue or walks the rows again for the separate ones.
 */
#include "seo_analyzer/ai_readiness/ai_crawlers.hpp"

#include <algorithm>
#include <string>

#include "seo_analyzer/crawler/robots.hpp"

namespace corvane::seo_analyzer::ai_readiness {

std::string_view blocked_issue_key(CrawlerRole role) {
  switch (role) {
    case CrawlerRole::training: return "ai_readiness.training_bot_blocked";
    case CrawlerRole::search: return "ai_readiness.search_bot_blocked";
    case CrawlerRole::user_action: return "ai_readiness.user_action_bot_blocked";
  }
  return "ai_readiness.training_bot_blocked";
}

std::vector<CrawlerAccess> collect_ai_crawler_rows(std::string_view robots_txt) {
  std::vector<CrawlerAccess> rows;
  rows.reserve(AI_CRAWLERS.size());
  for (const AiCrawler& c : AI_CRAWLERS) {
    // Parsed anew for each crawler, because the rules are picked by its user-agent token.
    const auto rules = crawler::parse_robots_txt(robots_txt, c.bot);
    rows.push_back({c.bot, c.vendor, c.role, crawler::robots_path_allowed(rules, "/")});
  }
  return rows;
}

std::vector<WarningOutput> check_ai_crawler_access(std::string_view robots_txt) {
  const auto rows = collect_ai_crawler_rows(robots_txt);
  const auto blocked = static_cast<std::size_t>(
      std::count_if(rows.begin(), rows.end(), [](const CrawlerAccess& r) { return !r.allowed; }));
  if (blocked == rows.size())
    return {new_issue_with_params("ai_readiness.all_ai_crawlers_blocked", {{"count", std::to_string(rows.size())}})};
  std::vector<WarningOutput> issues;
  for (const auto& row : rows) {
    if (row.allowed) continue;
    issues.push_back(new_issue_with_params(blocked_issue_key(row.role),
                                           {{"bot", std::string(row.bot)}, {"vendor", std::string(row.vendor)}}));
  }
  // One allowed search crawler is enough. If all three are blocked while GPTBot is allowed, the
  // result is three search issues and then this one.
  const bool retrieval = std::any_of(rows.begin(), rows.end(), [](const CrawlerAccess& r) {
    return r.role == CrawlerRole::search && r.allowed;
  });
  if (!retrieval) issues.push_back(new_issue("ai_readiness.no_retrieval_access"));
  return issues;
}

}  // namespace corvane::seo_analyzer::ai_readiness
