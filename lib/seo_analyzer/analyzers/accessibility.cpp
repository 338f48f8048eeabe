#include "seo_analyzer/analyzers/accessibility.hpp"

#include <optional>
#include <string>

#include "platform/css_selector.hpp"
#include "seo_analyzer/analyzers/fixed_selector.hpp"
#include "seo_analyzer/page/content.hpp"

namespace corvane::seo_analyzer::analyzers {
namespace {

using platform::ElementRef;
using platform::HtmlDocument;
using platform::Selector;

struct Fixed {
  Selector img = fixed_selector("img");
  Selector a = fixed_selector("a");
  Selector button = fixed_selector("button");
  Selector img_alt = fixed_selector("img[alt]");
  Selector inputs = fixed_selector(
      "input:not([type='hidden']):not([type='submit']):not([type='button']):not([type='image'])");
  Selector labels = fixed_selector("label[for]");
  Selector html = fixed_selector("html");
  Selector headings = fixed_selector("h1, h2, h3, h4, h5, h6");
};

const Fixed& fixed() {
  static const Fixed f;
  return f;
}

// Links and buttons: no text after Unicode trimming, no aria-label (even empty counts) and
// no img with an alt (even empty) anywhere below.
bool has_no_name(const ElementRef& element) {
  if (!page::trim_white_space(element.text()).empty()) return false;
  if (element.has_attr("aria-label")) return false;
  return !element.select_first(fixed().img_alt).has_value();
}

// A label anywhere in the document whose `for` equals the id byte for byte. The selector is
// built through label_for_selector, so an id such as x'],[for='y cannot widen what it
// matches; a label that merely encloses the input does not count. It is tried on the
// page's labels with a `for` only (gathered once), not on every element per input.
bool has_label_by_id(const ElementRef& input, const std::vector<ElementRef>& labels) {
  const auto id = input.attr("id");
  // The rule's selector puts the id between single quotes unescaped, so an id with a
  // quote never gives a label (escaping keeps such an id from widening the match).
  if (!id || id->find('\'') != std::string_view::npos) return false;
  const auto selector = Selector::compile(label_for_selector(*id));
  if (!selector) return false;
  for (const auto& label : labels)
    if (selector->matches(label)) return true;
  return false;
}

// The digits after the tag's first character as an unsigned 8-bit decimal; 0 otherwise.
unsigned heading_level(std::string_view tag) {
  if (tag.size() < 2) return 0;
  unsigned value = 0;
  for (char c : tag.substr(1)) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return 0;
  }
  return value;
}

void check_images(std::vector<AccessibilityViolation>& v, const HtmlDocument& doc) {
  for (const auto& img : doc.select(fixed().img))
    if (!img.has_attr("alt"))
      new_accessibility_violation(v, "acc.missing_alt_text", "WCAG 1.1.1", "Image missing alt text", img.outer_html());
}

void check_links_and_buttons(std::vector<AccessibilityViolation>& v, const HtmlDocument& doc) {
  for (const auto& a : doc.select(fixed().a))
    if (has_no_name(a))
      new_accessibility_violation(v, "acc.empty_link", "WCAG 2.4.4", "Link contains no text or alternative text",
                                  a.outer_html());
  for (const auto& b : doc.select(fixed().button))
    if (has_no_name(b))
      new_accessibility_violation(v, "acc.empty_button", "WCAG 4.1.2", "Button contains no text or alternative text",
                                  b.outer_html());
}

void check_form_labels(std::vector<AccessibilityViolation>& v, const HtmlDocument& doc) {
  const auto inputs = doc.select(fixed().inputs);
  if (inputs.empty()) return;
  const auto labels = doc.select(fixed().labels);
  for (const auto& input : inputs) {
    if (input.has_attr("aria-label") || input.has_attr("aria-labelledby")) continue;
    if (has_label_by_id(input, labels)) continue;
    new_accessibility_violation(v, "acc.missing_form_label", "WCAG 3.3.2", "Form input missing label",
                                input.outer_html());
  }
}

void check_html_element(std::vector<AccessibilityViolation>& v, const HtmlDocument& doc) {
  // The parser always builds an html element, so the second case only shows for
  // documents built some other way.
  const auto html = doc.select_first(fixed().html);
  if (!html) {
    new_accessibility_violation(v, "acc.missing_html", "WCAG", "Missing html element", "");
  } else if (!html->has_attr("lang")) {
    new_accessibility_violation(v, "acc.missing_lang", "WCAG 3.1.1", "html element missing lang attribute", "<html>");
  }
}

// Only a downward jump of two or more levels fails; the first heading and any move up
// never do.
void check_headings(std::vector<AccessibilityViolation>& v, const HtmlDocument& doc) {
  unsigned previous = 0;
  for (const auto& heading : doc.select(fixed().headings)) {
    const unsigned level = heading_level(heading.tag_name());
    if (previous != 0 && level > previous + 1) {
      new_accessibility_violation(v, "acc.heading_hierarchy", "WCAG 1.3.1",
                                  "Skipped heading level: h" + std::to_string(previous) + " to h" +
                                      std::to_string(level),
                                  heading.outer_html());
    }
    previous = level;
  }
}

}  // namespace

void new_accessibility_violation(std::vector<AccessibilityViolation>& violations, std::string_view key,
                                 std::string_view guideline, std::string_view message, std::string_view element) {
  violations.push_back(AccessibilityViolation{std::string(key), std::string(guideline), std::nullopt,
                                              std::string(element), std::nullopt, std::string(message)});
}

std::string label_for_selector(std::string_view id) {
  // Inside a double-quoted CSS string only '"', '\' and the three line breaks need care;
  // each becomes a hex escape ended by a space, which the selector parser consumes. Other
  // bytes, non-ASCII ones included, stand for themselves.
  std::string out = "label[for=\"";
  for (char c : id) {
    switch (c) {
      case '"': out += "\\22 "; break;
      case '\\': out += "\\5c "; break;
      case '\n': out += "\\a "; break;
      case '\r': out += "\\d "; break;
      case '\f': out += "\\c "; break;
      default: out.push_back(c);
    }
  }
  out += "\"]";
  return out;
}

std::vector<WarningOutput> analyze_accessibility(AccessibilityAnalyzer& analyzer, const HtmlDocument& document) {
  auto& v = analyzer.violations;
  check_images(v, document);
  check_links_and_buttons(v, document);
  check_form_labels(v, document);
  check_html_element(v, document);
  check_headings(v, document);

  std::vector<WarningOutput> warnings;
  warnings.reserve(v.size());
  for (const auto& violation : v)
    warnings.push_back(WarningOutput{violation.message, violation.key, violation.link, issue_severity(violation.key)});
  return warnings;
}

AnalyzerResult run_accessibility_step(std::vector<AccessibilityViolation>& violations, const HtmlDocument& document,
                                      const platform::Url&) {
  AccessibilityAnalyzer analyzer{std::move(violations)};
  auto warnings = analyze_accessibility(analyzer, document);
  violations = std::move(analyzer.violations);
  return warnings;
}

}  // namespace corvane::seo_analyzer::analyzers
