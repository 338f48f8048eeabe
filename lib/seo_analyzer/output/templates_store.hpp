#pragma once
// The five HTML templates of the reports: built-in texts (embedded from data/templates/,
// CRLF line ends), each replaceable by a file of the same name in the process-wide
// template directory, plus the registration of engine templates into one TemplateSet.
// Errors are owned display texts (ReportError).
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "platform/templates.hpp"
#include "seo_analyzer/output/generators/report_common.hpp"

namespace corvane::seo_analyzer::output {

template <class T>
using TemplateResult = tl::expected<T, ReportError>;

// "page.html", "page_file.html", "index_file.html", "sitemap_graph.html",
// "topic_cluster_graph.html".
enum class HtmlTemplateName { page, page_file, index_file, sitemap_graph, topic_cluster_graph };

std::string_view html_template_file_name(HtmlTemplateName name);
// Exact, case-sensitive match.
std::optional<HtmlTemplateName> parse_html_template_name(std::string_view text);
// The embedded text; static, never copied.
std::string_view builtin_html_template(HtmlTemplateName name);

// The built-in text (a view of static data) or a file's whole content (owned).
class TemplateText {
 public:
  explicit TemplateText(std::string_view builtin) : text_(builtin) {}
  explicit TemplateText(std::string owned) : text_(std::move(owned)) {}
  std::string_view view() const {
    return std::holds_alternative<std::string_view>(text_) ? std::get<std::string_view>(text_)
                                                           : std::string_view(std::get<std::string>(text_));
  }
  bool is_builtin() const { return std::holds_alternative<std::string_view>(text_); }

 private:
  std::variant<std::string_view, std::string> text_;
};

// The file `directory`/`name` when it is a regular file (read whole, must be UTF-8),
// else the built-in text. An unrecognised name fails first, file or not.
TemplateResult<TemplateText> load_html_template(const std::optional<std::filesystem::path>& directory,
                                                std::string_view name);
// load_html_template with the process-wide directory.
TemplateResult<TemplateText> load_configured_template(std::string_view name);

// A new engine instance with `names` registered in order; a parse error names the file
// or "built-in <name>" and carries the engine's cause chain.
TemplateResult<platform::TemplateSet> load_template_set(const std::optional<std::filesystem::path>& directory,
                                                        std::span<const std::string_view> names);

// The process-wide setting (a copy); none at start.
std::optional<std::filesystem::path> html_templates_dir();
// Succeeds when `directory` is a directory holding at least one of the five names as a file.
TemplateResult<void> validate_html_templates_dir(const std::filesystem::path& directory);
// Trims `value`; absent or blank clears the setting, anything else is validated first
// and stored only when valid.
TemplateResult<void> set_html_templates_dir(const std::optional<std::string>& value);

}  // namespace corvane::seo_analyzer::output
