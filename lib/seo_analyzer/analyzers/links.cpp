#include "seo_analyzer/analyzers/links.hpp"

#include "platform/regex.hpp"
#include "platform/unicode.hpp"
#include "seo_analyzer/analyzers/fixed_selector.hpp"
#include "seo_analyzer/utils/ascii_iequals.hpp"

namespace corvane::seo_analyzer::analyzers {

namespace {

constexpr std::string_view kDocumentExtensions[] = {".pdf", ".doc", ".docx", ".xls", ".xlsx",
                                                    ".zip", ".rar", ".tar",  ".gz",  ".7z"};
constexpr std::string_view kTrackingParameters[] = {"utm_source", "utm_medium", "utm_campaign", "utm_term",
                                                    "utm_content", "fbclid", "gclid"};
constexpr char kUnsafeCharacters[] = {'<', '>', '"', '\'', '{', '}', '|', '\\', '^', '`'};

// location = '...', location.href = "...", window.location.replace('...'),
// document.location.assign("..."): group 1 for assignments, group 2 for calls.
constexpr std::string_view kJsLocationPattern = R"((?:window\.|document\.)?
  location
  (?:\.href)?
  \s*
  (?: =\s*['"]([^'"]+)['"]
    | \.(?:replace|assign)\s*\(\s*['"]([^'"]+)['"]\s*\)
  ))";

struct Constants {
  platform::Selector anchors = fixed_selector("a[href]");
  platform::Selector onclick = fixed_selector("*[onclick]");
  platform::Selector images = fixed_selector("img[alt]");
  platform::Regex js_location = platform::Regex::fixed(kJsLocationPattern, {.case_insensitive = true, .extended = true});
};

const Constants& constants() {
  static const Constants c;
  return c;
}

std::string_view strip_www(std::string_view host) {
  return host.substr(0, 4) == "www." ? host.substr(4) : host;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

using utils::ascii_iequals;

// The alt text of the first "img" inside `link` whose alt is not empty once trimmed, or
// the empty text: the anchor text search engines take for an image link.
std::string_view image_alt(const platform::ElementRef& link) {
  for (const auto& img : link.select(constants().images)) {
    const std::string_view alt = platform::trim_white_space(img.attr("alt").value_or(""));
    if (!alt.empty()) return alt;
  }
  return {};
}

using UrlParse = tl::expected<platform::Url, platform::UrlError>;

std::optional<platform::Url> parse_base(const LinkAnalyzer& analyzer) {
  if (analyzer.base_url) {
    if (auto b = platform::Url::parse(*analyzer.base_url)) return std::move(*b);
  }
  return std::nullopt;
}

// A link's addresses, each parsed once for the link's record and its checks: the base,
// the target against it (as written, for the port) and the stored address.
struct LinkParse {
  explicit LinkParse(const platform::Url* base_url) : base(base_url) {}
  const platform::Url* base = nullptr;
  std::optional<UrlParse> written;  // the target against the base, where there is one
  // The stored address: `written` itself when that serves, else its own parse.
  bool written_is_absolute = false;
  std::optional<UrlParse> own_absolute;
  const UrlParse* absolute() const {
    if (written_is_absolute) return &*written;
    return own_absolute ? &*own_absolute : nullptr;
  }
};

LinkInfo link_info(LinkParse& parsed, std::string_view target, std::string anchor_text) {
  LinkInfo link;
  const platform::Url* const base = parsed.base;
  if (base) parsed.written = platform::Url::parse(target, base);
  link.url = base && *parsed.written ? (*parsed.written)->href() : std::string(target);

  // An http or https address parsed again from its text reads the same in every part read
  // here and by the checks (but its written port, which they take from `written`), so the
  // first parse serves.
  const bool web = base && *parsed.written &&
                   ((*parsed.written)->scheme() == "https" || (*parsed.written)->scheme() == "http");
  parsed.written_is_absolute = web;
  const UrlParse& absolute = web ? *parsed.written : parsed.own_absolute.emplace(platform::Url::parse(link.url));
  if (base && absolute) {
    const bool same_host =
        strip_www(base->host().value_or("")) == strip_www(absolute->host().value_or(""));
    link.is_internal = same_host && base->scheme() == absolute->scheme();
  }
  if (absolute) {
    if (const auto last = absolute->last_path_segment()) {
      const auto dot = last->rfind('.');
      if (dot != std::string_view::npos) {
        const std::string ext = platform::to_lower(last->substr(dot));
        for (const auto known : kDocumentExtensions) {
          if (ext == known) link.is_file = true;
        }
      }
    }
  }
  link.anchor_text = std::move(anchor_text);
  return link;
}

// `parsed` as link_info left it for this link and target, or with the base alone.
void check_url(LinkParse& parsed, const LinkInfo& link, std::string_view raw_target,
               std::vector<WarningOutput>& issues) {
  const std::string_view text = link.url;
  if (starts_with(text, "mailto:") || starts_with(text, "tel:")) return;
  if (text.size() > 2048) issues.push_back(new_issue("link.url_too_long"));
  for (const char c : kUnsafeCharacters) {
    if (text.find(c) != std::string_view::npos) {
      issues.push_back(new_issue_with_params("link.unsafe_character", {{"char", std::string(1, c)}}));
    }
  }
  if (!parsed.absolute()) parsed.own_absolute = platform::Url::parse(text);
  const UrlParse& url = *parsed.absolute();
  if (url) {
    const auto pairs = url->query_pairs();
    for (const auto param : kTrackingParameters) {
      for (const auto& [name, value] : pairs) {
        if (name == param) {
          issues.push_back(new_issue_with_params("link.tracking_parameter", {{"param", std::string(param)}}));
          break;
        }
      }
    }
  } else {
    issues.push_back(new_issue("link.invalid_url_format"));
    return;
  }
  if (url->scheme() == "http") issues.push_back(new_issue("link.insecure_http"));
  if (link.is_internal) {
    if (const auto fragment = url->fragment(); fragment && fragment->empty()) {
      issues.push_back(new_issue("link.empty_fragment"));
    }
  }
  // Serialisation drops a default port, so the port is read from the address as
  // written; a relative address takes no port of its own.
  if (!parsed.written) parsed.written = platform::Url::parse(raw_target, parsed.base);
  const UrlParse& written = *parsed.written;
  if (written && written->written_port()) {
    const auto port = *written->written_port();
    if (url->scheme() == "https" && port == 443) {
      issues.push_back(new_issue("link.default_https_port"));
    } else if (url->scheme() == "http" && port == 80) {
      issues.push_back(new_issue("link.default_http_port"));
    }
  }
}

void add_link(LinkAnalyzer& analyzer, const platform::Url* base, const platform::ElementRef& element,
              std::string_view target, std::vector<WarningOutput>& issues, std::vector<LinkInfo>& links) {
  LinkParse parsed(base);
  LinkInfo link = link_info(parsed, target, element.text());
  check_url(parsed, link, target, issues);
  // Only a link without text needs its image's alt.
  const bool has_text = !platform::trim_white_space(link.anchor_text).empty();
  check_anchor_text(analyzer, link, issues, has_text ? std::string_view() : image_alt(element));
  links.push_back(std::move(link));
}

}  // namespace

LinkAnalyzer new_link_analyzer() { return LinkAnalyzer{}; }

LinkInfo build_link_info(const LinkAnalyzer& analyzer, std::string_view target, std::string anchor_text) {
  const std::optional<platform::Url> base = parse_base(analyzer);
  LinkParse parsed(base ? &*base : nullptr);
  return link_info(parsed, target, std::move(anchor_text));
}

void check_link_url(const LinkAnalyzer& analyzer, const LinkInfo& link, std::string_view raw_target,
                    std::vector<WarningOutput>& issues) {
  const std::optional<platform::Url> base = parse_base(analyzer);
  LinkParse parsed(base ? &*base : nullptr);
  check_url(parsed, link, raw_target, issues);
}

void check_anchor_text(LinkAnalyzer& analyzer, const LinkInfo& link, std::vector<WarningOutput>& issues,
                       std::string_view image_alt) {
  if (!analyzer.anchor_checks_enabled) return;
  const auto trimmed = platform::trim_white_space(link.anchor_text);
  if (trimmed.empty()) {
    if (platform::trim_white_space(image_alt).empty()) issues.push_back(new_issue("link.empty_anchor"));
  } else if ((trimmed.size() == 9 && (ascii_iequals(trimmed, "read more") || ascii_iequals(trimmed, "more info"))) ||
             (trimmed.size() == 10 && (ascii_iequals(trimmed, "click here") || ascii_iequals(trimmed, "learn more")))) {
    issues.push_back(new_issue("link.generic_anchor"));
  }
  // A web address, not a word that begins with "http" ("http.server", the tag "http").
  const std::string_view raw = link.anchor_text;
  if (starts_with(raw, "http://") || starts_with(raw, "https://") || starts_with(raw, "www.")) {
    issues.push_back(new_issue("link.url_as_anchor"));
  }
  auto& by_url = analyzer.anchor_texts_by_url;
  auto seen = by_url.find(std::string_view(link.url));
  if (seen == by_url.end()) {
    by_url.emplace(link.url, AnchorTexts{link.anchor_text});
    return;
  }
  AnchorTexts& texts = seen->second;
  if (!texts.several && texts.first != link.anchor_text) texts.several = true;
  if (texts.several) issues.push_back(new_issue("link.inconsistent_anchor"));
}

std::vector<WarningOutput> analyze_links(LinkAnalyzer& analyzer, const platform::HtmlDocument& document,
                                         const platform::Url& page_url) {
  const auto& c = constants();
  if (!analyzer.base_url) analyzer.base_url = page_url.href();
  analyzer.anchor_texts_by_url.clear();
  // Parsed once for every link of the page.
  const std::optional<platform::Url> base = parse_base(analyzer);
  const platform::Url* const base_ptr = base ? &*base : nullptr;
  std::vector<WarningOutput> issues;
  std::vector<LinkInfo> links;
  const auto anchors = document.select(c.anchors);
  links.reserve(anchors.size());

  for (const auto& a : anchors) {
    const std::string_view raw = a.attr("href").value_or("");
    const auto trimmed = platform::trim_white_space(raw);
    if (trimmed.empty() || starts_with(raw, "#") || starts_with(trimmed, "javascript:")) continue;
    add_link(analyzer, base_ptr, a, raw, issues, links);
  }

  for (const auto& el : document.select(c.onclick)) {
    const std::string_view handler = el.attr("onclick").value_or("");
    for (const auto& caps : c.js_location.captures_all(handler)) {
      const auto target = caps.group(1) ? *caps.group(1) : caps.group(2).value_or("");
      if (platform::trim_white_space(target).empty() || starts_with(target, "#")) continue;
      add_link(analyzer, base_ptr, el, target, issues, links);
    }
  }

  analyzer.links = std::move(links);
  return issues;
}

}  // namespace corvane::seo_analyzer::analyzers
