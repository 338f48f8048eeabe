// The built program with language-model providers switched on against a fake service on
// 127.0.0.1 (base addresses from PELTO_*_BASE_URL): the recommendations reach the stored
// pages, the JSON report and the HTML page report, and an API key given on the command
// line or in the environment appears in no output, log, stored row or report.
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/fake_llm_server.hpp"
#include "support/http_test_server.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

namespace {

// The one text that every leak check searches for. The environment key is this value with "-env"
// added, so a single search finds either key.
constexpr const char* kSecret = "sk-test-SECRET";

using corvane::test::ProgramRun;
using corvane::test::slurp;

// Gives each test a small site to crawl, a fake model service and a working directory that
// collects whatever the program writes.
class LlmProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handlers below capture this lambda by copy because they are called after SetUp has
    // returned.
    auto page = [](const std::string& title, const std::string& link) {
      return "<!DOCTYPE html><html lang=\"en\"><head><title>" + title + "</title></head><body><h1>" + title +
             "</h1><a href=\"" + link + "\">next</a></body></html>";
    };
    // The two pages link to each other and nowhere else, so a crawl from the root finds exactly
    // two pages; the request counts in the test depend on that.
    site_.server().Get("/", [page](const httplib::Request&, httplib::Response& r) {
      r.set_content(page("Home page", "/a"), "text/html");
    });
    site_.server().Get("/a", [page](const httplib::Request&, httplib::Response& r) {
      r.set_content(page("Second page", "/"), "text/html");
    });
    ASSERT_TRUE(site_.start());
  }

  // Points the base addresses of all four providers at the fake service, so a provider that is
  // switched on talks to it. The caller's own variables come last in the environment text.
  ProgramRun run(const std::string& env, const std::string& args) {
    const std::string base = fake_.base_url();
    return corvane::test::run_program_in(dir_.path(),
                                      "PELTO_ANTHROPIC_BASE_URL=" + base + " PELTO_OPENAI_BASE_URL=" + base +
                                          " PELTO_GEMINI_BASE_URL=" + base + " PELTO_DEEPSEEK_BASE_URL=" + base +
                                          " " + env,
                                      args);
  }

  corvane::test::TempDir dir_;
  corvane::test::HttpTestServer site_;
  corvane::test::FakeLlmServer fake_;
};

TEST_F(LlmProgram, RecommendationsReachTheReportsAndKeysReachNothing) {
  // The relative name prompt.txt on the command line below is found because the program runs in
  // dir_.
  std::ofstream(dir_.file("prompt.txt")) << "Custom prompt for {url}";
  std::filesystem::create_directories(dir_.file("report"));
  std::filesystem::create_directories(dir_.file("html"));
  // One answer echoes the key back, as some services do in their errors.
  fake_.push({500, std::string(R"({"error":"bad key )") + kSecret + "\"}", {}});
  const std::string db = dir_.file("crawl.db").string();
  // One key arrives through the environment and the other as an option, so both ways in are
  // covered by the same run.
  const ProgramRun crawl =
      run(std::string("OPENAI_API_KEY=") + kSecret + "-env",
          "crawl '" + site_.url("/") + "' --rate-limit 0 --disable-external-links --db-path '" + db + "' --log-file '" +
              dir_.file("crawl.log").string() + "' --use-anthropic-analyzer --anthropic-api-key " + kSecret +
              " --anthropic-prompt-file prompt.txt --use-openai-analyzer --openai-model gpt-4o" +
              " --output-type json --output-file report/");
  ASSERT_EQ(crawl.code, 0) << crawl.out << crawl.err;
  // The export gets no key and no analyzer option, so advice in its HTML must come from the
  // database that the crawl filled.
  const ProgramRun html = run("", "export --output-type html-folder --output-file html/ --db-path '" + db + "'");
  ASSERT_EQ(html.code, 0) << html.err;
  // Help text is checked too, with a key set in the environment, since help output may show
  // current option values.
  const ProgramRun help = run(std::string("ANTHROPIC_API_KEY=") + kSecret, "crawl --help");
  EXPECT_EQ(help.code, 0);

  // The requests carried the keys, and the prompt file's text with the page URL.
  std::size_t anthropic = 0, openai = 0;
  // Both providers share one fake server, so the request path tells them apart.
  for (const auto& got : fake_.requests()) {
    if (got.path == "/v1/messages") {
      ++anthropic;
      EXPECT_EQ(got.headers.at("x-api-key"), kSecret);
      // The root URL is also the start of the second page's URL, so this one check holds for the
      // requests of both pages.
      EXPECT_NE(got.body.find("\"text\":\"Custom prompt for " + site_.url("/")), std::string::npos) << got.body;
    } else if (got.path == "/v1/chat/completions") {
      ++openai;
      EXPECT_EQ(got.headers.at("authorization"), std::string("Bearer ") + kSecret + "-env");
    }
  }
  // The queued 500 answer costs one extra request: two pages plus one retry makes 3, while the
  // other provider needs just 2.
  EXPECT_EQ(anthropic, 3u) << "two pages, one of them retried once";
  EXPECT_EQ(openai, 2u);

  // Every output, log line, stored byte and report.
  std::string json_reports, html_reports;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
    // The prompt file is the test's own input, not something the program wrote.
    if (!entry.is_regular_file() || entry.path().filename() == "prompt.txt") continue;
    ++files;
    const std::string bytes = slurp(entry.path());
    // Files are searched as raw bytes, so the database is covered as well as the text files.
    EXPECT_EQ(bytes.find(kSecret), std::string::npos) << entry.path();
    const std::string rel = std::filesystem::relative(entry.path(), dir_.path()).string();
    if (rel.starts_with("report")) json_reports += bytes;
    if (rel.starts_with("html") && entry.path().extension() == ".html") html_reports += bytes;
  }
  // Without a lower bound the search above would also pass on a directory where the program had
  // written next to nothing.
  EXPECT_GE(files, 5u);
  for (const std::string* text : {&crawl.out, &crawl.err, &html.out, &html.err, &help.out, &help.err})
    EXPECT_EQ(text->find(kSecret), std::string::npos) << *text;
  // The marker shows that text was replaced on its way into the log, so the missing key is not
  // just a result of nothing being logged.
  EXPECT_NE(slurp(dir_.file("crawl.log")).find("[redacted]"), std::string::npos);

  // The model name in each advice text ties it to its provider; gpt-4o was chosen on the command
  // line, whereas no Anthropic model was given.
  for (const std::string advice : {"anthropic advice for claude-haiku-4-5", "chat advice for gpt-4o"}) {
    EXPECT_NE(json_reports.find(advice), std::string::npos) << advice;
    EXPECT_NE(html_reports.find(advice), std::string::npos) << advice;
  }
}

}  // namespace
