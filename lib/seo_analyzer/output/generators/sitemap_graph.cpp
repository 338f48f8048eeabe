#include "seo_analyzer/output/generators/sitemap_graph.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_set>
#include <vector>

#include "platform/json_writer.hpp"
#include "platform/url.hpp"
#include "seo_analyzer/issues/site_checks.hpp"
#include "seo_analyzer/output/generators/report_common.hpp"
#include "seo_analyzer/page/metadata.hpp"
#include "seo_analyzer/page_sections.hpp"
#include "seo_analyzer/storage/pages.hpp"
#include "seo_analyzer/storage/sessions.hpp"

namespace corvane::seo_analyzer::output {
namespace {

constexpr std::string_view kPlaceholder = "{json_data}";

}  // namespace

std::string escape_less_than(std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size());
  for (const char c : json_text) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

std::string fill_graph_template(std::string_view template_text, std::string_view document) {
  std::string out;
  out.reserve(template_text.size() + document.size());
  std::size_t from = 0;
  for (auto at = template_text.find(kPlaceholder); at != std::string_view::npos;
       at = template_text.find(kPlaceholder, from)) {
    out.append(template_text.substr(from, at - from));
    out.append(document);
    from = at + kPlaceholder.size();
  }
  out.append(template_text.substr(from));
  return out;
}

namespace {

using Sink = std::function<ReportResult(std::string_view)>;

struct GraphInputs {
  std::string start_host;
  std::optional<std::string> start_page;  // the start URL as normalize_page_url gives it
};

tl::expected<GraphInputs, ReportError> graph_inputs(const storage::CrawlDatabase& db, std::string_view session_id) {
  auto session = storage::load_crawl_session(db, session_id);
  if (!session) return tl::unexpected(ReportError{session.error().display()});
  if (!*session) return tl::unexpected(ReportError{"Crawl metadata not found"});
  const auto start = platform::Url::parse((*session)->start_url);
  if (!start) return tl::unexpected(ReportError{std::string(platform::display(start.error()))});
  return GraphInputs{std::string(start->host().value_or("")), issues::normalize_page_url((*session)->start_url)};
}

// The graph document, piece by piece into `sink`, in two passes over the pages: the
// nodes (which read the HTML), then the links of each node page's analysis. Only the
// node URLs are held between them.
ReportResult emit_graph_document(const PageSource& pages, const GraphInputs& inputs, const Sink& sink) {
  std::unordered_set<std::string> node_urls;
  // The start page goes first: the template draws the tree from the first node. It is
  // normally the first page stored; when it is not, it is written ahead of the rest.
  std::optional<std::string> start_node;
  std::string pending;  // the nodes met before the start page, held until it is found
  bool start_written = false;
  const auto node_text = [](const storage::StoredPage& p) {
    platform::JsonWriter w;
    w.begin_object();
    w.key("id").string(p.url);
    w.key("group").u64(static_cast<std::uint64_t>(std::count(p.url.begin(), p.url.end(), '/')));
    w.key("status").i64(p.status_code);
    w.key("url").string(p.url);
    const auto head = page::extract_head_texts(p.html_content);
    w.key("title").optional_string(head.title);
    w.key("description").optional_string(head.description);
    w.key("image").optional_string(head.share_image);
    w.end_object();
    return escape_less_than(w.text());
  };
  // Pass 0 finds the start page's URL among the node pages (rows only).
  storage::PageReadParts rows;
  rows.html = false;
  rows.outputs = false;
  const auto is_node = [&](const storage::StoredPage& p) {
    // The site steps' rows (robots.txt, llms.txt, the origin's field data) are no pages.
    if (p.is_site_step_row()) return false;
    const auto url = platform::Url::parse(p.url);
    return url && url->host() && *url->host() == inputs.start_host;
  };
  if (inputs.start_page) {
    auto found = pages.each(rows, [&](const PageWithOutputs& p) -> ReportResult {
      if (!start_node && is_node(p.page) && issues::normalize_page_url(p.page.url) == inputs.start_page) {
        start_node = p.page.url;
      }
      return {};
    });
    if (!found) return found;
  }
  if (auto w = sink(R"({"nodes":[)"); !w) return w;
  bool first = true;
  storage::PageReadParts with_html;
  with_html.outputs = false;
  auto nodes = pages.each(with_html, [&](const PageWithOutputs& p) -> ReportResult {
    if (!is_node(p.page)) return {};
    const bool is_start = !start_written && start_node && p.page.url == *start_node;
    node_urls.insert(p.page.url);
    std::string text = node_text(p.page);
    if (is_start) {
      start_written = true;
      if (auto w = sink(first ? text : "," + text); !w) return w;
      first = false;
      if (!pending.empty()) {
        if (auto w = sink(pending); !w) return w;
        pending = {};
      }
      return {};
    }
    if (start_node && !start_written) {
      pending += ',';
      pending += text;
      return {};
    }
    if (auto w = sink(first ? text : "," + text); !w) return w;
    first = false;
    return {};
  });
  if (!nodes) return nodes;
  if (!pending.empty()) {
    if (auto w = sink(first ? std::string_view(pending).substr(1) : std::string_view(pending)); !w) return w;
  }
  if (auto w = sink(R"(],"links":[)"); !w) return w;
  first = true;
  storage::PageReadParts analyses;
  analyses.html = false;
  analyses.output_names = {"complete_analysis"};
  auto links = pages.each(analyses, [&](const PageWithOutputs& p) -> ReportResult {
    if (!p.page.id || !node_urls.contains(p.page.url)) return {};
    for (const auto& row : p.outputs) {
      if (row.analyzer_name != "complete_analysis") continue;
      const auto internal = read_page_output_internal_links(std::string_view(row.output_data));
      if (!internal) continue;
      for (const auto& target : internal->internal_links) {
        if (!node_urls.contains(target)) continue;
        platform::JsonWriter w;
        w.begin_object().key("source").string(p.page.url).key("target").string(target).key("value").i64(1).end_object();
        std::string text = escape_less_than(w.text());
        if (auto out = sink(first ? text : "," + text); !out) return out;
        first = false;
      }
    }
    return {};
  });
  if (!links) return links;
  return sink("]}");
}

// The template with the document at each placeholder; the document is made afresh for
// each (a template rarely holds more than one), so it is never held whole.
ReportResult emit_sitemap_page(const storage::CrawlDatabase& db, std::string_view session_id, const Sink& sink) {
  auto pages = PageSource::session(db, session_id);
  if (!pages) return tl::unexpected(pages.error());
  auto inputs = graph_inputs(db, session_id);
  if (!inputs) return tl::unexpected(inputs.error());
  auto text = load_configured_template("sitemap_graph.html");
  if (!text) return tl::unexpected(text.error());
  const std::string_view page = text->view();
  std::size_t from = 0;
  for (auto at = page.find(kPlaceholder); at != std::string_view::npos; at = page.find(kPlaceholder, from)) {
    if (auto w = sink(page.substr(from, at - from)); !w) return w;
    if (auto w = emit_graph_document(*pages, *inputs, sink); !w) return w;
    from = at + kPlaceholder.size();
  }
  return sink(page.substr(from));
}

}  // namespace

tl::expected<std::string, ReportError> write_sitemap_graph(const storage::CrawlDatabase& db,
                                                               std::string_view session_id) {
  std::string out;
  auto made = emit_sitemap_page(db, session_id, [&](std::string_view piece) -> ReportResult {
    out.append(piece);
    return {};
  });
  if (!made) return tl::unexpected(made.error());
  return out;
}

ReportResult write_sitemap_graph_file(const storage::CrawlDatabase& db, std::string_view session_id,
                                      const std::string& path) {
  // The page is made before the file is created, as the whole text was: a failing
  // report leaves no file. The first pass is repeated for the file.
  auto checked = graph_inputs(db, session_id);
  if (!checked) return tl::unexpected(checked.error());
  if (auto text = load_configured_template("sitemap_graph.html"); !text) return tl::unexpected(text.error());
  auto file = ReportFile::create(path);
  if (!file) return tl::make_unexpected(file.error());
  std::string buffer;
  auto made = emit_sitemap_page(db, session_id, [&](std::string_view piece) -> ReportResult {
    buffer.append(piece);
    if (buffer.size() < (1u << 16)) return {};
    auto w = file->write(buffer);
    buffer.clear();
    return w;
  });
  if (!made) return made;
  if (auto w = file->write(buffer); !w) return w;
  return file->close();
}

}  // namespace corvane::seo_analyzer::output
