/*
 * Checks a page's script elements and handler attributes and turns what it finds into issues.
 * External scripts go first, each tested for loading, type, preload, transport and integrity;
 * inline scripts are then searched as plain text, handler attributes by name, and the external
 * scripts once more for foreign hosts. Each phase fills its own issue list, and the lists are
 * joined at the end. The analyzer record carries the state: both script phases append to its
 * script list, so their order decides that list's order, and the closing step copies the record
 * into the result, so it has to come after the run.
 */
#include "seo_analyzer/analyzers/javascript.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "platform/regex.hpp"
#include "seo_analyzer/utils/unescape_quoted.hpp"
#include "seo_analyzer/analyzers/element_text.hpp"
#include "seo_analyzer/analyzers/fixed_selector.hpp"
#include "seo_analyzer/analyzers/lookup_sets.hpp"
#include "seo_analyzer/analyzers/preload_links.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

using platform::ElementRef;
using platform::HtmlDocument;
using platform::Regex;
using platform::Selector;
using platform::Url;

// Limit in bytes, not characters, before the "..." is added: a shortened snippet is at most 33
// bytes long.
constexpr std::size_t kSnippetBytes = 30;

struct DeprecatedApi {
  std::string_view api;
  std::string_view suggestion;
};

// Plain substrings, tested row by row: "unescape(" also contains "escape(".
constexpr std::array<DeprecatedApi, 5> kDeprecatedApis = {{
    {"document.write", "Use DOM manipulation methods instead"},
    {"escape(", "Use encodeURIComponent() instead"},
    {"unescape(", "Use decodeURIComponent() instead"},
    {"onload=", "Use addEventListener('load') instead"},
    {"onclick=", "Use addEventListener('click') instead"},
}};

// Selectors and patterns shared by all runs. The first two selectors split the scripts between
// them: any src attribute, even an empty one, makes a script external, so none is handled by both
// phases.
struct Constants {
  Selector external_script = fixed_selector("script[src]");
  Selector inline_script = fixed_selector("script:not([src])");
  Selector handler_elements = fixed_selector("[onclick], [onload], [onsubmit], [onchange]");
  Regex inline_handler = Regex::fixed("on(click|load|submit|change|keyup|keydown|mouseover|mouseout)");
  Regex console = Regex::fixed(R"(console\.(log|debug|info|warn|error))");
  Regex document_write = Regex::fixed(R"(document\.write)");
  Regex eval = Regex::fixed(R"(eval\s*\()");
};

// Built on the first call and only read afterwards; the language guards the initialisation of the
// local static, so concurrent first calls build it once.
const Constants& constants() {
  static const Constants kConstants;
  return kConstants;
}

// The host of an absolute URL when it is a domain name; IP hosts and URLs without a
// host have none. Relative texts (scheme-relative ones included) do not parse.
std::optional<std::string> domain_of(std::string_view url_text) {
  const auto url = Url::parse(url_text);
  if (!url || url->host_kind() != platform::HostKind::domain) return std::nullopt;
  // Copied into a string because `url` is local: a view of its host would not outlive this
  // function.
  return std::string(*url->host());
}

WarningOutput url_issue(std::string_view key, const std::string& url) {
  return new_issue_with_params(key, {{"url", url}});
}

// Appends the issues of one external script in a fixed order, then its record. The checks are
// mostly independent, so one script can collect several issues.
void check_external_script(const ElementRef& script, const std::optional<std::string>& page_url,
                           const PreloadLinks& preloads, JavaScriptAnalyzer& analyzer,
                           std::vector<WarningOutput>& out) {
  ScriptInfo info;
  info.url = utils::unescape_quoted(script.attr("src").value_or(""));
  info.is_async = script.has_attr("async");
  info.is_defer = script.has_attr("defer");
  info.integrity_hash = attr_text(script, "integrity");
  info.crossorigin = attr_text(script, "crossorigin");
  const std::string& url = *info.url;

  const auto parent = script.parent();
  const bool in_head = parent && parent->tag_name() == "head";
  // With both attributes a script is not sync, so it gets the redundancy issue and neither of the
  // two head issues.
  const bool sync = !info.is_async && !info.is_defer;
  if (info.is_async && info.is_defer) {
    out.push_back(url_issue("js.redundant_attributes", url));
  } else if (sync && in_head) {
    out.push_back(url_issue("js.blocking_render", url));
  }

  // At most one type issue per script: none without the attribute, and none for a module that is
  // async.
  if (const auto type = script.attr("type")) {
    if (*type == "module") {
      if (!info.is_async) out.push_back(url_issue("js.module_without_async", url));
    } else if (*type == "application/javascript" || *type == "text/javascript") {
      out.push_back(url_issue("js.unnecessary_type", url));
    } else {
      out.push_back(new_issue_with_params("js.unknown_script_type", {{"type", std::string(*type)}}));
    }
  }

  // For a script in head or directly in body the grandparent is the html element, so
  // the whole document is searched; deeper scripts only see their grandparent's subtree.
  if (parent) {
    if (const auto grandparent = parent->parent(); grandparent && !preloads.within(*grandparent, url, true)) {
      out.push_back(url_issue("js.missing_preload_hint", url));
    }
  }

  // The same condition as js.blocking_render above, so a plain script in head is reported under
  // both keys.
  if (sync && in_head) out.push_back(url_issue("js.sync_script_in_head", url));

  if (url.size() >= 5 && url.starts_with("http:")) out.push_back(url_issue("js.insecure_http", url));

  // A relative src does not parse, which skips both the integrity and the crossorigin check for
  // it.
  const auto parsed = Url::parse(url);
  // Presence alone counts: an integrity attribute with any value, even an empty one, suppresses
  // the issue.
  if (parsed && !script.has_attr("integrity") && parsed->host_kind() == platform::HostKind::domain &&
      is_member(kJsCdnHosts, *parsed->host())) {
    out.push_back(url_issue("js.missing_integrity", url));
  }

  if (parsed && page_url && Url::parse(*page_url)) {
    // Same when both have no domain (two IP hosts, say) or both have the same one.
    if (domain_of(url) != domain_of(*page_url) && !script.has_attr("crossorigin")) {
      out.push_back(url_issue("js.missing_crossorigin", url));
    }
  }

  // Has to stay last: `url` refers into `info`, so a check placed after this move would read a
  // moved-from string.
  analyzer.scripts.push_back(std::move(info));
}

// Gives the start of a script on one line for use in issues. A text of exactly 30 bytes is kept
// whole without dots. If a two-byte character fills bytes 29 and 30, text[30] is a continuation
// byte, so the cut backs off to 29 and the result is 29 bytes plus "...".
std::string snippet_of(std::string_view text) {
  std::string snippet;
  std::size_t cut = text.size();
  if (text.size() > kSnippetBytes) {
    cut = kSnippetBytes;
    // Back off to a character boundary: a continuation byte at `cut` means the
    // character starting before it would be split.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  }
  snippet.assign(text.substr(0, cut));
  for (char& c : snippet) {
    if (c == '\n') c = ' ';
  }
  if (cut < text.size()) snippet += "...";
  return snippet;
}

// Tests one inline script's raw text. Each pattern yields at most one issue however often it
// occurs, and a mention inside a comment or a string literal counts like a call.
void check_inline_script(const ElementRef& script, JavaScriptAnalyzer& analyzer, std::vector<WarningOutput>& out) {
  const auto& k = constants();
  const std::string text = script.inner_html();
  const std::string snippet = snippet_of(text);
  // Strictly greater: with the default limit 5000 bytes pass and 5001 are reported.
  if (text.size() > analyzer.max_inline_script_size) {
    out.push_back(new_issue_with_params("js.large_inline_script",
                                        {{"size", std::to_string(text.size())}, {"snippet", snippet}}));
  }
  if (k.console.is_match(text)) out.push_back(new_issue_with_params("js.console_log", {{"snippet", snippet}}));
  if (k.document_write.is_match(text)) {
    out.push_back(new_issue_with_params("js.document_write", {{"snippet", snippet}}));
  }
  if (k.eval.is_match(text)) out.push_back(new_issue_with_params("js.eval_usage", {{"snippet", snippet}}));
  if (analyzer.check_deprecated_apis) {
    // Rows do not exclude each other or the checks above: "document.write" gives js.document_write
    // and js.deprecated_api, and "unescape(" gives two deprecated issues.
    for (const auto& row : kDeprecatedApis) {
      if (text.find(row.api) != std::string::npos) {
        out.push_back(new_issue_with_params(
            "js.deprecated_api", {{"api", std::string(row.api)}, {"suggestion", std::string(row.suggestion)}}));
      }
    }
  }
  // A default record with no URL or attributes, so that the list still holds one entry per inline
  // script.
  analyzer.scripts.push_back(ScriptInfo{});
}

// Records the script's host when it differs from the page's, then reports how the script loads.
// Relative sources have no domain and leave at the first test.
void check_third_party(const ElementRef& script, const std::optional<std::string>& page_url,
                       JavaScriptAnalyzer& analyzer, std::vector<WarningOutput>& out) {
  const auto domain = domain_of(utils::unescape_quoted(script.attr("src").value_or("")));
  if (!domain || !page_url) return;
  // A page on an IP host parses but has no domain, so every script with a domain host then counts
  // as third-party.
  const auto page = Url::parse(*page_url);
  if (!page) return;
  // Exact comparison: a sub-domain of the page's domain is third-party.
  if (domain == domain_of(*page_url)) return;
  analyzer.third_party_domains.insert(*domain);
  if (!analyzer.check_third_party_loading) return;
  // async is looked at first, so a script with both attributes gives one issue, with the timing
  // taken from async.
  if (const auto async = script.attr("async")) {
    out.push_back(new_issue_with_params("js.third_party_script_loaded",
                                        {{"domain", *domain}, {"timing", std::string(*async)}}));
  } else if (const auto defer = script.attr("defer")) {
    out.push_back(new_issue_with_params("js.third_party_script_loaded",
                                        {{"domain", *domain}, {"timing", std::string(*defer)}}));
  } else {
    out.push_back(new_issue_with_params("js.third_party_script_blocking", {{"domain", *domain}}));
  }
}

}  // namespace

JavaScriptAnalyzer new_javascript_analyzer() { return JavaScriptAnalyzer{}; }

std::vector<WarningOutput> analyze_javascript(JavaScriptAnalyzer& analyzer, const HtmlDocument& document,
                                              const Url& page_url) {
  const auto& k = constants();
  // A page URL already in the record wins over the argument, and all later comparisons use the
  // stored one.
  if (!analyzer.page_url) analyzer.page_url = page_url.href();
  const std::optional<std::string>& page = analyzer.page_url;

  std::vector<WarningOutput> external;
  const auto external_scripts = document.select(k.external_script);
  if (!external_scripts.empty()) {
    // Built once for all external scripts, and not at all on a page without any.
    const PreloadLinks preloads(document);
    for (const auto& script : external_scripts) check_external_script(script, page, preloads, analyzer, external);
  }

  std::vector<WarningOutput> inline_issues;
  for (const auto& script : document.select(k.inline_script)) check_inline_script(script, analyzer, inline_issues);

  std::vector<WarningOutput> handlers;
  // One issue per matching attribute, not per element: a button with onclick and onchange gives
  // two.
  for (const auto& element : document.select(k.handler_elements)) {
    for (const auto& attribute : element.attributes()) {
      // The attribute's name is tested, not its value: onkeyup matches too.
      if (!k.inline_handler.is_match(attribute.name)) continue;
      handlers.push_back(new_issue_with_params(
          "js.inline_event_handler",
          {{"handler", std::string(attribute.name)}, {"element", std::string(element.tag_name())}}));
    }
  }

  std::vector<WarningOutput> third_party;
  // A second pass over the same elements, kept apart so that these issues follow the inline and
  // handler ones.
  for (const auto& script : external_scripts) check_third_party(script, page, analyzer, third_party);

  std::vector<WarningOutput> out = std::move(external);
  for (auto* list : {&inline_issues, &handlers, &third_party}) {
    for (auto& issue : *list) out.push_back(std::move(issue));
  }
  return out;
}

JavaScriptAnalysis finish_javascript_analysis(const JavaScriptAnalyzer& analyzer) {
  JavaScriptAnalysis out;
  out.scripts = analyzer.scripts;
  out.third_party_domains.insert(analyzer.third_party_domains.begin(), analyzer.third_party_domains.end());
  return out;
}

}  // namespace corvane::seo_analyzer::analyzers
