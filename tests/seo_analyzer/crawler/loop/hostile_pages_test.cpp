// Pages that used to lose their records or end the crawl: JSON-LD errors next to
// non-ASCII characters, runaway nesting, a record past the JSON reader's size limit;
// and the statuses stored for servers that answer HEAD otherwise than GET.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "loop_helpers.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "seo_analyzer/log.hpp"
#include "seo_analyzer/record_json.hpp"

namespace corvane::seo_analyzer::crawler {
namespace {

using testing::Reply;

bool valid_utf8(const std::string& s) { return platform::utf8_lossy(s) == s; }

// Both outputs of the one stored page, each read back as JSON.
struct StoredOutputs {
  std::optional<nlohmann::json> complete_analysis;
  std::optional<nlohmann::json> warnings;
};

StoredOutputs stored_outputs(const testing::TaskSetUp& t) {
  StoredOutputs out;
  const auto rows = t.run->rows();
  EXPECT_EQ(rows.size(), 1u);
  if (rows.empty()) return out;
  for (const auto& o : t.run->outputs(*rows[0].id)) {
    auto value = platform::parse_json(o.output_data, kMaxRecordJsonBytes);
    EXPECT_TRUE(value.has_value()) << o.analyzer_name << ": " << value.error().display();
    if (!value) continue;
    (o.analyzer_name == "complete_analysis" ? out.complete_analysis : out.warnings) = std::move(*value);
  }
  return out;
}

std::string json_ld_page(const std::string& script) {
  return "<html><head><title>JSON-LD</title><script type=application/ld+json>" + script +
         "</script></head><body><p>text</p></body></html>";
}

std::string strip_colours(std::string s) {
  for (const std::string_view code : {"\x1b[91m", "\x1b[0m"}) {
    for (auto at = s.find(code); at != std::string::npos; at = s.find(code)) s.erase(at, code.size());
  }
  return s;
}

// The messages of the stored warnings with `key`.
std::vector<std::string> issue_messages(const nlohmann::json& warnings, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& w : warnings)
    if (w.at("key").is_string() && w.at("key").get<std::string>() == key) out.push_back(w.at("message"));
  return out;
}

// was: the parser's message quoted a lone lead byte, "complete_analysis" no longer read
// back and was dropped, and "warnings" was stored as an empty text.
TEST(HostilePages, JsonLdErrorNextToNonAsciiCharacter) {
  struct Case {
    std::string_view name, character;
  };
  const Case cases[] = {{"one_byte", "x"}, {"two_bytes", "\xC3\xA9"}, {"three_bytes", "\xE2\x80\x99"},
                        {"four_bytes", "\xF0\x9F\x98\x80"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TaskSetUp t;
    t.site.set("/p", Reply{200, json_ld_page(std::string(c.character))});
    LogCapture logs(LogLevel::info);
    ASSERT_TRUE(process_url(t.inputs(t.site.url("/p"))).has_value());
    const auto outputs = stored_outputs(t);
    ASSERT_TRUE(outputs.complete_analysis.has_value());
    ASSERT_TRUE(outputs.warnings.has_value());
    const auto messages = issue_messages(*outputs.warnings, "meta.schema_invalid_json");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(valid_utf8(messages[0]));
    EXPECT_NE(messages[0].find("syntax error"), std::string::npos) << messages[0];
    EXPECT_TRUE(t.keyed_messages(logs, LogLevel::error).empty());
  }
}

// was: 100,000 nested objects overflowed the stack in the metadata analyzer's copy.
TEST(HostilePages, DeepJsonLdIsReportedNotFollowed) {
  for (const std::size_t depth : {std::size_t{1000}, std::size_t{100000}}) {
    SCOPED_TRACE(depth);
    std::string script;
    for (std::size_t i = 0; i < depth; ++i) script += "{\"a\":";
    script += "1";
    script.append(depth, '}');
    testing::TaskSetUp t;
    t.site.set("/deep", Reply{200, json_ld_page(script)});
    ASSERT_TRUE(process_url(t.inputs(t.site.url("/deep"))).has_value());
    const auto outputs = stored_outputs(t);
    ASSERT_TRUE(outputs.complete_analysis.has_value());
    ASSERT_TRUE(outputs.warnings.has_value());
    EXPECT_EQ(issue_messages(*outputs.warnings, "structured_data.invalid_json_ld").size(), 1u);
    const auto messages = issue_messages(*outputs.warnings, "meta.schema_invalid_json");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "Invalid Schema.org JSON-LD: arrays and objects nested deeper than 256 levels");
  }
}

// was: the record of a page with 100,000 images passed the reader's 64 MiB limit and
// was dropped without a line (after 700 MB spent on it). Its row is stored; each output
// too large to read back is logged with its reason, the writer stopping at the limit.
TEST(HostilePages, HundredThousandImagesLoggedWhenTooLarge) {
  std::string body = "<html><head><title>Images</title></head><body>";
  for (int i = 0; i < 100000; ++i) body += "<img src=/i" + std::to_string(i) + ".png>";
  body += "</body></html>";
  testing::TaskSetUp t;
  t.site.set("/images", Reply{200, body});
  LogCapture logs(LogLevel::info);
  ASSERT_TRUE(process_url(t.inputs(t.site.url("/images"))).has_value());
  const auto rows = t.run->rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].html_content, body);
  EXPECT_TRUE(t.run->outputs(*rows[0].id).empty());
  const std::string url = t.site.url("/images");
  const std::vector<std::string> expected{
      "Database error for " + url +
          ": \"complete_analysis\" not stored: the record's JSON, more than the 67108864 bytes a record may hold",
      "Database error for " + url +
          ": \"warnings\" not stored: the record's JSON, more than the 67108864 bytes a record may hold"};
  std::vector<std::string> errors;
  for (const auto& m : t.keyed_messages(logs, LogLevel::error)) errors.push_back(strip_colours(m));
  EXPECT_EQ(errors, expected);
}

// was: every page of a server answering HEAD with 405 was stored as 405, and a second
// URL answering with the site's one 404 page was dropped as duplicate content.
TEST(HostilePages, FetchStatusStoredAndEveryBrokenPageKept) {
  testing::TaskSetUp t;
  Reply page{200, testing::html_page("Only GET", {"/missing-1", "/missing-2"})};
  page.head_405 = true;
  t.site.set("/only-get", page);
  for (const char* path : {"/only-get", "/missing-1", "/missing-2"}) {
    const auto outcome = process_url(t.inputs(t.site.url(path)));
    ASSERT_TRUE(outcome.has_value()) << path;
    EXPECT_TRUE(outcome->page.has_value()) << path;
  }
  std::map<std::string, int> statuses;
  for (const auto& row : t.run->rows()) statuses[row.url] = row.status_code;
  const std::map<std::string, int> expected{
      {t.site.url("/only-get"), 200}, {t.site.url("/missing-1"), 404}, {t.site.url("/missing-2"), 404}};
  EXPECT_EQ(statuses, expected);
  // Only the 2xx page entered the duplicate-content set.
  EXPECT_EQ(t.run->state.content_hashes->copy().size(), 1u);
}

// was: mailto: and javascript: links were missing from the stored outgoing links.
TEST(HostilePages, EveryLinkStoredOnlyHttpOffered) {
  testing::TaskSetUp t;
  t.site.set("/links", Reply{200, testing::html_page("Links", {"/next", "mailto:team@127.0.0.1", "javascript:void(0)",
                                                               "tel:+100"})});
  const auto outcome = process_url(t.inputs(t.site.url("/links")));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->found_urls, (std::vector<std::string>{t.site.url("/next")}));
  const auto rows = t.run->rows();
  ASSERT_EQ(rows.size(), 1u);
  const auto stored = platform::parse_json(rows[0].outgoing_links.value_or(""));
  ASSERT_TRUE(stored.has_value());
  std::set<std::string> links;
  for (const auto& l : *stored) links.insert(l.get<std::string>());
  EXPECT_EQ(links, (std::set<std::string>{t.site.url("/next"), "mailto:team@127.0.0.1", "javascript:void(0)",
                                          "tel:+100"}));
}

}  // namespace
}  // namespace corvane::seo_analyzer::crawler
