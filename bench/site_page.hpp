#pragma once
// The page of the generated bench site: about 30 KB of ordinary sentences with twenty links
// to other pages of a site of `pages` pages. The crawl benchmark serves these pages and the
// page benchmark analyses one, so the two measure the same work. Header-only.
#include <string>

namespace corvane::bench {

inline std::string site_page_body(int i, int pages) {
  const std::string n = std::to_string(i);
  std::string out = "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
                    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                    "<title>Page " + n + " of the bench site</title>"
                    "<meta name=\"description\" content=\"Bench page " + n + ", one of two thousand.\">"
                    "<link rel=\"stylesheet\" href=\"/static/site.css\"></head><body>"
                    "<header><nav><ul>";
  // Twenty links: the next page keeps every page reachable, the others make a dense graph.
  for (int step : {1, 2, 3, 7, 13, 29, 50, 101, 211, 389, 499, 613, 757, 997, 1201, 1499, 1601, 1789, 1901, 1999}) {
    const std::string j = std::to_string((i + step) % pages);
    out += "<li><a href=\"/p/" + j + ".html\">Page " + j + "</a></li>";
  }
  out += "</ul></nav></header><main><h1>Bench page " + n + "</h1>";
  for (int p = 0; out.size() < 30'000; ++p) {
    out += "<h2>Section " + std::to_string(p) + "</h2><p>Paragraph " + std::to_string(p) + " of page " + n +
           ": a page that exists to be crawled holds ordinary words in ordinary sentences, so that parsing, "
           "the text analysis and storage have as much to go over as on a real documentation page. Each "
           "sentence is written plainly; some are longer than others, and a few mention <em>emphasis</em>, "
           "<strong>strong words</strong> or <code>code</code> so the tree has some depth.</p>";
  }
  return out + "</main><footer><p>Bench site footer</p></footer></body></html>";
}

}  // namespace corvane::bench
