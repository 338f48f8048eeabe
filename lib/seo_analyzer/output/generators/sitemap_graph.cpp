#include "seo_analyzer/output/generators/sitemap_graph.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <vector>

#include "platform/json_writer.hpp"
#include "platform/url.hpp"
#include "seo_analyzer/page/metadata.hpp"
#include "seo_analyzer/page_sections.hpp"
#include "seo_analyzer/storage/pages.hpp"
#include "seo_analyzer/storage/sessions.hpp"

namespace corvane::seo_analyzer::output {
namespace {

constexpr std::string_view kPlaceholder = "{json_data}";

struct Node {
  std::string url;
  std::uint64_t group = 0;
  std::int32_t status = 0;
  std::optional<std::string> title, description, image;
};

struct Link {
  std::string source, target;
};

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

tl::expected<std::string, ReportError> write_sitemap_graph(const storage::CrawlDatabase& db,
                                                               std::string_view session_id) {
  auto pages = storage::load_session_pages(db, session_id);
  if (!pages) return tl::unexpected(ReportError{pages.error().display()});
  auto session = storage::load_crawl_session(db, session_id);
  if (!session) return tl::unexpected(ReportError{session.error().display()});
  if (!*session) return tl::unexpected(ReportError{"Crawl metadata not found"});
  const auto start = platform::Url::parse((*session)->start_url);
  if (!start) return tl::unexpected(ReportError{std::string(platform::display(start.error()))});
  const std::string start_host(start->host().value_or(""));

  std::vector<Node> nodes;
  std::unordered_set<std::string> node_urls;
  for (const auto& p : *pages) {
    const auto url = platform::Url::parse(p.url);
    if (!url || !url->host() || *url->host() != start_host) continue;
    nodes.push_back({p.url, static_cast<std::uint64_t>(std::count(p.url.begin(), p.url.end(), '/')), p.status_code,
                     page::extract_title(p), page::extract_meta_description(p), page::extract_share_image(p)});
    node_urls.insert(p.url);
  }

  std::vector<Link> links;
  for (const auto& p : *pages) {
    if (!p.id || !node_urls.contains(p.url)) continue;
    auto outputs = storage::load_analyzer_outputs(db, *p.id);
    if (!outputs) return tl::unexpected(ReportError{outputs.error().display()});
    for (const auto& row : *outputs) {
      if (row.analyzer_name != "complete_analysis") continue;
      const auto internal = read_page_output_internal_links(std::string_view(row.output_data));
      if (!internal) continue;
      for (const auto& target : internal->internal_links) {
        if (node_urls.contains(target)) links.push_back(Link{p.url, target});
      }
    }
  }

  platform::JsonWriter w;
  w.begin_object().key("nodes").begin_array();
  for (const auto& n : nodes) {
    w.begin_object();
    w.key("id").string(n.url);
    w.key("group").u64(n.group);
    w.key("status").i64(n.status);
    w.key("url").string(n.url);
    w.key("title").optional_string(n.title);
    w.key("description").optional_string(n.description);
    w.key("image").optional_string(n.image);
    w.end_object();
  }
  w.end_array().key("links").begin_array();
  for (const auto& l : links) {
    w.begin_object().key("source").string(l.source).key("target").string(l.target).key("value").i64(1).end_object();
  }
  w.end_array().end_object();
  const std::string document = escape_less_than(w.text());

  auto text = load_configured_template("sitemap_graph.html");
  if (!text) return tl::unexpected(text.error());
  return fill_graph_template(text->view(), document);
}

}  // namespace corvane::seo_analyzer::output
