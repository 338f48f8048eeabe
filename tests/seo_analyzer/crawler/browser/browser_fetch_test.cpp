// The rendered page fetch against a real Chromium and pages on 127.0.0.1: the envelope
// of a page built by script, a 404, an empty document, a body that never ends and a
// refused connection; after each, no process of the fetch's browser is left.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "seo_analyzer/crawler/browser_crawler.hpp"
#include "seo_analyzer/log.hpp"
#include "seo_analyzer/spa_renderer.hpp"
#include "support/chrome_support.hpp"
#include "support/http_test_server.hpp"

namespace corvane::seo_analyzer::crawler {
namespace {

using namespace std::chrono_literals;

// Runs rendered fetches through a real browser against a local HTTP server and checks the JSON
// envelope, the error texts and the log lines that come back. SetUp() fills settings_ and
// registers the pages; its launch hook appends a process group to groups_, which launches() counts
// and TearDown() checks for survivors, with mutex_ held around each access. Tests go through
// fetch(), or call start_rendered_fetch() themselves when they need a changed copy of settings_. A
// LogCapture has to exist before the fetch whose lines it counts. The last test only pins the
// stored page scripts and needs neither browser nor server.
class RenderedFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto path = test::chrome_for_tests();
    // A skip in SetUp() returns here, so the server is not started and the test body does not run.
    if (!path) GTEST_SKIP() << test::kNoChrome;
    settings_.chrome_path = *path;
    settings_.extra_args = test::loopback_chrome_args();
    settings_.post_load_pause = 100ms;
    settings_.dom_retry_pause = 50ms;
    // The default navigation limit, and a launch limit longer than the program's 30 s:
    // several browsers starting at once on a loaded machine can take that long over a
    // small page. The body that never ends gets a short navigation limit of its own.
    settings_.timeouts.launch = 120s;
    settings_.timeouts.close_grace = 1s;
    // The hook captures the fixture, so copies of settings_ made in a test still record into the
    // same groups_.
    settings_.on_launch = [this](int pgid) {
      std::lock_guard lock(mutex_);
      groups_.push_back(pgid);
    };
    auto& s = server_.server();
    s.Get("/script", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<html><head><title>t</title></head><body><p>static text</p>"
          "<script>const p=document.createElement('p');p.textContent='inserted by script';"
          "document.body.appendChild(p);</script></body></html>",
          "text/html");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("<html><body><p>no such page</p></body></html>", "text/html");
    });
    // Every read of the document's HTML reports itself and finds it empty.
    s.Get("/empty", [](const httplib::Request&, httplib::Response& res) {
      // The request in the getter is synchronous, so /hit has been answered before the read
      // returns. The two blanks also make the test cover a document that is not zero bytes long
      // but holds only whitespace.
      res.set_content(
          "<html><body><script>Object.defineProperty(document.documentElement,'outerHTML',{get(){"
          "const x=new XMLHttpRequest();x.open('GET','/hit',false);x.send();return '  ';}});</script></body></html>",
          "text/html");
    });
    s.Get("/hit", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      res.set_content("", "text/plain");
    });
    s.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      // The provider never marks the sink as done, so the response has no end of its own;
      // returning the result of write() lets it stop once the connection is gone. The 11 is the
      // byte length of the fragment: 3 + 4 + 4.
      res.set_chunked_content_provider("text/html", [](std::size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(100ms);
        return sink.write("<p>more</p>", 11);
      });
    });
    ASSERT_TRUE(server_.start());
  }

  void TearDown() override {
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(test::groups_gone(groups_)) << "a browser process outlived its fetch";
  }

  // start_rendered_fetch() only prepares the work; run() starts the browser and blocks until there
  // is an envelope or an error.
  tl::expected<std::string, RenderError> fetch(const std::string& path) {
    return start_rendered_fetch(server_.url(path), "corvane-test/1.0", settings_).run();
  }

  std::size_t launches() {
    std::lock_guard lock(mutex_);
    return groups_.size();
  }

  RendererSettings settings_;
  test::HttpTestServer server_;
  std::mutex mutex_;
  std::vector<int> groups_;
  std::atomic<int> hits_{0};
};

// Counts whole-message matches, not substrings: the comparison yields 0 or 1 and is added to n.
std::size_t count_lines(const LogCapture& logs, std::string_view text) {
  std::size_t n = 0;
  for (const auto& e : logs.entries()) n += e.message == text;
  return n;
}

TEST_F(RenderedFetch, ScriptContentOnlyInTheRenderedHtml) {
  LogCapture logs(LogLevel::info);
  auto text = fetch("/script");
  ASSERT_TRUE(text) << text.error().display();
  const auto envelope = nlohmann::json::parse(*text);
  // Parsing and dumping again gives the same bytes only if the text had no extra whitespace and
  // its keys were already sorted, since nlohmann's default object type sorts them.
  EXPECT_EQ(*text, envelope.dump()) << "compact, members in byte order of their names";
  std::vector<std::string> keys;
  for (const auto& [k, v] : envelope.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"__content", "__raw_content", "__total_load_time_millis", "__ttfb_millis"}));
  const std::string content = envelope["__content"];
  const std::string raw = envelope["__raw_content"];
  // The search includes the <p> tags because the bare phrase also occurs in the script's source,
  // and would be found even if the script had never run.
  EXPECT_NE(content.find("<p>inserted by script</p>"), std::string::npos);
  EXPECT_EQ(raw.find("<p>inserted by script</p>"), std::string::npos);
  EXPECT_NE(raw.find("textContent='inserted by script'"), std::string::npos) << "the page as served";
  // The load script alone waits 2000 ms.
  EXPECT_GE(envelope["__total_load_time_millis"].get<std::uint64_t>(), 2000u);
  EXPECT_LE(envelope["__ttfb_millis"].get<std::uint64_t>(), envelope["__total_load_time_millis"].get<std::uint64_t>());
  EXPECT_EQ(count_lines(logs, "Cleaning up renderer"), 1u);
  EXPECT_EQ(count_lines(logs, "Tab closed"), 1u);
  EXPECT_EQ(launches(), 1u);
}

TEST_F(RenderedFetch, NotFoundPageStillGetsTheRawContent) {
  auto text = fetch("/missing");
  ASSERT_TRUE(text) << text.error().display();
  const auto envelope = nlohmann::json::parse(*text);
  EXPECT_EQ(envelope["__raw_content"], "<html><body><p>no such page</p></body></html>");
  // The envelope carries no trace of the 404, so a caller cannot tell from it that the page was
  // missing.
  EXPECT_FALSE(envelope.contains("__status_code"));
  EXPECT_FALSE(envelope.contains("__location"));
}

TEST_F(RenderedFetch, EmptyDocumentFailsAfterThreeAttempts) {
  LogCapture logs(LogLevel::info);
  auto text = fetch("/empty");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().display(), "Could not extract DOM content");
  EXPECT_EQ(text.error().debug(), "DOMNotFound");
  // One read of the HTML per attempt gives three hits; a further read anywhere in the fetch would
  // change this count.
  EXPECT_EQ(hits_.load(), 3);
  EXPECT_EQ(count_lines(logs, "Cleaning up renderer"), 1u);
}

TEST_F(RenderedFetch, DriverFailuresAreTheFetchError) {
  // Starting a server and destroying it at the end of the block yields a port that was just free,
  // so a connection to it is refused. The port has to be read while the server still runs.
  int closed_port = 0;
  {
    test::HttpTestServer gone;
    ASSERT_TRUE(gone.start());
    closed_port = gone.port();
  }
  struct Case {
    const char* name;
    std::string url;
    const char* error_part;
  };
  const Case kCases[] = {
      {"body_never_ends", server_.url("/endless"), "the page did not finish loading within 1500 ms"},
      {"connection_refused", "http://127.0.0.1:" + std::to_string(closed_port) + "/", "net::ERR_CONNECTION_REFUSED"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture logs(LogLevel::info);
    RendererSettings settings = settings_;
    // The limit applies to both cases, but only the endless body reaches it; the error text in the
    // table repeats the 1500 and must change with it.
    settings.timeouts.navigation = 1500ms;
    auto text = start_rendered_fetch(c.url, "corvane-test/1.0", settings).run();
    ASSERT_FALSE(text);
    EXPECT_NE(text.error().display().find(c.error_part), std::string::npos) << text.error().display();
    EXPECT_EQ(count_lines(logs, "Cleaning up renderer"), 1u);
    // Checking inside the loop ties a leftover process to its case. The lock ends with the
    // iteration, before the next launch hook needs the mutex.
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(test::groups_gone(groups_));
  }
}

TEST_F(RenderedFetch, NothingRunsBeforeRunAndLaunchFailuresAreErrors) {
  { auto pending = start_rendered_fetch(server_.url("/script"), "ua", settings_); }
  // The pending fetch above was destroyed without run(), and the launch hook was not called.
  EXPECT_EQ(launches(), 0u);
  RendererSettings missing = settings_;
  missing.chrome_path = "/nonexistent/chromium";
  LogCapture logs(LogLevel::info);
  auto text = start_rendered_fetch(server_.url("/script"), "ua", missing).run();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().display(), "no Chrome executable at /nonexistent/chromium");
  EXPECT_EQ(count_lines(logs, "Cleaning up renderer"), 0u) << "no renderer was made";
}

TEST(RenderScripts, StoredByteForByte) {
  // The sizes catch an edit anywhere that changes the length, while the two checks below pin the
  // whitespace at the edges: 22 is a line feed, 12 blanks, 8 characters and a line feed; 16 is 3
  // characters, a line feed and 12 blanks.
  EXPECT_EQ(RENDER_LOAD_SCRIPT.size(), 544u);
  EXPECT_EQ(RENDER_DOM_SCRIPT.size(), 247u);
  EXPECT_EQ(RENDER_DOM_SCRIPT.substr(0, 22), "\n            (() => {\n");
  EXPECT_EQ(RENDER_LOAD_SCRIPT.substr(RENDER_LOAD_SCRIPT.size() - 16), "});\n            ");
}

}  // namespace
}  // namespace corvane::seo_analyzer::crawler
