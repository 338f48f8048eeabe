/*
 * Turns sitemap XML into entry texts and passes single entries on to the crawl's URL queue. The
 * parsing functions run a pull reader over the body they are given and keep nothing between calls;
 * only offer_sitemap_entry touches shared crawl state. parse_sitemap_locs never looks at the root
 * element, so a caller that needs to know whether the document is a sitemap at all has to ask
 * not_a_sitemap_reason as well.
 */
#include "seo_analyzer/crawler/sitemap.hpp"

#include "platform/http_client.hpp"
#include "platform/unicode.hpp"
#include "platform/url.hpp"
#include "seo_analyzer/crawler/crawler_state/url_processing.hpp"
#include "seo_analyzer/utils/url_path.hpp"

namespace corvane::seo_analyzer::crawler {
namespace {

std::optional<std::string_view> predefined_entity(std::string_view name) {
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "apos") return "'";
  if (name == "quot") return "\"";
  return std::nullopt;
}

bool ends_with_xml(std::string_view text) {
  const std::string lower = platform::to_lower(text);
  // The length test comes first because size() - 4 would wrap around for a shorter text.
  return lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".xml") == 0;
}

}  // namespace

tl::expected<std::vector<std::string>, platform::XmlError> parse_sitemap_locs(std::string_view xml,
                                                                            std::size_t max_locs, bool* capped) {
  using Kind = platform::XmlEvent::Kind;
  if (capped) *capped = false;
  platform::XmlPullReader reader(xml);
  std::vector<std::string> out;
  // Holds a value exactly while the reader is inside a loc element. The pieces are joined because
  // one entry may arrive as several events: "/?a=1&amp;b=2" comes as text, reference, text and
  // ends up as "/?a=1&b=2".
  std::optional<std::string> capture;
  for (;;) {
    auto event = reader.next();
    if (!event) return tl::make_unexpected(std::move(event.error()));
    switch (event->kind) {
      case Kind::eof: return out;
      case Kind::start:
        // The name still carries its prefix, so "image:loc" does not match and image addresses are
        // not taken for pages.
        if (event->name == "loc") capture.emplace();
        break;
      case Kind::end:
        if (event->name == "loc" && capture) {
          const std::string_view trimmed = platform::trim_white_space(*capture);
          if (!trimmed.empty()) {
            // Tested only when a further non-empty entry turns up: with max_locs 2, a sitemap of
            // exactly two entries is not reported as capped, a third one is.
            if (out.size() == max_locs) {
              if (capped) *capped = true;
              return out;
            }
            out.emplace_back(trimmed);
          }
          capture.reset();
        }
        break;
      case Kind::text:
      case Kind::cdata:
        if (capture) capture->append(event->text);
        break;
      case Kind::reference:
        if (!capture) break;
        if (auto ch = event->resolve_char_ref()) {
          capture->append(*ch);
        } else if (auto entity = predefined_entity(event->name)) {
          capture->append(*entity);
        } else {
          capture->append("&").append(event->name).append(";");
        }
        break;
      default: break;  // empty elements, comments, declarations, instructions, doctypes
    }
  }
}

std::optional<std::string> not_a_sitemap_reason(std::string_view xml) {
  using Kind = platform::XmlEvent::Kind;
  platform::XmlPullReader reader(xml);
  for (;;) {
    auto event = reader.next();
    // A reader error before the first element gives the same answer as an empty document.
    if (!event || event->kind == Kind::eof) return std::string("it holds no XML element");
    if (event->kind != Kind::start && event->kind != Kind::empty) continue;
    std::string_view local = event->name;
    if (const auto colon = local.find(':'); colon != std::string_view::npos) local.remove_prefix(colon + 1);
    if (local == "urlset" || local == "sitemapindex") return std::nullopt;
    return "its root element is <" + std::string(event->name) + ">, not <urlset> or <sitemapindex>";
  }
}

bool is_nested_sitemap(std::string_view entry) {
  // Parsing first keeps the query out of the test: an absolute URL ending in "/map.xml?v=2" has
  // the path "/map.xml" and counts as nested.
  if (auto url = platform::Url::parse(entry)) return ends_with_xml(url->path());
  return ends_with_xml(entry);
}

std::optional<std::string> host_with_port(std::string_view url) { return url_host_port(url); }

bool offer_sitemap_entry(const CrawlerState& state, const std::string& listed) {
  const std::string entry(utils::without_fragment(listed));  // one fetch per document
  // One lock at a time, never both: the visited set's, then the queue's.
  if (state.visited->read([&](const auto& visited) { return visited.count(entry) != 0; })) return false;
  state.url_queue->write([&](auto& queue) { queue.push_back(entry); });
  return true;
}

std::string status_display(int status) {
  const auto phrase = platform::reason_phrase(status);
  return std::to_string(status) + " " + std::string(phrase ? *phrase : "<unknown status code>");
}

}  // namespace corvane::seo_analyzer::crawler
