// The DevTools pipe driver against a real Chromium and pages on 127.0.0.1: a rendered
// page, the failures a crawl meets (refused connection, a body that never ends, a
// script that throws, cancellation) and, after each, an empty process group.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/chrome.hpp"
#include "support/chrome_support.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

// Prepares launch options and a local server for each test and notes the process group of every
// browser started through launch(). The tests keep the browser in an inner block and check groups_
// after it, because the group can only be expected to be gone once the browser has been destroyed.
class ChromeDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    auto path = test::chrome_for_tests();
    // A skip in SetUp also keeps the test body from running, so a machine without Chromium reports
    // a skip and not a failure.
    if (!path) GTEST_SKIP() << test::kNoChrome;
    options_.executable = *path;
    options_.args = test::loopback_chrome_args();
    // Several browsers starting at once on a loaded machine can take longer than the
    // program's 30 s to answer; the tests of a short limit set their own.
    options_.timeouts.launch = 120s;
    options_.timeouts.close_grace = 1s;
    // The script's source holds the words "from script" but not "<p>from script</p>", so finding
    // that markup later proves that the script ran.
    server_.server().Get("/script", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<html><head><title>t</title></head><body><p id=s>static</p>"
          "<script>const p=document.createElement('p');p.textContent='from script';"
          "document.body.appendChild(p);</script></body></html>",
          "text/html");
    });
    server_.server().Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      // The provider is called again as long as it returns true, and it never marks the body as
      // done. A piece goes out about every 100 ms, so the connection doesn't fall silent while the
      // page stays unfinished.
      res.set_chunked_content_provider("text/html", [](std::size_t, httplib::DataSink& sink) {
        const std::string part = "<p>more</p>";
        std::this_thread::sleep_for(100ms);
        return sink.write(part.data(), part.size());
      });
    });
    ASSERT_TRUE(server_.start());
  }

  ChromeBrowser launch() {
    auto browser = ChromeBrowser::launch(options_);
    EXPECT_TRUE(browser.has_value()) << (browser ? "" : browser.error().display());
    // ASSERT_ macros need a function returning void, so the test is ended with an exception, after
    // the EXPECT above has recorded the error text.
    if (!browser) throw std::runtime_error("no browser");
    // Noted before the browser is handed over, since the tests ask about the group when the
    // browser no longer exists.
    groups_.push_back(browser->process_group());
    return std::move(*browser);
  }

  ChromeLaunchOptions options_;
  test::HttpTestServer server_;
  std::vector<int> groups_;
};

TEST_F(ChromeDriver, RendersScriptInsertedContentAndLeavesNoProcess) {
  {
    ChromeBrowser browser = launch();
    EXPECT_GT(browser.process_group(), 0);
    // Shows that the group does hold processes while the browser runs; without this, the check for
    // an empty group at the end would prove little.
    EXPECT_FALSE(processes_in_group(browser.process_group()).empty());
    auto tab = browser.new_tab();
    ASSERT_TRUE(tab) << tab.error().display();
    ASSERT_TRUE(tab->navigate(server_.url("/script")));
    ASSERT_TRUE(tab->wait_until_navigated());
    ASSERT_TRUE(tab->wait_for_element("body", 5s));
    // outerHTML serializes the live document, including nodes added by scripts, and not the text
    // the server sent.
    auto html = tab->evaluate("document.documentElement.outerHTML", false);
    ASSERT_TRUE(html) << html.error().display();
    EXPECT_EQ(html->type, ScriptValue::Type::string);
    EXPECT_NE(html->text.find("<p>from script</p>"), std::string::npos) << html->text;

    struct Case {
      const char* name;
      const char* expression;
      bool await;
      ScriptValue::Type type;
      const char* text;
    };
    // undefined and null both give empty text and differ only in type. The promise resolves after
    // 50 ms, and with await set the result is its value "late", not the promise.
    const Case kCases[] = {
        {"undefined", "undefined", false, ScriptValue::Type::absent, ""},
        {"null", "null", false, ScriptValue::Type::null, ""},
        {"number", "1+1", false, ScriptValue::Type::other, "2"},
        {"awaited_promise", "new Promise(r => setTimeout(() => r('late'), 50))", true, ScriptValue::Type::string,
         "late"},
    };
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.name);
      auto v = tab->evaluate(c.expression, c.await);
      ASSERT_TRUE(v) << v.error().display();
      EXPECT_EQ(v->type, c.type);
      EXPECT_EQ(v->text, c.text);
    }
    auto thrown = tab->evaluate("(() => { throw new Error('boom'); })()", false);
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().kind, ChromeError::Kind::evaluation);
    EXPECT_NE(thrown.error().display().find("boom"), std::string::npos);
    // The tab can still be closed properly after a script has thrown in it.
    EXPECT_TRUE(tab->close());
  }
  EXPECT_TRUE(test::groups_gone(groups_));
}

TEST_F(ChromeDriver, FailuresEndWithTheBrowserGone) {
  // A port where nothing listens.
  int closed_port = 0;
  {
    // A server that is started and then destroyed at the end of the block leaves a port number
    // that was in use a moment ago and now refuses connections.
    test::HttpTestServer gone;
    ASSERT_TRUE(gone.start());
    closed_port = gone.port();
  }
  options_.timeouts.navigation = 2s;  // for the body that never ends
  {
    ChromeBrowser browser = launch();
    auto tab = browser.new_tab();
    ASSERT_TRUE(tab);
    auto refused = tab->navigate("http://127.0.0.1:" + std::to_string(closed_port) + "/");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ChromeError::Kind::navigation);
    EXPECT_NE(refused.error().display().find("net::ERR_CONNECTION_REFUSED"), std::string::npos)
        << refused.error().display();

    // The refused connection fails in navigate() itself. Here the server does answer, so
    // navigate() succeeds and the 2 s limit runs out in wait_until_navigated().
    ASSERT_TRUE(tab->navigate(server_.url("/endless")));
    auto endless = tab->wait_until_navigated();
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error().kind, ChromeError::Kind::timeout);

    // This wait has its own limit, the 200 ms argument, and runs in the tab whose page has just
    // timed out.
    auto no_such = tab->wait_for_element("#nothing", 200ms);
    ASSERT_FALSE(no_such);
    EXPECT_EQ(no_such.error().kind, ChromeError::Kind::timeout);
  }
  EXPECT_TRUE(test::groups_gone(groups_));
}

TEST_F(ChromeDriver, CancellationEndsAWaitAndTheBrowser) {
  CancelToken cancel;
  // The token in the options has to share its state with the local one, since cancel() is called
  // on the local token while the browser watches its own.
  options_.cancel = cancel;
  // Far above the 10 s bound checked below, so a wait that returns in time was ended by the
  // cancellation and not by this limit.
  options_.timeouts.navigation = 30s;
  {
    ChromeBrowser browser = launch();
    auto tab = browser.new_tab();
    ASSERT_TRUE(tab);
    ASSERT_TRUE(tab->navigate(server_.url("/endless")));
    std::thread canceller([&] {
      std::this_thread::sleep_for(300ms);
      cancel.cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    auto waited = tab->wait_until_navigated();
    // Joined before the first ASSERT: a failed one returns from the test, and destroying a thread
    // that is still joinable ends the whole program.
    canceller.join();
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().kind, ChromeError::Kind::cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
  EXPECT_TRUE(test::groups_gone(groups_));
}

TEST(ChromeLaunch, MissingExecutableIsALaunchError) {
  ChromeLaunchOptions options;
  options.executable = "/nonexistent/chromium";
  auto browser = ChromeBrowser::launch(options);
  ASSERT_FALSE(browser);
  EXPECT_EQ(browser.error().kind, ChromeError::Kind::launch);
  EXPECT_EQ(browser.error().display(), "no Chrome executable at /nonexistent/chromium");
}

TEST(ChromeLaunch, ProgramThatNeverAnswersTimesOutAndIsKilled) {
  // A program that ignores the pipe: the launch wait runs out and its group is killed.
  test::TempDir dir;
  const auto script = dir.file("silent");
  // The temporary stream is closed at the end of the statement, so the script is complete before
  // it is launched. exec makes the sleep take the shell's place, leaving one process and not a
  // shell with a child.
  std::ofstream(script) << "#!/bin/sh\nexec sleep 30\n";
  // A newly written file has no execute permission.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  ChromeLaunchOptions options;
  options.executable = script.string();
  std::vector<int> launched;
  // A failed launch returns no browser to ask, so the callback is how the test learns the process
  // group.
  options.on_launch = [&](int pgid) { launched.push_back(pgid); };
  options.timeouts.launch = 300ms;
  options.timeouts.close_grace = 100ms;
  auto browser = ChromeBrowser::launch(options);
  ASSERT_FALSE(browser);
  // Running out of time during the launch counts as a launch error, unlike the timeout kind that a
  // page wait gives.
  EXPECT_EQ(browser.error().kind, ChromeError::Kind::launch);
  EXPECT_NE(browser.error().display().find("did not answer"), std::string::npos) << browser.error().display();
  EXPECT_TRUE(test::groups_gone(launched));
}

}  // namespace
}  // namespace corvane::platform
