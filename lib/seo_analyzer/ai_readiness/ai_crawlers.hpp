#pragma once
// The known AI crawlers and what a site's robots.txt lets each of them fetch. A crawler
// is allowed when robots.txt allows it the root path "/", read with the crawl's own
// robots.txt rules (its named groups, else the "*" groups; longest pattern wins).
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "seo_analyzer/issue.hpp"

namespace corvane::seo_analyzer::ai_readiness {

enum class CrawlerRole : std::uint8_t {
  training,     // collects text for model training
  search,       // builds the index an assistant cites from
  user_action,  // fetches a page when a person hands its link to an assistant
};

struct AiCrawler {
  std::string_view bot;  // the user-agent token
  std::string_view vendor;
  CrawlerRole role;
};

inline constexpr std::array<AiCrawler, 13> AI_CRAWLERS = {{
    {"GPTBot", "OpenAI", CrawlerRole::training},
    {"OAI-SearchBot", "OpenAI", CrawlerRole::search},
    {"ChatGPT-User", "OpenAI", CrawlerRole::user_action},
    {"ClaudeBot", "Anthropic", CrawlerRole::training},
    {"Claude-SearchBot", "Anthropic", CrawlerRole::search},
    {"Claude-User", "Anthropic", CrawlerRole::user_action},
    {"PerplexityBot", "Perplexity", CrawlerRole::search},
    {"Perplexity-User", "Perplexity", CrawlerRole::user_action},
    {"Google-Extended", "Google", CrawlerRole::training},
    {"Applebot-Extended", "Apple", CrawlerRole::training},
    {"CCBot", "Common Crawl", CrawlerRole::training},
    {"Bytespider", "ByteDance", CrawlerRole::training},
    {"meta-externalagent", "Meta", CrawlerRole::training},
}};

// The issue key that reports a blocked crawler of `role`.
std::string_view blocked_issue_key(CrawlerRole role);

struct CrawlerAccess {
  std::string_view bot;
  std::string_view vendor;
  CrawlerRole role;
  bool allowed = true;
};

// One verdict per row of AI_CRAWLERS, in table order.
std::vector<CrawlerAccess> collect_ai_crawler_rows(std::string_view robots_txt);

// All 13 blocked: only ai_readiness.all_ai_crawlers_blocked. Otherwise one issue per
// blocked crawler by its role, then ai_readiness.no_retrieval_access when no search
// crawler is allowed.
std::vector<WarningOutput> check_ai_crawler_access(std::string_view robots_txt);

}  // namespace corvane::seo_analyzer::ai_readiness
