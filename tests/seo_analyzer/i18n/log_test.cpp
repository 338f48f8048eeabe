// Keyed logging front end and the logging facade under it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "seo_analyzer/i18n.hpp"
#include "seo_analyzer/log.hpp"

namespace {

using namespace corvane::seo_analyzer;
using testing::ElementsAre;
using testing::IsEmpty;

// Tests the logging layer at two depths: entries held in a LogCapture, and the bytes that setup
// lines and installed loggers really write. The capture tests open a LogCapture with a maximum
// level, make their calls, then compare what it holds. Keyed calls also depend on the current
// locale, so init_i18n has to run before them. The maximum level and the installed logger belong
// to the whole process: one test restores the level, another installs in a child process, and the
// last keeps its installs together.
const std::string kKeyed(kKeyedLogTarget);
const std::string kCatalogue(kI18nLogTarget);

TEST(KeyedLog, RecordsByLevelLocaleAndKey) {
  struct Case {
    std::string_view name, locale;
    LogLevel max_level;
    // Kept as a closure so that the loop can set the locale and open the capture first; a call
    // made while the table is built would log too early.
    std::function<void()> call;
    // Compared as a whole and in order, so an extra line fails like a missing one, and an empty
    // list demands silence.
    std::vector<LogEntry> expected;
  };
  // A key missing from every searched locale gives two entries: an error under the catalogue's
  // target, then the bare key as the text under the keyed target. At warn the second is dropped
  // but the first remains, so the lookup happens even for a call whose own level is filtered out.
  // Called without parameters, a text keeps its placeholder, as {count} does here.
  const Case cases[] = {
      {"info_with_fills_parameters", "en", LogLevel::info,
       [] { log_info_with("log.database_initialized", {{"session", "1700000000-abcdef"}, {"path", "crawl.db"}}); },
       {{LogLevel::info, kKeyed, "Database initialized (session: 1700000000-abcdef, path: crawl.db)"}}},
      {"info_without_parameters_keeps_placeholder", "en", LogLevel::info, [] { log_info("log.stack_complete"); },
       {{LogLevel::info, kKeyed, "Stack processing complete. Total pages analyzed: {count}"}}},
      {"warn_with", "en", LogLevel::info, [] { log_warn_with("log.robots_blocked", {{"url", "https://a.test/x"}}); },
       {{LogLevel::warn, kKeyed, "Skipping https://a.test/x: disallowed by robots.txt"}}},
      {"warn_key_only", "zh-CN", LogLevel::info, [] { log_warn("log.robots_ignored"); },
       {{LogLevel::warn, kKeyed, "忽略 robots.txt 规则（--ignore-robots）"}}},
      {"error_with_drops_colour_markers", "en", LogLevel::error,
       [] { log_error_with("log.database_error", {{"url", "u"}, {"error", "disk full"}}); },
       {{LogLevel::error, kKeyed, "Database error for u: disk full"}}},
      {"english_only_key_in_spanish", "es", LogLevel::info,
       [] { log_info_with("log.database_initialized", {{"session", "s"}, {"path", "p"}}); },
       {{LogLevel::error, kCatalogue, "Translation for key 'log.database_initialized' not found in any locale"},
        {LogLevel::info, kKeyed, "log.database_initialized"}}},
      {"warn_level_drops_info", "en", LogLevel::warn,
       [] {
         // Both info calls leave no trace at warn, not even a catalogue error, as their keys are
         // found; only the third call gets through.
         log_info("log.starting_stack");
         log_info_with("log.page_limit", {{"limit", "5"}});
         log_warn_with("log.page_limit_reached", {{"limit", "5"}});
       },
       {{LogLevel::warn, kKeyed, "Page limit reached (5 pages). Stopping crawl."}}},
      {"filtered_call_still_reports_missing_key", "en", LogLevel::warn,
       [] { log_info_with("log.starting_serp_analysis", {}); },
       {{LogLevel::error, kCatalogue, "Translation for key 'log.starting_serp_analysis' not found in any locale"}}},
      {"error_level_drops_warn", "en", LogLevel::error, [] { log_warn("log.robots_ignored"); }, {}},
      {"logging_off_emits_nothing", "en", LogLevel::off,
       [] {
         // Off stops error lines too, keyed and developer ones alike.
         log_error_with("log.no_such_line", {});
         log_warn("log.robots_ignored");
         log_dev_error("corvane_lib::crawl_logic", "boom");
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comes before the capture, so anything logged while the locale loads stays out of the
    // compared entries. A locale that fails to load ends the test, and the rows after it do not
    // run.
    ASSERT_TRUE(init_i18n(c.locale).has_value());
    // A new capture for each row: it starts empty and carries that row's own maximum level.
    LogCapture capture(c.max_level);
    c.call();
    EXPECT_EQ(capture.entries(), c.expected);
  }
}

TEST(DeveloperLog, OwnTargetsAndLevels) {
  // Debug admits four of the five calls below; trace is one step more verbose and must be absent
  // from the list.
  LogCapture capture(LogLevel::debug);
  log_debug("corvane_lib::seo_analyzer::storage::db", "opened");
  log_trace("corvane_lib::seo_analyzer::storage::db", "dropped: trace is above debug");
  log_dev_info("corvane", "Logging to standard output");
  log_dev_warn("corvane::mcp", "stale job");
  log_dev_error("corvane_lib::crawl_logic", "failed");
  EXPECT_THAT(capture.entries(),
              ElementsAre(LogEntry{LogLevel::debug, "corvane_lib::seo_analyzer::storage::db", "opened"},
                          LogEntry{LogLevel::info, "corvane", "Logging to standard output"},
                          LogEntry{LogLevel::warn, "corvane::mcp", "stale job"},
                          LogEntry{LogLevel::error, "corvane_lib::crawl_logic", "failed"}));
  // Selects by target: the entry logged under plain "corvane" does not count, though that name
  // begins this one.
  EXPECT_EQ(capture.entries_for("corvane::mcp").size(), 1u);
}

TEST(Facade, LevelOrderAndWords) {
  struct Case {
    LogLevel max, asked;
    // A line passes when its level is no more verbose than the maximum, in the order error, warn,
    // info, debug, trace. With a maximum of error, warn is refused; with warn, warn itself passes.
    bool enabled;
  };
  // Off works only as a limit. Asked for as a line's level it is refused even under trace, the
  // widest maximum.
  const Case cases[] = {
      {LogLevel::off, LogLevel::error, false}, {LogLevel::error, LogLevel::error, true},
      {LogLevel::error, LogLevel::warn, false}, {LogLevel::warn, LogLevel::warn, true},
      {LogLevel::info, LogLevel::debug, false}, {LogLevel::trace, LogLevel::trace, true},
      {LogLevel::trace, LogLevel::off, false},
  };
  // The level is shared by the whole process, so it is saved here and put back after the loop, or
  // later tests would inherit trace from the last row.
  const LogLevel before = max_log_level();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(level_word(c.max)) + " admits " + std::string(level_word(c.asked)));
    set_max_log_level(c.max);
    EXPECT_EQ(log_enabled(c.asked), c.enabled);
  }
  set_max_log_level(before);
  EXPECT_EQ(level_word(LogLevel::warn), "WARN");
  EXPECT_EQ(level_word(LogLevel::error), "ERROR");
}

TEST(Facade, SetupLinesBeforeAnyLogger) {
  // Takes the real stream, since setup lines do not need an installed logger. The full text is
  // compared: level word in brackets, message, line feed, and no time of day, unlike the lines of
  // an installed logger.
  testing::internal::CaptureStderr();
  print_setup_line(LogLevel::info, "Initialized i18n system with fallback locale 'en'.");
  print_setup_line(LogLevel::error, "Failed to initialize i18n system with locale 'fr': x");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[INFO] Initialized i18n system with fallback locale 'en'.\n"
            "[ERROR] Failed to initialize i18n system with locale 'fr': x\n");
}

// The terminal logger is installed in a child process: errors on standard error, all
// other lines on standard output.
TEST(Facade, TerminalLoggerSplitsStreams) {
  // "fast" style: the child is a fork, so it shares out_path with this process.
  GTEST_FLAG_SET(death_test_style, "fast");
  // Worked out before the fork, so the child writes to the same path that the parent reads. The
  // clock count keeps runs from sharing a file name.
  const std::filesystem::path out_path =
      std::filesystem::temp_directory_path() /
      ("corvane_term_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".txt");
  // Exit codes 3 and 4 tell a failed redirect from a failed install, and either one fails the
  // expected 0. The pattern is anchored at both ends, so the child's standard error must hold the
  // error line and nothing else.
  EXPECT_EXIT(
      {
        if (std::freopen(out_path.c_str(), "w", stdout) == nullptr) std::_Exit(3);
        if (!install_terminal_logger()) std::_Exit(4);
        set_max_log_level(LogLevel::info);
        log_dev_info("corvane", "Logging to standard output");
        log_dev_warn("corvane", "careful");
        log_dev_error("corvane", "broken");
        std::fflush(stdout);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "^[0-9:]{8} \\[ERROR\\] broken\n$");
  // The child has ended by now, so its output is complete. regex_match covers the entire text, so
  // an error line that also reached standard output would fail here.
  std::ifstream in(out_path);
  const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d\d:\d\d:\d\d \[INFO\] Logging to standard output\n)"
                                               R"(\d\d:\d\d:\d\d \[WARN\] careful\n)")))
      << out;
  std::filesystem::remove(out_path);
}

// One process holds one logger, so everything about installing lives in this test.
TEST(Facade, FileLoggerLayoutAndSingleInstall) {
  // The checks below compare the state before and after a first install, which can no longer be
  // seen once a logger is in place.
  if (logger_installed()) GTEST_SKIP() << "a logger was installed earlier in this process";
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() /
                       ("corvane_log_test_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(dir);

  // The parent directory does not exist, so opening fails. The refusal must carry the system's
  // error text, create no directory and leave the single install unused, or the real install below
  // could not succeed.
  const fs::path missing = dir / "no_such_dir" / "crawl.log";
  const auto refused = install_file_logger(missing.string());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "No such file or directory");
  EXPECT_FALSE(fs::exists(missing.parent_path()));
  EXPECT_FALSE(logger_installed());

  // The file gets a line of old contents before the install. The count of four lines further down
  // shows that installing empties the file instead of appending.
  const fs::path path = dir / "crawl.log";
  { std::ofstream(path) << "old contents\n"; }
  ASSERT_TRUE(install_file_logger(path.string()).has_value());
  EXPECT_TRUE(logger_installed());
  // All three installers give the same refusal, and a second install on the very same path is no
  // exception.
  const std::string already = "attempted to set a logger after the logging system was already initialized";
  EXPECT_EQ(install_terminal_logger().error(), already);
  EXPECT_EQ(install_stderr_logger().error(), already);
  EXPECT_EQ(install_file_logger(path.string()).error(), already);

  // Trace lets the debug and trace lines below reach the file.
  set_max_log_level(LogLevel::trace);
  log_dev_info("corvane", "Logging to file: " + path.string());
  // Needed for the keyed line that follows. It must write nothing to the log itself, or the count
  // below would be five.
  ASSERT_TRUE(init_i18n("en").has_value());
  log_error_with("log.crawl_error", {{"error", "URL is required"}});
  log_debug("corvane_lib::crawl_logic", "seeded");
  log_trace("corvane_lib::crawl_logic", "step");
  // A lowered level takes effect at once on the logger already installed, so the next debug line
  // never reaches the file.
  set_max_log_level(LogLevel::info);
  log_debug("corvane_lib::crawl_logic", "not written");

  // Read while the logger is still installed, so each line must have reached the file by the time
  // its call returned.
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u);
  const std::string time = R"(^\d\d:\d\d:\d\d )";
  // Info and error lines carry time, level and text. Debug adds a number in parentheses and the
  // target, and trace further adds the source file and line of the call.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(time + R"(\[INFO\] Logging to file: .*crawl\.log$)"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(time + R"(\[ERROR\] Error during crawl: URL is required$)")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(time + R"(\[DEBUG\] \(\d+\) corvane_lib::crawl_logic: seeded$)")))
      << lines[2];
  EXPECT_TRUE(std::regex_match(lines[3], std::regex(time + R"(\[TRACE\] \(\d+\) corvane_lib::crawl_logic: \[.*log_test\.cpp:\d+\] step$)")))
      << lines[3];

  // Lines from many threads at once each arrive whole, on a line of their own.
  constexpr int kThreads = 8, kLinesEach = 200;
  {
    // The jthreads join when this block closes, so all lines are written before the file is opened
    // again.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        // The pattern below counts the 300 letters, so a line cut short or mixed with another one
        // cannot match.
        for (int i = 0; i < kLinesEach; ++i)
          log_dev_warn("corvane", "thread " + std::to_string(t) + " line " + std::to_string(i) + std::string(300, 'x'));
      });
  }
  std::ifstream again(path);
  std::vector<std::string> all;
  for (std::string line; std::getline(again, line);) all.push_back(line);
  // The four earlier lines plus 8 * 200 make 1604.
  ASSERT_EQ(all.size(), 4u + kThreads * kLinesEach);
  std::vector<int> seen(kThreads, 0);
  // One digit is enough for the thread number only while kThreads is at most ten.
  const std::regex whole(time + R"(\[WARN\] thread (\d) line (\d+)x{300}$)");
  for (std::size_t i = 4; i < all.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(all[i], m, whole)) << all[i];
    const int t = std::stoi(m[1]);
    // seen[t] is the number due next from thread t, from 0 to 199, however the threads' lines
    // interleave.
    EXPECT_EQ(std::stoi(m[2]), seen[t]++) << "each thread's lines in its own order";
  }
  fs::remove_all(dir);
}

}  // namespace
