#include "seo_analyzer/analyzers/mobile.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <system_error>
#include <unordered_map>

#include "platform/css_selector.hpp"
#include "seo_analyzer/analyzers/element_text.hpp"
#include "seo_analyzer/analyzers/fixed_selector.hpp"
#include "platform/regex.hpp"
#include "seo_analyzer/page/content.hpp"
#include "seo_analyzer/page/resources.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

using platform::ElementRef;
using platform::HtmlDocument;
using platform::Regex;
using platform::Selector;

// Selectors and patterns, built once on first use from any page task (function-local
// statics are initialised under the compiler's one-time guard), then only read.
struct Fixed {
  Selector viewport = fixed_selector("meta[name='viewport']");
  Selector touch_targets = fixed_selector("a, button, input, select, textarea, [role='button'], [role='link']");
  Selector srcset_elements = fixed_selector("img[srcset], source[srcset]");
  Selector font_size_styles = fixed_selector("[style*='font-size']");
  Selector style = fixed_selector("style");
  Selector img_not_lazy = fixed_selector("img:not([loading='lazy'])");
  Selector head_blocking = fixed_selector(
      "head > link[rel='stylesheet']:not([media='print']), head > script:not([async]):not([defer])");
  Selector img_src = fixed_selector("img[src]");
  Selector video_src = fixed_selector("video[src]");
  Selector audio_src = fixed_selector("audio[src]");
  Selector iframe_src = fixed_selector("iframe[src]");
  Selector resource_hints = fixed_selector("link[rel='preload'], link[rel='prefetch']");
  Selector script = fixed_selector("script");

  Regex viewport_pattern = Regex::fixed(
      R"(width=(?:device-width|(\d+))|initial-scale=([0-9.]+)|maximum-scale=([0-9.]+)|user-scalable=(no|0))");
  Regex style_size_pattern = Regex::fixed(R"((width|height):\s*(\d+)px)");
  Regex font_size_pattern = Regex::fixed(R"(font-size:\s*(\d+)(px|em|rem|%))");
  Regex min_width_pattern = Regex::fixed(R"(min-width:\s*(\d+)px)");
};

const Fixed& fixed() {
  static const Fixed f;
  return f;
}

struct TouchMinimum {
  std::uint32_t width;
  std::uint32_t height;
};

const std::unordered_map<std::string_view, TouchMinimum>& touch_target_minimums() {
  static const std::unordered_map<std::string_view, TouchMinimum> table = {
      {"button", {44, 44}}, {"link", {44, 44}}, {"input", {44, 32}}, {"select", {44, 32}}, {"textarea", {44, 44}}};
  return table;
}

// An unsigned 32-bit decimal: at most one leading "+", then ASCII digits only (at least
// one). A "-", any other character, or a value above 4294967295 fails.
std::optional<std::uint32_t> read_whole_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Digits with at most one "." and at least one digit, as single precision. A value too
// large for a float reads as infinity and one too small as 0, as a float parser rounds.
std::optional<float> read_decimal_number(std::string_view text) {
  std::size_t dots = 0, digits = 0;
  for (char c : text) {
    if (c == '.') ++dots;
    else if (c >= '0' && c <= '9') ++digits;
    else return std::nullopt;
  }
  if (dots > 1 || digits == 0) return std::nullopt;
  std::string normal(text);
  if (normal.front() == '.') normal.insert(normal.begin(), '0');
  if (normal.back() == '.') normal.push_back('0');
  float value = 0;
  const auto [ptr, ec] = std::from_chars(normal.data(), normal.data() + normal.size(), value);
  if (ec == std::errc::result_out_of_range) {
    const std::string_view whole = std::string_view(normal).substr(0, normal.find('.'));
    return whole.find_first_not_of('0') == std::string_view::npos ? 0.0f
                                                                    : std::numeric_limits<float>::infinity();
  }
  if (ec != std::errc() || ptr != normal.data() + normal.size()) return std::nullopt;
  return value;
}

// Length of the UTF-8 sequence at `pos` when it is a Unicode White_Space character, else 0.
std::size_t white_space_at(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return page::is_white_space(b0) ? 1 : 0;
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || pos + len > s.size()) return 0;
  char32_t c = b0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  return page::is_white_space(c) ? len : 0;
}

// The rules "@media[^{]+\{" finds, leftmost first and not overlapping: "@media", at least
// one character, then everything up to and including the first "{". The pattern
// rescanned the rest of the text for every "@media" without a "{" after it (100 KB of
// them took 8 s); here the first "{" is looked for once per stretch of text, so each
// byte is read at most twice. `scanned` counts the bytes read.
template <typename Rule>
void for_each_media_rule(std::string_view css, std::uint64_t& scanned, Rule&& rule) {
  constexpr std::string_view kAt = "@media";
  constexpr std::size_t kNone = std::string_view::npos;
  std::size_t from = 0;
  bool searched = false;
  std::size_t brace = 0;  // the first "{" after the last search's start; kNone when none
  while (from < css.size()) {
    const std::size_t at = css.find(kAt, from);
    scanned += (at == kNone ? css.size() : at + kAt.size()) - from;
    if (at == kNone) return;
    const std::size_t body = at + kAt.size();
    // A "{" found earlier that lies at or after `body` is still the first one there.
    if (!searched || brace < body) {
      brace = css.find('{', body);
      scanned += (brace == kNone ? css.size() : brace + 1) - body;
      searched = true;
    }
    if (brace == kNone) return;  // no rule can close after this point
    if (brace == body) {  // "@media{": the pattern needs one character before the "{"
      from = body;
      continue;
    }
    rule(css.substr(at, brace + 1 - at));
    from = brace + 1;
  }
}

// ---- step 1 ---------------------------------------------------------------------------

std::vector<WarningOutput> check_viewport(MobileAnalyzer& a, const HtmlDocument& doc) {
  std::vector<WarningOutput> issues;
  const auto meta = doc.select_first(fixed().viewport);
  if (!meta) {
    issues.push_back(new_issue("mobile.missing_viewport"));
    return issues;
  }
  const auto content = meta->attr("content");
  if (!content) return issues;
  a.viewport_content = std::string(*content);
  const std::string_view text = *a.viewport_content;
  for (const platform::Captures& m : fixed().viewport_pattern.captures_all(text)) {
    if (auto digits = m.group(1)) {
      const auto width = read_whole_number(*digits);
      if (width && *width >= 1 && *width <= 319)
        issues.push_back(new_issue_with_params("mobile.viewport_width_small", {{"width", std::to_string(*width)}}));
    } else if (auto scale_text = m.group(2)) {
      const float scale = read_decimal_number(*scale_text).value_or(0.0f);
      if (scale < 0.1f || scale > 10.0f)
        issues.push_back(new_issue_with_params("mobile.viewport_scale_range", {{"scale", f32_plain_text(scale)}}));
    } else if (auto max_text = m.group(3)) {
      const auto scale = read_decimal_number(*max_text);
      if (!scale || *scale < 3.0f)
        issues.push_back(
            new_issue_with_params("mobile.viewport_max_scale", {{"scale", f32_plain_text(scale.value_or(0.0f))}}));
    } else if (m.group(4)) {  // only "no" or "0" can match
      issues.push_back(new_issue("mobile.viewport_no_zoom"));
    }
  }
  return issues;
}

// ---- step 2 ---------------------------------------------------------------------------

std::vector<WarningOutput> check_touch_targets(MobileAnalyzer& a, const HtmlDocument& doc) {
  std::vector<WarningOutput> step;
  // Linked children per parent, counted once per parent: counting them again for each
  // target made a list of n links cost n * n (hours for a page of 655,000 links).
  std::unordered_map<std::uint32_t, std::size_t> linked_children;
  const auto linked_children_of = [&](const ElementRef& parent) {
    const auto [it, fresh] = linked_children.try_emplace(parent.node_index(), 0);
    if (fresh) {
      // The element children, walked in place (no list of them).
      for (auto node = parent.first_child(); node; node = node->next_sibling()) {
        const auto child = node->element();
        if (!child) continue;
        ++a.spacing_children_examined;
        if (child->has_attr("href") || child->has_attr("onclick")) ++it->second;
      }
    }
    return it->second;
  };
  // The same issue for every badly spaced target: translated once.
  std::optional<WarningOutput> spacing_issue;
  for (const ElementRef& e : doc.select(fixed().touch_targets)) {
    const std::string_view style = e.attr("style").value_or("");
    std::uint32_t width = 0, height = 0;
    // Whether a size was read at all: one set by a style sheet is not known here, and an
    // unknown size is not a small one.
    bool width_read = false, height_read = false;
    // Also matches inside longer names: "min-height: 50px" sets the height. A style
    // without a ":" holds no match (most targets have no style at all).
    if (style.find(':') != std::string_view::npos) {
      for (const platform::Captures& m : fixed().style_size_pattern.captures_all(style)) {
        const std::uint32_t value = read_whole_number(*m.group(2)).value_or(0);
        (*m.group(1) == "width" ? width_read : height_read) = true;
        (*m.group(1) == "width" ? width : height) = value;
      }
    }
    if (width == 0 && height == 0) {
      const auto w = read_whole_number(e.attr("width").value_or(""));
      const auto h = read_whole_number(e.attr("height").value_or(""));
      width = w.value_or(0);
      height = h.value_or(0);
      width_read = width_read || w.has_value();
      height_read = height_read || h.has_value();
    }
    std::vector<WarningOutput> issues;
    const auto& minimums = touch_target_minimums();
    if (auto row = minimums.find(e.tag_name()); row != minimums.end()) {
      const TouchMinimum& min = row->second;
      if ((width_read && width < min.width) || (height_read && height < min.height))
        issues.push_back(new_issue_with_params("mobile.touch_target_size", {{"width", std::to_string(width)},
                                                                            {"height", std::to_string(height)},
                                                                            {"min_width", std::to_string(min.width)},
                                                                            {"min_height", std::to_string(min.height)}}));
    }
    if (auto parent = e.parent()) {
      const std::size_t linked = linked_children_of(*parent);
      if (linked >= 2 && !contains(style, "margin") && !contains(style, "padding")) {
        if (!spacing_issue) spacing_issue = new_issue("mobile.touch_target_spacing");
        issues.push_back(*spacing_issue);
      }
    }
    step.insert(step.end(), issues.begin(), issues.end());
    a.touch_targets.push_back(TouchTargetRecord{std::move(issues), width, height});
  }
  return step;
}

// ---- step 4 ---------------------------------------------------------------------------

std::vector<WarningOutput> check_font_sizes(MobileAnalyzer& a, const HtmlDocument& doc) {
  std::vector<WarningOutput> step;
  for (const ElementRef& e : doc.select(fixed().font_size_styles)) {
    // Judged by the first declaration only; "font-size: 0.875em" has no match at all.
    const auto m = fixed().font_size_pattern.captures(e.attr("style").value_or(""));
    if (!m) continue;
    const std::uint32_t size = read_whole_number(*m->group(1)).value_or(0);
    const std::string unit(*m->group(2));
    std::vector<WarningOutput> issues;
    if (unit == "px") {
      if (size < a.min_font_size)
        issues.push_back(new_issue_with_params("mobile.font_size_small_px", {{"size", std::to_string(size)},
                                                                             {"min", std::to_string(a.min_font_size)}}));
    } else if (unit == "em" || unit == "rem") {
      if (size < 1) issues.push_back(new_issue("mobile.font_size_small_em"));
    } else if (size < 100) {
      issues.push_back(new_issue("mobile.font_size_small_percent"));
    }
    step.insert(step.end(), issues.begin(), issues.end());
    a.font_sizes.push_back(FontSizeRecord{std::to_string(size), unit, std::move(issues)});
  }
  return step;
}

// ---- step 6 ---------------------------------------------------------------------------

std::vector<WarningOutput> check_loading(const HtmlDocument& doc) {
  const Fixed& f = fixed();
  std::vector<WarningOutput> step;
  if (std::size_t n = doc.select(f.img_not_lazy).size(); n >= 1)
    step.push_back(new_issue_with_params("mobile.lazy_loading", {{"count", std::to_string(n)}}));
  if (std::size_t n = doc.select(f.head_blocking).size(); n >= 3)
    step.push_back(new_issue_with_params("mobile.blocking_resources", {{"count", std::to_string(n)}}));
  const std::pair<std::string_view, const Selector*> kinds[] = {
      {"img", &f.img_src}, {"video", &f.video_src}, {"audio", &f.audio_src}, {"iframe", &f.iframe_src}};
  for (const auto& [type, selector] : kinds) {
    for (const ElementRef& e : doc.select(*selector)) {
      const std::string src = page::unescape_quoted(e.attr("src").value_or(""));
      if (src.starts_with("data:")) continue;
      if (!e.has_attr("loading"))  // any value, "eager" included, counts as a choice made
        step.push_back(new_issue_with_params("mobile.resource_no_lazy", {{"type", std::string(type)}, {"src", src}}));
    }
  }
  if (!doc.select_first(f.resource_hints)) step.push_back(new_issue("mobile.no_resource_hints"));
  bool service_worker = false;
  for (const ElementRef& script : doc.select(f.script))
    if (contains(script.inner_html(), "serviceWorker")) {
      service_worker = true;
      break;
    }
  if (!service_worker) step.push_back(new_issue("mobile.no_service_worker"));
  return step;
}

}  // namespace

const std::vector<std::pair<std::string_view, std::uint32_t>>& mobile_breakpoints() {
  static const std::vector<std::pair<std::string_view, std::uint32_t>> table = {
      {"small-phone", 320}, {"phone", 480}, {"large-phone", 576}, {"tablet", 768}, {"large-tablet", 992}, {"desktop", 1200}};
  return table;
}

std::string f32_plain_text(float value) {
  char buf[64];
  // Fixed notation without a precision is the shortest text that reads back the same.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

std::vector<SrcsetCandidate> parse_srcset(std::string_view s) {
  std::vector<SrcsetCandidate> out;
  std::size_t pos = 0;
  const std::size_t n = s.size();
  while (true) {
    while (pos < n) {
      if (s[pos] == ',') ++pos;
      else if (std::size_t ws = white_space_at(s, pos)) pos += ws;
      else break;
    }
    if (pos >= n) break;
    std::size_t url_end = pos;
    while (url_end < n && white_space_at(s, url_end) == 0) ++url_end;
    std::string_view url = s.substr(pos, url_end - pos);
    if (url.back() == ',') {
      while (!url.empty() && url.back() == ',') url.remove_suffix(1);
      out.push_back(SrcsetCandidate{std::string(url), std::nullopt});
      pos = url_end;
      continue;
    }
    std::size_t comma = s.find(',', url_end);
    if (comma == std::string_view::npos) comma = n;
    const std::string_view descriptor = page::trim_white_space(s.substr(url_end, comma - url_end));
    SrcsetCandidate candidate{std::string(url), std::nullopt};
    if (!descriptor.empty() && descriptor.back() == 'w')
      candidate.width = read_whole_number(page::trim_white_space(descriptor.substr(0, descriptor.size() - 1)));
    out.push_back(std::move(candidate));
    if (comma >= n) break;
    pos = comma;
  }
  return out;
}

std::vector<WarningOutput> check_responsive_images(MobileAnalyzer& a, const HtmlDocument& doc) {
  std::vector<WarningOutput> step;
  const std::uint32_t phone = 480;  // the "phone" breakpoint
  for (const ElementRef& e : doc.select(fixed().srcset_elements)) {
    ResponsiveImageRecord record;
    record.src = page::unescape_quoted(e.attr("src").value_or(""));
    if (auto sizes = e.attr("sizes")) record.sizes = std::string(*sizes);
    const std::vector<SrcsetCandidate> candidates = parse_srcset(e.attr("srcset").value_or(""));
    record.candidate_count = candidates.size();
    for (const SrcsetCandidate& c : candidates)
      if (c.width) record.width_candidates.push_back(SrcsetCandidate{page::unescape_quoted(c.url), c.width});
    auto with_src = [&record](std::string_view key) {
      return new_issue_with_params(key, {{"src", record.src}});
    };
    if (candidates.empty()) {
      record.issues.push_back(new_issue("mobile.srcset_empty"));
    } else if (!record.width_candidates.empty()) {
      std::vector<std::uint32_t> widths;
      for (const SrcsetCandidate& c : record.width_candidates) widths.push_back(*c.width);
      if (std::none_of(widths.begin(), widths.end(), [&](std::uint32_t w) { return w <= phone; }))
        record.issues.push_back(with_src("mobile.srcset_missing_small"));
      std::sort(widths.begin(), widths.end());
      for (std::size_t i = 1; i < widths.size(); ++i) {
        // Single precision on purpose: 576/480 must equal 1.2f exactly. 0/0 is NaN and
        // fails neither comparison, so it passes.
        const float ratio = static_cast<float>(widths[i]) / static_cast<float>(widths[i - 1]);
        if (ratio < 1.2f || ratio > 2.0f) {
          record.issues.push_back(with_src("mobile.srcset_scaling"));
          break;
        }
      }
      if (!record.sizes && widths.size() >= 2) record.issues.push_back(with_src("mobile.srcset_missing_sizes"));
    }
    step.insert(step.end(), record.issues.begin(), record.issues.end());
    a.responsive_images.push_back(std::move(record));
  }
  return step;
}

std::vector<WarningOutput> check_media_queries(MobileAnalyzer& a, const HtmlDocument& doc) {
  std::vector<WarningOutput> step;
  const auto& breakpoints = mobile_breakpoints();
  for (const ElementRef& style : doc.select(fixed().style)) {
    const std::string css = style.inner_html();
    for_each_media_rule(css, a.media_bytes_scanned, [&](std::string_view rule) {
      MediaQueryRecord record;
      record.query = std::string(rule);
      if (auto m = fixed().min_width_pattern.captures(record.query)) record.min_width = read_whole_number(*m->group(1));
      if (contains(record.query, "min-device-width") || contains(record.query, "max-device-width"))
        record.issues.push_back(new_issue("mobile.media_query_device_width"));
      if (record.min_width &&
          std::none_of(breakpoints.begin(), breakpoints.end(), [&](const auto& b) { return b.second == *record.min_width; }))
        record.issues.push_back(
            new_issue_with_params("mobile.media_query_non_standard", {{"breakpoint", std::to_string(*record.min_width)}}));
      step.insert(step.end(), record.issues.begin(), record.issues.end());
      a.media_queries.push_back(std::move(record));
    });
  }
  std::set<std::uint32_t> present;
  for (const MediaQueryRecord& r : a.media_queries)
    if (r.min_width) present.insert(*r.min_width);
  for (const auto& [name, px] : breakpoints)
    if (!present.contains(px))
      step.push_back(new_issue_with_params("mobile.media_query_missing",
                                           {{"name", std::string(name)}, {"value", std::to_string(px)}}));
  return step;
}

std::vector<WarningOutput> analyze_mobile(MobileAnalyzer& a, const HtmlDocument& doc, const platform::Url&) {
  std::vector<WarningOutput> out;
  auto append = [&out](std::vector<WarningOutput>&& step) { append_issues(out, std::move(step)); };
  append(check_viewport(a, doc));
  append(check_touch_targets(a, doc));
  append(check_responsive_images(a, doc));
  append(check_font_sizes(a, doc));
  append(check_media_queries(a, doc));
  if (a.check_loading) append(check_loading(doc));
  return out;
}

AnalyzerResult MobileAnalyzer::analyze(const HtmlDocument& document, const platform::Url& page_url) {
  return analyze_mobile(*this, document, page_url);
}

}  // namespace corvane::seo_analyzer::analyzers
