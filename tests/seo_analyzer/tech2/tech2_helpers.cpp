/*
 * Pages start as text here: page_of assembles the string and parses it at once, while read_fixture
 * leaves the parsing to its caller.
 */
#include "tech2_helpers.hpp"

namespace corvane::seo_analyzer::tech2_test {

platform::HtmlDocument page_of(std::string_view head, std::string_view body) {
  std::string html = "<!DOCTYPE html><html><head>";
  html += head;
  html += "</head><body>";
  html += body;
  html += "</body></html>";
  return parse_page(std::move(html));
}

std::string read_fixture(std::string_view name) {
  return test::fixture_text("tech2/" + std::string(name)).value_or("");
}

}  // namespace corvane::seo_analyzer::tech2_test
