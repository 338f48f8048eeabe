#pragma once
// A small template engine over JSON contexts, in the style of Jinja:
//   {{ expr | filter(arg=value) }}   substitution (HTML-escaped in templates whose name ends in ".html")
//   {% if c %} {% elif c %} {% else %} {% endif %}
//   {% for x in list %} / {% for k, v in object %} ... {% else %} ... {% endfor %}
//   {# comment #}                     a '-' inside a delimiter ({{- -}}) trims white space on that side
// Expressions: dotted members, [index], [:n] slices, literals (true, false, none, numbers,
// quoted texts), not/and/or, == != > < >= <=, + - * /, "is [not] defined".
// Filters: length, round(precision), default(value), truncate(length), replace(from, to), safe.
// A missing value, null, false, 0, "" and an empty list or object count as false.
// Substituting or looping over a value that is not defined is a render error. A
// substituted text's bytes that are no UTF-8 are written as U+FFFD.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace corvane::platform {

// An error with the chain of causes under it, outermost first.
struct TemplateError {
  std::string message;
  std::vector<std::string> causes;
  // The message and every cause joined by ": ".
  std::string display() const;
};

namespace templates_detail {
struct Node;
}

// Named templates, parsed when added. Rendering is const and may run on several
// threads at once.
class TemplateSet {
 public:
  TemplateSet();
  ~TemplateSet();
  TemplateSet(TemplateSet&&) noexcept;
  TemplateSet& operator=(TemplateSet&&) noexcept;

  // Parses `source` and registers it under `name`, replacing a template of that name.
  tl::expected<void, TemplateError> add(const std::string& name, std::string_view source);

  bool contains(std::string_view name) const;

  // Renders the named template with the members of `context` (an object) as variables.
  tl::expected<std::string, TemplateError> render(std::string_view name, const nlohmann::json& context) const;

 private:
  struct Parsed;
  std::map<std::string, std::shared_ptr<const Parsed>, std::less<>> templates_;
};

// Parses and renders one template in a single step.
tl::expected<std::string, TemplateError> render_template(const std::string& name, std::string_view source,
                                                         const nlohmann::json& context);

}  // namespace corvane::platform
