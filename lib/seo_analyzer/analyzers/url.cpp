/*
 * Judges the form of a page's links: transport, path segments, letter case, query, fragment and
 * lengths. analyze parses each anchor's href, runs form_issues on the result and keeps the parsed
 * address for a second pass over pagination and category paths. check_url_form runs the same form
 * checks on a single link and hands back the parse error that analyze passes over in silence. Both
 * compare hosts with the stored page_url, so the checks for upper case and trailing slash work
 * only when that address is set and parses.
 */
#include "seo_analyzer/analyzers/url.hpp"

#include <map>

#include "platform/unicode.hpp"
#include "seo_analyzer/analyzers/fixed_selector.hpp"
#include "seo_analyzer/utils/unescape_quoted.hpp"

namespace corvane::seo_analyzer::analyzers {

namespace {

bool is_tracking_parameter(std::string_view name) {
  static constexpr std::string_view kNames[] = {"utm_source", "utm_medium", "utm_campaign", "utm_term",
                                                "utm_content", "fbclid", "gclid", "_ga",
                                                "msclkid", "mc_eid", "mc_cid"};
  for (const auto n : kNames) {
    if (n == name) return true;
  }
  return false;
}

// All eleven are ASCII, so a byte scan finds exactly the characters.
bool is_unsafe_character(char c) {
  switch (c) {
    case '<': case '>': case '"': case '\'': case '{': case '}':
    case '|': case '\\': case '^': case '`': case ' ':
      return true;
    default:
      return false;
  }
}

const platform::Selector& anchor_selector() {
  static const platform::Selector s = fixed_selector("a[href]");
  return s;
}

// The serialised path split at every "/", empty pieces dropped. An opaque path (mailto:,
// tel:, javascript:) is split the same way, so "javascript:alert('hi')" has the one
// segment "alert('hi')" and is judged like any other link.
std::vector<std::string_view> non_empty_segments(const platform::Url& url) {
  std::vector<std::string_view> out;
  std::string_view rest = url.path();
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    // Without a further slash, find gives npos and substr takes the whole rest. "/a//b/" gives "a"
    // and "b". The pieces are views into the Url's path and must not outlive it.
    const std::string_view piece = rest.substr(0, slash);
    if (!piece.empty()) out.push_back(piece);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

bool has_upper_case(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t c = platform::next_code_point(text, i);
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && platform::is_upper_case(c))) return true;
  }
  return false;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test must come first: without it the subtraction would wrap and substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

UrlAnalyzer new_url_analyzer() { return UrlAnalyzer{}; }

namespace {

// The page's own address, parsed once for all its links.
std::optional<platform::Url> parsed_page_url(const UrlAnalyzer& a) {
  if (a.page_url) {
    if (auto page = platform::Url::parse(*a.page_url)) return std::move(*page);
  }
  return std::nullopt;
}

// check_url_form's issues of `link`, its cleaned text parsed as `url`.
std::vector<WarningOutput> form_issues(const UrlAnalyzer& a, std::string_view link, const platform::Url& url,
                                       const std::optional<platform::Url>& page) {
  std::vector<WarningOutput> issues;

  if (url.scheme() == "http") issues.push_back(new_issue("url.insecure_http"));

  const auto segments = non_empty_segments(url);
  if (segments.size() > a.max_segments) {
    issues.push_back(new_issue_with_params(
        "url.too_many_segments", {{"count", std::to_string(segments.size())}, {"max", std::to_string(a.max_segments)}}));
  }
  for (const auto segment : segments) {
    // Sizes are in bytes of the serialised path, so an escape such as %20 counts as three.
    if (segment.size() > kUrlSegmentLength) {
      issues.push_back(new_issue_with_params("url.segment_too_long", {{"segment", std::string(segment)}}));
    }
    for (const char c : segment) {
      if (is_unsafe_character(c)) {
        issues.push_back(new_issue_with_params("url.unsafe_character", {{"char", std::string(1, c)}}));
      }
    }
  }

  // Only the hosts are compared, not scheme or port. A link without a host, such as mailto:, gives
  // an empty text and so differs from a page that has one.
  const bool same_host = page && page->host().value_or("") == url.host().value_or("");

  if (a.check_uppercase && same_host) {
    for (const auto segment : segments) {
      // Only the part before the last dot is tested, so "photo.JPG" passes and "Photo.jpg" does
      // not; a name such as ".Config" is skipped as a whole. The break keeps it to one issue per
      // link.
      const auto dot = segment.rfind('.');
      if (dot == 0) continue;
      const auto stem = dot == std::string_view::npos ? segment : segment.substr(0, dot);
      // Percent escapes count: the parser writes their hex digits in upper case.
      if (has_upper_case(stem)) {
        issues.push_back(new_issue_with_params("url.contains_uppercase", {{"url", std::string(link)}}));
        break;
      }
    }
  }

  const std::string_view path = url.path();
  const bool last_has_dot = !segments.empty() && segments.back().find('.') != std::string_view::npos;
  // The size test exempts "/" alone. "/blog/" is reported; "/v1.2/" is not, because its last
  // segment has a dot.
  if (same_host && path.size() >= 2 && !last_has_dot && ends_with(path, "/")) {
    issues.push_back(new_issue_with_params("url.trailing_slash", {{"url", std::string(link)}}));
  }

  if (path.find("index.") != std::string_view::npos) issues.push_back(new_issue("url.contains_index"));

  // A repeated name keeps its last value.
  std::map<std::string, std::string> params;
  for (auto& [name, value] : url.query_pairs()) params[std::move(name)] = std::move(value);
  // Counts distinct names: "a=1&a=2" is one parameter. The map also puts the issues below in name
  // order, not in the order of the link.
  if (params.size() >= 6) {
    issues.push_back(new_issue_with_params("url.too_many_params", {{"count", std::to_string(params.size())}}));
  }
  std::size_t query_length = 0;
  for (const auto& [name, value] : params) {
    // Each pair adds 2 beyond its name and value, so "a=1&b=2" counts as 8 though it is 7 bytes
    // long. Repeats dropped by the map do not count.
    query_length += name.size() + value.size() + 2;
    if (value.size() > 100) {
      // Cut at a character boundary no later than byte 40, so that a multi-byte character is not
      // split in the issue.
      const std::string head = value.substr(0, platform::floor_char_boundary(value, 40));
      issues.push_back(new_issue_with_params("url.param_value_too_long",
                                             {{"param", name}, {"value", head}, {"max", "100"}}));
    }
    if (is_tracking_parameter(name)) issues.push_back(new_issue_with_params("url.tracking_param", {{"name", name}}));
  }

  if (a.check_fragments) {
    if (const auto fragment = url.fragment()) {
      if (fragment->size() > kUrlFragmentLength) {
        issues.push_back(new_issue_with_params("url.fragment_too_long", {{"length", std::to_string(fragment->size())}}));
      }
      for (const char c : *fragment) {
        if (is_unsafe_character(c)) {
          issues.push_back(new_issue_with_params("url.fragment_unsafe_char", {{"char", std::string(1, c)}}));
        }
      }
    }
  }

  // The link is measured as written, before unescape_quoted, while path and query are measured on
  // the parsed address.
  if (link.size() > kUrlTotalLength) {
    issues.push_back(new_issue_with_params("url.total_length_exceeded", {{"length", std::to_string(link.size())}}));
  }
  if (path.size() > kUrlPathLength) {
    issues.push_back(new_issue_with_params("url.path_length_exceeded", {{"length", std::to_string(path.size())}}));
  }
  if (query_length > kUrlQueryLength) {
    issues.push_back(new_issue_with_params("url.query_length_exceeded", {{"length", std::to_string(query_length)}}));
  }
  return issues;
}

}  // namespace

tl::expected<std::vector<WarningOutput>, platform::UrlError> UrlAnalyzer::check_url_form(std::string_view link) const {
  const auto parsed = platform::Url::parse(utils::unescape_quoted(link));
  // Url::parse gets no base, so a relative link such as "/about" ends here with an error.
  if (!parsed) return tl::make_unexpected(parsed.error());
  return form_issues(*this, link, *parsed, parsed_page_url(*this));
}

std::vector<WarningOutput> UrlAnalyzer::analyze(const platform::HtmlDocument& document, const platform::Url& page) {
  // A page_url that is already set wins over `page`, and it stays for later runs on the same
  // analyzer.
  if (!page_url) page_url = page.href();
  const auto anchors = document.select(anchor_selector());
  const std::optional<platform::Url> page_address = parsed_page_url(*this);
  // Each link's cleaned text is parsed once for both passes.
  std::vector<std::optional<platform::Url>> links;
  links.reserve(anchors.size());
  std::vector<WarningOutput> issues;
  for (const auto& a : anchors) {
    const std::string_view href = a.attr("href").value_or("");
    auto parsed = platform::Url::parse(utils::unescape_quoted(href));
    if (!parsed) {
      // An empty entry holds the place of an address that does not parse; the second pass skips
      // it.
      links.emplace_back();
      continue;
    }
    // Must run before the move below, which takes the address out of `parsed`.
    append_issues(issues, form_issues(*this, href, *parsed, page_address));
    links.emplace_back(std::move(*parsed));
  }
  if (!check_pagination_depth) return issues;
  for (const auto& parsed : links) {
    if (!parsed) continue;
    const std::string_view path = parsed->path();
    // The two tests exclude each other: a path with both "/page/" and "/category/" is judged as
    // pagination only.
    if (path.find("/page/") != std::string_view::npos) {
      // "/page/10" also contains "/page/1".
      if (path.find("/page/1") == std::string_view::npos) issues.push_back(new_issue("url.pagination_missing_first"));
    } else if (path.find("/category/") != std::string_view::npos) {
      // Levels are the non-empty segments: "/category/tutorials/" has two.
      if (non_empty_segments(*parsed).size() > 3) issues.push_back(new_issue("url.category_too_deep"));
    }
  }
  return issues;
}

std::vector<WarningOutput> analyze_url(UrlAnalyzer& analyzer, const platform::HtmlDocument& document,
                                       const platform::Url& page_url) {
  return analyzer.analyze(document, page_url);
}

}  // namespace corvane::seo_analyzer::analyzers
