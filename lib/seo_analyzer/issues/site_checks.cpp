#include "seo_analyzer/issues/site_checks.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "platform/json.hpp"
#include "platform/json_scan.hpp"
#include "platform/unicode.hpp"
#include "platform/url.hpp"
#include "seo_analyzer/page_output.hpp"
#include "seo_analyzer/storage/pages.hpp"
#include "seo_analyzer/storage/sessions.hpp"

namespace corvane::seo_analyzer::issues {

namespace {

bool is_redirect(std::int32_t status) { return status >= 300 && status <= 399; }
bool is_ok(std::int32_t status) { return status >= 200 && status <= 299; }

void report(std::vector<IssueLine>& out, std::string_view key, const MessageParams& params, std::string_view url) {
  out.push_back(issue_line_from_warning(new_issue_with_params(key, params), url));
}

std::vector<std::string> read_link_list(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  auto value = platform::parse_json(*text, kMaxRecordJsonBytes);
  if (!value || !value->is_array()) return out;
  for (const auto& v : *value) {
    if (!v.is_string()) return {};  // not an array of texts: nothing
    out.push_back(v.get<std::string>());
  }
  return out;
}

void redirect_chains(const std::vector<const SitePage*>& site,
                     const std::unordered_map<std::string, const SitePage*>& by_url, std::vector<IssueLine>& out) {
  std::unordered_set<std::string> targets;
  for (const SitePage* p : site) {
    if (!is_redirect(p->status_code) || !p->redirected_to) continue;
    if (auto n = normalize_page_url(*p->redirected_to)) targets.insert(std::move(*n));
  }
  for (const SitePage* start : site) {
    if (!is_redirect(start->status_code)) continue;
    auto own = normalize_page_url(start->url);
    if (!own || targets.count(*own) != 0) continue;  // a redirect's target never starts a chain
    std::unordered_set<std::string> visited{*own};
    const std::optional<std::string>* current = &start->redirected_to;
    std::size_t hops = 0;
    // Each step adds a new URL to `visited`, so the walk ends within |site| + 1 hops.
    while (current->has_value()) {
      ++hops;
      auto n = normalize_page_url(**current);
      if (!n || !visited.insert(*n).second) break;
      const auto found = by_url.find(*n);
      if (found == by_url.end() || !is_redirect(found->second->status_code)) break;
      current = &found->second->redirected_to;
    }
    if (hops >= 2) {
      report(out, "http.redirect_chain", {{"hops", std::to_string(hops)}, {"target", current->value_or("")}},
             start->url);
    }
  }
}

void shared_texts(const std::vector<const SitePage*>& ok, std::optional<std::string> SitePage::*field,
                  std::string_view key, std::vector<IssueLine>& out) {
  std::unordered_map<std::string_view, std::vector<const SitePage*>> groups;
  std::vector<std::string_view> order;  // first-seen order keeps the output reproducible
  for (const SitePage* p : ok) {
    const auto& text = p->*field;
    if (!text) continue;
    const auto trimmed = platform::trim_white_space(*text);
    if (trimmed.empty()) continue;
    auto& group = groups[trimmed];
    if (group.empty()) order.push_back(trimmed);
    group.push_back(p);
  }
  for (const auto text : order) {
    const auto& group = groups[text];
    if (group.size() < 2) continue;
    const std::string count = std::to_string(group.size() - 1);
    for (const SitePage* p : group) report(out, key, {{"count", count}}, p->url);
  }
}

}  // namespace

bool passes(const IssueFilter& filter, const IssueLine& line) {
  if (filter.min_severity && line.severity < *filter.min_severity) return false;
  if (filter.key && line.key != *filter.key) return false;
  if (filter.category && line.category != *filter.category) return false;
  if (filter.url_prefix && line.url.compare(0, filter.url_prefix->size(), *filter.url_prefix) != 0) return false;
  return true;
}

std::optional<std::string> normalize_page_url(std::string_view text) {
  auto url = platform::Url::parse(text);
  if (!url) return std::nullopt;
  url->set_fragment(std::nullopt);
  std::string out = url->href();
  if (url->path() == "/") return out;
  if (!url->query() && !out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::optional<std::string> site_host_key(std::string_view text) {
  const auto url = platform::Url::parse(text);
  if (!url || !url->host()) return std::nullopt;
  std::string host(*url->host());
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (host.compare(0, 4, "www.") == 0) host.erase(0, 4);
  return host;
}

void sort_issue_lines(std::vector<IssueLine>& lines) {
  // A session has tens of thousands of lines but few keys and one URL per page: the
  // lines are sorted by the ranks of their texts, then moved once into place.
  const auto ranks = [&](std::string IssueLine::*field) {
    std::unordered_map<std::string_view, std::uint32_t> rank;
    for (const auto& line : lines) rank.emplace(line.*field, 0);
    std::vector<std::string_view> texts;
    texts.reserve(rank.size());
    for (const auto& [text, r] : rank) texts.push_back(text);
    std::sort(texts.begin(), texts.end());
    for (std::uint32_t i = 0; i < texts.size(); ++i) rank[texts[i]] = i;
    std::vector<std::uint32_t> out;
    out.reserve(lines.size());
    for (const auto& line : lines) out.push_back(rank[line.*field]);
    return out;
  };
  const auto key_rank = ranks(&IssueLine::key);
  const auto url_rank = ranks(&IssueLine::url);
  std::vector<std::uint32_t> order(lines.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // The index as the last criterion keeps equal lines in their order.
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (lines[a].severity != lines[b].severity) return lines[a].severity > lines[b].severity;
    if (key_rank[a] != key_rank[b]) return key_rank[a] < key_rank[b];
    if (url_rank[a] != url_rank[b]) return url_rank[a] < url_rank[b];
    return a < b;
  });
  std::vector<IssueLine> sorted;
  sorted.reserve(lines.size());
  for (const std::uint32_t i : order) sorted.push_back(std::move(lines[i]));
  lines = std::move(sorted);
}

std::vector<IssueLine> run_site_checks(const std::vector<SitePage>& pages, const std::optional<std::string>& start_url) {
  std::vector<IssueLine> out;
  const std::optional<std::string> start_host = start_url ? site_host_key(*start_url) : std::nullopt;

  std::vector<const SitePage*> site;
  for (const auto& p : pages) {
    if (p.status_code == 0) continue;
    if (start_host) {
      const auto host = site_host_key(p.url);
      if (!host || *host != *start_host) continue;
    }
    site.push_back(&p);
  }

  std::unordered_map<std::string, const SitePage*> by_url;
  for (const SitePage* p : site) {
    if (auto n = normalize_page_url(p->url)) by_url[std::move(*n)] = p;  // the later page wins
  }

  for (const SitePage* p : site) {
    if (p->status_code >= 400 && p->status_code <= 499) {
      report(out, "http.client_error", {{"code", std::to_string(p->status_code)}}, p->url);
    } else if (p->status_code >= 500 && p->status_code <= 599) {
      report(out, "http.server_error", {{"code", std::to_string(p->status_code)}}, p->url);
    }
  }

  redirect_chains(site, by_url, out);

  std::vector<const SitePage*> ok;
  for (const SitePage* p : site) {
    if (is_ok(p->status_code)) ok.push_back(p);
  }

  for (const SitePage* p : ok) {
    const auto own = normalize_page_url(p->url);
    std::unordered_set<std::string> judged;
    for (const auto& link : p->outgoing_links) {
      auto n = normalize_page_url(link);
      if (!n || (own && *n == *own)) continue;
      if (!judged.insert(*n).second) continue;
      const auto found = by_url.find(*n);
      if (found == by_url.end()) continue;
      const SitePage& target = *found->second;
      if (is_redirect(target.status_code)) {
        report(out, "link.to_redirect", {{"target", target.url}}, p->url);
      } else if (target.status_code >= 400) {
        report(out, "link.broken_internal", {{"code", std::to_string(target.status_code)}, {"target", target.url}},
               p->url);
      }
    }
  }

  shared_texts(ok, &SitePage::title, "meta.duplicate_title", out);
  shared_texts(ok, &SitePage::description, "meta.duplicate_description", out);
  return out;
}

storage::DbResult<std::vector<IssueLine>> collect_session_issues(const storage::CrawlDatabase& db,
                                                                 std::string_view session_id,
                                                                 const IssueFilter& filter) {
  // The session's pages without their HTML; their two outputs are read where SQLite
  // holds them, in no set order, and put back in the order of the stored rows below.
  struct PageOutputs {
    std::int64_t analysis_id = -1;  // the newest analysis gives the texts
    std::optional<std::string> title, description;
    std::vector<std::pair<std::int64_t, std::vector<IssueLine>>> warnings;  // by output id
  };
  std::vector<PageOutputs> outputs;
  static constexpr std::string_view kAnalysisTexts[] = {"title", "description"};
  const auto visit = [&](const storage::SessionIssueOutput& out) {
    if (outputs.size() <= out.page) outputs.resize(out.page + 1);
    PageOutputs& page = outputs[out.page];
    if (out.analyzer_name == "complete_analysis") {
      if (out.id < page.analysis_id) return;
      page.analysis_id = out.id;
      // The analysis is many kilobytes of which only two texts are wanted here.
      auto texts = platform::top_level_text_members(out.data, kAnalysisTexts, kMaxRecordJsonBytes);
      page.title = std::move(texts[0]);
      page.description = std::move(texts[1]);
    } else if (out.analyzer_name == "warnings") {
      page.warnings.emplace_back(out.id, std::vector<IssueLine>{});
      if (auto warnings = read_warning_outputs(out.data)) {
        auto& lines = page.warnings.back().second;
        lines.reserve(warnings->size());
        for (auto& w : *warnings) lines.push_back(issue_line_from_warning(std::move(w), std::string_view()));
      }
    }
  };
  auto rows = storage::load_session_issue_pages(db, session_id, visit);
  if (!rows) return tl::make_unexpected(rows.error());
  outputs.resize(rows->size());

  std::vector<IssueLine> lines;
  std::vector<SitePage> pages;
  pages.reserve(rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    auto& row = (*rows)[i];
    auto& found = outputs[i];
    SitePage page;
    page.url = row.url;
    page.status_code = row.status_code;
    page.redirected_to = std::move(row.redirected_to);
    page.outgoing_links = read_link_list(row.outgoing_links);
    page.title = std::move(found.title);
    page.description = std::move(found.description);

    // Pages answered 300-599 are reported by the site checks instead.
    const bool keeps_warnings = row.status_code < 300 || row.status_code >= 600;
    if (keeps_warnings) {
      std::sort(found.warnings.begin(), found.warnings.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      for (auto& [id, list] : found.warnings) {
        for (auto& line : list) {
          line.url = row.url;
          if (passes(filter, line)) lines.push_back(std::move(line));
        }
      }
    }
    pages.push_back(std::move(page));
  }

  auto session = storage::load_crawl_session(db, session_id);
  if (!session) return tl::make_unexpected(session.error());
  std::optional<std::string> start_url;
  if (*session) start_url = (*session)->start_url;

  for (auto& line : run_site_checks(pages, start_url)) {
    if (passes(filter, line)) lines.push_back(std::move(line));
  }
  sort_issue_lines(lines);
  return lines;
}

}  // namespace corvane::seo_analyzer::issues
