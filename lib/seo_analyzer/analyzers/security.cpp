#include "seo_analyzer/analyzers/security.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "seo_analyzer/utils/unescape_quoted.hpp"
#include "seo_analyzer/analyzers/element_text.hpp"
#include "seo_analyzer/analyzers/fixed_selector.hpp"
#include "seo_analyzer/analyzers/lookup_sets.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

using platform::ElementRef;
using platform::Selector;
using platform::Url;

struct MixedContentRule {
  Selector selector;
  std::string_view resource_type;
};

struct Selectors {
  Selector inline_script = fixed_selector("script:not([src])");
  Selector form = fixed_selector("form");
  Selector csrf_input = fixed_selector("input[name='csrf_token']");
  Selector input = fixed_selector("input");
  Selector external_script = fixed_selector("script[src]");
  Selector stylesheet = fixed_selector("link[rel='stylesheet']");
  // The prefix test is the CSS one, so "HTTP:" in capitals is not mixed content here.
  std::array<MixedContentRule, 4> mixed_content = {{
      {fixed_selector("script[src^='http:']"), "script"},
      {fixed_selector("link[href^='http:']"), "stylesheet"},
      {fixed_selector("img[src^='http:']"), "image"},
      {fixed_selector("iframe[src^='http:']"), "iframe"},
  }};
};

const Selectors& selectors() {
  static const Selectors kSelectors;
  return kSelectors;
}

void check_inline_scripts(const platform::HtmlDocument& document, std::vector<WarningOutput>& out) {
  for (const auto& script : document.select(selectors().inline_script)) {
    if (script.has_attr("nonce")) continue;
    // A CSP hash source written as the script's own first bytes; no blanks skipped.
    if (has_prefix_in(kSriHashPrefixes, script.inner_html())) continue;
    out.push_back(new_issue("security.inline_script_no_nonce"));
  }
}

void check_sensitive_input(const ElementRef& input, std::vector<WarningOutput>& out) {
  const auto name = input.attr("name");
  if (!name || !is_member(kSensitiveFieldNames, *name)) return;
  if (input.attr("autocomplete") != std::optional<std::string_view>("off")) {
    out.push_back(new_issue("security.sensitive_field_autocomplete"));
  }
  if (*name == "password" && input.attr("type") != std::optional<std::string_view>("password")) {
    out.push_back(new_issue("security.password_field_type"));
  }
  if ((*name == "credit_card" || *name == "card_number") && !input.has_attr("pattern")) {
    out.push_back(new_issue("security.credit_card_pattern"));
  }
}

void check_forms(const platform::HtmlDocument& document, const Url& page_url, std::vector<WarningOutput>& out) {
  const auto& sel = selectors();
  for (const auto& form : document.select(sel.form)) {
    const std::string action = utils::unescape_quoted(form.attr("action").value_or(""));
    std::string method(form.attr("method").value_or("get"));
    for (char& c : method) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (method == "post" && !form.select_first(sel.csrf_input)) {
      out.push_back(new_issue("security.form_missing_csrf"));
    }
    for (const auto& input : form.select(sel.input)) check_sensitive_input(input, out);
    // An empty action submits to the page itself.
    if (const auto target = page_url.join(action); target && target->scheme() == "http") {
      out.push_back(new_issue("security.form_insecure_http"));
    }
  }
}

// Whether an "http:" resource comes from another server than the page: another host, or
// another port where the page is plain http too. Over https the page's own host served
// over http is mixed content, not an external resource: its port necessarily differs.
// A URL that does not parse names no server and is not external.
bool is_external_resource(const std::optional<Url>& page_url, std::string_view url) {
  const auto resource = Url::parse(url);
  if (!resource || !page_url) return resource.has_value();
  if (resource->host() != page_url->host()) return true;
  return page_url->scheme() == resource->scheme() && page_url->port_or_default() != resource->port_or_default();
}

SecurityResource make_resource(const ElementRef& e, std::string_view url_attr, std::string_view type) {
  SecurityResource r;
  r.url = utils::unescape_quoted(e.attr(url_attr).value_or(""));
  r.resource_type = std::string(type);
  r.integrity = attr_text(e, "integrity");
  r.crossorigin = attr_text(e, "crossorigin");
  return r;
}

}  // namespace

void check_resource_integrity(const SecurityAnalyzer& analyzer, SecurityResource& resource) {
  const auto& page_url = analyzer.page_url;
  const std::string_view url = resource.url;
  if (url.size() >= 5 && url.starts_with("http:") && is_external_resource(page_url, url)) {
    resource.issues.push_back(new_issue("security.resource_insecure_http"));
  }
  // Absolute URLs only: a scheme-relative "//cdn..." needs a base and is not tested.
  if (const auto parsed = Url::parse(url); parsed && !resource.integrity) {
    if (const auto host = parsed->host(); host && is_member(kKnownCdnHosts, *host)) {
      resource.issues.push_back(new_issue("security.cdn_missing_integrity"));
    }
  }
  if (resource.integrity && !resource.crossorigin && page_url) {
    // Origins compare scheme, host and port with default ports filled in; an opaque
    // origin (data:) equals nothing, so it counts as cross-origin.
    if (const auto resolved = page_url->join(url); resolved && !(resolved->origin() == page_url->origin())) {
      resource.issues.push_back(new_issue_with_params("security.missing_crossorigin", {{"url", resource.url}}));
    }
  }
}

std::vector<WarningOutput> analyze_security(SecurityAnalyzer& analyzer, const platform::HtmlDocument& document,
                                            const Url& page_url) {
  analyzer.page_url = page_url;
  const auto& sel = selectors();
  std::vector<WarningOutput> out;
  check_inline_scripts(document, out);
  check_forms(document, *analyzer.page_url, out);

  std::vector<SecurityResource> resources;
  for (const auto& script : document.select(sel.external_script)) {
    resources.push_back(make_resource(script, "src", "script"));
    check_resource_integrity(analyzer, resources.back());
  }
  for (const auto& link : document.select(sel.stylesheet)) {
    if (!link.has_attr("href")) continue;
    resources.push_back(make_resource(link, "href", "stylesheet"));
    check_resource_integrity(analyzer, resources.back());
  }
  for (auto& r : resources) {
    for (auto& issue : r.issues) out.push_back(std::move(issue));
  }

  if (analyzer.page_url->scheme() == "https") {
    for (const auto& rule : sel.mixed_content) {
      for (std::size_t i = 0, n = document.select(rule.selector).size(); i < n; ++i) {
        out.push_back(new_issue_with_params("security.mixed_content", {{"resource_type", std::string(rule.resource_type)}}));
      }
    }
  }
  return out;
}

AnalyzerResult SecurityAnalyzer::analyze(const platform::HtmlDocument& document, const Url& page_url) {
  return analyze_security(*this, document, page_url);
}

}  // namespace corvane::seo_analyzer::analyzers
