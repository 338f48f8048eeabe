// External link prober. Tested in tests/seo_analyzer/analyzers/external_links/.
#include "seo_analyzer/analyzers/external_links.hpp"

#include <future>
#include <memory>
#include <thread>

#include "platform/css_selector.hpp"
#include "platform/html.hpp"
#include "platform/http_client.hpp"
#include "platform/url.hpp"
#include "seo_analyzer/utils/unescape_quoted.hpp"
#include "seo_analyzer/utils/url_path.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

// Both ends are included, so a final 304, for example, is an error status.
bool healthy(int status) { return status >= 200 && status <= 299; }

ExternalLinkIssue error_status(const std::string& url) { return {"external_link.error_status", {{"url", url}}}; }
ExternalLinkIssue access_failed(const std::string& url, std::string error) {
  return {"external_link.access_failed", {{"url", url}, {"error", std::move(error)}}};
}

platform::HttpClient probe_client(const std::string& user_agent, const ExternalProbeOptions& options) {
  platform::HttpClientConfig cfg;
  cfg.user_agent = user_agent;
  cfg.timeout = options.timeout;
  cfg.connect_timeout = options.connect_timeout;
  // In a guarded crawl the guard's own policy decides about redirects, and options.max_redirects
  // has no effect here.
  cfg.redirect = options.guarded ? guarded_redirect_policy() : platform::RedirectPolicy::limited(options.max_redirects);
  if (options.guarded)
    cfg = options.resolver ? apply_guarded_resolver(std::move(cfg), true, *options.resolver)
                           : apply_guarded_resolver(std::move(cfg), true);
  auto built = platform::HttpClient::build(cfg);
  if (built) return *std::move(built);
  // The default client is not built from cfg, so the timeouts and redirect limit set above do not
  // carry over to it.
  if (!options.guarded) return platform::HttpClient::default_client();
  // Guarded and unbuildable (the user agent holds a control character): still guarded,
  // only without our user agent.
  cfg.user_agent.reset();
  built = platform::HttpClient::build(cfg);
  return built ? *std::move(built) : platform::HttpClient::default_client();
}

}  // namespace

// Unescapes the href, joins it to base_url and compares the two hosts, both passed through
// without_www. A target that cannot be joined or parsed is returned as it stands, so it still gets
// probed instead of being dropped.
std::optional<std::string> ExternalLinkAnalyzer::extract_external_link(std::string_view href) const {
  const std::string cleaned = utils::unescape_quoted(href);
  std::optional<platform::Url> base;
  if (base_url)
    if (auto b = platform::Url::parse(*base_url)) base = std::move(*b);
  std::string target = cleaned;
  if (base)
    if (auto joined = base->join(cleaned)) target = joined->href();
  // Without a usable base there is no host to compare with, so every href counts as external.
  if (!base) return target;
  const auto parsed = platform::Url::parse(target);
  if (!parsed) return target;
  const auto host = utils::without_www(parsed->host().value_or(""));
  const auto base_host = utils::without_www(base->host().value_or(""));
  if (host != base_host) return target;
  return std::nullopt;
}

AnalyzerResult ExternalLinkAnalyzer::analyze(const platform::HtmlDocument& document, const platform::Url& page_url) {
  static const auto kAnchors = platform::Selector::compile("a[href]");
  std::vector<std::string> hrefs;
  if (kAnchors)
    for (const auto& a : document.select(*kAnchors)) hrefs.emplace_back(a.attr("href").value_or(""));
  return analyze_hrefs(hrefs, page_url.href());
}

std::vector<WarningOutput> ExternalLinkAnalyzer::analyze_hrefs(const std::vector<std::string>& hrefs,
                                                               std::string_view page_url) {
  // A base_url set beforehand wins over the page's URL. This must come before the loop, since
  // extract_external_link reads the member.
  if (!base_url) base_url = std::string(page_url);
  std::vector<std::string> targets;
  for (const auto& href : hrefs) {
    if (auto t = extract_external_link(href)) targets.push_back(std::move(*t));
    // The cap counts external targets, not hrefs: 40 internal links followed by 12 external ones
    // still yield ten targets. Repeated targets each take a place.
    if (targets.size() == kMaxExternalTargets) break;
  }
  if (targets.empty()) return {};
  // The probes run on a worker thread of their own; a worker that fails to start or
  // ends without a result yields no issues.
  auto promise = std::make_shared<std::promise<std::vector<ExternalLinkIssue>>>();
  auto result = promise->get_future();
  try {
    // The worker is detached, so it owns all it uses: copies of the user agent and options, the
    // moved targets and a share of the promise. It must not capture `this`.
    std::thread([promise, ua = user_agent, targets = std::move(targets), opts = options] {
      try {
        promise->set_value(check_external_links(ua, targets, opts));
      } catch (...) {
        // An exception leaving the thread function would end the process. Stored in the promise,
        // it is rethrown by result.get() and ends in the outer catch.
        promise->set_exception(std::current_exception());
      }
    }).detach();
    std::vector<WarningOutput> out;
    // get() blocks until the worker is done, so the caller waits for all probes. With the default
    // 10 s timeout, ten targets that time out on both HEAD and GET take about 10 x 2 x 10 = 200 s.
    for (const auto& issue : result.get()) out.push_back(new_issue_with_params(issue.key, issue.params));
    return out;
  } catch (...) {
    return {};
  }
}

std::vector<ExternalLinkIssue> check_external_links(const std::string& user_agent,
                                                    const std::vector<std::string>& targets,
                                                    const ExternalProbeOptions& options) {
  // One client serves all targets, which are probed one after another.
  const auto client = probe_client(user_agent, options);
  std::vector<ExternalLinkIssue> issues;
  for (const auto& target : targets) {
    // Checked before any request is sent, so a refused target is reported without being contacted.
    if (options.guarded)
      if (auto ok = parse_guarded_url(target); !ok) {
        issues.push_back(access_failed(target, ok.error().display()));
        continue;
      }
    platform::HttpRequest head;
    head.method = platform::HttpMethod::head;
    head.url = target;
    auto r = client.send(head);
    if (r) {
      const int s = r->status();
      // These four answers to a HEAD are not taken as final, and GET decides: 405 followed by 200
      // raises nothing. Other statuses settle it here, so a 404 is reported without a second
      // request.
      if (s != 400 && s != 401 && s != 403 && s != 405) {
        if (!healthy(s)) issues.push_back(error_status(target));
        continue;
      }
    } else if (!r.error().is_timeout() && !r.error().is_connect()) {
      // Timeouts and connection errors skip this branch and get a second try with GET; other
      // errors are final.
      issues.push_back(access_failed(target, r.error().display()));
      continue;
    }
    platform::HttpRequest get;
    get.url = target;
    // Only the status matters, so the body is declined as soon as the head has arrived.
    get.read_body_if = [](const platform::HttpResponseHead&) { return false; };
    auto g = client.send(get);
    if (!g)
      issues.push_back(access_failed(target, g.error().display()));
    else if (!healthy(g->status()))
      issues.push_back(error_status(target));
  }
  return issues;
}

}  // namespace corvane::seo_analyzer::analyzers
